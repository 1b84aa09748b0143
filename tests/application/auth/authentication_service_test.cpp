/*
 * Runs AuthenticationService against an in-memory account repository, a password service that
 * counts its work, a token service whose tokens can be decoded, and a clock moved by hand. A
 * typical test creates an account through the service, ticks the clock, logs in and compares the
 * answer with what the repository then holds. The service and the tests share these parts, so a
 * test can change an account behind the service's back or read how many hashes and verifications a
 * call cost. GoogleTest builds a new fixture for each test, so accounts and counters start afresh.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "application/auth/authentication_service.hpp"
#include "backend/security/security_errors.hpp"
#include "common/errors.hpp"
#include "domain/auth/in_memory_auth_account_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fixed_clock.hpp"
#include "tests/support/security_services.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::AuthAccountStatus;
using quorvel::testing::error_message;
using quorvel::testing::STRONG_PASSWORD;

namespace {

struct AuthenticationServiceTest : ::testing::Test {
    // Members are initialised in declaration order, so clock, accounts, passwords and tokens must
    // stay above service, whose initialiser uses all four.
    quorvel::testing::FixedClock clock;
    std::shared_ptr<domain::InMemoryAuthAccountRepository> accounts =
        std::make_shared<domain::InMemoryAuthAccountRepository>();
    std::shared_ptr<quorvel::testing::ObservedPasswordService> passwords =
        std::make_shared<quorvel::testing::ObservedPasswordService>();
    std::shared_ptr<backend::TokenService> tokens = quorvel::testing::test_token_service(clock);
    AuthenticationService service{accounts, passwords, tokens, clock};
    Uuid company_id = Uuid::random_v4();

    // Creating an account hashes the password too, so a test that counts hashes takes its baseline
    // after this call. The platform user id is random on each call, while the company is the
    // fixture's, which lets later checks compare against company_id.
    AuthAccount staff_account(const std::string& address, AuthAccountRole role = AuthAccountRole::OPERATOR) {
        return service.create_platform_user_account(Uuid::random_v4(), company_id, address, "Anna Petrova",
                                                    STRONG_PASSWORD, role);
    }

    // Saves the new status straight to the repository, as a change made outside the service would
    // be. It dereferences the company id, so it works for staff accounts but not for a super
    // administrator, who has none. The account passed in keeps its old status; the changed copy is
    // returned.
    AuthAccount with_status(const AuthAccount& account, AuthAccountStatus status) {
        auto changed = account.update_platform_identity(*account.company_id(), account.email(), account.display_name(),
                                                        account.role(), status, clock);
        accounts->update(changed);
        return changed;
    }

    // Reads the repository's present copy. An AuthAccount held by a test is a value and does not
    // follow later writes, so a check on stored state has to come through here. The account must
    // exist, because the lookup result is dereferenced.
    AuthAccount stored(const AuthAccount& account) { return *accounts->get_by_id(account.account_id()); }
};

TEST_F(AuthenticationServiceTest, ConstructionRefusesMissingParts) {
    // Each case leaves out one part and supplies the other two, so the message can only come from
    // the part that is null.
    EXPECT_EQ(error_message<TypeError>([&] { AuthenticationService(nullptr, passwords, tokens); }),
              "account_repository must be an instance of AuthAccountRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { AuthenticationService(accounts, nullptr, tokens); }),
              "password_service must be an instance of PasswordService.");
    EXPECT_EQ(error_message<TypeError>([&] { AuthenticationService(accounts, passwords, nullptr); }),
              "token_service must be an instance of TokenServicePort.");
}

TEST_F(AuthenticationServiceTest, ALoginStoresItsTimeAndIssuesATokenForTheAccount) {
    auto account = staff_account("anna@example.com", AuthAccountRole::SUPERVISOR);
    // The tick separates the login time from the creation time; without it the updated_at check
    // below would pass even if the login had written nothing there.
    clock.tick();
    auto result = service.authenticate("  ANNA@Example.com ", STRONG_PASSWORD);

    EXPECT_EQ(result.account_id, account.account_id());
    EXPECT_EQ(result.platform_user_id, account.platform_user_id());
    EXPECT_EQ(result.company_id, company_id);
    EXPECT_EQ(result.email, "anna@example.com");
    EXPECT_EQ(result.display_name, "Anna Petrova");
    EXPECT_EQ(result.role, AuthAccountRole::SUPERVISOR);
    EXPECT_FALSE(result.is_super_admin);
    EXPECT_EQ(result.last_login_at, clock.now());
    EXPECT_EQ(stored(account).last_login_at(), result.last_login_at);
    EXPECT_EQ(stored(account).updated_at(), result.last_login_at);

    auto claims = tokens->decode_access_token(result.access_token);
    // The token identifies the authentication account, not the platform user, although the login
    // result carries both ids.
    EXPECT_EQ(claims.user_id, account.account_id().to_string());
    EXPECT_EQ(claims.email, "anna@example.com");
    EXPECT_EQ(claims.role, "supervisor");
    EXPECT_EQ(claims.company_id, company_id.to_string());
    EXPECT_FALSE(claims.is_super_admin);

    auto root = service.create_super_administrator("root@example.com", "Platform Owner", STRONG_PASSWORD);
    auto root_claims = tokens->decode_access_token(service.authenticate("root@example.com", STRONG_PASSWORD).access_token);
    EXPECT_EQ(root_claims.role, "super_administrator");
    // A super administrator belongs to no company, and the claim is then absent rather than an
    // empty text.
    EXPECT_EQ(root_claims.company_id, std::nullopt);
    EXPECT_TRUE(root_claims.is_super_admin);
}

// Every credential failure reads the same, and none of them writes anything.
TEST_F(AuthenticationServiceTest, CredentialFailuresShareOneMessage) {
    auto account = staff_account("anna@example.com");
    // Each row has a single reason to fail: the bad addresses come with the right password, and
    // the bad passwords come with the right address.
    const struct {
        const char* email;
        const char* password;
    } cases[] = {
        {"  ", STRONG_PASSWORD},
        {"anna@example.com", ""},
        {"nobody@example.com", STRONG_PASSWORD},
        {"anna@example.com", "Wrong-Password-1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<InvalidCredentialsError>([&] { service.authenticate(c.email, c.password); }),
                  "Invalid email or password.")
            << c.email;
    }
    // The unknown address is verified too, against a stand-in hash, so its answer costs what a wrong
    // password costs; blanks are refused before any work.
    EXPECT_EQ(passwords->verify_calls, 2);
    EXPECT_EQ(stored(account), account);
}

TEST_F(AuthenticationServiceTest, UnknownAddressesShareOneStandInHashThatNeverMatches) {
    staff_account("anna@example.com");
    // Taken after the staff account is created, so the difference below counts only what the
    // failed logins hash.
    const int hashes_before = passwords->hash_calls;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(error_message<InvalidCredentialsError>([&] { service.authenticate("nobody@example.com", STRONG_PASSWORD); }),
                  "Invalid email or password.");
    }
    EXPECT_EQ(passwords->hash_calls - hashes_before, 1);
    EXPECT_EQ(passwords->verify_calls, 3);
}

TEST_F(AuthenticationServiceTest, AnInactiveAccountIsRefusedBeforeItsPasswordIsChecked) {
    for (auto status : {AuthAccountStatus::SUSPENDED, AuthAccountStatus::ARCHIVED}) {
        // The status name forms the address, so the two accounts can live in the same repository.
        auto account = with_status(staff_account(std::string(domain::to_string(status)) + "@example.com"), status);
        // A wrong and a right password must give the same answer, so the refusal tells nothing
        // about whether the password was correct.
        for (const char* password : {"Wrong-Password-1", STRONG_PASSWORD}) {
            EXPECT_EQ(error_message<AccountUnavailableError>([&] { service.authenticate(account.email(), password); }),
                      "Authentication account is not active.");
        }
        EXPECT_EQ(stored(account), account);
    }
    // Two statuses with two passwords make four attempts, and none of them reaches verification.
    EXPECT_EQ(passwords->verify_calls, 0);
}

TEST_F(AuthenticationServiceTest, AnOutdatedHashIsReplacedTogetherWithTheLoginTime) {
    // These parameters differ from those of the fixture's password service, so a hash made here
    // still matches the password but is due for replacement.
    const backend::PasswordService old_parameters(backend::Argon2Parameters{2, 8, 1, 16, 32});
    auto account = staff_account("anna@example.com");
    // An account is changed by copying its fields, editing the copy and building a new account
    // from it. The update goes directly to the repository, so the service first meets the old hash
    // during the login.
    auto fields = account.fields();
    fields.password_hash = old_parameters.hash_password(STRONG_PASSWORD);
    accounts->update(AuthAccount(fields));

    clock.tick();
    auto first = service.authenticate("anna@example.com", STRONG_PASSWORD);
    auto after_first = stored(account);
    EXPECT_NE(after_first.password_hash(), fields.password_hash);
    // An Argon2 hash string names its own memory, passes and lanes, so this part shows that the
    // replacement was made with the current parameters.
    EXPECT_NE(after_first.password_hash().find("$m=8,t=1,p=1$"), std::string::npos);
    EXPECT_EQ(after_first.last_login_at(), first.last_login_at);

    clock.tick();
    auto second = service.authenticate("anna@example.com", STRONG_PASSWORD);
    // The hash is current by now and must stay the same string; a needless rehash with a fresh
    // salt would show up here, while the login time still moves on.
    EXPECT_EQ(stored(account).password_hash(), after_first.password_hash());
    EXPECT_EQ(stored(account).last_login_at(), second.last_login_at);
}

// The password check takes long enough for an administrator to suspend the account meanwhile; the
// login must not write the account it read back over that change.
TEST_F(AuthenticationServiceTest, ALoginDoesNotUndoAChangeSavedDuringThePasswordCheck) {
    auto account = staff_account("anna@example.com");
    AuthAccount suspended = account;
    // The hook runs inside the password check, after the service has found the account active and
    // before it saves the login. The hook stores SUSPENDED, then the login adds its time, and the
    // record must end up with both.
    passwords->during_verify = [&] { suspended = with_status(account, AuthAccountStatus::SUSPENDED); };
    clock.tick();
    auto result = service.authenticate("anna@example.com", STRONG_PASSWORD);
    auto after = stored(account);
    EXPECT_EQ(after.status(), AuthAccountStatus::SUSPENDED);
    EXPECT_EQ(after.last_login_at(), result.last_login_at);
    // The login already under way succeeds, and the suspension takes effect at the next one. The
    // hook is still set, but an inactive account is refused before verification, so it does not
    // run again.
    EXPECT_THROW(service.authenticate("anna@example.com", STRONG_PASSWORD), AccountUnavailableError);
}

TEST_F(AuthenticationServiceTest, ATokenFailureAfterTheLoginLeavesTheLoginStored) {
    auto account = staff_account("anna@example.com");
    // Shares the repository, password service and clock with the fixture's service, so only
    // issuing the token can fail, and the stored account can be read through the fixture.
    AuthenticationService without_tokens(accounts, passwords, std::make_shared<quorvel::testing::FailingTokenService>(),
                                         clock);
    clock.tick();
    EXPECT_THROW(without_tokens.authenticate("anna@example.com", STRONG_PASSWORD), StateError);
    // The login time is saved before the token is issued and is not rolled back: the caller gets
    // an error and no token, yet the account shows a login.
    EXPECT_EQ(stored(account).last_login_at(), clock.now());
}

TEST_F(AuthenticationServiceTest, SuperAdministratorCreation) {
    auto root = service.create_super_administrator(" Root@Example.com ", " Platform Owner ", STRONG_PASSWORD);
    EXPECT_EQ(root.email(), "root@example.com");
    EXPECT_EQ(root.display_name(), "Platform Owner");
    EXPECT_EQ(root.role(), AuthAccountRole::SUPER_ADMINISTRATOR);
    EXPECT_TRUE(root.is_super_admin());
    EXPECT_EQ(root.company_id(), std::nullopt);
    EXPECT_EQ(root.platform_user_id(), std::nullopt);
    EXPECT_EQ(stored(root), root);
    // The first half of the returned pair tells whether the password matched.
    EXPECT_TRUE(passwords->verify_and_update(STRONG_PASSWORD, root.password_hash()).first);

    const int hashes = passwords->hash_calls;
    // A taken address is reported before the password is looked at, so a weak one goes unmentioned.
    EXPECT_EQ(error_message<AuthAccountAlreadyExistsError>(
                  [&] { service.create_super_administrator("ROOT@example.com", "Another Owner", "weak"); }),
              "Authentication account already exists.");
    EXPECT_EQ(passwords->hash_calls, hashes);
    // With a free address the same weak password is now the reason reported: it has 4 characters
    // and 12 are needed.
    EXPECT_EQ(error_message<backend::PasswordValidationError>(
                  [&] { service.create_super_administrator("other@example.com", "Another Owner", "weak"); }),
              "Password must contain at least 12 characters.");
    // The address rule is the account's own, applied after hashing.
    const int hashes_before_address = passwords->hash_calls;
    EXPECT_EQ(error_message<ValueError>(
                  [&] { service.create_super_administrator("no-at-sign", "Another Owner", STRONG_PASSWORD); }),
              "Account email must be valid.");
    EXPECT_EQ(passwords->hash_calls, hashes_before_address + 1);
    // A blank address gets a different message from a malformed one, because the service refuses
    // it while normalising, before the account's own rule applies.
    EXPECT_EQ(error_message<ValueError>([&] { service.create_super_administrator(" ", "Owner", STRONG_PASSWORD); }),
              "Authentication email cannot be empty.");
    // Four creations were refused above, and none of them left an account behind.
    EXPECT_EQ(accounts->count(), 1u);
}

TEST_F(AuthenticationServiceTest, PlatformUserAccountsAreBuiltWithoutBeingStored) {
    const Uuid user_id = Uuid::random_v4();
    // Building normalises, checks and hashes just as creation does, but saving the account is left
    // to the caller.
    auto built = service.build_platform_user_account(user_id, company_id, " Boris@Example.com ", "Boris",
                                                     STRONG_PASSWORD, AuthAccountRole::COMPANY_ADMINISTRATOR);
    EXPECT_EQ(built.email(), "boris@example.com");
    EXPECT_EQ(built.platform_user_id(), user_id);
    EXPECT_EQ(built.company_id(), company_id);
    EXPECT_EQ(built.role(), AuthAccountRole::COMPANY_ADMINISTRATOR);
    EXPECT_FALSE(built.is_super_admin());
    EXPECT_TRUE(passwords->verify_and_update(STRONG_PASSWORD, built.password_hash()).first);
    EXPECT_EQ(accounts->count(), 0u);

    // The role is refused before the address is even normalised.
    EXPECT_EQ(error_message<ValueError>([&] {
                  service.build_platform_user_account(user_id, company_id, " ", "Boris", STRONG_PASSWORD,
                                                      AuthAccountRole::SUPER_ADMINISTRATOR);
              }),
              "Platform user account cannot use the super_administrator role.");

    staff_account("taken@example.com");
    EXPECT_THROW(service.build_platform_user_account(user_id, company_id, "TAKEN@example.com", "Boris",
                                                     STRONG_PASSWORD, AuthAccountRole::OPERATOR),
                 AuthAccountAlreadyExistsError);
    // The last argument switches off the check for an existing account, so the address refused
    // just above is accepted here.
    EXPECT_EQ(service.build_platform_user_account(user_id, company_id, "taken@example.com", "Boris", STRONG_PASSWORD,
                                                  AuthAccountRole::OPERATOR, false)
                  .email(),
              "taken@example.com");
}

TEST_F(AuthenticationServiceTest, AddressLookupAndPasswordPolicy) {
    staff_account("anna@example.com");
    EXPECT_TRUE(service.account_exists(" ANNA@example.com"));
    EXPECT_FALSE(service.account_exists("boris@example.com"));
    // A blank address is an error, not a plain "no", so callers must be ready for an exception
    // from this query.
    EXPECT_EQ(error_message<ValueError>([&] { service.account_exists("\t"); }), "Authentication email cannot be empty.");
    EXPECT_NO_THROW(service.validate_new_password(STRONG_PASSWORD));
    // This text has 15 characters, so it passes the length rule and fails on the missing capital
    // letter.
    EXPECT_EQ(error_message<backend::PasswordValidationError>([&] { service.validate_new_password("alllowercase-12"); }),
              "Password must contain an uppercase letter.");
}

}  // namespace
