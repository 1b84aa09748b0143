#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/secret_encryption_service_port.hpp"
#include "application/sip/sip_account_errors.hpp"
#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "domain/companies/company_repository.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_account_repository.hpp"
#include "domain/sip/sip_provider_repository.hpp"

namespace quorvel::application {

// The SIP accounts of companies' providers. An account and its provider belong to one company;
// names (regardless of ASCII letter case) and SIP user names are unique per provider.
//
// A plain secret is taken only by create_account, update_account and change_secret, unchanged, and
// goes straight to the encryption port; records and storage hold the ciphertext alone. Only
// decrypt_secret gives a plain secret back, for in-process callers that must present it to a
// provider. No lock of its own: the storage's unique indexes settle races.
class SipAccountService {
public:
    // A null collaborator is a TypeError.
    SipAccountService(std::shared_ptr<domain::SipAccountRepository> account_repository,
                      std::shared_ptr<const domain::SipProviderRepository> provider_repository,
                      std::shared_ptr<const domain::CompanyRepository> company_repository,
                      std::shared_ptr<const SecretEncryptionServicePort> secret_encryption_service,
                      const WallClock& clock = SystemWallClock::instance());

    // Needs an active company and an active provider of that company. The new account is active
    // and wants no registration.
    domain::SipAccount create_account(const Uuid& company_id, const Uuid& provider_id, std::string_view name,
                                      std::string_view username, const std::string& secret,
                                      const std::optional<std::string>& auth_username = std::nullopt,
                                      const std::optional<std::string>& from_user = std::nullopt,
                                      const std::optional<std::string>& outbound_caller_id = std::nullopt,
                                      bool registration_enabled = true);

    // Keeps the status and the registration intent. Without a secret the stored ciphertext stays;
    // an empty secret counts as one and is refused.
    domain::SipAccount update_account(const Uuid& account_id, const Uuid& company_id, std::string_view name,
                                      std::string_view username, const std::optional<std::string>& auth_username,
                                      const std::optional<std::string>& from_user,
                                      const std::optional<std::string>& outbound_caller_id, bool registration_enabled,
                                      const std::optional<std::string>& secret = std::nullopt);

    // Allowed whatever the company's or the provider's status.
    domain::SipAccount change_secret(const Uuid& account_id, const Uuid& company_id, const std::string& secret);

    // Activation needs an active company and provider; switching off does not.
    domain::SipAccount activate_account(const Uuid& account_id, const Uuid& company_id);
    domain::SipAccount suspend_account(const Uuid& account_id, const Uuid& company_id);
    domain::SipAccount archive_account(const Uuid& account_id, const Uuid& company_id);

    // Only record the wish; the registration service checks availability before it registers.
    domain::SipAccount request_registration(const Uuid& account_id, const Uuid& company_id);
    domain::SipAccount request_disconnection(const Uuid& account_id, const Uuid& company_id);

    // Every account of every company that wishes to be connected, whatever its status, in the
    // repository's order. Only the restore at the server's start calls this.
    std::vector<domain::SipAccount> list_accounts_for_runtime_restore() const;

    // Without a company there is no ownership test: the server uses that form to find the
    // account's company before it checks the caller's access.
    domain::SipAccount get_account(const Uuid& account_id, const std::optional<Uuid>& company_id = std::nullopt) const;
    // The company must exist (any status), and so must the provider, which must be the company's.
    std::vector<domain::SipAccount> list_accounts(const Uuid& company_id,
                                                  const std::optional<Uuid>& provider_id = std::nullopt) const;
    std::size_t count_accounts(const Uuid& company_id, const std::optional<Uuid>& provider_id = std::nullopt) const;

    // The plain secret, for the registration service and the call service alone: never answered to
    // a client, never logged. A ciphertext made with another key is the port's ValueError.
    std::string decrypt_secret(const Uuid& account_id, const Uuid& company_id) const;

private:
    void check_company(const Uuid& company_id, bool strict) const;
    void check_provider(const Uuid& provider_id, const Uuid& company_id, bool strict) const;
    void check_available(const Uuid& company_id, const Uuid& provider_id, std::string_view name,
                         std::string_view username, const std::optional<Uuid>& changing = std::nullopt) const;
    domain::SipAccount stored(domain::SipAccount account);

    std::shared_ptr<domain::SipAccountRepository> account_repository_;
    std::shared_ptr<const domain::SipProviderRepository> provider_repository_;
    std::shared_ptr<const domain::CompanyRepository> company_repository_;
    std::shared_ptr<const SecretEncryptionServicePort> secret_encryption_service_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
