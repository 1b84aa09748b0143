/*
 * Declares a SIP account as a value: its state sits in one struct, is read through const
 * accessors, and changes by operations that return a new account. Status, the registration switch
 * and the registration intent are separate fields, and no operation derives one from another.
 * Times come from a clock parameter that defaults to the system clock, so a caller can supply its
 * own.
 */
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/sip/sip_account_status.hpp"
#include "domain/sip/sip_registration_intent.hpp"

namespace quorvel::domain {

// One registration account at one SIP provider of a company. The secret is held only as ciphertext
// and never appears in the printed form. The user names and the caller identity end up in SIP
// headers, so none of them may carry control characters.
class SipAccount {
public:
    // The whole state in one aggregate, so an operation can copy it, change a few members and
    // build the next account from it. The defaults alone do not form a usable account: name,
    // username and secret start empty, which create and update would refuse.
    struct Fields {
        Uuid account_id;
        Uuid company_id;
        Uuid provider_id;
        std::string name;
        std::string username;
        // When absent, effective_auth_username falls back to username.
        std::optional<std::string> auth_username;
        std::string encrypted_secret;
        std::optional<std::string> from_user;
        std::optional<std::string> outbound_caller_id;
        // Neither is_available nor wants_registration looks at this switch, so code that must
        // respect it has to read it separately.
        bool registration_enabled = true;
        SipAccountStatus status = SipAccountStatus::ACTIVE;
        Instant created_at{};
        Instant updated_at{};
        // What is wanted, not what has been reached; the outcome of a registration is not recorded
        // in these fields.
        SipRegistrationIntent desired_registration_state = SipRegistrationIntent::DISCONNECTED;

        // Compares the times and the ciphertext too, so accounts that differ only in updated_at
        // are unequal.
        bool operator==(const Fields&) const = default;
    };

    // Takes a stored account as it is; only the operations below apply the rules.
    explicit SipAccount(Fields fields) : f_(std::move(fields)) {}

    // Mind the order: encrypted_secret comes before auth_username here but after it in update. A
    // std::string converts to either parameter type, so swapped arguments would still compile.
    static SipAccount create(const Uuid& company_id, const Uuid& provider_id, std::string_view name,
                             std::string_view username, std::string_view encrypted_secret,
                             const std::optional<std::string>& auth_username = std::nullopt,
                             const std::optional<std::string>& from_user = std::nullopt,
                             const std::optional<std::string>& outbound_caller_id = std::nullopt,
                             bool registration_enabled = true, const WallClock& clock = SystemWallClock::instance());

    // Keeps the ids, the creation time and the registration intent.
    SipAccount update(std::string_view name, std::string_view username, const std::optional<std::string>& auth_username,
                      std::string_view encrypted_secret, const std::optional<std::string>& from_user,
                      const std::optional<std::string>& outbound_caller_id, bool registration_enabled,
                      SipAccountStatus status, const WallClock& clock = SystemWallClock::instance()) const;
    // Changes only the secret and updated_at, so the other settings need not be passed again.
    SipAccount replace_encrypted_secret(std::string_view encrypted_secret,
                                        const WallClock& clock = SystemWallClock::instance()) const;
    // Records the wish in the returned account only; no registration is started here.
    SipAccount request_registration(const WallClock& clock = SystemWallClock::instance()) const;
    SipAccount request_disconnection(const WallClock& clock = SystemWallClock::instance()) const;
    // Status and intent are independent: these keep the intent.
    SipAccount activate(const WallClock& clock = SystemWallClock::instance()) const;
    SipAccount suspend(const WallClock& clock = SystemWallClock::instance()) const;
    SipAccount archive(const WallClock& clock = SystemWallClock::instance()) const;

    // False only for an account built from fields with an empty secret, or derived from one
    // without setting it.
    bool has_secret() const { return !f_.encrypted_secret.empty(); }
    bool is_available() const { return f_.status == SipAccountStatus::ACTIVE; }
    // With username "101" and no auth_username this gives "101". The reference points into the
    // account, as with the accessors below, so copy the value if the account is a temporary.
    const std::string& effective_auth_username() const { return f_.auth_username ? *f_.auth_username : f_.username; }
    bool wants_registration() const { return f_.desired_registration_state == SipRegistrationIntent::CONNECTED; }

    const Fields& fields() const { return f_; }
    const Uuid& account_id() const { return f_.account_id; }
    const Uuid& company_id() const { return f_.company_id; }
    const Uuid& provider_id() const { return f_.provider_id; }
    const std::string& name() const { return f_.name; }
    const std::string& username() const { return f_.username; }
    const std::optional<std::string>& auth_username() const { return f_.auth_username; }
    const std::string& encrypted_secret() const { return f_.encrypted_secret; }
    const std::optional<std::string>& from_user() const { return f_.from_user; }
    const std::optional<std::string>& outbound_caller_id() const { return f_.outbound_caller_id; }
    bool registration_enabled() const { return f_.registration_enabled; }
    SipAccountStatus status() const { return f_.status; }
    Instant created_at() const { return f_.created_at; }
    Instant updated_at() const { return f_.updated_at; }
    SipRegistrationIntent desired_registration_state() const { return f_.desired_registration_state; }

    bool operator==(const SipAccount&) const = default;

private:
    SipAccount changed(const WallClock& clock, void (*change)(Fields&)) const;

    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const SipAccount& account);

}  // namespace quorvel::domain
