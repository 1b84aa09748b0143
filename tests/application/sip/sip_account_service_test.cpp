/*
 * Exercises the SIP account service on top of in-memory repositories and an encryption double that
 * counts its calls. The tests cover how secrets are kept, which names may be used twice, which
 * operations need an active company and provider, and in what order the checks run. The call
 * counters are the main tool for order: a refusal that leaves them unchanged happened before any
 * encryption or decryption. Expected records are read back from the repository to show what was
 * really stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "application/sip/sip_account_service.hpp"
#include "common/errors.hpp"
#include "tests/application/sip/sip_services_fixture.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::CompanyStatus;
using domain::SipAccount;
using domain::SipAccountStatus;
using domain::SipRegistrationIntent;
using quorvel::testing::CountingSecretEncryption;
using quorvel::testing::error_message;
using quorvel::testing::same_secret;
using quorvel::testing::SipServices;

namespace {

// A handler for ValueError does not catch these errors, so callers can tell a refusal by the
// service from malformed input.
static_assert(std::is_base_of_v<Error, SipAccountServiceError> &&
              !std::is_base_of_v<ValueError, SipAccountServiceError>);
// This and the following assertions let a caller handle each of these refusals through the one
// base type.
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountNotFoundError>);
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountAlreadyExistsError>);
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountCompanyNotFoundError>);
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountCompanyUnavailableError>);
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountProviderNotFoundError>);
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountProviderUnavailableError>);
static_assert(std::is_base_of_v<SipAccountServiceError, SipAccountCompanyAccessError>);

constexpr const char* kNameTaken = "A SIP account with this name already exists for the provider.";
constexpr const char* kUsernameTaken = "A SIP account with this username already exists for the provider.";

// The usual setting of one company with one provider. The provider is declared second because
// creating it needs the company's id.
struct OneCompany : SipServices {
    Uuid company = add_company();
    Uuid provider = add_provider(company);

    // Fills in the arguments the tests do not vary. A missing secret means that the stored one is
    // kept; an empty string is a given value and gets refused.
    SipAccount update(const Uuid& account_id, const std::string& name, const std::string& username,
                      const std::optional<std::string>& secret = std::nullopt) {
        return account_service->update_account(account_id, company, name, username, std::nullopt, std::nullopt,
                                               std::nullopt, true, secret);
    }
};

// Reduces accounts to their ids in the same order, so a list can be compared for content and order
// at once.
std::vector<Uuid> ids(const std::vector<SipAccount>& accounts) {
    std::vector<Uuid> out;
    for (const auto& a : accounts) out.push_back(a.account_id());
    return out;
}

}  // namespace

TEST(SipAccountService, SecretIsEncryptedAtOnceAndOnlyDecryptSecretGivesItBack) {
    OneCompany s;
    // The username, the separate login name and the secret all carry blanks. The first two are
    // trimmed, " 1001 " becoming 1001, but the secret has to stay as typed because its blanks may
    // be part of it.
    const SipAccount created =
        s.account_service->create_account(s.company, s.provider, "Front desk", " 1001 ", "  pa ss  ",
                                          std::string(" auth-1001 "), std::nullopt, std::string("+4930123"), false);

    EXPECT_EQ(s.encryption->encryptions, 1);
    EXPECT_EQ(created, s.stored_account(created.account_id()));
    EXPECT_EQ(created.username(), "1001");
    EXPECT_EQ(created.auth_username(), "auth-1001");
    EXPECT_EQ(created.status(), SipAccountStatus::ACTIVE);
    // A new account is active but does not yet wish to be connected; that takes a separate
    // request.
    EXPECT_EQ(created.desired_registration_state(), SipRegistrationIntent::DISCONNECTED);
    EXPECT_FALSE(created.registration_enabled());
    EXPECT_TRUE(created.has_secret());
    // Searches for the inner part of the secret, so the plain text would be found whether or not
    // its outer blanks had been trimmed.
    EXPECT_EQ(created.encrypted_secret().find("pa ss"), std::string::npos) << "only ciphertext is stored";

    // Management never decrypts; the plain secret comes back unchanged, blanks included.
    s.account_service->get_account(created.account_id(), s.company);
    s.account_service->list_accounts(s.company);
    s.account_service->request_registration(created.account_id(), s.company);
    // The three calls above read and change the account without needing the plain secret, so the
    // counter must still be zero.
    EXPECT_EQ(s.encryption->decryptions, 0);
    EXPECT_TRUE(same_secret(s.account_service->decrypt_secret(created.account_id(), s.company), "  pa ss  "));
    EXPECT_EQ(s.encryption->decryptions, 1);
}

TEST(SipAccountService, NamesIgnoreAsciiCaseButUsernamesAreExact) {
    OneCompany s;
    // A second provider of the same company shows later that names have to be unique per provider,
    // not per company.
    const Uuid second_provider = s.add_provider(s.company, "Second carrier");
    s.add_account(s.company, s.provider, "Front Desk", "desk");

    // The username x1 is free, so the name in other capitals is what gets refused.
    EXPECT_EQ(
        error_message<SipAccountAlreadyExistsError>([&] { s.add_account(s.company, s.provider, "FRONT desk", "x1"); }),
        kNameTaken);
    // The reverse case: the name is free and the username clashes once its blanks are trimmed.
    EXPECT_EQ(
        error_message<SipAccountAlreadyExistsError>([&] { s.add_account(s.company, s.provider, "Back", " desk "); }),
        kUsernameTaken);
    EXPECT_EQ(s.encryption->encryptions, 1) << "availability is settled before the secret is encrypted";

    // DESK and desk count as two usernames, unlike the names checked above.
    s.add_account(s.company, s.provider, "Back office", "DESK");
    s.add_account(s.company, second_provider, "Front Desk", "desk");
    // Two accounts remain with the first provider: the original and the one called Back office.
    // The two refused ones left nothing behind.
    EXPECT_EQ(s.accounts->count(s.company, s.provider), 2u);
    EXPECT_EQ(s.accounts->count(s.company, second_provider), 1u);
}

TEST(SipAccountService, NameIsCheckedByTheRepositoryFirstAndByTheRecordAfterEncryption) {
    OneCompany s;
    // Blank values are caught by the lookup for existing names, before the secret is touched. The
    // short field names in these messages tell the repository's check from the record's check
    // further down.
    EXPECT_EQ(error_message<ValueError>([&] { s.add_account(s.company, s.provider, "  ", "1001"); }),
              "name cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { s.add_account(s.company, s.provider, "Desk", " "); }),
              "username cannot be empty.");
    EXPECT_EQ(s.encryption->encryptions, 0);

    // A single letter is not blank, so it passes the lookup and the secret is encrypted. Building
    // the record then fails on the minimum length of two, which leaves one encryption counted and
    // no account stored.
    EXPECT_EQ(error_message<ValueError>([&] { s.add_account(s.company, s.provider, "D", "1001"); }),
              "SIP account name must contain at least 2 characters.");
    EXPECT_EQ(s.encryption->encryptions, 1);
    EXPECT_EQ(s.accounts->count(), 0u);
}

TEST(SipAccountService, SecretsTheEncryptionRefusesAreValueErrorsAndStoreNothing) {
    OneCompany s;
    const std::string too_long(4097, 's');
    EXPECT_THROW(s.add_account(s.company, s.provider, "Desk", "1001", ""), ValueError);
    // The message is kept so that it can be searched: an error text may end up in a log and must
    // not repeat the secret.
    const std::string message =
        error_message<ValueError>([&] { s.add_account(s.company, s.provider, "Desk", "1001", too_long); });
    EXPECT_EQ(message.find(too_long), std::string::npos);
    EXPECT_EQ(s.accounts->count(), 0u);
}

TEST(SipAccountService, UpdateKeepsStatusIntentAndCiphertextUnlessASecretIsGiven) {
    OneCompany s;
    const Uuid id = s.add_account(s.company, s.provider, "Desk", "1001", "first-secret");
    // Puts the account into states a new one does not have, suspended and wishing to be connected.
    // An update that reset either to its starting value would be noticed.
    s.account_service->suspend_account(id, s.company);
    s.account_service->request_registration(id, s.company);
    const SipAccount before = s.stored_account(id);
    // Needed for the strict comparison of updated_at below; without it both times would be equal.
    s.clock.tick();

    // The account's own name and username are found by the lookup but do not count as taken.
    const SipAccount same_names = s.update(id, "Desk", "1001");
    EXPECT_EQ(same_names.encrypted_secret(), before.encrypted_secret());
    EXPECT_EQ(same_names.status(), SipAccountStatus::SUSPENDED);
    EXPECT_EQ(same_names.desired_registration_state(), SipRegistrationIntent::CONNECTED);
    EXPECT_GT(same_names.updated_at(), before.updated_at());
    // Still the one encryption from creation, so the ciphertext was carried over and not produced
    // again.
    EXPECT_EQ(s.encryption->encryptions, 1);

    // Changes the name, the username and the secret together. The new ciphertext has to differ and
    // to decrypt to the new secret.
    const SipAccount renamed = s.update(id, "DESK two", "1002", std::string("second-secret"));
    EXPECT_EQ(renamed, s.stored_account(id));
    EXPECT_NE(renamed.encrypted_secret(), before.encrypted_secret());
    EXPECT_TRUE(same_secret(s.account_service->decrypt_secret(id, s.company), "second-secret"));

    EXPECT_THROW(s.update(id, "Desk", "1001", std::string()), ValueError) << "an empty secret counts and is refused";
    // The refused update also carried other names, so this shows that no part of it was saved.
    EXPECT_EQ(s.stored_account(id), renamed);
}

TEST(SipAccountService, UpdateRefusesNamesOfAnotherAccount) {
    OneCompany s;
    const Uuid desk = s.add_account(s.company, s.provider, "Desk", "1001");
    s.add_account(s.company, s.provider, "Office", "1002");
    // Each of the two calls takes over one value of the other account and keeps its own for the
    // rest, so the message shows which of the two clashed.
    EXPECT_EQ(error_message<SipAccountAlreadyExistsError>([&] { s.update(desk, "office", "1001"); }), kNameTaken);
    EXPECT_EQ(error_message<SipAccountAlreadyExistsError>([&] { s.update(desk, "Desk", "1002"); }), kUsernameTaken);
    EXPECT_EQ(s.stored_account(desk).name(), "Desk");
}

TEST(SipAccountService, StorageRefusalsPassThroughUnchanged) {
    // The look-up compares names trimmed only; the record collapses inner blanks later, so the
    // storage's unique index is what refuses this one.
    OneCompany s;
    s.add_account(s.company, s.provider, "Front desk", "1001");
    const Uuid other = s.add_account(s.company, s.provider, "Office", "1002");
    // "Front   desk" with three blanks passes the lookup as a new name, then becomes "Front desk"
    // in the record and meets the index. The storage's ValueError arrives as it is, not as the
    // service's "already exists" error.
    EXPECT_EQ(error_message<ValueError>([&] { s.add_account(s.company, s.provider, "Front   desk", "1003"); }),
              "SIP account already exists or references invalid data.");
    // The same path through an update, with capitals added: the index ignores their case as well.
    EXPECT_EQ(error_message<ValueError>([&] { s.update(other, "front  DESK", "1002"); }),
              "SIP account name or username already exists for the provider.");
}

TEST(SipAccountService, SuspendedProviderAllowsEverythingButCreateUpdateAndActivate) {
    OneCompany s;
    const Uuid id = s.add_account(s.company, s.provider);
    // The account has to exist before this point, because creating one needs an active provider.
    s.provider_service->suspend_provider(s.provider);
    const std::string message = "Only an active SIP provider can manage SIP accounts.";

    EXPECT_EQ(s.account_service->get_account(id, s.company).account_id(), id);
    EXPECT_EQ(s.account_service->list_accounts(s.company, s.provider).size(), 1u);
    // The wish to connect is recorded even though the provider is suspended.
    EXPECT_EQ(s.account_service->request_registration(id, s.company).desired_registration_state(),
              SipRegistrationIntent::CONNECTED);
    EXPECT_EQ(s.account_service->request_disconnection(id, s.company).desired_registration_state(),
              SipRegistrationIntent::DISCONNECTED);
    // Replacing the secret through its own method is allowed here, while the general update
    // further down is refused.
    EXPECT_TRUE(s.account_service->change_secret(id, s.company, "new-secret").has_secret());
    EXPECT_EQ(s.account_service->suspend_account(id, s.company).status(), SipAccountStatus::SUSPENDED);
    // Leaves the account archived, so that an activation slipping through would show in the last
    // check of this test.
    EXPECT_EQ(s.account_service->archive_account(id, s.company).status(), SipAccountStatus::ARCHIVED);

    EXPECT_EQ(
        error_message<SipAccountProviderUnavailableError>([&] { s.add_account(s.company, s.provider, "New", "2"); }),
        message);
    EXPECT_EQ(error_message<SipAccountProviderUnavailableError>([&] { s.update(id, "Renamed", "1001"); }), message);
    EXPECT_EQ(
        error_message<SipAccountProviderUnavailableError>([&] { s.account_service->activate_account(id, s.company); }),
        message);
    EXPECT_EQ(s.stored_account(id).status(), SipAccountStatus::ARCHIVED);
}

TEST(SipAccountService, CompanyThatIsNotActiveMayReadButNotCreateUpdateOrActivate) {
    for (CompanyStatus status : {CompanyStatus::SUSPENDED, CompanyStatus::ARCHIVED}) {
        // A new setting for each status, since the account and the company are both changed below.
        OneCompany s;
        const Uuid id = s.add_account(s.company, s.provider);
        // Suspended while the company is still active, so that the refused activation has a state
        // it would visibly change.
        s.account_service->suspend_account(id, s.company);
        s.set_company_status(s.company, status);
        const std::string message = "Only an active company can manage SIP accounts.";

        // Reading stays possible, so the accounts of an inactive company can still be looked at.
        EXPECT_EQ(s.account_service->list_accounts(s.company).size(), 1u);
        EXPECT_EQ(
            error_message<SipAccountCompanyUnavailableError>([&] { s.add_account(s.company, s.provider, "New", "2"); }),
            message);
        EXPECT_EQ(error_message<SipAccountCompanyUnavailableError>([&] { s.update(id, "Renamed", "1001"); }), message);
        EXPECT_EQ(error_message<SipAccountCompanyUnavailableError>(
                      [&] { s.account_service->activate_account(id, s.company); }),
                  message);
        EXPECT_EQ(s.stored_account(id).status(), SipAccountStatus::SUSPENDED);
    }
}

TEST(SipAccountService, ActivationNeedsActiveCompanyAndProvider) {
    OneCompany s;
    const Uuid id = s.add_account(s.company, s.provider);
    s.account_service->archive_account(id, s.company);
    // Archiving is not final: with an active company and provider the account returns to active.
    EXPECT_EQ(s.account_service->activate_account(id, s.company).status(), SipAccountStatus::ACTIVE);
    EXPECT_TRUE(s.stored_account(id).is_available());
}

TEST(SipAccountService, OwnershipAndExistenceAreCheckedWithTheirOwnErrors) {
    OneCompany s;
    const Uuid id = s.add_account(s.company, s.provider);
    const Uuid other_company = s.add_company();
    const Uuid foreign_provider = s.add_provider(other_company);
    // A fixed id allows the expected messages to be written out in full below.
    const Uuid missing = Uuid::parse("5b0e8f2e-8a41-4b8e-b1c7-0d7f3c9a2e11");

    EXPECT_EQ(s.account_service->get_account(id).company_id(), s.company) << "without a company: no ownership test";

    const char* account_elsewhere = "SIP account belongs to another company.";
    EXPECT_EQ(error_message<SipAccountCompanyAccessError>([&] { s.account_service->get_account(id, other_company); }),
              account_elsewhere);
    // Ownership has to be settled before any secret is handled. The counters checked after these
    // calls prove it: no decryption, and only the one encryption from creating the account.
    EXPECT_EQ(
        error_message<SipAccountCompanyAccessError>([&] { s.account_service->decrypt_secret(id, other_company); }),
        account_elsewhere);
    EXPECT_EQ(error_message<SipAccountCompanyAccessError>(
                  [&] { s.account_service->change_secret(id, other_company, "stolen"); }),
              account_elsewhere);
    EXPECT_EQ(s.encryption->decryptions, 0);
    EXPECT_EQ(s.encryption->encryptions, 1);

    // The provider exists but belongs to the other company, so the answer is an access error, not
    // a not-found error.
    const char* provider_elsewhere = "SIP provider belongs to another company.";
    EXPECT_EQ(error_message<SipAccountCompanyAccessError>(
                  [&] { s.account_service->list_accounts(s.company, foreign_provider); }),
              provider_elsewhere);
    EXPECT_EQ(error_message<SipAccountCompanyAccessError>(
                  [&] { s.add_account(s.company, foreign_provider, "Desk 2", "2001"); }),
              provider_elsewhere);

    EXPECT_EQ(error_message<SipAccountNotFoundError>([&] { s.account_service->get_account(missing, s.company); }),
              "SIP account 5b0e8f2e-8a41-4b8e-b1c7-0d7f3c9a2e11 was not found.");
    EXPECT_EQ(
        error_message<SipAccountProviderNotFoundError>([&] { s.account_service->list_accounts(s.company, missing); }),
        "SIP provider 5b0e8f2e-8a41-4b8e-b1c7-0d7f3c9a2e11 was not found.");
    EXPECT_EQ(error_message<SipAccountCompanyNotFoundError>([&] { s.account_service->list_accounts(missing); }),
              "Company 5b0e8f2e-8a41-4b8e-b1c7-0d7f3c9a2e11 was not found.");
    // The provider given here belongs to a different company than the unknown one. The expected
    // error shows that the company's existence is checked before the provider's ownership.
    EXPECT_EQ(error_message<SipAccountCompanyNotFoundError>(
                  [&] { s.account_service->create_account(missing, s.provider, "Desk", "1", "secret"); }),
              "Company 5b0e8f2e-8a41-4b8e-b1c7-0d7f3c9a2e11 was not found.");
}

TEST(SipAccountService, ListsAndCountsByCompanyAndProviderNewestFirst) {
    OneCompany s;
    const Uuid second_provider = s.add_provider(s.company, "Second carrier");
    const Uuid other_company = s.add_company();
    const Uuid a = s.add_account(s.company, s.provider, "Desk A", "a");
    const Uuid b = s.add_account(s.company, second_provider, "Desk B", "b");
    const Uuid c = s.add_account(s.company, s.provider, "Desk C", "c");
    // An account outside the company under test; it would show up in the lists and counts below if
    // the company filter failed.
    s.add_account(other_company, s.add_provider(other_company), "Desk D", "d");

    // The accounts were created in the order a, b, c and come back reversed. Limiting the list to
    // the first provider drops b and keeps the order of the others.
    EXPECT_EQ(ids(s.account_service->list_accounts(s.company)), (std::vector<Uuid>{c, b, a}));
    EXPECT_EQ(ids(s.account_service->list_accounts(s.company, s.provider)), (std::vector<Uuid>{c, a}));
    EXPECT_EQ(s.account_service->count_accounts(s.company), 3u);
    EXPECT_EQ(s.account_service->count_accounts(s.company, second_provider), 1u);
}

TEST(SipAccountService, RuntimeRestoreListsEveryAccountThatWishesToBeConnected) {
    // Uses the plain fixture, because this test needs two companies with a provider each.
    SipServices s;
    const Uuid company = s.add_company();
    const Uuid provider = s.add_provider(company);
    const Uuid quiet_company = s.add_company();
    const Uuid quiet_provider = s.add_provider(quiet_company);

    const Uuid active = s.add_account(company, provider, "Active", "1");
    const Uuid suspended = s.add_account(company, provider, "Suspended", "2");
    const Uuid archived = s.add_account(company, provider, "Archived", "3");
    const Uuid disconnected = s.add_account(company, provider, "Disconnected", "4");
    const Uuid in_suspended_company = s.add_account(quiet_company, quiet_provider, "Elsewhere", "5");
    // The wish is recorded while everything is still active. The suspensions and the archiving
    // that follow must not cancel it.
    for (const Uuid& id : {active, suspended, archived, disconnected})
        s.account_service->request_registration(id, company);
    // Requested separately because this account belongs to the other company, and the call checks
    // ownership.
    s.account_service->request_registration(in_suspended_company, quiet_company);
    // The one explicit withdrawal, which is what keeps this account out of the restored list.
    s.account_service->request_disconnection(disconnected, company);
    s.account_service->suspend_account(suspended, company);
    s.account_service->archive_account(archived, company);
    s.set_company_status(quiet_company, CompanyStatus::SUSPENDED);

    // Four of the five accounts come back, newest first. The status of the account or of its
    // company plays no part in the selection, so whoever uses this list gets suspended and
    // archived accounts too.
    EXPECT_EQ(ids(s.account_service->list_accounts_for_runtime_restore()),
              (std::vector<Uuid>{in_suspended_company, archived, suspended, active}));
}

TEST(SipAccountService, CiphertextOfAnotherKeyIsTheEncryptionsValueError) {
    OneCompany s;
    const Uuid id = s.add_account(s.company, s.provider, "Desk", "1001", "old-key-secret");
    // A second encryption object, whose ciphertext the service's own encryption cannot read.
    const CountingSecretEncryption other_key;
    // Written directly to the repository, because change_secret would encrypt with the service's
    // own key and give a readable result.
    s.accounts->update(s.stored_account(id).replace_encrypted_secret(other_key.encrypt("old-key-secret")));

    const std::string message = error_message<ValueError>([&] { s.account_service->decrypt_secret(id, s.company); });
    // Searching backwards from position 0 can match only at the very start, so this asserts that
    // the message does not begin with that sign.
    EXPECT_EQ(message.rfind("<", 0), std::string::npos) << message;
    EXPECT_EQ(message.find("old-key-secret"), std::string::npos);
}

TEST(SipAccountService, RefusesMissingCollaborators) {
    SipServices s;
    // Each row leaves out one collaborator and passes the other three, so the message must name
    // exactly the missing one.
    const struct {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[&] { SipAccountService(nullptr, s.providers, s.companies, s.encryption); },
         "account_repository must be an instance of SipAccountRepository."},
        {[&] { SipAccountService(s.accounts, nullptr, s.companies, s.encryption); },
         "provider_repository must be an instance of SipProviderRepository."},
        {[&] { SipAccountService(s.accounts, s.providers, nullptr, s.encryption); },
         "company_repository must be an instance of CompanyRepository."},
        {[&] { SipAccountService(s.accounts, s.providers, s.companies, nullptr); },
         "secret_encryption_service must be an instance of SecretEncryptionServicePort."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_message<TypeError>(c.build), c.message);
}
