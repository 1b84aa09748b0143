/*
 * Sign-ups by invitation run here against a real SQLite file: one commit must store a staff member
 * and an account and mark the invitation accepted, or create neither person record. The
 * repositories and the unit of work share that file; the repositories prepare rows and read the
 * outcome back. Tests tend to build the sign-up in memory first and then change stored rows or the
 * clock, so the commit has to notice that its arguments are stale. The error type carries meaning:
 * conflict for changed or taken data, unavailable for an expired or missing invitation or an unfit
 * company, ValueError for arguments that disagree.
 */
#include <gtest/gtest.h>

#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/invitations/sqlite_invitation_registration_unit_of_work.hpp"
#include "infrastructure/invitations/sqlite_invitation_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/invitation_records.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/sqlite_write_lock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using application::InvitationRegistrationUnitOfWorkConflictError;
using application::InvitationRegistrationUnitOfWorkUnavailableError;
using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::Invitation;
using domain::InvitationStatus;
using domain::PlatformUser;
using infrastructure::SQLiteInvitationRegistrationUnitOfWork;

namespace {

// What the sign-up service hands to the unit of work.
struct SignUp {
    // A snapshot from the moment the sign-up was built. Later edits to the stored row do not reach
    // it, and the commit has to compare the two.
    Invitation pending;
    // Derived from pending, so the two agree on invitation_id, company and token_hash; the commit
    // refuses a pair that does not.
    Invitation accepted;
    PlatformUser user;
    // Points to user through its platform_user_id, and both must carry the invitation's company
    // and email.
    AuthAccount account;
};

class InvitationSignUpTest : public ::testing::Test {
protected:
    // All members are initialised before this body runs, so the repositories exist when the two
    // rows go in. An active company with one pending invitation is the state the tests start from.
    InvitationSignUpTest() {
        companies.add(acme);
        invitations.add(invitation);
    }

    // Writes nothing to the database. That lets a test keep the result, change the stored rows and
    // commit afterwards, as a sign-up would that read its invitation a moment too early.
    SignUp sign_up_for(const Invitation& pending, const std::string& display_name = "Ivan Ivanov") {
        auto user = PlatformUser::create(pending.company_id(), display_name, pending.email(),
                                         domain::PlatformUserRole::SUPERVISOR);
        // Email, name and user id come from the new user, role and company from the invitation, so
        // the records agree unless a test alters one on purpose.
        auto account = AuthAccount::create(user.email(), user.name(), "$argon2id$hash", pending.role(), user.user_id(),
                                           pending.company_id());
        // accept() returns a changed copy, so the first element is still pending while the second
        // is accepted.
        return {pending, pending.accept(), user, account};
    }

    void commit(const SignUp& s) { uow.commit_registration(s.pending, s.accepted, s.user, s.account); }

    // E cannot be deduced from the argument, so a caller has to name the error type it expects.
    // Comparing the returned text then checks type and message together.
    template <class E>
    std::string refusal(const SignUp& s) {
        return error_message<E>([&] { commit(s); });
    }

    // Searches by the ids in s, so rows a test stored under other ids do not disturb it. The
    // invitation is not covered and needs its own check.
    void expect_nobody_created(const SignUp& s) {
        EXPECT_EQ(users.get_by_id(s.user.user_id()), std::nullopt);
        EXPECT_EQ(accounts.get_by_id(s.account.account_id()), std::nullopt);
    }

    // Declaration order matters from here on: db is built from dir, the repositories and the unit
    // of work take db, and invitation needs the id of acme. Destruction runs in reverse, so dir
    // goes last, after the objects that use files inside it.
    TempDir dir;
    std::filesystem::path db = dir / "platform.sqlite3";
    infrastructure::SQLiteCompanyRepository companies{db};
    infrastructure::SQLitePlatformUserRepository users{db};
    infrastructure::SQLiteAuthAccountRepository accounts{db};
    infrastructure::SQLiteInvitationRepository invitations{db};
    // Starts at the real time and is moved by a test through set, so expiry does not depend on how
    // long a test runs.
    ManualWallClock clock{utc_now()};
    SQLiteInvitationRegistrationUnitOfWork uow{db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT, clock};
    domain::Company acme = make_company();
    Invitation invitation = make_invitation(acme.company_id(), "ivan@example.com", AuthAccountRole::SUPERVISOR);
};

}  // namespace

TEST_F(InvitationSignUpTest, StoresStaffMemberAndAccountAndAcceptsTheInvitation) {
    auto s = sign_up_for(invitation);
    commit(s);
    // The rows are read back through the separate repositories, so this compares what was really
    // stored, whole record against whole record.
    EXPECT_EQ(users.get_by_id(s.user.user_id()), s.user);
    EXPECT_EQ(accounts.get_by_id(s.account.account_id()), s.account);
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id()), s.accepted);
    EXPECT_EQ(uow.database_path(), db);
}

// The arguments still say pending when the stored row is already cancelled. The status handed in
// therefore cannot decide; the commit has to look at the row itself.
TEST_F(InvitationSignUpTest, AnInvitationCancelledAfterItWasReadIsNoLongerPending) {
    auto s = sign_up_for(invitation);
    auto cancelled = invitation.cancel();
    invitations.update(cancelled);
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(s), "Invitation is no longer pending.");
    expect_nobody_created(s);
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id()), cancelled);

    // A second sign-up of an invitation that was accepted meanwhile is refused the same way.
    auto other = make_invitation(acme.company_id(), "olga@example.com");
    invitations.add(other);
    commit(sign_up_for(other, "Olga One"));
    // Built from the same old copy of other, whose email by now belongs to the user and account of
    // Olga One. The refusal still speaks of the invitation, so its status is checked before the
    // address.
    auto again = sign_up_for(other, "Olga Two");
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(again), "Invitation is no longer pending.");
}

// This refusal leaves a write behind: the row becomes expired although the call throws, so that
// change must be kept while the user and account are not.
TEST_F(InvitationSignUpTest, AnInvitationThatRanOutMeanwhileIsStoredAsExpired) {
    auto s = sign_up_for(invitation);
    clock.set(invitation.expires_at());  // the very instant of expiry counts as expired
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkUnavailableError>(s), "Invitation has expired.");
    expect_nobody_created(s);
    auto stored = invitations.get_by_id(invitation.invitation_id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status(), InvitationStatus::EXPIRED);
    // The time of the change comes from the injected clock, which stands exactly at expires_at, so
    // the two can be compared for equality.
    EXPECT_EQ(stored->updated_at(), invitation.expires_at());
    EXPECT_EQ(stored->accepted_at(), std::nullopt);
}

// A timestamp without an offset must be readable at all, giving the normal expiry refusal, while
// text that is no date surfaces as ValueError.
TEST_F(InvitationSignUpTest, AStoredExpiryWithoutOffsetCountsAsUtc) {
    auto s = sign_up_for(invitation);
    execute(db, "UPDATE invitations SET expires_at = ?2 WHERE invitation_id = ?1",
            {invitation.invitation_id(), "2000-01-01T00:00:00"});
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkUnavailableError>(s), "Invitation has expired.");
    // The refusal above stored the status expired, so it is set back to pending together with the
    // unreadable date. Otherwise the attempt would meet an invitation that is no longer pending.
    execute(db, "UPDATE invitations SET expires_at = 'someday', status = 'pending' WHERE invitation_id = ?1",
            {invitation.invitation_id()});
    EXPECT_THROW(commit(s), ValueError);
    expect_nobody_created(s);
}

// Three company states follow one another in the same database. The same s can be tried each time
// because a refused attempt stores no user or account.
TEST_F(InvitationSignUpTest, ACompanyThatCannotTakeStaffMakesTheInvitationUnavailable) {
    auto s = sign_up_for(invitation);
    companies.update(acme.update(acme.name(), acme.email(), acme.legal_name(), acme.license_type(),
                                 domain::CompanyStatus::SUSPENDED));
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkUnavailableError>(s), "Invitation company is not active.");
    // Raw SQL is needed because the domain object takes a CompanyStatus and could not carry this
    // text.
    execute(db, "UPDATE companies SET status = 'frozen'");
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkUnavailableError>(s), "Invitation company has an invalid status.");
    execute(db, "DELETE FROM companies");
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkUnavailableError>(s), "Invitation company was not found.");
    expect_nobody_created(s);
    // In contrast to expiry, a company problem changes nothing in the invitation, so it can still
    // be used once the company is active again.
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id())->status(), InvitationStatus::PENDING);
}

TEST_F(InvitationSignUpTest, AStoredInvitationThatChangedIsAConflict) {
    auto s = sign_up_for(invitation);
    // In the statements ?1 binds the invitation id and ?2 the new value. The first case uses a
    // random company id with no row in companies, yet expects the text about a changed company, so
    // that comparison must come before the company is looked up.
    struct Case {
        infrastructure::sqlite::Sql change;
        infrastructure::sqlite::Value value;
        std::string message;
        bool unavailable = false;
    } cases[] = {
        {"UPDATE invitations SET company_id = ?2 WHERE invitation_id = ?1", Uuid::random_v4(),
         "Invitation company was changed."},
        {"UPDATE invitations SET email = ?2 WHERE invitation_id = ?1", "other@example.com",
         "Invitation email was changed."},
        {"UPDATE invitations SET role = ?2 WHERE invitation_id = ?1", "operator", "Invitation role was changed."},
        {"UPDATE invitations SET token_hash = ?2 WHERE invitation_id = ?1", random_token_hash(),
         "Invitation token no longer matches."},
        {"UPDATE invitations SET status = ?2 WHERE invitation_id = ?1", "expired", "Invitation is no longer pending."},
    };
    for (const auto& c : cases) {
        execute(db, c.change, {invitation.invitation_id(), c.value});
        EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(s), c.message);
        // Writes the original record back, so the next case differs from s in a single column and
        // an earlier change cannot answer for it.
        invitations.update(invitation);
    }
    // A status outside the enumeration cannot get past the table's CHECK, so it is not tested here;
    // an invitation that is gone is unavailable.
    execute(db, "DELETE FROM invitations");
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkUnavailableError>(s), "Invitation was not found.");
    expect_nobody_created(s);
}

TEST_F(InvitationSignUpTest, AnAddressTakenMeanwhileIsAConflictAndTheInvitationStaysPending) {
    auto s = sign_up_for(invitation);
    // Differs from the invited address in letter case alone, so the clash is found only if case is
    // ignored.
    auto admin_made = make_employee(acme, "IVAN@example.com");
    users.add(admin_made.user);
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(s),
              "A platform user with this email already exists.");
    // Removes the first clash, so the next attempt gets past the check on users and meets the one
    // on accounts.
    execute(db, "DELETE FROM platform_users");
    accounts.add(make_super_admin("ivan@example.com"));
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(s),
              "An authentication account with this email already exists.");
    expect_nobody_created(s);
    // Equality of the whole record shows that neither refusal touched the status or the time of
    // the last change.
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id()), invitation);
}

TEST_F(InvitationSignUpTest, AConstraintViolationWhileWritingRollsEverythingBack) {
    auto s = sign_up_for(invitation);
    // The account's id is taken by another account, so the second insert fails after the first.
    auto root = make_super_admin();
    accounts.add(root);
    auto f = s.account.fields();
    f.account_id = root.account_id();
    // Company, user id and email still agree, so the argument checks pass and the clash shows up
    // at the insert.
    s.account = AuthAccount(f);
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(s),
              "Registration conflicts with existing database records.");
    // expect_nobody_created would fail here, because the account id in s now belongs to root,
    // which is stored.
    EXPECT_EQ(users.get_by_id(s.user.user_id()), std::nullopt);
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id()), invitation);
}

TEST_F(InvitationSignUpTest, TheAcceptanceIsGuardedAgainstAChangeBetweenReadAndCommit) {
    // Another writer's cancellation landing between the checks and the acceptance, simulated by a
    // trigger that fires on the account insert inside the same transaction.
    execute(db,
            "CREATE TRIGGER cancel_behind_the_back AFTER INSERT ON auth_accounts BEGIN"
            " UPDATE invitations SET status = 'cancelled'; END");
    // Built after the trigger exists, but nothing fires yet, since building a sign-up inserts no
    // account. The trigger runs once the first status check has passed, so the acceptance itself
    // must require a row that is still pending.
    auto s = sign_up_for(invitation);
    EXPECT_EQ(refusal<InvitationRegistrationUnitOfWorkConflictError>(s), "Invitation state changed during registration.");
    expect_nobody_created(s);
    // The trigger's cancellation belongs to the same transaction, so the rollback undoes it too
    // and the row is pending again, not cancelled.
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id()), invitation);
}

TEST_F(InvitationSignUpTest, ArgumentsThatDisagreeAreRefusedBeforeTheDatabaseIsOpened) {
    auto s = sign_up_for(invitation);
    auto other = make_invitation(acme.company_id(), "other@example.com");
    // Copies a record's fields, lets edit change them and builds a new record from the result.
    // decay_t strips const and the reference from the parameter type, leaving a type that can be
    // constructed.
    auto fields_of = [](const auto& record, auto edit) {
        auto f = record.fields();
        edit(f);
        return std::decay_t<decltype(record)>(f);
    };
    // Works on a copy, so each case starts from the same valid sign-up and s stays fit for the
    // successful commit at the end.
    auto with = [&](auto edit) {
        SignUp copy = s;
        edit(copy);
        return copy;
    };
    struct Case {
        SignUp s;
        std::string message;
    } cases[] = {
        {with([&](SignUp& c) { c.accepted = other.accept(); }),
         "Pending and accepted invitations must have the same invitation_id."},
        {with([&](SignUp& c) { c.accepted = fields_of(c.accepted, [](auto& f) { f.company_id = Uuid::random_v4(); }); }),
         "Pending and accepted invitations must belong to the same company."},
        {with([&](SignUp& c) { c.accepted = fields_of(c.accepted, [](auto& f) { f.token_hash = random_token_hash(); }); }),
         "Pending and accepted invitations must contain the same token_hash."},
        {with([&](SignUp& c) { c.pending = c.accepted; }), "pending_invitation must have pending status."},
        {with([&](SignUp& c) { c.accepted = c.pending.cancel(); }), "accepted_invitation must have accepted status."},
        {with([&](SignUp& c) { c.user = c.user.archive(); }), "New platform user must be active."},
        {with([&](SignUp& c) {
             c.account = fields_of(c.account, [](auto& f) { f.status = domain::AuthAccountStatus::SUSPENDED; });
         }),
         "New authentication account must be active."},
        {with([&](SignUp& c) { c.user = fields_of(c.user, [](auto& f) { f.company_id = Uuid::random_v4(); }); }),
         "Platform user company does not match invitation company."},
        {with([&](SignUp& c) { c.account = fields_of(c.account, [](auto& f) { f.company_id = Uuid::random_v4(); }); }),
         "Authentication account company does not match invitation company."},
        {with([&](SignUp& c) {
             // Company and email still match; the random id makes the account point to someone
             // other than the user being registered.
             c.account = fields_of(c.account, [](auto& f) { f.platform_user_id = Uuid::random_v4(); });
         }),
         "Authentication account must refer to the registered platform user."},
        {with([&](SignUp& c) { c.user = fields_of(c.user, [](auto& f) { f.email = "x@example.com"; }); }),
         "Platform user email does not match invitation email."},
        {with([&](SignUp& c) { c.account = fields_of(c.account, [](auto& f) { f.email = "x@example.com"; }); }),
         "Authentication account email does not match invitation email."},
        {with([&](SignUp& c) { c.account = fields_of(c.account, [](auto& f) { f.is_super_admin = true; }); }),
         "Invitation registration cannot create a super administrator."},
    };
    SQLiteInvitationRegistrationUnitOfWork elsewhere(dir / "never/opened.sqlite3");
    // remove deletes an empty directory, accepts a missing one and throws if a file is inside. So
    // the directory is gone before the cases run, whether or not the constructor made it, and a
    // database file created by the constructor would already fail the test.
    std::filesystem::remove(dir / "never");
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>(
                      [&] { elsewhere.commit_registration(c.s.pending, c.s.accepted, c.s.user, c.s.account); }),
                  c.message);
    }
    // Still absent after all the refused commits, so none of them got as far as creating a
    // database file.
    EXPECT_FALSE(std::filesystem::exists(dir / "never"));
    // Addresses are compared trimmed and lower-cased.
    commit(with([&](SignUp& c) { c.user = fields_of(c.user, [](auto& f) { f.email = " IVAN@example.com"; }); }));
}

TEST_F(InvitationSignUpTest, ConstructionRefusesABlankPathAndMakesARelativeOneAbsolute) {
    EXPECT_EQ(error_message<ValueError>([&] { SQLiteInvitationRegistrationUnitOfWork bad{" "}; }),
              "database_path cannot be empty.");
    // The path reported back is absolute, based on the working directory, unlike the repository,
    // which keeps a relative path as given.
    SQLiteInvitationRegistrationUnitOfWork relative{"relative.sqlite3"};
    EXPECT_EQ(relative.database_path(), std::filesystem::current_path() / "relative.sqlite3");
}

TEST_F(InvitationSignUpTest, WaitsForAnotherWriterBeforeItChecks) {
    auto s = sign_up_for(invitation);
    {
        // The commit starts while the lock is in force, so it succeeds only if the unit of work
        // waits within its busy timeout instead of failing at once. The inner scope ends the lock
        // before the result is read.
        SqliteWriteLock lock(db, 300ms);
        commit(s);
    }
    EXPECT_EQ(invitations.get_by_id(invitation.invitation_id())->status(), InvitationStatus::ACCEPTED);
}
