/*
 * Lets eight threads race to invite the same address in each of fifty rounds and counts how many
 * inserts succeed. Exactly one insert per address may win, and the others must be refused with
 * ValueError.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "domain/invitations/in_memory_invitation_repository.hpp"

using namespace quorvel;
using namespace quorvel::domain;

// The check for a pending twin and the insert must be one step, or two concurrent invitations of one
// address could both be stored.
TEST(InMemoryInvitationRepositoryThreads, OnlyOneOfConcurrentPendingInvitationsIsStored) {
    InMemoryInvitationRepository repository;
    const Uuid company_id = Uuid::random_v4();
    const Uuid admin_id = Uuid::random_v4();
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::atomic<int> stored{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Thread 3 in round 7 gives 3007, padded with zeros to 64 digits. Rounds stay
                // below 1000, so no two digests are equal and only the shared address can cause a
                // refusal.
                std::string digest = std::to_string(t * 1000 + round);
                digest.insert(0, 64 - digest.size(), '0');
                auto invitation =
                    Invitation::create(company_id, admin_id, "round" + std::to_string(round) + "@b.example",
                                       AuthAccountRole::OPERATOR, digest);
                try {
                    repository.add(invitation);
                    ++stored;
                } catch (const ValueError&) {
                    ++refused;
                }
                // These reads run while other threads insert; their results do not matter here.
                repository.count(company_id);
                repository.list_company(company_id);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // One winner per round makes 50 stored and 50 * 7 = 350 refused.
    EXPECT_EQ(stored.load(), kRounds);
    EXPECT_EQ(refused.load(), kRounds * (kThreads - 1));
    EXPECT_EQ(repository.count(), static_cast<std::size_t>(kRounds));
}
