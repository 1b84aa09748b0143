/*
 * Checks the object graph that CallFactory and ConversationFactory assemble for one call: the
 * session, its conversation, the history store and the services over them. Most checks compare
 * shared pointers, because the parts must be the same instances and not merely equal ones. The
 * bundles ConversationServices and CallServices refuse mismatched parts on construction, and the
 * factories' validate_services functions check a finished bundle. Calls made here are only
 * created; nothing starts them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/bootstrap/call_factory.hpp"
#include "infrastructure/history/json_history_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using quorvel::testing::error_message;

class ConsoleCallFactoryTest : public ::testing::Test {
protected:
    // The file doesn't exist until a test writes it. The first test builds without one, so a
    // missing history has to be accepted while a malformed one is refused.
    AppSettings settings() const {
        return AppSettings("sk-test", {}, {}, {}, {}, {}, HistorySettings{(dir_.path() / "history.json").string()});
    }

    // Each use makes a separate call, even over the same conversation, which is how the tests get
    // pairs that share one part and differ in another.
    std::shared_ptr<domain::CallSession> call_over(const std::shared_ptr<domain::ConversationSession>& conversation) const {
        return std::make_shared<domain::CallSession>(domain::CallSessionFields{.profile = profile_, .conversation = conversation});
    }

    quorvel::testing::TempDir dir_;
    domain::UserProfile profile_ = domain::UserProfile::create("Анна", "ru", "de");
};

TEST_F(ConsoleCallFactoryTest, BuildsOneNewCallWhoseObjectsReferToEachOther) {
    const CallFactory factory(settings());
    // The mode may be given as text or as an enum value; the next line uses the other form.
    const CallServices first = factory.create_services(profile_, "classic");
    const CallServices second = factory.create_services(profile_, domain::TranslationMode::REALTIME);
    EXPECT_NE(first.call_session(), second.call_session());
    // Two stores are made even though both point at the same file, so no history object is shared
    // between calls.
    EXPECT_NE(first.conversation_services().history_manager(), second.conversation_services().history_manager());

    const auto& call = first.call_session();
    EXPECT_EQ(call->state().value(), "created");
    EXPECT_TRUE(call->origin().is_desktop());
    EXPECT_EQ(call->participants().size(), 2u);
    EXPECT_EQ(first.call_service()->call_session(), call);
    EXPECT_EQ(call->conversation(), first.conversation_services().session());
    EXPECT_EQ(first.conversation_service(), first.conversation_services().conversation_service());
    EXPECT_EQ(first.conversation_service()->call_session(), call);
    EXPECT_TRUE(call->conversation()->translation_mode().is_classic());
    EXPECT_TRUE(second.call_session()->conversation()->translation_mode().is_realtime());
    // The bundle exposes the store through its general type, so a cast is needed to reach the file
    // path. It gives null for another kind of store, hence the ASSERT before the path is read.
    const auto history =
        std::dynamic_pointer_cast<infrastructure::JsonHistoryRepository>(first.conversation_services().history_manager());
    ASSERT_TRUE(history);
    EXPECT_EQ(history->history_file(), dir_.path() / "history.json");

    // The third argument is the origin, which is desktop when left out, as checked above. Unknown
    // origins and unknown modes both raise ValueError.
    EXPECT_TRUE(factory.create_services(profile_, "classic", "browser").call_session()->origin().is_browser());
    EXPECT_THROW(factory.create_services(profile_, "classic", "carrier pigeon"), ValueError);
    EXPECT_THROW(factory.create_services(profile_, "telepathy"), ValueError);
}

TEST_F(ConsoleCallFactoryTest, ADamagedHistoryFileFailsTheBuild) {
    std::ofstream(dir_.path() / "history.json") << "[{";
    EXPECT_EQ(error_message<ValueError>([&] { CallFactory(settings()).create_services(profile_, "classic"); }),
              "Translation history file contains invalid JSON.");
}

TEST_F(ConsoleCallFactoryTest, BundlesAcceptOnlyTheVeryObjectsThatBelongTogether) {
    const ConversationFactory conversations(settings());
    auto session = conversations.create_session("classic");
    auto call = call_over(session);
    auto history = conversations.create_history_manager();
    // This matching set is the baseline: each refusal below swaps in one foreign object, so the
    // message names the link that broke.
    auto service = conversations.create_conversation_service(session, history, call);

    // Equal is not enough: another session or another store of the same file is refused.
    auto other_session = conversations.create_session("classic");
    EXPECT_EQ(error_message<ValueError>([&] { ConversationServices(other_session, history, service); }),
              "ConversationServices and ConversationService must use the same ConversationSession instance.");
    // The replacement store comes from the same factory and the same settings, so only its
    // identity differs.
    EXPECT_EQ(error_message<ValueError>([&] { ConversationServices(session, conversations.create_history_manager(), service); }),
              "ConversationServices and ConversationService must use the same HistoryRepository instance.");
    EXPECT_EQ(error_message<ValueError>([&] { conversations.create_services(other_session, call); }),
              "call_session must contain the provided ConversationSession.");
    EXPECT_EQ(error_message<ValueError>([&] { conversations.create_conversation_service(other_session, history, call); }),
              "call_session and ConversationService must use the same ConversationSession instance.");

    const ConversationServices bundle(session, history, service);
    // Returns normally for a matching bundle; a throw would fail the test.
    ConversationFactory::validate_services(bundle);
    // The service wraps a second call over the same session, so the conversation matches and only
    // the call differs.
    EXPECT_EQ(error_message<ValueError>([&] { CallServices(call, std::make_shared<domain::CallService>(call_over(session)), bundle); }),
              "CallService and CallServices must use the same CallSession.");
    // The stranger and its service agree with each other, which gets past the call check and
    // leaves the conversation as the mismatch.
    auto stranger = call_over(other_session);
    EXPECT_EQ(error_message<ValueError>([&] { CallServices(stranger, std::make_shared<domain::CallService>(stranger), bundle); }),
              "CallSession and ConversationServices must use the same ConversationSession.");

    // A second call over the same conversation passes the bundle's own checks, not the factory's.
    auto twin = call_over(session);
    const CallServices mixed(twin, std::make_shared<domain::CallService>(twin), bundle);
    // The bundle's conversation service still refers to the original call, not the twin.
    // CallServices doesn't compare those two, so this check has to.
    EXPECT_EQ(error_message<ValueError>([&] { CallFactory::validate_services(mixed); }),
              "ConversationService must use the CallSession created by CallFactory.");
    // The same bundle passes once it is paired with the call its conversation service was built
    // for.
    CallFactory::validate_services(CallServices(call, std::make_shared<domain::CallService>(call), bundle));
}

}  // namespace
}  // namespace quorvel::engine
