/*
 * Connects stored accounts and providers to the gateway that performs the live SIP work. Each
 * operation on an account starts with load_context, which proves ownership and, where asked,
 * availability; the secret is decrypted after that and handed to the gateway. Registering and
 * unregistering first store the account's wish, which is what restore_desired_registrations later
 * reads to bring connections back. A refused REGISTER returns as a record in state failed, and the
 * restore alone turns that into an exception so that it can count it.
 */
#include "application/sip/sip_registration_service.hpp"

#include <exception>

#include "application/shared/require_collaborator.hpp"

namespace quorvel::application {

using domain::SipRegistration;

// The clock is kept by address and must outlive the service.
SipRegistrationService::SipRegistrationService(std::shared_ptr<SipAccountService> account_service,
                                               std::shared_ptr<SipProviderService> provider_service,
                                               std::shared_ptr<SipRegistrationGateway> registration_gateway,
                                               const WallClock& clock)
    : account_service_(require_collaborator(std::move(account_service),
                                            "account_service must be an instance of SipAccountService.")),
      provider_service_(require_collaborator(std::move(provider_service),
                                             "provider_service must be an instance of SipProviderService.")),
      registration_gateway_(require_collaborator(
          std::move(registration_gateway), "registration_gateway must be an instance of SipRegistrationGateway.")),
      clock_(&clock) {}

SipRegistration SipRegistrationService::get_registration(const Uuid& account_id, const Uuid& company_id) const {
    // Availability is not required, so the state of a suspended account can still be read. The
    // gateway is asked by account id alone, which makes this call the place where ownership is
    // checked.
    const Context context = load_context(account_id, company_id, false);
    if (auto live = registration_gateway_->get_registration(account_id)) return *live;
    // When the gateway knows no record, an offline one is made up for the answer; it is not stored
    // here.
    return SipRegistration::offline(context.account.account_id(), context.account.company_id(),
                                    context.provider.provider_id(), *clock_);
}

SipRegistration SipRegistrationService::test_registration(const Uuid& account_id, const Uuid& company_id) {
    // Unlike registering, a test leaves the account's stored wish alone.
    const Context context = load_context(account_id, company_id, true);
    const std::string secret = account_service_->decrypt_secret(account_id, company_id);
    return registration_gateway_->test_registration(context.account, context.provider, secret);
}

SipRegistration SipRegistrationService::register_account(const Uuid& account_id, const Uuid& company_id) {
    // Availability is checked before the wish is stored, so an account that may not register does
    // not end up marked as wanting to.
    const Context context = load_context(account_id, company_id, true);
    // The wish is stored before the gateway is called: if decryption or the REGISTER then fails,
    // it remains, and the next restore tries the account again. The record returned here replaces
    // the one in the context, which was loaded before the wish changed.
    const domain::SipAccount wishing = account_service_->request_registration(account_id, company_id);
    const std::string secret = account_service_->decrypt_secret(account_id, company_id);
    return registration_gateway_->register_account(wishing, context.provider, secret);
}

SipRegistration SipRegistrationService::unregister(const Uuid& account_id, const Uuid& company_id) {
    // No availability is asked for, so an account can be disconnected after it or its provider has
    // been suspended.
    const Context context = load_context(account_id, company_id, false);
    // Stored first, so the wish to stay disconnected holds even if the registrar cannot be
    // reached.
    const domain::SipAccount leaving = account_service_->request_disconnection(account_id, company_id);
    const std::string secret = account_service_->decrypt_secret(account_id, company_id);
    return registration_gateway_->unregister(leaving, context.provider, secret);
}

RestoredRegistrations SipRegistrationService::restore_desired_registrations(
    const std::function<void(const Uuid& account_id, const std::string& reason)>& on_failure,
    const std::function<bool()>& stopping) {
    RestoredRegistrations counts;
    // The list is read once, outside the try block, so a failure to read it ends the whole restore
    // instead of counting as one account's failure.
    for (const domain::SipAccount& account : accounts_to_restore()) {
        // Asked between accounts; a REGISTER under way is not interrupted. Accounts not reached
        // are in neither count: with five accounts, a stop before the fourth and one refusal, the
        // result is 2 started and 1 failed.
        if (stopping && stopping()) break;
        // One account's trouble (gone, unavailable, a key that changed, the storage, the gateway, a
        // registrar that refuses) must not keep the others from being registered; the counts report it.
        try {
            restore_registration(account);
            ++counts.started;
        } catch (const std::exception& error) {
            ++counts.failed;
            // This runs in the handler, outside the protected block, so the callback must not
            // throw, or the remaining accounts are not tried.
            if (on_failure) on_failure(account.account_id(), error.what());
        }
    }
    return counts;
}

std::vector<domain::SipAccount> SipRegistrationService::accounts_to_restore() const {
    return account_service_->list_accounts_for_runtime_restore();
}

void SipRegistrationService::restore_registration(const domain::SipAccount& account) {
    // The account is loaded again because the list may be out of date by the time its turn comes.
    // One that has been suspended meanwhile is refused here and counted as failed. The wish is
    // already stored, so it is not written again.
    const Context context = load_context(account.account_id(), account.company_id(), true);
    std::string secret = account_service_->decrypt_secret(account.account_id(), account.company_id());
    const domain::SipRegistration result =
        registration_gateway_->register_account(context.account, context.provider, secret);
    // The gateway reports a refusal as data, which the caller's loop would count as started;
    // throwing moves it to the failures, with the record's reason or a general text if it has
    // none.
    if (result.state() == domain::SipRegistrationState::FAILED) {
        throw SipRegistrationRestoreError(result.last_error().value_or("SIP registration operation failed."));
    }
}

void SipRegistrationService::close() {
    registration_gateway_->close();
}

SipRegistrationService::Context SipRegistrationService::load_context(const Uuid& account_id, const Uuid& company_id,
                                                                     bool available) const {
    domain::SipAccount account = account_service_->get_account(account_id, company_id);
    std::optional<domain::SipProvider> provider;
    // A missing provider is translated into this service's own error family with its text kept.
    // Errors from loading the account pass through unchanged.
    try {
        provider = provider_service_->get_provider(account.provider_id());
    } catch (const SipProviderNotFoundError& error) {
        throw SipRegistrationUnavailableError(error.what());
    }
    // get_account has tested the account's company but not the provider's, so that is compared
    // separately.
    if (provider->company_id() != company_id) {
        throw SipRegistrationProviderMismatchError("SIP provider belongs to another company.");
    }
    // The first failing test picks the message: the account's status, then its registration
    // switch, then the provider's status.
    if (available) {
        if (!account.is_available()) {
            throw SipRegistrationUnavailableError("Only an active SIP account can be registered.");
        }
        if (!account.registration_enabled()) {
            throw SipRegistrationUnavailableError("SIP registration is disabled for this account.");
        }
        if (!provider->is_available()) {
            throw SipRegistrationUnavailableError("Only an active SIP provider can be used for registration.");
        }
    }
    // The optional is filled by now, since get_provider either returned a provider or threw.
    return Context{std::move(account), std::move(*provider)};
}

}  // namespace quorvel::application
