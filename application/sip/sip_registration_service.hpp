#pragma once

#include <cstddef>
#include <memory>

#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_provider_service.hpp"
#include "application/sip/sip_registration_errors.hpp"
#include "application/sip/sip_registration_gateway.hpp"
#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "domain/sip/sip_registration.hpp"

namespace quorvel::application {

// What the restore at the server's start achieved. `started` counts the accounts registered again;
// `failed` those that could not be handed to the gateway and those whose REGISTER the provider
// refused or never answered (the runtime keeps retrying those).
struct RestoredRegistrations {
    std::size_t started = 0;
    std::size_t failed = 0;

    bool operator==(const RestoredRegistrations&) const = default;
};

// Drives the live SIP registration of accounts through the gateway and keeps each account's
// persisted wish to stay connected in step with what the user asked for. Runs on the caller's
// thread and holds no state besides its collaborators; the plain secret lives only for the length
// of one call.
class SipRegistrationService {
public:
    // A null collaborator is a TypeError.
    SipRegistrationService(std::shared_ptr<SipAccountService> account_service,
                           std::shared_ptr<SipProviderService> provider_service,
                           std::shared_ptr<SipRegistrationGateway> registration_gateway,
                           const WallClock& clock = SystemWallClock::instance());

    // The gateway's live record, or a fresh offline one when the gateway knows none. Works for an
    // account in any status.
    domain::SipRegistration get_registration(const Uuid& account_id, const Uuid& company_id) const;
    // Needs an active account with registration enabled and an active provider.
    domain::SipRegistration test_registration(const Uuid& account_id, const Uuid& company_id);
    // Persists the wish to stay connected before the gateway is called, and keeps it whatever the
    // gateway reports, so the next start tries again. A refusal of the availability rules persists
    // nothing. A failed REGISTER comes back as a record in state failed.
    domain::SipRegistration register_account(const Uuid& account_id, const Uuid& company_id);
    // Persists the wish to stay disconnected before the gateway is called. Works for an account in
    // any status.
    domain::SipRegistration unregister(const Uuid& account_id, const Uuid& company_id);

    // Registers again every account that wished to be connected, one at a time; an account that
    // fails counts, is reported to `on_failure` with its id and the reason, and the others go on.
    // `stopping`, asked before each account, ends the restore early.
    RestoredRegistrations restore_desired_registrations(
        const std::function<void(const Uuid& account_id, const std::string& reason)>& on_failure = {},
        const std::function<bool()>& stopping = {});

    // The two steps of that restore, for a caller that spreads the accounts over threads of its own:
    // the accounts that wished to be connected, and one of them registered again. The latter throws
    // when the account cannot be handed over, and SipRegistrationRestoreError with the record's
    // text when the REGISTER failed.
    std::vector<domain::SipAccount> accounts_to_restore() const;
    void restore_registration(const domain::SipAccount& account);

    void close();

private:
    struct Context {
        domain::SipAccount account;
        domain::SipProvider provider;
    };
    Context load_context(const Uuid& account_id, const Uuid& company_id, bool available) const;

    std::shared_ptr<SipAccountService> account_service_;
    std::shared_ptr<SipProviderService> provider_service_;
    std::shared_ptr<SipRegistrationGateway> registration_gateway_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
