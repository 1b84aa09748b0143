/*
 * Wraps a real password service in a counting double and puts the bounded service in front of it,
 * so the tests can see how many hashes and verifications overlap. The double records its own peak,
 * which is compared with the one the bounded service reports. One test drives a burst of threads
 * through two slots; the other checks the paths on which no slot is taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/security/bounded_password_service.hpp"
#include "backend/security/password_service.hpp"
#include "backend/security/security_errors.hpp"
#include "tests/support/security_services.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::CHEAP_ARGON2;
using quorvel::testing::STRONG_PASSWORD;

namespace {

// Counts how many computations run at the same moment; each takes a little while, as Argon2 does.
class SlowPasswordService final : public application::PasswordServicePort {
public:
    void validate_password(const std::string& password) const override { real.validate_password(password); }
    std::string hash_password(const std::string& password) const override {
        const Running running(*this);
        return real.hash_password(password);
    }
    std::pair<bool, std::optional<std::string>> verify_and_update(const std::string& password,
                                                                  const std::string& hash) const override {
        const Running running(*this);
        return real.verify_and_update(password, hash);
    }

    mutable std::atomic<int> now{0};
    mutable std::atomic<int> peak{0};
    PasswordService real{CHEAP_ARGON2};

private:
    struct Running {
        explicit Running(const SlowPasswordService& s) : s(s) {
            // The peak is raised with compare-exchange because two threads may enter together; a
            // failed exchange reloads `seen`, so a larger peak set by another thread is not
            // overwritten by a smaller one.
            const int n = ++s.now;
            int seen = s.peak.load();
            while (n > seen && !s.peak.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        ~Running() { --s.now; }
        const SlowPasswordService& s;
    };
};

TEST(BoundedPasswordService, ABurstNeverRunsMoreComputationsThanTheLimit) {
    auto slow = std::make_shared<SlowPasswordService>();
    const BoundedPasswordService bounded(slow, 2);
    // Hashed through `real` directly, so this setup call leaves both peaks at zero.
    const std::string hash = slow->real.hash_password(STRONG_PASSWORD);

    std::vector<std::thread> burst;
    std::atomic<int> matched{0};
    for (int i = 0; i < 12; ++i) {
        burst.emplace_back([&, i] {
            // Even threads hash first and verify after that call has returned, so 6 single and 6
            // double rounds give 18 computations competing for two slots.
            if (i % 2) {
                if (bounded.verify_and_update(STRONG_PASSWORD, hash).first) ++matched;
            } else if (bounded.verify_and_update(STRONG_PASSWORD, bounded.hash_password(STRONG_PASSWORD)).first) {
                ++matched;
            }
        });
    }
    for (auto& t : burst) t.join();

    EXPECT_EQ(matched, 12);
    // Equality also proves that both slots were really used at once.
    EXPECT_EQ(slow->peak, 2);
    EXPECT_EQ(bounded.peak_concurrent(), 2u);
}

TEST(BoundedPasswordService, ARefusedPasswordNeverWaitsForASlot) {
    auto slow = std::make_shared<SlowPasswordService>();
    const BoundedPasswordService bounded(slow, 1);
    EXPECT_THROW(bounded.hash_password("short"), PasswordValidationError);
    EXPECT_EQ(bounded.peak_concurrent(), 0u);
    EXPECT_THROW(BoundedPasswordService(slow, 0), ValueError);
    EXPECT_GE(BoundedPasswordService::default_limit(), 1u);
    EXPECT_LE(BoundedPasswordService::default_limit(), 4u);
}

}  // namespace
