/*
 * Runs a sign-up from an invitation token to a stored staff member, a login account, an accepted
 * invitation and an access token. The token leads to the invitation, the user and authentication
 * services supply the new records, the unit of work commits them together, and the login follows
 * the commit. The services and the unit of work share one set of in-memory stores and one clock
 * that the tests move by hand, so a change made through one is seen by the others and can be
 * checked in the stores. Refusals are matched by exception type and exact message.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/invitations/invitation_registration_service.hpp"
#include "backend/security/security_errors.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/recording_email_service.hpp"
#include "tests/support/security_services.hpp"
#include "tests/support/tenancy_fixture.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::AuthAccountRole;
using domain::Company;
using domain::CompanyStatus;
using domain::Invitation;
using domain::InvitationStatus;
using domain::PlatformUserRole;
using quorvel::testing::error_message;
using quorvel::testing::STRONG_PASSWORD;

namespace {

// GoogleTest builds a new fixture object for each test, so stores and clock start afresh. The base
// classes are constructed before the members, which is why the initialisers below can already use
// `stores`, `clock` and `add_company()`.
struct InvitationRegistrationTest : ::testing::Test, quorvel::testing::TenancyFixture {
    // Held by its concrete type because tests read `hash_calls` and set `during_hash` on it.
    std::shared_ptr<quorvel::testing::ObservedPasswordService> passwords =
        std::make_shared<quorvel::testing::ObservedPasswordService>();
    // Shares the fixture's clock with the authentication service, so issuing and decoding a token
    // agree on the time.
    std::shared_ptr<backend::TokenService> tokens = quorvel::testing::test_token_service(clock);
    // The mail recorder is not kept, since these tests take the token from the creation result and
    // never from a message.
    std::shared_ptr<InvitationService> invitations = std::make_shared<InvitationService>(
        stores.invitations, stores.companies, std::make_shared<quorvel::testing::RecordingEmailService>(),
        "http://127.0.0.1:8000/register", clock);
    std::shared_ptr<PlatformUserService> users =
        std::make_shared<PlatformUserService>(stores.users, stores.companies, clock);
    std::shared_ptr<AuthenticationService> authentication =
        std::make_shared<AuthenticationService>(stores.accounts, passwords, tokens, clock);
    // Works on the same `stores` as the services, so a commit, or the lack of one, shows in the
    // assertions.
    std::shared_ptr<quorvel::testing::InMemoryInvitationRegistrationUnitOfWork> unit_of_work =
        std::make_shared<quorvel::testing::InMemoryInvitationRegistrationUnitOfWork>(stores, clock);
    // Must stay below its collaborators: members are initialised in declaration order, and further
    // up it would be handed pointers that are not yet constructed.
    InvitationRegistrationService service{invitations, users, authentication, unit_of_work, clock};

    Company acme = add_company();

    // The inviting account is only a random id. Nothing is stored for it, so the account store
    // stays empty and `nobody_created()` remains meaningful after an invitation.
    InvitationCreationResult invite(const Company& company, const std::string& address = "boris@example.com",
                                    AuthAccountRole role = AuthAccountRole::SUPERVISOR) {
        return invitations->create_invitation(company.company_id(), Uuid::random_v4(), address, role);
    }

    // `company` itself stays unchanged; the altered copy goes to the store. Two calls with `acme`
    // therefore both start from the original value, so the second status does not build on the
    // first.
    void set_status(const Company& company, CompanyStatus status) {
        stores.companies->update(company.update(company.name(), company.email(), company.legal_name(),
                                                company.license_type(), status, clock));
    }

    // Reads the store because `created.invitation` is a snapshot that keeps the status it had at
    // creation. The id must be a stored one, as the result is dereferenced at once.
    InvitationStatus stored_status(const InvitationCreationResult& created) {
        return stores.invitations->get_by_id(created.invitation.invitation_id())->status();
    }

    // Looks at both stores, since a commit that was only half applied would leave just one of them
    // filled. It fits only tests that add no user or account of their own.
    bool nobody_created() { return stores.users->count() == 0 && stores.accounts->count() == 0; }
};

TEST_F(InvitationRegistrationTest, ConstructionRefusesMissingParts) {
    // One argument is null at a time while the rest are valid, so the message shows that exactly
    // this argument was checked.
    EXPECT_EQ(error_message<TypeError>([&] { InvitationRegistrationService(nullptr, users, authentication, unit_of_work); }),
              "invitation_service must be an instance of InvitationService.");
    EXPECT_EQ(error_message<TypeError>(
                  [&] { InvitationRegistrationService(invitations, nullptr, authentication, unit_of_work); }),
              "platform_user_service must be an instance of PlatformUserService.");
    EXPECT_EQ(error_message<TypeError>([&] { InvitationRegistrationService(invitations, users, nullptr, unit_of_work); }),
              "authentication_service must be an instance of AuthenticationService.");
    EXPECT_EQ(error_message<TypeError>([&] { InvitationRegistrationService(invitations, users, authentication, nullptr); }),
              "unit_of_work must be an instance of InvitationRegistrationUnitOfWork.");
}

TEST_F(InvitationRegistrationTest, ASignUpCreatesStaffMemberAndAccountAcceptsTheInvitationAndLogsIn) {
    auto created = invite(acme, " Boris@Example.com ", AuthAccountRole::SUPERVISOR);
    // Separates the sign-up from the creation time of the invitation.
    clock.tick();
    auto result = service.register_account(created.token, "  Boris Becker ", STRONG_PASSWORD);

    EXPECT_EQ(result.invitation.status(), InvitationStatus::ACCEPTED);
    // The lookup gives an optional, and an empty one is unequal to a value, so this also proves
    // that the invitation is stored.
    EXPECT_EQ(stores.invitations->get_by_id(created.invitation.invitation_id()), result.invitation);
    EXPECT_EQ(result.user.company_id(), acme.company_id());
    EXPECT_EQ(result.user.email(), "boris@example.com");
    EXPECT_EQ(result.user.name(), "Boris Becker");
    EXPECT_EQ(result.user.role(), PlatformUserRole::SUPERVISOR);
    EXPECT_EQ(stores.users->get_by_id(result.user.user_id()), result.user);

    EXPECT_EQ(result.account.platform_user_id(), result.user.user_id());
    EXPECT_EQ(result.account.company_id(), acme.company_id());
    EXPECT_EQ(result.account.display_name(), "Boris Becker");
    EXPECT_EQ(result.account.role(), AuthAccountRole::SUPERVISOR);
    EXPECT_FALSE(result.account.is_super_admin());
    EXPECT_EQ(result.account.last_login_at(), std::nullopt);  // as built, before the login

    EXPECT_EQ(result.authentication.account_id, result.account.account_id());
    // The login stamps the stored account after `result.account` was built, so the stored copy
    // carries the login time while the returned one still has none.
    EXPECT_EQ(stores.accounts->get_by_id(result.account.account_id())->last_login_at(),
              result.authentication.last_login_at);
    // Decoding the token checks what a later request would present: the role as a lower-case
    // string and the company id as text.
    auto claims = tokens->decode_access_token(result.authentication.access_token);
    EXPECT_EQ(claims.role, "supervisor");
    EXPECT_EQ(claims.company_id, acme.company_id().to_string());

    // The link works once. The second attempt stops at the accepted status, even though its name
    // and password are good.
    EXPECT_EQ(error_message<InvitationUnavailableError>(
                  [&] { service.register_account(created.token, "Boris Becker", STRONG_PASSWORD); }),
              "Invitation has already been accepted.");
}

// The checks run in a fixed order; a failure before the commit creates nobody and leaves the
// invitation pending.
TEST_F(InvitationRegistrationTest, ChecksComeInOrderAndAFailureCreatesNobody) {
    auto created = invite(acme, "boris@example.com");
    // Several inputs are bad in one call, so the message reveals which check comes first. Here the
    // unknown token wins over the weak password.
    EXPECT_EQ(error_message<InvitationNotFoundError>([&] { service.register_account("no-such-token", "Boris", "weak"); }),
              "Invitation was not found.");
    EXPECT_EQ(error_message<ValueError>([&] { service.register_account("  ", "Boris", "weak"); }),
              "Invitation token cannot be empty.");
    // The token is now good, while the name has one character and the password four. The password
    // message shows that its rules are applied before those for the name.
    EXPECT_EQ(error_message<backend::PasswordValidationError>(
                  [&] { service.register_account(created.token, "B", "weak"); }),
              "Password must contain at least 12 characters.");
    EXPECT_EQ(error_message<ValueError>([&] { service.register_account(created.token, "B", STRONG_PASSWORD); }),
              "User name must contain at least 2 characters.");

    set_status(acme, CompanyStatus::SUSPENDED);
    // The link can still be looked up while the company is suspended, so the refusal below comes
    // from a later check on the company.
    EXPECT_NO_THROW(invitations->get_invitation_by_token(created.token));
    EXPECT_EQ(error_message<InvitationRegistrationError>(
                  [&] { service.register_account(created.token, "Boris", STRONG_PASSWORD); }),
              "Suspended company cannot receive new or updated users.");
    set_status(acme, CompanyStatus::ARCHIVED);
    EXPECT_EQ(error_message<InvitationRegistrationError>(
                  [&] { service.register_account(created.token, "Boris", STRONG_PASSWORD); }),
              "Archived company cannot receive new or updated users.");

    EXPECT_TRUE(nobody_created());
    EXPECT_EQ(stored_status(created), InvitationStatus::PENDING);
    // A count of zero proves that these refusals come before the password is hashed.
    EXPECT_EQ(passwords->hash_calls, 0);
}

TEST_F(InvitationRegistrationTest, AnAddressInUseIsAConflict) {
    // A login account of that address elsewhere: refused before anything is hashed.
    auto first = invite(acme, "taken@example.com");
    // The account belongs to a random user and a random company, so the conflict shows that login
    // addresses are unique across companies, not just within `acme`.
    authentication->create_platform_user_account(Uuid::random_v4(), Uuid::random_v4(), "taken@example.com", "Taken",
                                                 STRONG_PASSWORD, AuthAccountRole::OPERATOR);
    // Creating the account above has already used the password service, so the count is compared
    // with this baseline instead of zero.
    const int hashes = passwords->hash_calls;
    EXPECT_EQ(error_message<InvitationRegistrationConflictError>(
                  [&] { service.register_account(first.token, "Boris", STRONG_PASSWORD); }),
              "Authentication account already exists.");
    EXPECT_EQ(passwords->hash_calls, hashes);

    // A staff member of that address without an account.
    auto second = invite(acme, "staff@example.com");
    // Here only the user store knows the address, so the check for accounts passes and the one for
    // platform users must refuse.
    users->create_user(acme.company_id(), "Staff Member", "staff@example.com", PlatformUserRole::OPERATOR);
    EXPECT_EQ(error_message<InvitationRegistrationConflictError>(
                  [&] { service.register_account(second.token, "Boris", STRONG_PASSWORD); }),
              "A platform user with this email already exists. Contact the company administrator.");
    // A conflict does not use up the invitation; both remain pending.
    EXPECT_EQ(stored_status(first), InvitationStatus::PENDING);
    EXPECT_EQ(stored_status(second), InvitationStatus::PENDING);
}

TEST_F(InvitationRegistrationTest, AnInvitationThatRanOutIsStoredAsExpired) {
    auto created = invite(acme);
    // `invite()` passes no lifetime, so the default applies, and 72 hours later it has run out. A
    // longer default would need a longer step here.
    clock.advance(std::chrono::hours(72));
    EXPECT_EQ(error_message<InvitationUnavailableError>(
                  [&] { service.register_account(created.token, "Boris", STRONG_PASSWORD); }),
              "Invitation has expired.");
    // Unlike the other refusals before the commit, this one writes to the store: the expiry is
    // recorded although the sign-up fails.
    EXPECT_EQ(stored_status(created), InvitationStatus::EXPIRED);
    EXPECT_TRUE(nobody_created());
}

TEST_F(InvitationRegistrationTest, ACancelBetweenLookupAndCommitMakesTheCommitFail) {
    auto created = invite(acme);
    // Hashing happens after the lookup and before the commit, so the hook cancels the invitation
    // exactly in that gap. The lookup still saw it pending, and only the commit can notice the
    // change.
    passwords->during_hash = [&] { invitations->cancel_invitation(created.invitation.invitation_id()); };
    EXPECT_EQ(error_message<InvitationRegistrationConflictError>(
                  [&] { service.register_account(created.token, "Boris", STRONG_PASSWORD); }),
              "Invitation is no longer pending.");
    EXPECT_TRUE(nobody_created());
    EXPECT_EQ(stored_status(created), InvitationStatus::CANCELLED);
}

TEST_F(InvitationRegistrationTest, RefusalsOfTheCommitAreSortedByType) {
    auto created = invite(acme);
    // An "unavailable" refusal from the unit of work reaches the caller as a registration error
    // with its text unchanged.
    unit_of_work->fail_next_with(InvitationRegistrationUnitOfWorkUnavailableError("Invitation company is not active."));
    EXPECT_EQ(error_message<InvitationRegistrationError>(
                  [&] { service.register_account(created.token, "Boris", STRONG_PASSWORD); }),
              "Invitation company is not active.");

    // An unexpected error is treated differently: the caller gets a general message, and the
    // original travels along as the nested exception.
    unit_of_work->fail_next_with(StateError("database disk image is malformed"));
    // A plain try block is used because the exception object itself is needed to unpack the nested
    // error.
    try {
        service.register_account(created.token, "Boris", STRONG_PASSWORD);
        // Without this line the test would pass if nothing were thrown.
        ADD_FAILURE() << "no error";
    } catch (const InvitationRegistrationError& e) {
        EXPECT_STREQ(e.what(), "Registration transaction could not be completed.");
        EXPECT_EQ(error_message<StateError>([&] { std::rethrow_if_nested(e); }), "database disk image is malformed");
    }
    EXPECT_TRUE(nobody_created());
    EXPECT_EQ(stored_status(created), InvitationStatus::PENDING);
}

TEST_F(InvitationRegistrationTest, AFailedAutomaticLoginLeavesTheSignUpCommitted) {
    // Uses the same accounts and passwords as the fixture but a token service that fails, so the
    // account can be created and only the login after the commit breaks.
    auto without_tokens = std::make_shared<AuthenticationService>(
        stores.accounts, passwords, std::make_shared<quorvel::testing::FailingTokenService>(), clock);
    InvitationRegistrationService signing_up(invitations, users, without_tokens, unit_of_work, clock);
    auto created = invite(acme, "boris@example.com", AuthAccountRole::COMPANY_ADMINISTRATOR);
    EXPECT_EQ(error_message<InvitationRegistrationError>(
                  [&] { signing_up.register_account(created.token, "Boris", STRONG_PASSWORD); }),
              "Account was registered, but automatic login failed. Use the login form with the created credentials.");
    // The error does not undo the sign-up. A caller must not answer it with a second registration,
    // because the invitation is already accepted.
    EXPECT_EQ(stored_status(created), InvitationStatus::ACCEPTED);
    auto user = stores.users->get_by_email("boris@example.com");
    // Stops here if the user is missing, since the next lines dereference the result.
    ASSERT_TRUE(user);
    EXPECT_EQ(user->role(), PlatformUserRole::COMPANY_ADMINISTRATOR);
    EXPECT_TRUE(stores.accounts->get_by_platform_user_id(user->user_id()));
    // The credentials work through the ordinary login.
    EXPECT_NO_THROW(authentication->authenticate("boris@example.com", STRONG_PASSWORD));
}

// One sign-up runs at a time: of several requests with one link, one signs up and every other finds
// the invitation accepted.
TEST_F(InvitationRegistrationTest, ConcurrentSignUpsWithOneLinkCreateOneStaffMember) {
    auto created = invite(acme);
    // Atomic because the threads below may increment the counters at the same moment.
    std::atomic<int> signed_up{0};
    std::atomic<int> already_accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            try {
                service.register_account(created.token, "Boris", STRONG_PASSWORD);
                ++signed_up;
            } catch (const InvitationUnavailableError& e) {
                // Counts only the expected message; another reason would leave the total below
                // three. An exception of another type would leave the thread function and end the
                // program through std::terminate.
                if (std::string(e.what()) == "Invitation has already been accepted.") ++already_accepted;
            }
        });
    }
    // The threads use locals by reference, so they must finish before the counters are read and
    // before this scope ends.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(signed_up, 1);
    // Four threads make one sign-up and three refusals, and the stores below must hold a single
    // user and a single account.
    EXPECT_EQ(already_accepted, 3);
    EXPECT_EQ(stores.users->count(), 1u);
    EXPECT_EQ(stores.accounts->count(), 1u);
}

}  // namespace
