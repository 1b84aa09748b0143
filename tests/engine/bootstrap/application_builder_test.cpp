/*
 * Checks that ApplicationBuilder::build returns an assistant whose call is started and registered
 * in the builder's CallManager, and that a failed build leaves that manager empty. The fixture
 * supplies a pipe for console input, a string stream for console output, a fake server, a fake
 * audio device and a temporary history file. A builder can be used repeatedly, and its calls
 * gather in one manager. Shutting down the dialogue controller completes the call, and in realtime
 * mode it also ends the connection.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/bootstrap/application_builder.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/fake_openai_conversation.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using quorvel::testing::error_message;

class ApplicationBuilderTest : public ::testing::Test {
protected:
    // Tests read from pipe_[0] while pipe_[1] stays open and unused, so console input neither
    // receives data nor reaches end of file. If pipe() fails, the throw skips the destructor, and
    // there is nothing to close.
    ApplicationBuilderTest() {
        if (::pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
        env_.set("OPENAI_BASE_URL", fake_.base_url());
    }
    ~ApplicationBuilderTest() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Each call makes a new value over the same history path, so a file written there by a test is
    // the one the builder reads.
    AppSettings settings() const {
        return AppSettings(fake_.api_key(), {}, {}, {}, {}, {}, HistorySettings{(dir_.path() / "history.json").string()});
    }

    quorvel::testing::FakeOpenAIServer fake_;
    quorvel::testing::ScopedEnv env_;
    quorvel::testing::TempDir dir_;
    int pipe_[2] = {-1, -1};
    std::ostringstream text_;
    // Must stay below text_: members are initialised in declaration order, and this one is built
    // from the stream.
    ConsoleOutput output_{text_};
    std::shared_ptr<quorvel::testing::FakeAudioDevice> device_ = std::make_shared<quorvel::testing::FakeAudioDevice>();
    domain::UserProfile profile_ = domain::UserProfile::create("Анна", "ru", "sk");
};

TEST_F(ApplicationBuilderTest, ClassicBuildsAnActiveRegisteredCallWithItsProcessor) {
    ConsoleInput input(pipe_[0]);
    ApplicationBuilder builder(settings(), input, output_, device_);
    const auto first = builder.build(profile_, domain::TranslationMode::CLASSIC);
    EXPECT_EQ(text_.str(), "Assistant created.\n");
    const auto& call = first->call_session();
    EXPECT_TRUE(call->is_active());
    EXPECT_TRUE(call->conversation()->is_active());
    // Compares shared pointers, so the manager has to hold this very session and not a copy with
    // the same id.
    EXPECT_EQ(builder.call_manager()->get_session(call->call_id()), call);
    EXPECT_TRUE(first->dialogue_controller()->runner()->audio_turn_processor());
    EXPECT_EQ(first->to_string(), "Brimwell");

    const auto second = builder.build(profile_, domain::TranslationMode::CLASSIC);
    EXPECT_NE(second->call_session(), call);
    // The second build adds to the manager without replacing or ending the first call.
    EXPECT_EQ(builder.call_manager()->calls_count(), 2u);
    EXPECT_EQ(builder.call_manager()->active_calls_count(), 2u);

    // The loop's shutdown completes the call.
    first->dialogue_controller()->shutdown();
    EXPECT_EQ(call->state().value(), "completed");
    EXPECT_TRUE(call->conversation()->is_finished());
}

TEST_F(ApplicationBuilderTest, TheAssistantStandsOnlyOverTheCallItsManagerHolds) {
    ConsoleInput input(pipe_[0]);
    ApplicationBuilder builder(settings(), input, output_, device_);
    const auto built = builder.build(profile_, domain::TranslationMode::CLASSIC);
    const auto printer = std::make_shared<ConversationPrinter>(output_);
    const auto& call = built->call_session();

    // The new manager is empty, so the lookup by id finds nothing, although the call is registered
    // elsewhere.
    EXPECT_EQ(error_message<ValueError>([&] {
                  Assistant(call, std::make_shared<domain::CallManager>(), built->dialogue_controller(), printer);
              }),
              "Assistant call session must be registered in CallManager.");
    // Another session under the same id: equal ids are not the same call.
    const auto twin = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = profile_, .conversation = call->conversation(), .call_id = call->call_id()});
    // The twin shares the id, so the lookup succeeds and returns the first session; only comparing
    // the pointers tells the two apart.
    EXPECT_EQ(error_message<ValueError>([&] {
                  Assistant(twin, builder.call_manager(), built->dialogue_controller(), printer);
              }),
              "CallManager contains another CallSession with the same CallId.");
    // The call and manager match here, which leaves the null controller as the sole reason for
    // refusal.
    EXPECT_EQ(error_message<TypeError>([&] { Assistant(call, builder.call_manager(), nullptr, printer); }),
              "dialogue_controller must be an instance of DialogueController.");
}

TEST_F(ApplicationBuilderTest, ADamagedHistoryFailsBeforeAnyConnectionAndRegistersNothing) {
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a build reads it.
    std::ofstream(dir_.path() / "history.json") << "[{";
    ConsoleInput input(pipe_[0]);
    ApplicationBuilder builder(settings(), input, output_, device_);
    for (const auto mode : {domain::TranslationMode::CLASSIC, domain::TranslationMode::REALTIME}) {
        EXPECT_EQ(error_message<ValueError>([&] { builder.build(profile_, mode); }),
                  "Translation history file contains invalid JSON.");
    }
    EXPECT_EQ(builder.call_manager()->calls_count(), 0u);
    // The loop has tried realtime mode as well, so zero sessions shows that the history is read
    // before connecting.
    EXPECT_EQ(fake_.realtime_session_count(), 0u);
}

TEST_F(ApplicationBuilderTest, RealtimeConnectsBeforeTheCallStartsAndHasNoProcessor) {
    // Has to exist before build, which opens the realtime connection itself.
    quorvel::testing::FakeRealtimeConversation conversation(fake_);
    ConsoleInput input(pipe_[0]);
    ApplicationBuilder builder(settings(), input, output_, device_);
    const auto built = builder.build(profile_, domain::TranslationMode::REALTIME);
    EXPECT_TRUE(built->call_session()->is_active());
    EXPECT_TRUE(built->call_session()->conversation()->translation_mode().is_realtime());
    EXPECT_EQ(builder.call_manager()->get_session(built->call_session()->call_id()), built->call_session());
    EXPECT_FALSE(built->dialogue_controller()->runner()->audio_turn_processor());
    // The fake records the handshake on its own thread, which may come after the client has opened.
    EXPECT_TRUE(conversation.wait_until([&] { return conversation.handshakes() == 1u; }));

    // The shutdown closes the connection.
    built->dialogue_controller()->shutdown();
    // Polled like the handshake, since the fake may notice the close later than shutdown()
    // returns.
    EXPECT_TRUE(conversation.wait_until([&] { return conversation.session(0).ended; }));
}

TEST_F(ApplicationBuilderTest, RealtimeWithoutItsServiceFailsBeforeTheCallIsRegistered) {
    // Replaces the fixture's address with a port that was just found free, so no server is
    // expected to answer. It must be set before the build connects.
    env_.set("OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(quorvel::testing::free_loopback_tcp_port()) + "/v1");
    ConsoleInput input(pipe_[0]);
    ApplicationBuilder builder(settings(), input, output_, device_);
    // Only failure is required here; the kind of exception is left open.
    EXPECT_ANY_THROW(builder.build(profile_, domain::TranslationMode::REALTIME));
    EXPECT_EQ(builder.call_manager()->calls_count(), 0u);
    // The line is printed on success only, so its absence shows that the build stopped earlier.
    EXPECT_EQ(text_.str().find("Assistant created."), std::string::npos);
}

TEST_F(ApplicationBuilderTest, TheThirdModeFailsInTheTranslationFactoryAndLeavesTheCallUnregistered) {
    ConsoleInput input(pipe_[0]);
    ApplicationBuilder builder(settings(), input, output_, device_);
    // The mode is a valid enum value, so the refusal comes from building the translation service,
    // and it must come before registration.
    EXPECT_THROW(builder.build(profile_, domain::TranslationMode::AI_LIVE), TranslationServiceError);
    EXPECT_EQ(builder.call_manager()->calls_count(), 0u);
}

}  // namespace
}  // namespace quorvel::engine
