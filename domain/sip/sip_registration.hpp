/*
 * Holds a registration as a value: the mark and test operations are const and return a changed
 * copy, so concurrent readers of one object see no partial change. Each operation takes a clock,
 * which defaults to the system one and can be replaced to fix the times.
 */
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/sip/sip_registration_state.hpp"

namespace quorvel::domain {

// The live registration state of one SIP account inside the running server; never stored. There are
// no transition rules: every operation is allowed from every state, and the gateways decide the order.
class SipRegistration {
public:
    // Stands in for the error text when a failed test is recorded without a message.
    static constexpr std::string_view DEFAULT_TEST_FAILURE = "SIP registration test failed.";

    struct Fields {
        Uuid account_id;
        Uuid company_id;
        Uuid provider_id;
        SipRegistrationState state = SipRegistrationState::OFFLINE;
        // Shared by state moves and tests: moves other than mark_failed clear it, and so does a
        // successful test.
        std::optional<std::string> last_error;
        // Three-valued: empty means no test has been recorded, which differs from a recorded
        // failure (false).
        std::optional<bool> last_test_succeeded;
        std::optional<Instant> last_test_at;
        // After a state move this is set only if the new state is REGISTERED; record_test leaves
        // it untouched.
        std::optional<Instant> registered_at;
        Instant updated_at{};

        bool operator==(const Fields&) const = default;
    };

    // Takes the fields without checking that they agree, so a caller building them directly must
    // keep registered_at in step with state.
    explicit SipRegistration(Fields fields) : f_(std::move(fields)) {}

    static SipRegistration offline(const Uuid& account_id, const Uuid& company_id, const Uuid& provider_id,
                                   const WallClock& clock = SystemWallClock::instance());

    SipRegistration mark_registering(const WallClock& clock = SystemWallClock::instance()) const;
    SipRegistration mark_registered(const WallClock& clock = SystemWallClock::instance()) const;
    SipRegistration mark_offline(const WallClock& clock = SystemWallClock::instance()) const;
    // Throws a ValueError if the message is blank after stripping.
    SipRegistration mark_failed(std::string_view error_message,
                                const WallClock& clock = SystemWallClock::instance()) const;
    // Records a reachability test; the registration state and registered_at stay as they are.
    SipRegistration record_test(bool succeeded, const std::optional<std::string>& error_message = std::nullopt,
                                const WallClock& clock = SystemWallClock::instance()) const;

    bool is_registered() const { return f_.state == SipRegistrationState::REGISTERED; }

    const Fields& fields() const { return f_; }
    const Uuid& account_id() const { return f_.account_id; }
    const Uuid& company_id() const { return f_.company_id; }
    const Uuid& provider_id() const { return f_.provider_id; }
    SipRegistrationState state() const { return f_.state; }
    const std::optional<std::string>& last_error() const { return f_.last_error; }
    const std::optional<bool>& last_test_succeeded() const { return f_.last_test_succeeded; }
    const std::optional<Instant>& last_test_at() const { return f_.last_test_at; }
    const std::optional<Instant>& registered_at() const { return f_.registered_at; }
    Instant updated_at() const { return f_.updated_at; }

    // Compares the times too, so two values in the same state but updated at different moments are
    // unequal.
    bool operator==(const SipRegistration&) const = default;

private:
    SipRegistration moved_to(SipRegistrationState state, std::optional<std::string> last_error,
                             const WallClock& clock) const;

    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const SipRegistration& registration);

}  // namespace quorvel::domain
