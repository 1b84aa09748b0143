/*
 * Turns requests about SIP accounts into checked changes of immutable-style records held by a
 * repository. A change to an existing account loads the record through get_account, which proves
 * that it exists and belongs to the company, runs the checks that operation needs, derives a new
 * record from the old one and writes it with stored. Creation has no record to load, so it checks
 * the company, the provider and the free names first, then encrypts and adds. The service caches
 * nothing between calls: the repositories hold all the data, and a failed check throws before
 * anything is written.
 */
#include "application/sip/sip_account_service.hpp"

#include <algorithm>

#include "application/shared/require_collaborator.hpp"

namespace quorvel::application {

using domain::SipAccount;

// The clock is kept as a plain pointer to the caller's object, so it must outlive the service; the
// other collaborators are held by shared ownership.
SipAccountService::SipAccountService(std::shared_ptr<domain::SipAccountRepository> account_repository,
                                     std::shared_ptr<const domain::SipProviderRepository> provider_repository,
                                     std::shared_ptr<const domain::CompanyRepository> company_repository,
                                     std::shared_ptr<const SecretEncryptionServicePort> secret_encryption_service,
                                     const WallClock& clock)
    : account_repository_(require_collaborator(std::move(account_repository),
                                               "account_repository must be an instance of SipAccountRepository.")),
      provider_repository_(require_collaborator(std::move(provider_repository),
                                                "provider_repository must be an instance of SipProviderRepository.")),
      company_repository_(require_collaborator(std::move(company_repository),
                                               "company_repository must be an instance of CompanyRepository.")),
      secret_encryption_service_(
          require_collaborator(std::move(secret_encryption_service),
                               "secret_encryption_service must be an instance of SecretEncryptionServicePort.")),
      clock_(&clock) {}

SipAccount SipAccountService::create_account(const Uuid& company_id, const Uuid& provider_id, std::string_view name,
                                             std::string_view username, const std::string& secret,
                                             const std::optional<std::string>& auth_username,
                                             const std::optional<std::string>& from_user,
                                             const std::optional<std::string>& outbound_caller_id,
                                             bool registration_enabled) {
    // The order decides which error a request with several problems gets: the company first, then
    // the provider, then the names. Encryption comes after them, so a refused request never
    // reaches the encryption port.
    check_company(company_id, true);
    check_provider(provider_id, company_id, true);
    check_available(company_id, provider_id, name, username);
    const std::string encrypted_secret = secret_encryption_service_->encrypt(secret);
    // The record is built from the ciphertext, so the plain secret goes no further than the line
    // above.
    SipAccount account = SipAccount::create(company_id, provider_id, name, username, encrypted_secret, auth_username,
                                            from_user, outbound_caller_id, registration_enabled, *clock_);
    account_repository_->add(account);
    return account;
}

SipAccount SipAccountService::update_account(const Uuid& account_id, const Uuid& company_id, std::string_view name,
                                             std::string_view username, const std::optional<std::string>& auth_username,
                                             const std::optional<std::string>& from_user,
                                             const std::optional<std::string>& outbound_caller_id,
                                             bool registration_enabled, const std::optional<std::string>& secret) {
    // Passing the company makes get_account test ownership, so nothing below runs for another
    // company's account.
    const SipAccount current = get_account(account_id, company_id);
    check_company(company_id, true);
    // The provider is taken from the stored record, not from the caller: an update cannot move an
    // account to another provider, and the names are checked among the accounts of the present
    // one.
    check_provider(current.provider_id(), company_id, true);
    check_available(company_id, current.provider_id(), name, username, account_id);
    // The test is for presence, not content. An absent secret keeps the stored ciphertext, while
    // an empty string that is present goes to the encryption port instead of falling back to the
    // old value.
    const std::string encrypted_secret =
        secret ? secret_encryption_service_->encrypt(*secret) : current.encrypted_secret();
    // The present status is handed back in, so an edit cannot activate or suspend an account; that
    // is left to the methods below.
    return stored(current.update(name, username, auth_username, encrypted_secret, from_user, outbound_caller_id,
                                 registration_enabled, current.status(), *clock_));
}

SipAccount SipAccountService::change_secret(const Uuid& account_id, const Uuid& company_id, const std::string& secret) {
    const SipAccount current = get_account(account_id, company_id);
    return stored(current.replace_encrypted_secret(secret_encryption_service_->encrypt(secret), *clock_));
}

SipAccount SipAccountService::activate_account(const Uuid& account_id, const Uuid& company_id) {
    const SipAccount current = get_account(account_id, company_id);
    // Both checks are repeated here although creation made them, because the company or the
    // provider may have been suspended since.
    check_company(company_id, true);
    check_provider(current.provider_id(), company_id, true);
    return stored(current.activate(*clock_));
}

SipAccount SipAccountService::suspend_account(const Uuid& account_id, const Uuid& company_id) {
    return stored(get_account(account_id, company_id).suspend(*clock_));
}

SipAccount SipAccountService::archive_account(const Uuid& account_id, const Uuid& company_id) {
    return stored(get_account(account_id, company_id).archive(*clock_));
}

SipAccount SipAccountService::request_registration(const Uuid& account_id, const Uuid& company_id) {
    // The returned record carries the new wish. The registration service passes that record on to
    // its gateway rather than the copy it loaded earlier.
    return stored(get_account(account_id, company_id).request_registration(*clock_));
}

SipAccount SipAccountService::request_disconnection(const Uuid& account_id, const Uuid& company_id) {
    return stored(get_account(account_id, company_id).request_disconnection(*clock_));
}

std::vector<SipAccount> SipAccountService::list_accounts_for_runtime_restore() const {
    // Loads the accounts of all companies and filters them in memory. Removing elements this way
    // keeps the remaining ones in their order.
    std::vector<SipAccount> accounts = account_repository_->list_all();
    std::erase_if(accounts, [](const SipAccount& account) { return !account.wants_registration(); });
    return accounts;
}

SipAccount SipAccountService::get_account(const Uuid& account_id, const std::optional<Uuid>& company_id) const {
    auto account = account_repository_->get_by_id(account_id);
    if (!account) throw SipAccountNotFoundError("SIP account " + account_id.to_string() + " was not found.");
    // A missing account and one of another company give different errors. An absent company skips
    // the test, so callers acting for a company must pass it.
    if (company_id && account->company_id() != *company_id) {
        throw SipAccountCompanyAccessError("SIP account belongs to another company.");
    }
    return *account;
}

std::vector<SipAccount> SipAccountService::list_accounts(const Uuid& company_id,
                                                         const std::optional<Uuid>& provider_id) const {
    check_company(company_id, false);
    // The lenient form drops the status test alone: a provider of another company is still
    // refused.
    if (provider_id) check_provider(*provider_id, company_id, false);
    return account_repository_->list_all(company_id, provider_id);
}

std::size_t SipAccountService::count_accounts(const Uuid& company_id, const std::optional<Uuid>& provider_id) const {
    // The ids go straight to the repository, without the existence and ownership checks that
    // list_accounts makes.
    return account_repository_->count(company_id, provider_id);
}

std::string SipAccountService::decrypt_secret(const Uuid& account_id, const Uuid& company_id) const {
    // get_account runs first, so the ciphertext is not decrypted until the account is known to
    // belong to the company.
    return secret_encryption_service_->decrypt(get_account(account_id, company_id).encrypted_secret());
}

// Existence is required in both modes; strict adds the demand that the company be active, and is
// used where an account is created, edited or activated.
void SipAccountService::check_company(const Uuid& company_id, bool strict) const {
    auto company = company_repository_->get_by_id(company_id);
    if (!company) throw SipAccountCompanyNotFoundError("Company " + company_id.to_string() + " was not found.");
    if (strict && company->status() != domain::CompanyStatus::ACTIVE) {
        throw SipAccountCompanyUnavailableError("Only an active company can manage SIP accounts.");
    }
}

void SipAccountService::check_provider(const Uuid& provider_id, const Uuid& company_id, bool strict) const {
    auto provider = provider_repository_->get_by_id(provider_id);
    if (!provider) throw SipAccountProviderNotFoundError("SIP provider " + provider_id.to_string() + " was not found.");
    // Ownership is tested before availability and in both modes, so another company's provider is
    // reported as such whatever its status.
    if (provider->company_id() != company_id) {
        throw SipAccountCompanyAccessError("SIP provider belongs to another company.");
    }
    if (strict && !provider->is_available()) {
        throw SipAccountProviderUnavailableError("Only an active SIP provider can manage SIP accounts.");
    }
}

// The repository trims and refuses a blank name or user name itself, so the caller's text goes to
// it unchanged.
void SipAccountService::check_available(const Uuid& company_id, const Uuid& provider_id, std::string_view name,
                                        std::string_view username, const std::optional<Uuid>& changing) const {
    auto by_name = account_repository_->get_by_name(company_id, provider_id, name);
    // An absent optional is unequal to any id. Say account A holds the name: on creation
    // `changing` is absent, so A counts as a clash; when A itself is updated the ids are equal and
    // it may keep its name; when B asks for that name the ids differ and B is refused. The user
    // name below follows the same rule.
    if (by_name && by_name->account_id() != changing) {
        throw SipAccountAlreadyExistsError("A SIP account with this name already exists for the provider.");
    }
    auto by_username = account_repository_->get_by_username(company_id, provider_id, username);
    if (by_username && by_username->account_id() != changing) {
        throw SipAccountAlreadyExistsError("A SIP account with this username already exists for the provider.");
    }
}

// Writes the derived record and gives the same one back. If the repository throws, the caller gets
// the exception and no record, so a returned account has been accepted by the storage.
SipAccount SipAccountService::stored(SipAccount account) {
    account_repository_->update(account);
    return account;
}

}  // namespace quorvel::application
