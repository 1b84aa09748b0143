/*
 * Tests the life of an invitation, from creation through accept, cancel and expire, and then the
 * in-memory repository that holds invitations. A transition returns a new invitation and leaves
 * its receiver as it was, so several outcomes can be derived from one pending invitation. Time
 * comes from the fixture's clock, which moves only on tick() or set(), so expiry can be tested to
 * the microsecond. The repository tests reuse the same fixture and check uniqueness, lookup, order
 * and counting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "common/errors.hpp"
#include "domain/invitations/in_memory_invitation_repository.hpp"
#include "domain/invitations/invitation.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Kept in lower case because create folds token hashes to lower case, and the tests compare the
// stored hash with this text directly.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Repeating one character gives a hash of valid length, so a test can make distinct tokens that
// are easy to tell apart.
std::string digest(char fill) {
    return std::string(64, fill);
}

// Company and administrator IDs are fixed within a test, so two calls to invite() concern the same
// company and can collide in the repository.
struct InvitationTest : ::testing::Test {
    quorvel::testing::FixedClock clock;
    Uuid company_id = Uuid::random_v4();
    Uuid admin_id = Uuid::random_v4();

    Invitation invite(const std::string& email = "new@example.com", const std::string& token_hash = kDigest,
                      int lifetime_hours = Invitation::DEFAULT_LIFETIME_HOURS) {
        return Invitation::create(company_id, admin_id, email, AuthAccountRole::OPERATOR, token_hash, lifetime_hours,
                                  clock);
    }
};

TEST_F(InvitationTest, CreateNormalisesAndExpiresAfterItsLifetime) {
    // The e-mail and the token hash both arrive padded and in the wrong case, and both must be
    // stored stripped and in lower case.
    auto invitation = Invitation::create(company_id, admin_id, "  New.Hire@Example.COM ", AuthAccountRole::SUPERVISOR,
                                         "  " + text::upper(kDigest) + " ", 72, clock);
    EXPECT_EQ(invitation.email(), "new.hire@example.com");
    EXPECT_EQ(invitation.token_hash(), kDigest);
    EXPECT_EQ(invitation.role(), AuthAccountRole::SUPERVISOR);
    EXPECT_EQ(invitation.status(), InvitationStatus::PENDING);
    EXPECT_EQ(invitation.created_at(), clock.now());
    EXPECT_EQ(invitation.updated_at(), clock.now());
    EXPECT_EQ(invitation.expires_at(), clock.now() + 72h);
    EXPECT_FALSE(invitation.accepted_at());
    EXPECT_FALSE(invitation.cancelled_at());
    // 1 and 720 hours are the two ends of the permitted range.
    EXPECT_EQ(invite("a@b.c", kDigest, 1).expires_at(), clock.now() + 1h);
    EXPECT_EQ(invite("a@b.c", kDigest, 720).expires_at(), clock.now() + 720h);
}

TEST_F(InvitationTest, CreateRefusesInTheDocumentedOrder) {
    // Each group of rows repairs the fault reported before it and leaves the later ones in place,
    // so the messages reveal the order: role, lifetime, e-mail, token hash. Within the hash,
    // length comes before content, with 63 and 65 characters refused as a wrong length. The last
    // row takes 65 bytes in UTF-8, so a length counted in bytes would produce the wrong message.
    struct Case {
        AuthAccountRole role;
        int lifetime_hours;
        std::string email, token_hash;
        const char* message;
    } cases[] = {
        {AuthAccountRole::SUPER_ADMINISTRATOR, 0, "", "", "Invitation cannot grant the super_administrator role."},
        {AuthAccountRole::OPERATOR, 0, "", "", "lifetime_hours must be greater than zero."},
        {AuthAccountRole::OPERATOR, -5, "", "", "lifetime_hours must be greater than zero."},
        {AuthAccountRole::OPERATOR, 721, "", "", "Invitation lifetime cannot exceed 720 hours."},
        {AuthAccountRole::OPERATOR, 72, " ", "", "Invitation email cannot be empty."},
        {AuthAccountRole::OPERATOR, 72, "first.last@localhost", "", "Invitation email must be valid."},
        {AuthAccountRole::OPERATOR, 72, "a@b.c", digest('a').substr(1),
         "token_hash must be a SHA-256 hexadecimal digest."},
        {AuthAccountRole::OPERATOR, 72, "a@b.c", digest('a') + "a", "token_hash must be a SHA-256 hexadecimal digest."},
        {AuthAccountRole::OPERATOR, 72, "a@b.c", digest('a').substr(1) + "g",
         "token_hash must contain only hexadecimal characters."},
        // 64 code points, but one of them is not an ASCII hexadecimal digit.
        {AuthAccountRole::OPERATOR, 72, "a@b.c", digest('a').substr(1) + "\u0430",
         "token_hash must contain only hexadecimal characters."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_THAT(
            [&] { Invitation::create(company_id, admin_id, c.email, c.role, c.token_hash, c.lifetime_hours, clock); },
            ThrowsMessage<ValueError>(StrEq(c.message)));
    }
}

TEST_F(InvitationTest, ExpiresExactlyAtExpiresAt) {
    auto invitation = invite("a@b.c", kDigest, 1);
    // The last microsecond before the deadline still counts as valid; at the deadline itself the
    // invitation has expired.
    clock.set(invitation.expires_at() - 1us);
    EXPECT_FALSE(invitation.is_expired(clock));
    EXPECT_TRUE(invitation.is_pending(clock));
    // Accepted while there is still time and kept, so that a final invitation can be checked after
    // the deadline as well.
    auto accepted = invitation.accept(clock);
    EXPECT_EQ(accepted.status(), InvitationStatus::ACCEPTED);

    clock.set(invitation.expires_at());
    EXPECT_TRUE(invitation.is_expired(clock));
    EXPECT_FALSE(invitation.is_pending(clock));
    EXPECT_THAT([&] { invitation.accept(clock); }, ThrowsMessage<ValueError>(StrEq("Invitation has expired.")));
    // Expiry is judged by time whatever the status; a final invitation is never pending.
    EXPECT_TRUE(accepted.is_expired(clock));
    EXPECT_FALSE(accepted.is_pending(clock));
    // Cancelling does not look at the time.
    EXPECT_EQ(invitation.cancel(clock).status(), InvitationStatus::CANCELLED);
}

TEST_F(InvitationTest, TransitionsSetTheirOwnTimesOnly) {
    auto invitation = invite();
    // Moves the clock away from the creation time, so a time equal to t1 can only have been set by
    // the transition.
    const Instant t1 = clock.tick();
    auto accepted = invitation.accept(clock);
    EXPECT_EQ(accepted.accepted_at(), t1);
    EXPECT_EQ(accepted.updated_at(), t1);
    EXPECT_FALSE(accepted.cancelled_at());

    auto cancelled = invitation.cancel(clock);
    EXPECT_EQ(cancelled.status(), InvitationStatus::CANCELLED);
    EXPECT_EQ(cancelled.cancelled_at(), t1);
    EXPECT_EQ(cancelled.updated_at(), t1);
    EXPECT_FALSE(cancelled.accepted_at());

    auto expired = invitation.expire(clock);
    EXPECT_EQ(expired.status(), InvitationStatus::EXPIRED);
    // Expiring has no timestamp of its own, so updated_at is the only time that records it.
    EXPECT_EQ(expired.updated_at(), t1);
    EXPECT_FALSE(expired.accepted_at());
    EXPECT_FALSE(expired.cancelled_at());

    EXPECT_EQ(invitation.status(), InvitationStatus::PENDING);  // the receiver is untouched
    EXPECT_EQ(invitation.expires_at(), accepted.expires_at());
}

TEST_F(InvitationTest, FinalStatesRefuseOrStayUnchanged) {
    auto invitation = invite();
    // All three final forms come from the same pending invitation, and each must refuse accept and
    // cancel with the same message.
    for (const auto& final_invitation :
         {invitation.accept(clock), invitation.cancel(clock), invitation.expire(clock)}) {
        SCOPED_TRACE(to_string(final_invitation.status()));
        // Without this tick, an expire that wrongly refreshed updated_at would store the same time
        // again and the equality below would not notice.
        clock.tick();
        EXPECT_THAT([&] { final_invitation.accept(clock); },
                    ThrowsMessage<ValueError>(StrEq("Invitation is not pending.")));
        EXPECT_THAT([&] { final_invitation.cancel(clock); },
                    ThrowsMessage<ValueError>(StrEq("Invitation is not pending.")));
        EXPECT_EQ(final_invitation.expire(clock), final_invitation);
    }
}

TEST_F(InvitationTest, PrintedFormLeavesTheDigestOut) {
    std::ostringstream printed;
    printed << invite();
    EXPECT_THAT(printed.str(), HasSubstr("status=pending"));
    // Printing an invitation must not reveal its token hash, for instance in a failed test's
    // output.
    EXPECT_THAT(printed.str(), Not(HasSubstr(kDigest)));
}

// Adds an empty repository to the same clock, IDs and helper; each test gets its own.
struct InMemoryInvitationRepositoryTest : InvitationTest {
    InMemoryInvitationRepository repository;
};

TEST_F(InMemoryInvitationRepositoryTest, OnePendingInvitationPerCompanyAndAddress) {
    // One message serves every kind of conflict, so the three refusals below differ only in their
    // cause: the same company and address, the same token hash under another address, and the same
    // invitation added twice.
    const char* conflict = "Invitation could not be added because a conflicting record already exists.";
    auto first = invite("a@b.c", digest('1'));
    repository.add(first);
    EXPECT_THAT([&] { repository.add(invite("A@B.C", digest('2'))); }, ThrowsMessage<ValueError>(StrEq(conflict)));
    EXPECT_THAT([&] { repository.add(invite("x@b.c", digest('1'))); }, ThrowsMessage<ValueError>(StrEq(conflict)));
    EXPECT_THAT([&] { repository.add(first); }, ThrowsMessage<ValueError>(StrEq(conflict)));
    // Another company may invite the same address at the same time.
    repository.add(
        Invitation::create(Uuid::random_v4(), admin_id, "a@b.c", AuthAccountRole::OPERATOR, digest('3'), 72, clock));
    // Once the first is no longer pending, a new one may be added; the old one may not come back.
    auto cancelled = first.cancel(clock);
    repository.update(cancelled);
    clock.tick();
    // Hash '2' is free to use again, because the earlier add with it was refused and stored
    // nothing.
    auto second = invite("a@b.c", digest('2'));
    repository.add(second);
    EXPECT_THAT([&] { repository.update(first); },
                ThrowsMessage<ValueError>(
                    StrEq("Invitation could not be updated because a conflicting record already exists.")));
    // The lookup normalises the address and must pass over the cancelled invitation for it.
    EXPECT_EQ(repository.get_pending_by_email(company_id, " A@b.C "), second);
    EXPECT_THAT([&] { repository.get_pending_by_email(company_id, "  "); },
                ThrowsMessage<ValueError>(StrEq("email cannot be empty.")));
    // An unknown address yields nothing, whereas the blank one above is an error.
    EXPECT_FALSE(repository.get_pending_by_email(company_id, "nobody@b.c"));
}

TEST_F(InMemoryInvitationRepositoryTest, RefusesWhatTheTableWouldRefuse) {
    // create refuses this role, so the invitation is built from edited fields. The constructor
    // lets it through, which leaves the refusal to the repository.
    auto super = Invitation([&] {
        auto fields = invite().fields();
        fields.role = AuthAccountRole::SUPER_ADMINISTRATOR;
        return fields;
    }());
    EXPECT_THROW(repository.add(super), ValueError);
    auto stored = invite();
    repository.add(stored);
    // It keeps the stored invitation's ID, so the update finds its record and must be refused for
    // the role, not as missing.
    auto changed = Invitation([&] {
        auto fields = stored.fields();
        fields.role = AuthAccountRole::SUPER_ADMINISTRATOR;
        return fields;
    }());
    EXPECT_THROW(repository.update(changed), ValueError);
    EXPECT_THAT([&] { repository.update(invite("other@b.c", digest('e'))); },
                ThrowsMessage<NotFoundError>(StrEq("Invitation was not found.")));
    // After both refused updates the stored invitation must be unchanged.
    EXPECT_EQ(repository.get_by_id(stored.invitation_id()), stored);
}

TEST_F(InMemoryInvitationRepositoryTest, LooksUpByDigestAndListsNewestFirst) {
    auto older = invite("a@b.c", digest('a'));
    // Gives the two invitations different creation times, so the expected order in the list is
    // definite.
    clock.tick();
    auto newer = invite("b@b.c", digest('b'));
    repository.add(older);
    repository.add(newer);
    // Padded and in upper case, the hash must still find the invitation stored under its
    // lower-case form.
    EXPECT_EQ(repository.get_by_token_hash(" " + digest('B') + " "), newer);
    EXPECT_FALSE(repository.get_by_token_hash(digest('c')));
    // A malformed hash is refused with an error, while a well-formed but unknown one simply finds
    // nothing.
    EXPECT_THAT([&] { repository.get_by_token_hash("abc"); },
                ThrowsMessage<ValueError>(StrEq("token_hash must be a SHA-256 hexadecimal digest.")));

    auto listed = repository.list_company(company_id);
    // ASSERT stops the test here, because indexing a shorter list would be undefined behaviour.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], newer);
    EXPECT_EQ(listed[1], older);
    EXPECT_TRUE(repository.list_company(Uuid::random_v4()).empty());
    // An expired invitation stays in the repository, and the counts below still include it. Called
    // without a company, count covers them all.
    repository.update(older.expire(clock));
    EXPECT_EQ(repository.count(company_id), 2u);
    EXPECT_EQ(repository.count(), 2u);
    EXPECT_EQ(repository.count(Uuid::random_v4()), 0u);
}

}  // namespace
