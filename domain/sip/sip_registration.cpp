/*
 * Derives new registration values from old ones for two separate kinds of event: state moves and
 * reachability tests. State moves share one helper that sets the state, error and times together,
 * while a test leaves the state alone and records its own outcome. Both write last_error, so it
 * holds the outcome of whichever came last. The original value stays unchanged, and the caller
 * must store the returned one.
 */
#include "domain/sip/sip_registration.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

// The starting point for an account: no error, no test result and no registration time, with
// updated_at set to the moment of creation.
SipRegistration SipRegistration::offline(const Uuid& account_id, const Uuid& company_id, const Uuid& provider_id,
                                         const WallClock& clock) {
    return SipRegistration(Fields{
        .account_id = account_id,
        .company_id = company_id,
        .provider_id = provider_id,
        .state = SipRegistrationState::OFFLINE,
        .last_error = std::nullopt,
        .last_test_succeeded = std::nullopt,
        .last_test_at = std::nullopt,
        .registered_at = std::nullopt,
        .updated_at = clock.now(),
    });
}

// Every state move clears registered_at except the move to registered, which sets it.
SipRegistration SipRegistration::moved_to(SipRegistrationState state, std::optional<std::string> last_error,
                                          const WallClock& clock) const {
    // The copy keeps the ids and the last test result, so a state move does not erase what
    // record_test found.
    Fields next = f_;
    const Instant now = clock.now();
    next.state = state;
    next.last_error = std::move(last_error);
    // Uses the same instant as updated_at. Marking an already registered account again restarts
    // registered_at.
    next.registered_at = state == SipRegistrationState::REGISTERED ? std::optional<Instant>(now) : std::nullopt;
    next.updated_at = now;
    return SipRegistration(std::move(next));
}

SipRegistration SipRegistration::mark_registering(const WallClock& clock) const {
    return moved_to(SipRegistrationState::REGISTERING, std::nullopt, clock);
}

SipRegistration SipRegistration::mark_registered(const WallClock& clock) const {
    return moved_to(SipRegistrationState::REGISTERED, std::nullopt, clock);
}

SipRegistration SipRegistration::mark_offline(const WallClock& clock) const {
    return moved_to(SipRegistrationState::OFFLINE, std::nullopt, clock);
}

SipRegistration SipRegistration::mark_failed(std::string_view error_message, const WallClock& clock) const {
    std::string message = text::strip(error_message);
    // A failed state must carry a reason, so text that is blank after stripping throws before any
    // new value is built.
    if (message.empty()) throw ValueError("error_message cannot be empty.");
    return moved_to(SipRegistrationState::FAILED, std::move(message), clock);
}

SipRegistration SipRegistration::record_test(bool succeeded, const std::optional<std::string>& error_message,
                                             const WallClock& clock) const {
    Fields next = f_;
    const Instant now = clock.now();
    next.last_test_succeeded = succeeded;
    next.last_test_at = now;
    next.updated_at = now;
    if (succeeded) {
        // Success ignores error_message and clears last_error, even one left by mark_failed; the
        // state itself stays failed until the next move.
        next.last_error = std::nullopt;
    } else {
        // A failed test is recorded with some text even if the caller gives none.
        next.last_error = rules::optional_stripped(error_message).value_or(std::string(DEFAULT_TEST_FAILURE));
    }
    return SipRegistration(std::move(next));
}

std::ostream& operator<<(std::ostream& out, const SipRegistration& registration) {
    RecordPrinter(out, "SipRegistration")
        .field("account_id", registration.account_id())
        .field("company_id", registration.company_id())
        .field("provider_id", registration.provider_id())
        .field("state", registration.state())
        .field("last_error", registration.last_error())
        .field("last_test_succeeded", registration.last_test_succeeded())
        .field("last_test_at", registration.last_test_at())
        .field("registered_at", registration.registered_at())
        .field("updated_at", registration.updated_at());
    return out;
}

}  // namespace quorvel::domain
