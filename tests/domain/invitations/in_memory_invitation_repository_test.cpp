/*
 * Checks the conditional write that replaces a stored invitation only while the stored one is
 * still pending. What decides is the status in the repository, not that of the invitation the
 * caller derived its change from.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "domain/invitations/in_memory_invitation_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::testing::error_message;

TEST(InMemoryInvitationRepository, AConditionalUpdateWritesOnlyOverAPendingInvitation) {
    quorvel::testing::FixedClock clock;
    InMemoryInvitationRepository repository;
    auto invitation = Invitation::create(Uuid::random_v4(), Uuid::random_v4(), "a@example.com",
                                         AuthAccountRole::OPERATOR, std::string(64, 'a'), 72, clock);
    repository.add(invitation);
    // accept returns a new invitation and leaves this one pending, so the stale cancel and expire
    // below can still be built from it.
    auto accepted = invitation.accept(clock);
    EXPECT_TRUE(repository.update_if_pending(accepted));
    EXPECT_EQ(repository.get_by_id(invitation.invitation_id()), accepted);

    // A cancel based on the pending invitation read before must not undo the acceptance.
    EXPECT_FALSE(repository.update_if_pending(invitation.cancel(clock)));
    EXPECT_FALSE(repository.update_if_pending(invitation.expire(clock)));
    EXPECT_EQ(repository.get_by_id(invitation.invitation_id()), accepted);

    // Never added, so the call throws; false is kept for an invitation that is stored but no
    // longer pending.
    auto unknown = Invitation::create(Uuid::random_v4(), Uuid::random_v4(), "b@example.com",
                                      AuthAccountRole::OPERATOR, std::string(64, 'b'), 72, clock);
    EXPECT_EQ(error_message<NotFoundError>([&] { repository.update_if_pending(unknown.cancel(clock)); }),
              "Invitation was not found.");
}
