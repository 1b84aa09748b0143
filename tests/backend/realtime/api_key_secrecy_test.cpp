// A sentinel API key driven through every path of the OpenAI client layer that produces text: error
// answers and events that echo it, refused handshakes, lost connections. No log line, exception text
// or handler report may hold the key or its last eight characters.

#include <gtest/gtest.h>

#include <future>

#include "backend/realtime/realtime_translation_session.hpp"
#include "common/base64.hpp"
#include "engine/ai/ai_client.hpp"
#include "tests/support/event_loop_thread.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;
using testing::FakeOpenAIServer;

const std::string kSentinel = "SENTINEL-key-3f9a2c71e5b84d06";
const std::string kTail = kSentinel.substr(kSentinel.size() - 8);

std::string text_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Runs the session's connect on the loop and waits for its outcome.
std::exception_ptr connect(testing::EventLoopThread& loop, RealtimeTranslationSession& session) {
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto outcome = done->get_future();
    loop.call([&] { session.connect([done](std::exception_ptr e) { done->set_value(e); }); });
    if (outcome.wait_for(30s) != std::future_status::ready) throw std::runtime_error("connect never completed");
    return outcome.get();
}

TEST(ApiKeySecrecyTest, NoTextAnywhereHoldsTheKey) {
    testing::LogCapture log;
    std::vector<std::string> texts;  // everything the code under test handed out

    // The service accepts the sentinel and echoes it back in failures.
    testing::FakeOpenAIOptions fake_options;
    fake_options.api_key = kSentinel;
    FakeOpenAIServer fake(fake_options);
    testing::ScopedEnv env;
    env.set("OPENAI_BASE_URL", fake.base_url());

    engine::AIClient client(kSentinel, "gpt-test", {.request_timeout = 300ms});
    for (auto reply : {FakeHttpReply::error(500, "upstream said " + kSentinel), FakeHttpReply::error(400, "tail " + kTail),
                       FakeHttpReply{.content_type = "text/plain", .body = "Bearer " + kSentinel},
                       FakeHttpReply{.stall = true}}) {
        fake.enqueue_reply("/responses", reply);
        try {
            client.translate("text", "Russian", "English");
            ADD_FAILURE() << "a failing answer was accepted";
        } catch (const std::exception& e) {
            texts.emplace_back(e.what());
        }
    }
    // A key the service does not know: its 401 echoes it whole.
    {
        testing::FakeOpenAIOptions other;
        FakeOpenAIServer strict(other);
        env.set("OPENAI_BASE_URL", strict.base_url());
        engine::AIClient wrong(kSentinel, "gpt-test");
        try {
            wrong.translate("text", "Russian", "English");
            ADD_FAILURE() << "a wrong key was accepted";
        } catch (const std::exception& e) {
            texts.emplace_back(e.what());
        }

        testing::EventLoopThread loop;
        RealtimeTranslationSessionOptions o;
        o.api_key = kSentinel;
        o.target_language_code = "ru";
        std::unique_ptr<RealtimeTranslationSession> refused;
        loop.call([&] { refused = std::make_unique<RealtimeTranslationSession>(loop.context(), o); });
        const auto error = connect(loop, *refused);
        ASSERT_TRUE(error);
        texts.push_back(text_of(error));
        loop.call([&] { refused.reset(); });
        env.set("OPENAI_BASE_URL", fake.base_url());
    }

    // A session whose service reports errors quoting the key, then drops the connection.
    testing::EventLoopThread loop;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RealtimeTranslationError> reports;
    RealtimeTranslationSessionOptions o;
    o.api_key = kSentinel;
    o.target_language_code = "ru";
    o.on_error = [&](const RealtimeTranslationError& e) {
        {
            std::lock_guard lock(mutex);
            reports.push_back(e);
        }
        changed.notify_all();
    };
    std::unique_ptr<RealtimeTranslationSession> session;
    loop.call([&] { session = std::make_unique<RealtimeTranslationSession>(loop.context(), o); });
    ASSERT_FALSE(connect(loop, *session));
    fake.realtime_send_text(0, Json{{"type", "error"},
                                    {"message", "outer " + kSentinel},
                                    {"error", {{"message", "Incorrect API key " + kSentinel}, {"code", kTail}}}}
                                   .dump());
    fake.realtime_send_text(0, Json{{"type", "error"}, {"message", "tail " + kTail}, {"error", "x"}}.dump());
    fake.realtime_send_text(0, Json{{"type", "session.output_audio.delta"}, {"delta", "**" + kSentinel}}.dump());
    fake.realtime_drop(0);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reports.size() == 4; })) << reports.size();
    }
    for (const auto& r : reports) {
        texts.push_back(r.message);
        if (r.code) texts.push_back(*r.code);
        if (r.raw_event) texts.push_back(r.raw_event->dump());
    }
    loop.call([&] { session.reset(); });

    ASSERT_GE(texts.size(), 8u);
    for (const auto& t : texts) {
        EXPECT_EQ(t.find(kTail), std::string::npos) << "a text holds the key";
    }
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find(kTail), std::string::npos) << "a log line holds the key";
    }
    // The reports still say what happened.
    EXPECT_EQ(reports[0].message, "Incorrect API key [redacted]");
    EXPECT_EQ(reports[1].message, "tail [redacted]");
}

}  // namespace
}  // namespace quorvel::backend
