/*
 * Follows a SIP registration through offline, registering, registered and failed, along with the
 * connection test results recorded beside those states. Each step returns a new registration, so
 * several branches can start from one object. The time of registration lasts as long as the
 * registered state, whereas the last test result outlives state changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "domain/sip/sip_registration.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

struct SipRegistrationTest : ::testing::Test {
    quorvel::testing::FixedClock clock;
    // Must stay below clock: members are initialised in declaration order, and offline() is handed
    // the clock.
    SipRegistration fresh = SipRegistration::offline(Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4(), clock);
};

TEST_F(SipRegistrationTest, OfflineStartsWithoutAnyTestResult) {
    EXPECT_EQ(fresh.state(), SipRegistrationState::OFFLINE);
    EXPECT_EQ(fresh.last_test_succeeded(), std::nullopt);
    EXPECT_FALSE(fresh.last_error());
    EXPECT_FALSE(fresh.last_test_at());
    EXPECT_FALSE(fresh.registered_at());
    EXPECT_EQ(fresh.updated_at(), clock.now());
    EXPECT_FALSE(fresh.is_registered());
}

TEST_F(SipRegistrationTest, RegisteredAtLivesOnlyInTheRegisteredState) {
    // Records a failed test first, so that the loop below has a result to find carried over.
    // mark_registering() then clears the error text but keeps that result.
    auto failed_test = fresh.record_test(false, std::nullopt, clock);
    auto registering = failed_test.mark_registering(clock);
    EXPECT_EQ(registering.state(), SipRegistrationState::REGISTERING);
    EXPECT_FALSE(registering.last_error());
    EXPECT_FALSE(registering.is_registered());

    const Instant t = clock.tick();
    auto registered = registering.mark_registered(clock);
    EXPECT_TRUE(registered.is_registered());
    EXPECT_EQ(registered.registered_at(), t);
    EXPECT_EQ(registered.updated_at(), t);
    EXPECT_EQ(registered.account_id(), fresh.account_id());
    EXPECT_EQ(registered.provider_id(), fresh.provider_id());

    clock.tick();
    // Three ways out of the same registered object. Each one drops registered_at, even the step
    // back to registering.
    for (const auto& next : {registered.mark_failed("  503 Service Unavailable \n", clock),
                             registered.mark_offline(clock), registered.mark_registering(clock)}) {
        SCOPED_TRACE(to_string(next.state()));
        EXPECT_FALSE(next.registered_at());
        EXPECT_FALSE(next.is_registered());
        // EXPECT_FALSE would ask whether the optional holds a value, not what the value is, hence
        // the comparison with false.
        EXPECT_EQ(next.last_test_succeeded(), false);  // the last test result is carried over
        EXPECT_EQ(next.last_test_at(), failed_test.last_test_at());
    }
    EXPECT_EQ(registered.mark_failed("  503 Service Unavailable \n", clock).last_error(), "503 Service Unavailable");
    EXPECT_EQ(registered.state(), SipRegistrationState::REGISTERED);  // the receiver is untouched
}

TEST_F(SipRegistrationTest, MarkFailedNeedsAMessage) {
    // Blank text is refused here, while record_test() replaces it with a default message.
    EXPECT_THAT([&] { fresh.mark_failed(" \t\n ", clock); },
                ThrowsMessage<ValueError>(StrEq("error_message cannot be empty.")));
}

TEST_F(SipRegistrationTest, RecordTestLeavesTheRegistrationAlone) {
    auto registered = fresh.mark_registering(clock).mark_registered(clock);
    // Sets the test time apart from registered_at, so a test that overwrote the registration time
    // would be noticed.
    const Instant t = clock.tick();
    // A failed test ends up with some error text: a missing or blank message becomes the default,
    // others are trimmed. A passed test leaves no error, even when a message is supplied.
    struct Case {
        bool succeeded;
        std::optional<std::string> message;
        std::optional<std::string> last_error;
    } cases[] = {
        {false, std::nullopt, "SIP registration test failed."},
        {false, "   ", "SIP registration test failed."},
        {false, " timed out ", "timed out"},
        {true, "ignored", std::nullopt},
    };
    for (const auto& c : cases) {
        auto tested = registered.record_test(c.succeeded, c.message, clock);
        EXPECT_EQ(tested.state(), SipRegistrationState::REGISTERED);
        EXPECT_EQ(tested.registered_at(), registered.registered_at());
        EXPECT_EQ(tested.last_test_succeeded(), c.succeeded);
        EXPECT_EQ(tested.last_test_at(), t);
        EXPECT_EQ(tested.updated_at(), t);
        EXPECT_EQ(tested.last_error(), c.last_error);
    }
}

}  // namespace
