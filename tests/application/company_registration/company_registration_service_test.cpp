/*
 * Runs the whole sign-up, which creates a company, its administrator and a login account and
 * returns an access token, with the unit of work writing into the fixture's stores. The tests read
 * those stores directly to see what a registration left behind. Refusals are checked for their
 * order as well as their text, since one input often breaks several rules. Failures are also
 * forced in the save and in the token service, and neither may leave a row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "application/company_registration/company_registration_service.hpp"
#include "backend/security/security_errors.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/security_services.hpp"
#include "tests/support/tenancy_fixture.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::AuthAccountRole;
using domain::AuthAccountStatus;
using domain::CompanyLicenseType;
using domain::CompanyStatus;
using domain::PlatformUserRole;
using domain::PlatformUserStatus;
using quorvel::testing::error_message;
using quorvel::testing::STRONG_PASSWORD;

namespace {

struct CompanyRegistrationTest : ::testing::Test, quorvel::testing::TenancyFixture {
    // The test keeps its own pointer to the password service, so it can check a returned hash with
    // the same object that the registration used.
    std::shared_ptr<quorvel::testing::ObservedPasswordService> passwords =
        std::make_shared<quorvel::testing::ObservedPasswordService>();
    std::shared_ptr<backend::TokenService> tokens = quorvel::testing::test_token_service(clock);
    // Built over the fixture's stores, so saved rows can be read back through stores. The tests
    // also use this pointer to arm a failure for the next save.
    std::shared_ptr<quorvel::testing::InMemoryCompanyRegistrationUnitOfWork> unit_of_work =
        std::make_shared<quorvel::testing::InMemoryCompanyRegistrationUnitOfWork>(stores);
    // Must stay below the three members above: members are initialised in declaration order, and
    // this one takes their pointers.
    CompanyRegistrationService service{unit_of_work, passwords, tokens, clock};

    // The defaults make a valid sign-up, so a test names just the values it cares about. The
    // parameter order differs from register_company, with the addresses first, and the arguments
    // are reordered in the call. They are nearly all strings, so a mix-up would still compile.
    CompanyRegistrationResult sign_up(const std::string& company_email = "office@acme.example",
                                      const std::string& administrator_email = "anna@acme.example",
                                      const std::string& password = STRONG_PASSWORD,
                                      const std::string& company_name = "Acme Translations",
                                      const std::string& administrator_name = "Anna Petrova") {
        return service.register_company(company_name, company_email, administrator_name, administrator_email, password,
                                        "Acme Translations Ltd");
    }

    // Checks the three stores together, so a registration that was saved in part counts as stored.
    bool nothing_stored() {
        return stores.companies->count() == 0 && stores.users->count() == 0 && stores.accounts->count() == 0;
    }
};

TEST_F(CompanyRegistrationTest, ConstructionRefusesMissingParts) {
    EXPECT_EQ(error_message<TypeError>([&] { CompanyRegistrationService(nullptr, passwords, tokens); }),
              "unit_of_work must be an instance of CompanyRegistrationUnitOfWork.");
    EXPECT_EQ(error_message<TypeError>([&] { CompanyRegistrationService(unit_of_work, nullptr, tokens); }),
              "password_service must satisfy PasswordServicePort.");
    EXPECT_EQ(error_message<TypeError>([&] { CompanyRegistrationService(unit_of_work, passwords, nullptr); }),
              "token_service must satisfy TokenServicePort.");
}

TEST_F(CompanyRegistrationTest, ASignUpStoresCompanyAdministratorAndAccountAndLogsIn) {
    auto result = service.register_company(" Acme Translations ", " Office@Acme.example ", " Anna Petrova ",
                                           " Anna@Acme.example ", STRONG_PASSWORD, std::nullopt);
    EXPECT_EQ(result.company.status(), CompanyStatus::ACTIVE);
    EXPECT_EQ(result.company.license_type(), CompanyLicenseType::TRIAL);
    EXPECT_EQ(result.company.email(), "office@acme.example");
    EXPECT_EQ(result.administrator.company_id(), result.company.company_id());
    EXPECT_EQ(result.administrator.role(), PlatformUserRole::COMPANY_ADMINISTRATOR);
    EXPECT_EQ(result.administrator.status(), PlatformUserStatus::ACTIVE);
    // Signing up logs the account in, not the platform user: last_login_at stays empty here but is
    // set on the account, to the same time as its updated_at.
    EXPECT_EQ(result.administrator.last_login_at(), std::nullopt);
    EXPECT_EQ(result.account.email(), "anna@acme.example");
    EXPECT_EQ(result.account.display_name(), "Anna Petrova");
    EXPECT_EQ(result.account.role(), AuthAccountRole::COMPANY_ADMINISTRATOR);
    EXPECT_EQ(result.account.status(), AuthAccountStatus::ACTIVE);
    EXPECT_EQ(result.account.platform_user_id(), result.administrator.user_id());
    EXPECT_EQ(result.account.company_id(), result.company.company_id());
    EXPECT_FALSE(result.account.is_super_admin());
    EXPECT_EQ(result.account.last_login_at(), result.account.updated_at());
    EXPECT_EQ(result.token_type, "bearer");

    // Whole objects are compared, so the login time set on the account must have reached the store
    // too, not just the returned copy.
    EXPECT_EQ(stores.companies->get_by_id(result.company.company_id()), result.company);
    EXPECT_EQ(stores.users->get_by_id(result.administrator.user_id()), result.administrator);
    EXPECT_EQ(stores.accounts->get_by_id(result.account.account_id()), result.account);

    auto claims = tokens->decode_access_token(result.access_token);
    // The token's user_id holds the account's id, not the platform user's id. Code that reads the
    // claim must look it up among the accounts.
    EXPECT_EQ(claims.user_id, result.account.account_id().to_string());
    EXPECT_EQ(claims.email, "anna@acme.example");
    EXPECT_EQ(claims.role, "company_administrator");
    EXPECT_EQ(claims.company_id, result.company.company_id().to_string());
    EXPECT_FALSE(claims.is_super_admin);
}

// The first failing rule is reported, in this order: the sign-up's own password rule, the company,
// the administrator, the password policy, the account. Nothing is stored for any of them.
TEST_F(CompanyRegistrationTest, TheFirstFailingRuleIsReportedAndNothingIsStored) {
    using Fn = std::function<std::string(const std::function<void()>&)>;
    // Rows repair one fault at a time, so the next rule in line comes to the surface. For example,
    // "weakpass10" has 10 characters and passes the sign-up's limits of 8 to 256, and although the
    // password service wants 12, the one-letter company name is reported first. With that name
    // repaired the user name is reported, and then the email.
    const struct {
        std::string company_name;
        std::string administrator_name;
        std::string administrator_email;
        std::string password;
        // Holds error_message for one exception type, so a row fixes the type it expects as well
        // as the text.
        Fn message_of;
        std::string message;
    } cases[] = {
        {"A", "A", "bad", "Short-7", error_message<ValueError>, "Administrator password must contain at least 8 characters."},
        {"A", "A", "bad", std::string(257, 'x'), error_message<ValueError>, "Administrator password cannot exceed 256 characters."},
        {"A", "A", "bad", std::string(10, ' '), error_message<ValueError>, "Administrator password cannot contain only whitespace."},
        {"A", "A", "bad", "weakpass10", error_message<ValueError>, "Company name must contain at least 2 characters."},
        {"Acme", "A", "bad", "weakpass10", error_message<ValueError>, "User name must contain at least 2 characters."},
        {"Acme", "Anna", "bad", "weakpass10", error_message<ValueError>, "User email must be valid."},
        // Eight to eleven characters pass the sign-up's rule and meet the stricter policy of the password service.
        {"Acme", "Anna", "anna@acme.example", "Abcdef1!xy", error_message<backend::PasswordValidationError>,
         "Password must contain at least 12 characters."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message_of([&] {
                      sign_up("office@acme.example", c.administrator_email, c.password, c.company_name,
                              c.administrator_name);
                  }),
                  c.message);
    }
    // Checked once after the seven rows; a row that had stored anything would still show here.
    EXPECT_TRUE(nothing_stored());
}

TEST_F(CompanyRegistrationTest, ThePasswordIsTakenAsGiven) {
    // Two blanks on either side. If the service trimmed the password as it trims names and emails,
    // the two expectations below would swap: the padded form would fail and the bare one would
    // match.
    const std::string padded = std::string("  ") + STRONG_PASSWORD + "  ";
    auto result = sign_up("office@acme.example", "anna@acme.example", padded);
    EXPECT_TRUE(passwords->verify_and_update(padded, result.account.password_hash()).first);
    EXPECT_FALSE(passwords->verify_and_update(STRONG_PASSWORD, result.account.password_hash()).first);
}

TEST_F(CompanyRegistrationTest, ConflictsAreFoundByTheUnitOfWorkAndStoreNothingMore) {
    sign_up("office@acme.example", "anna@acme.example");
    // Both addresses are taken here, so the message also shows that the company's address is
    // checked before the administrator's.
    EXPECT_EQ(error_message<CompanyRegistrationAlreadyExistsError>(
                  [&] { sign_up("OFFICE@acme.example", "anna@acme.example"); }),
              "A company with this email already exists.");
    // The company address is new and just the administrator's collides. The counts below must
    // still be 1, so the new company may not remain without its administrator.
    EXPECT_EQ(error_message<CompanyRegistrationAlreadyExistsError>(
                  [&] { sign_up("office@globex.example", "anna@acme.example"); }),
              "A platform user with this email already exists.");
    EXPECT_EQ(stores.companies->count(), 1u);
    EXPECT_EQ(stores.users->count(), 1u);
    EXPECT_EQ(stores.accounts->count(), 1u);
    // The company and its administrator may share one address.
    EXPECT_NO_THROW(sign_up("boss@globex.example", "boss@globex.example"));
}

TEST_F(CompanyRegistrationTest, AFailedSaveIsReportedWithoutItsCause) {
    unit_of_work->fail_next_with(CompanyRegistrationPersistenceError("SQLite could not save company registration."));
    // A try block is used because the caught exception itself is needed below, to look at what is
    // nested in it.
    try {
        sign_up();
        // Without this line a sign-up that wrongly succeeded would skip the catch block and the
        // test would pass.
        ADD_FAILURE() << "no error";
    } catch (const CompanyRegistrationFailedError& e) {
        EXPECT_STREQ(e.what(), "Company registration could not be completed.");
        // The cause stays available to the server's own diagnostics.
        EXPECT_EQ(error_message<CompanyRegistrationPersistenceError>([&] { std::rethrow_if_nested(e); }),
                  "SQLite could not save company registration.");
    }
    unit_of_work->fail_next_with(StateError("disk I/O error"));
    // A StateError from the unit of work passes through with its own type and text, whereas the
    // persistence error above is replaced by a general message.
    EXPECT_EQ(error_message<StateError>([&] { sign_up(); }), "disk I/O error");

    // Uses the same unit of work with a token service that fails. The company, user and account
    // must not stay stored when no token can be issued, or the addresses would be taken by a
    // sign-up that never completed.
    CompanyRegistrationService without_tokens(unit_of_work, passwords,
                                              std::make_shared<quorvel::testing::FailingTokenService>(), clock);
    EXPECT_THROW(without_tokens.register_company("Acme", "office@acme.example", "Anna", "anna@acme.example",
                                                 STRONG_PASSWORD),
                 StateError);
    EXPECT_TRUE(nothing_stored());
}

}  // namespace
