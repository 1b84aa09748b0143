/*
 * Invitations are stored, found, listed and changed here on a temporary SQLite file, and the
 * schema behind them is inspected directly. The table's CHECKs and a partial unique index refuse
 * bad rows, and the repository turns such a refusal into a ValueError with one fixed text for
 * adding and another for updating. Invitation values do not change in place: cancel, expire and
 * accept return new ones that a test passes to an update. A value kept from before such a step
 * therefore plays the part of a caller with old knowledge.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "infrastructure/invitations/sqlite_invitation_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/invitation_records.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using domain::AuthAccountRole;
using domain::Invitation;
using domain::InvitationStatus;
using infrastructure::SQLiteInvitationRepository;

namespace {

// The company ids are random and no company is ever stored. That works because the invitations
// table has no foreign keys, which the schema test pins down.
class InvitationRepositoryTest : public ::testing::Test {
protected:
    TempDir dir;
    // The data directory is not made by the fixture, so constructing the repository has to create
    // it along with the file.
    std::filesystem::path db = dir / "data/platform.sqlite3";
    SQLiteInvitationRepository repo{db};
    Uuid acme = Uuid::random_v4();
    Uuid globex = Uuid::random_v4();
    // One text covers a failed CHECK and a duplicate key alike, so a test that expects it must
    // make sure its record breaks just the rule it means.
    const std::string add_conflict = "Invitation could not be added because a conflicting record already exists.";
    const std::string update_conflict = "Invitation could not be updated because a conflicting record already exists.";
};

// Stands for "no default value" in the column list below.
const std::optional<std::string> none;

}  // namespace

TEST_F(InvitationRepositoryTest, SchemaHasColumnsChecksAndThePartialUniqueIndex) {
    // The values after the type are NOT NULL, the default and the position in the primary key.
    // invitation_id shows false for NOT NULL because SQLite does not report a TEXT primary key as
    // such unless it is declared. The two times that depend on the outcome are the other nullable
    // columns.
    std::vector<ColumnInfo> expected{
        {"invitation_id", "TEXT", false, none, 1}, {"company_id", "TEXT", true, none, 0},
        {"created_by_account_id", "TEXT", true, none, 0}, {"email", "TEXT", true, none, 0},
        {"role", "TEXT", true, none, 0},           {"token_hash", "TEXT", true, none, 0},
        {"status", "TEXT", true, none, 0},         {"created_at", "TEXT", true, none, 0},
        {"updated_at", "TEXT", true, none, 0},     {"expires_at", "TEXT", true, none, 0},
        {"accepted_at", "TEXT", false, none, 0},   {"cancelled_at", "TEXT", false, none, 0},
    };
    EXPECT_EQ(table_info(db, "invitations"), expected);
    // The two flags are unique and partial, and the last index alone has both. None of these
    // indexes covers token_hash, though a repeated digest is refused as well.
    EXPECT_EQ(named_indexes(db, "invitations"),
              (std::vector<IndexInfo>{{"idx_invitations_company_id", false, false, {"company_id"}},
                                      {"idx_invitations_company_email", false, false, {"company_id", "email"}},
                                      {"idx_invitations_status", false, false, {"status"}},
                                      {"idx_invitations_expires_at", false, false, {"expires_at"}},
                                      {"idx_invitations_pending_email", true, true, {"company_id", "email"}}}));
    // The flags tell that the index is partial but not which rows it covers, so the condition is
    // looked for in the stored SQL text.
    EXPECT_NE(schema_sql(db, "idx_invitations_pending_email").find("WHERE status = 'pending'"), std::string::npos);
    auto sql = schema_sql(db, "invitations");
    EXPECT_NE(sql.find("CHECK (length(token_hash) = 64)"), std::string::npos);
    EXPECT_EQ(sql.find("REFERENCES"), std::string::npos);
}

TEST_F(InvitationRepositoryTest, PathsAreExpandedButNotResolved) {
    EXPECT_EQ(repo.database_path(), db);
    for (const std::string blank : {"", "   "}) {
        EXPECT_EQ(error_message<ValueError>([&] { SQLiteInvitationRepository bad{blank}; }),
                  "database_path cannot be empty.");
    }
    auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is switched just for the
    // construction and restored before anything is asserted. The file must then lie under dir
    // although the reported path is still relative.
    std::filesystem::current_path(dir.path());
    SQLiteInvitationRepository relative{"rel/invites.sqlite3"};
    std::filesystem::current_path(cwd);
    EXPECT_EQ(relative.database_path(), std::filesystem::path("rel/invites.sqlite3"));
    EXPECT_TRUE(std::filesystem::exists(dir / "rel/invites.sqlite3"));
}

TEST_F(InvitationRepositoryTest, InvitationsRoundTripInEveryState) {
    auto pending = make_invitation(acme, "a@example.com");
    auto accepted = make_invitation(acme, "b@example.com", AuthAccountRole::SUPERVISOR).accept();
    auto cancelled = make_invitation(acme, "c@example.com", AuthAccountRole::COMPANY_ADMINISTRATOR).cancel();
    auto expired = make_invitation(acme, "d@example.com").expire();
    // Finished invitations can be added directly, not just reached by an update, and both lookups
    // find them whatever their status.
    for (const auto& i : {pending, accepted, cancelled, expired}) {
        repo.add(i);
        EXPECT_EQ(repo.get_by_id(i.invitation_id()), i);
        EXPECT_EQ(repo.get_by_token_hash(i.token_hash()), i);
    }
    EXPECT_EQ(repo.get_by_id(Uuid::random_v4()), std::nullopt);
    EXPECT_EQ(repo.get_by_token_hash(random_token_hash()), std::nullopt);
}

TEST_F(InvitationRepositoryTest, DigestLookupNormalisesAndChecksItsArgument) {
    auto i = make_invitation(acme, "a@example.com");
    repo.add(i);
    std::string upper;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char ch : i.token_hash()) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    EXPECT_EQ(repo.get_by_token_hash("  " + upper + " "), i);
    // "abc" consists of valid hexadecimal digits and fails on its length. The next argument has
    // the right 64 characters and fails on the final g, so the two checks are told apart.
    EXPECT_EQ(error_message<ValueError>([&] { repo.get_by_token_hash("abc"); }),
              "token_hash must be a SHA-256 hexadecimal digest.");
    EXPECT_EQ(error_message<ValueError>([&] { repo.get_by_token_hash(std::string(63, 'a') + "g"); }),
              "token_hash must contain only hexadecimal characters.");
}

TEST_F(InvitationRepositoryTest, OnlyOnePendingInvitationPerCompanyAndEmail) {
    auto first = make_invitation(acme, "anna@example.com");
    repo.add(first);
    EXPECT_EQ(error_message<ValueError>([&] { repo.add(make_invitation(acme, "ANNA@example.com ")); }), add_conflict);
    repo.add(make_invitation(globex, "anna@example.com"));  // another company may invite the same person

    // The unary plus turns each lambda into a plain function pointer, giving the three one common
    // type, which the braced list needs. Each pass finishes the current pending invitation and
    // then adds a new one, which proves that this status frees the address.
    for (auto finish : {+[](const Invitation& i) { return i.cancel(); }, +[](const Invitation& i) { return i.expire(); },
                        +[](const Invitation& i) { return i.accept(); }}) {
        auto current = repo.get_pending_by_email(acme, "anna@example.com");
        ASSERT_TRUE(current);
        repo.update(finish(*current));
        repo.add(make_invitation(acme, "anna@example.com"));
    }
    // The first invitation plus one from each of three passes makes 4; the one for globex is not
    // counted.
    EXPECT_EQ(repo.count(acme), 4u);
    // Re-opening a finished one while another is pending is refused by the same index.
    auto finished = repo.list_company(acme).back();
    auto reopened = finished.fields();
    reopened.status = InvitationStatus::PENDING;
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(Invitation(reopened)); }), update_conflict);
    EXPECT_EQ(repo.get_by_id(finished.invitation_id()), finished);
}

TEST_F(InvitationRepositoryTest, AddAndUpdateRefuseWhatTheChecksForbid) {
    // Uses another address than the stored invitation, so the first three refusals below cannot
    // come from the rule about pending emails.
    auto base = make_invitation(acme, "x@example.com");
    auto super_role = base.fields();
    super_role.role = AuthAccountRole::SUPER_ADMINISTRATOR;
    auto short_digest = base.fields();
    short_digest.token_hash = "abc";
    auto stored = make_invitation(acme, "y@example.com");
    repo.add(stored);
    auto same_digest = base.fields();
    same_digest.token_hash = stored.token_hash();
    // In order: a role the table does not allow, a digest shorter than 64, a digest already in
    // use, and a record that is stored already. Building the Invitation lets these values through;
    // it is the database that refuses them.
    for (const auto& f : {super_role, short_digest, same_digest, stored.fields()}) {
        EXPECT_EQ(error_message<ValueError>([&] { repo.add(Invitation(f)); }), add_conflict);
    }
    auto promoted = stored.fields();
    promoted.role = AuthAccountRole::SUPER_ADMINISTRATOR;
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(Invitation(promoted)); }), update_conflict);
    EXPECT_EQ(repo.get_by_id(stored.invitation_id()), stored);
    // base was never stored, since its variants were all refused, so the update finds no row and
    // reports that instead of adding one.
    EXPECT_EQ(error_message<NotFoundError>([&] { repo.update(base); }), "Invitation was not found.");
    EXPECT_EQ(repo.count(), 1u);
}

TEST_F(InvitationRepositoryTest, PendingLookupNormalisesTheEmailAndRefusesABlankOne) {
    auto i = make_invitation(acme, "anna@example.com");
    repo.add(i);
    EXPECT_EQ(repo.get_pending_by_email(acme, "  ANNA@Example.com "), i);
    EXPECT_EQ(repo.get_pending_by_email(globex, "anna@example.com"), std::nullopt);
    EXPECT_EQ(error_message<ValueError>([&] { repo.get_pending_by_email(acme, "  "); }), "email cannot be empty.");
    repo.update(i.cancel());
    // The row still exists, but a cancelled invitation no longer counts for this lookup.
    EXPECT_EQ(repo.get_pending_by_email(acme, "anna@example.com"), std::nullopt);
}

TEST_F(InvitationRepositoryTest, ListsComeNewestFirstAndCountsCoverEveryStatus) {
    ManualWallClock clock(parse_iso("2026-07-01T09:00:00+00:00").instant);
    std::vector<Invitation> made;
    for (int n = 0; n < 3; ++n) {
        made.push_back(make_invitation(acme, unique_email(), AuthAccountRole::OPERATOR, clock));
        // The creation times are 09:00:00, 09:00:01 and one microsecond after that, so the last
        // two are in order only if fractions of a second take part in the sorting.
        clock.advance(n == 0 ? 1000000us : 1us);
    }
    // Added in the order 1, 2, 0, so a list that merely followed insertion order would fail.
    repo.add(made[1]);
    repo.add(made[2].cancel(clock));
    repo.add(made[0]);
    repo.add(make_invitation(globex, unique_email()));
    auto listed = repo.list_company(acme);
    ASSERT_EQ(listed.size(), 3u);
    // Compared by id because the stored record is the cancelled copy, not made[2] itself.
    EXPECT_EQ(listed[0].invitation_id(), made[2].invitation_id());
    EXPECT_EQ(listed[1], made[1]);
    EXPECT_EQ(listed[2], made[0]);
    EXPECT_EQ(repo.count(acme), 3u);
    EXPECT_EQ(repo.count(), 4u);
    EXPECT_EQ(repo.count(Uuid::random_v4()), 0u);
    EXPECT_TRUE(repo.list_company(Uuid::random_v4()).empty());
}

TEST_F(InvitationRepositoryTest, ASecondRepositoryOnTheSameFileKeepsRowsAndIndexes) {
    auto i = make_invitation(acme, "a@example.com");
    repo.add(i);
    // Opening an existing file runs the schema setup again, which must neither fail nor drop or
    // double anything.
    SQLiteInvitationRepository again{db};
    EXPECT_EQ(again.get_by_id(i.invitation_id()), i);
    EXPECT_EQ(named_indexes(db, "invitations").size(), 5u);
}

// The conditional update has three outcomes: true when the row was pending and is now written,
// false when it exists in another state and is left alone, and NotFoundError when there is no such
// row.
TEST_F(InvitationRepositoryTest, AConditionalUpdateWritesOnlyOverAPendingInvitation) {
    auto invitation = make_invitation(acme, "a@example.com");
    repo.add(invitation);
    auto accepted = invitation.accept();
    EXPECT_TRUE(repo.update_if_pending(accepted));
    EXPECT_EQ(repo.get_by_id(invitation.invitation_id()), accepted);

    // A cancel based on the pending invitation read before must not undo the acceptance.
    EXPECT_FALSE(repo.update_if_pending(invitation.cancel()));
    EXPECT_FALSE(repo.update_if_pending(invitation.expire()));
    EXPECT_EQ(repo.get_by_id(invitation.invitation_id()), accepted);

    auto unknown = make_invitation(acme, "b@example.com");
    EXPECT_EQ(error_message<NotFoundError>([&] { repo.update_if_pending(unknown.cancel()); }),
              "Invitation was not found.");
}
