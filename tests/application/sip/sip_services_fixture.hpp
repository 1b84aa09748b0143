/*
 * Builds an in-memory setting for tests of SIP providers and accounts. The provider and account
 * services share one set of repositories and one clock, so an object made through either service
 * can be read back from the repositories. Account secrets pass through a counting wrapper around
 * the real encryption, whose counters show how often an operation encrypted or decrypted. A test
 * adds a company first, then a provider for it, then an account, because each step needs the ids
 * returned by the earlier ones.
 */
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "application/ports/secret_encryption_service_port.hpp"
#include "application/sip/sip_account_service.hpp"
#include "application/sip/sip_provider_service.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "domain/companies/company.hpp"
#include "domain/companies/in_memory_company_repository.hpp"
#include "domain/sip/in_memory_sip_account_repository.hpp"
#include "domain/sip/in_memory_sip_provider_repository.hpp"
#include "tests/support/fixed_clock.hpp"

namespace quorvel::testing {

// Compares secrets without printing them when they differ.
inline bool same_secret(const std::string& a, const std::string& b) {
    return a == b;
}

// The server's own Fernet encryption under a key made for the test run, counting its uses so that a
// test can tell which operations touch a plain secret.
class CountingSecretEncryption final : public application::SecretEncryptionServicePort {
public:
    CountingSecretEncryption() : real_(fresh_key()) {}

    std::string encrypt(const std::string& secret) const override {
        // The count goes up before the real call, so an encryption that throws is counted as well;
        // decrypt does the same.
        ++encryptions;
        return real_.encrypt(secret);
    }
    std::string decrypt(const std::string& encrypted_secret) const override {
        ++decryptions;
        return real_.decrypt(encrypted_secret);
    }

    // Mutable because the port's methods are const, and atomic so that calls from several threads
    // are counted without loss.
    mutable std::atomic<int> encryptions{0};
    mutable std::atomic<int> decryptions{0};

private:
    static std::string fresh_key() {
        const Uuid a = Uuid::random_v4();
        const Uuid b = Uuid::random_v4();
        // A Fernet key is 32 bytes in URL-safe base64. One UUID has 16 bytes, so two are joined to
        // reach that length.
        std::string bytes(a.bytes().begin(), a.bytes().end());
        bytes.append(b.bytes().begin(), b.bytes().end());
        return base64_encode(bytes, Base64Alphabet::url_safe);
    }

    backend::SecretEncryptionService real_;
};

// Companies, providers and accounts in the in-memory repositories, with the two management services
// over them.
struct SipServices {
    // Members are initialised in the order they are declared, so the clock, the repositories and
    // the encryption must stay above the two services, whose initialisers read them.
    FixedClock clock;
    std::shared_ptr<domain::InMemoryCompanyRepository> companies =
        std::make_shared<domain::InMemoryCompanyRepository>();
    std::shared_ptr<domain::InMemorySipProviderRepository> providers =
        std::make_shared<domain::InMemorySipProviderRepository>();
    std::shared_ptr<domain::InMemorySipAccountRepository> accounts =
        std::make_shared<domain::InMemorySipAccountRepository>();
    std::shared_ptr<CountingSecretEncryption> encryption = std::make_shared<CountingSecretEncryption>();
    std::shared_ptr<application::SipProviderService> provider_service =
        std::make_shared<application::SipProviderService>(providers, companies, clock);
    std::shared_ptr<application::SipAccountService> account_service =
        std::make_shared<application::SipAccountService>(accounts, providers, companies, encryption, clock);

    Uuid add_company(domain::CompanyStatus status = domain::CompanyStatus::ACTIVE) {
        // The random parts of the name and the e-mail address let one test add several companies
        // without a clash.
        domain::Company company = domain::Company::create("Acme " + Uuid::random_v4().hex().substr(0, 6),
                                                          "office-" + Uuid::random_v4().hex() + "@acme.example",
                                                          std::nullopt, domain::CompanyLicenseType::TRIAL, clock);
        companies->add(company);
        // Company::create is given no status, so a status other than ACTIVE needs a second write
        // after the company is stored.
        if (status != domain::CompanyStatus::ACTIVE) set_company_status(company.company_id(), status);
        return company.company_id();
    }

    void set_company_status(const Uuid& company_id, domain::CompanyStatus status) {
        // The id must belong to a stored company, since the lookup result is dereferenced
        // unchecked. The status is changed in a copy of the fields, and the company rebuilt from
        // them replaces the stored one.
        domain::Company::Fields fields = companies->get_by_id(company_id)->fields();
        fields.status = status;
        companies->update(domain::Company(fields));
    }

    Uuid add_provider(const Uuid& company_id, const std::string& name = "Carrier") {
        return provider_service
            ->create_provider(company_id, name, "sip.carrier.example", 5060, domain::SipTransport::UDP)
            .provider_id();
    }

    Uuid add_account(const Uuid& company_id, const Uuid& provider_id, const std::string& name = "Front desk",
                     const std::string& username = "1001", const std::string& secret = "desk-secret") {
        // The clock moves on before the account is made, so accounts added one after another are
        // created at different clock readings.
        clock.tick();
        return account_service->create_account(company_id, provider_id, name, username, secret).account_id();
    }

    // Reads straight from the repository, past the account service, so looking at a stored account
    // leaves the encryption counters alone. The id must exist here too.
    domain::SipAccount stored_account(const Uuid& account_id) const { return *accounts->get_by_id(account_id); }
    domain::SipProvider stored_provider(const Uuid& provider_id) const { return *providers->get_by_id(provider_id); }
};

}  // namespace quorvel::testing
