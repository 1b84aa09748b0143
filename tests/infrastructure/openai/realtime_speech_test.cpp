// Speech through a realtime session, against the fake OpenAI service's realtime speech peer.

#include "infrastructure/openai/realtime_speech.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/fake_openai_speech.hpp"

namespace quorvel::infrastructure::openai {
namespace {

using testing::FakeOpenAIServer;
using testing::FakeSpeechAnswer;

std::string pcm(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + i * 5) % 251);
    return s;
}

class RealtimeSpeechTest : public ::testing::Test {
protected:
    OpenAIHttpClient client(std::string key = {}) const {
        return OpenAIHttpClient(key.empty() ? fake_.api_key() : key, {}, OpenAIEndpoint::parse(fake_.base_url()));
    }
    // Speaks through stream_speech, as the engine and the server do; the pieces, in order.
    std::vector<std::string> speak(const SpeechRequest& request, std::size_t piece = 4096, std::string key = {}) const {
        std::vector<std::string> pieces;
        stream_speech(client(std::move(key)), request, [&](std::string_view p) {
            pieces.emplace_back(p);
            return true;
        }, piece);
        return pieces;
    }

    // The message of the error of kind E that speaking `request` ends with.
    template <typename E>
    std::string failure(const SpeechRequest& request, std::string key = {}) const {
        return testing::error_message<E>([&] { speak(request, 4096, key); });
    }

    FakeOpenAIServer fake_;
    testing::FakeRealtimeSpeech& speech_ = fake_.realtime_speech();
};

TEST(RealtimeSpeechModels, OnlyRealtimeModelsLeaveTheSpeechEndpoint) {
    for (const char* model : {"gpt-realtime-2.1-mini", "gpt-realtime-2", " GPT-Realtime-Mini "}) {
        EXPECT_TRUE(is_realtime_model(model)) << model;
    }
    for (const char* model : {"gpt-4o-mini-tts", "tts-1", "", "my-gpt-realtime"}) EXPECT_FALSE(is_realtime_model(model)) << model;
}

TEST_F(RealtimeSpeechTest, TellsTheSessionToSpeakTheTextAndHandsOnEveryDeltaInOrder) {
    FakeSpeechAnswer answer;
    answer.audio_deltas = {pcm(5000, 1), pcm(2, 2), pcm(9000, 3)};
    speech_.enqueue(answer);
    const SpeechRequest request{"gpt-realtime-2.1-mini", "coral", "  Guten Tag.  ", "Speak only in German.", "pcm"};
    const auto pieces = speak(request, 4096);

    std::string joined;
    for (const auto& p : pieces) {
        EXPECT_LE(p.size(), 4096u);
        EXPECT_FALSE(p.empty());
        joined += p;
    }
    EXPECT_EQ(joined, answer.audio_deltas[0] + answer.audio_deltas[1] + answer.audio_deltas[2]);
    // A delta is never merged with the next one: the first audio goes on at once.
    EXPECT_EQ(pieces.front(), answer.audio_deltas[0].substr(0, 4096));

    ASSERT_EQ(speech_.handshakes(), 1u);
    const auto session = speech_.session(0);
    EXPECT_EQ(session.model, "gpt-realtime-2.1-mini");
    EXPECT_EQ(session.header("Authorization"), "Bearer " + fake_.api_key());
    ASSERT_EQ(session.events.size(), 3u);
    EXPECT_EQ(session.events[0]["type"], "session.update");
    const Json& configured = session.events[0]["session"];
    EXPECT_EQ(configured["type"], "realtime");
    EXPECT_EQ(configured["model"], "gpt-realtime-2.1-mini");
    EXPECT_EQ(configured["output_modalities"], Json::array({"audio"}));
    EXPECT_EQ(configured["audio"]["output"], (Json{{"format", {{"type", "audio/pcm"}, {"rate", 24000}}}, {"voice", "coral"}}));
    EXPECT_TRUE(configured["audio"]["input"]["turn_detection"].is_null());
    const std::string instructions = configured["instructions"];
    EXPECT_NE(instructions.find("word for word"), std::string::npos) << instructions;
    EXPECT_NE(instructions.find("Speak only in German."), std::string::npos) << instructions;
    // The text goes in exactly as given.
    EXPECT_EQ(session.texts, std::vector<std::string>{"  Guten Tag.  "});
    EXPECT_EQ(session.events[1]["item"]["role"], "user");
    EXPECT_EQ(session.events[2]["type"], "response.create");
    // Nothing went to the speech endpoint, and the session was closed once the response was done.
    EXPECT_EQ(fake_.request_count(), 0u);
    EXPECT_TRUE(speech_.wait_until([&] { return speech_.session(0).ended; }));
}

TEST_F(RealtimeSpeechTest, FailuresOfTheSessionBecomeTheClientLayersErrors) {
    struct Case {
        const char* name;
        std::function<void(FakeSpeechAnswer&)> script;
        std::function<void()> check;
    };
    const SpeechRequest request{"gpt-realtime-2.1-mini", "coral", "Hi", std::nullopt, "pcm"};
    const std::vector<Case> cases{
        {"an error event with a code",
         [](FakeSpeechAnswer& a) {
             a.error_event = Json{{"type", "error"}, {"error", {{"code", "invalid_value"}, {"message", "Bad voice."}}}};
         },
         [&] { EXPECT_EQ(failure<OpenAIRealtimeError>(request), "Realtime API error (invalid_value): Bad voice."); }},
        // A service text stays one log line, never shows the key, and cannot grow without bound.
        {"an error text with line breaks, the key and no end",
         [&](FakeSpeechAnswer& a) {
             a.error_event = Json{{"type", "error"},
                                  {"error", {{"message", "Key " + fake_.api_key() + " bad\nFAKE LINE\r\x1b[31m" +
                                                             std::string(5000, 'x')}}}};
         },
         [&] {
             const std::string message = failure<OpenAIRealtimeError>(request);
             EXPECT_EQ(message.rfind("Realtime API error: Key [redacted] bad\\nFAKE LINE\\r\\x1b[31mxxx", 0), 0u) << message;
             EXPECT_EQ(message.find('\n'), std::string::npos);
             EXPECT_LT(message.size(), 2100u);
             EXPECT_EQ(message.substr(message.size() - 3), "...");
         }},
        {"a cancelled response", [](FakeSpeechAnswer& a) { a.status = "cancelled"; },
         [&] { EXPECT_EQ(failure<OpenAIRealtimeError>(request), "Realtime response ended with status 'cancelled'."); }},
        {"a connection cut mid-answer", [](FakeSpeechAnswer& a) { a.drop_after_deltas = 1; },
         [&] { EXPECT_FALSE(failure<OpenAIConnectionError>(request).empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSpeechAnswer answer;
        c.script(answer);
        speech_.enqueue(answer);
        c.check();
    }
    // A wrong key is refused at the handshake, as the speech endpoint refuses it.
    try {
        speak(request, 4096, "sk-wrong-key-for-speech-0000");
        ADD_FAILURE();
    } catch (const OpenAIStatusError& e) {
        EXPECT_EQ(e.status(), 401);
        EXPECT_EQ(std::string(e.what()).find("sk-wrong-key-for-speech-0000"), std::string::npos) << e.what();
    }
}

TEST_F(RealtimeSpeechTest, AReaderThatStopsOrAnAbortGivesTheSessionUp) {
    const SpeechRequest request{"gpt-realtime-2.1-mini", "coral", "Hi", std::nullopt, "pcm"};
    FakeSpeechAnswer held;
    held.audio_deltas = {pcm(100, 1), pcm(100, 2)};
    held.hold_after_deltas = 1;  // the rest never comes unless released
    speech_.enqueue(held);
    std::size_t pieces = 0;
    EXPECT_FALSE(stream_speech(client(), request, [&](std::string_view) { return ++pieces < 1; }));
    EXPECT_EQ(pieces, 1u);

    speech_.enqueue(held);
    std::atomic<bool> abort{false};
    EXPECT_FALSE(stream_speech(client(), request, [&](std::string_view) {
        abort = true;  // asked for while the service holds the rest back
        return true;
    }, 4096, [&] { return abort.load(); }));
    EXPECT_TRUE(speech_.wait_until([&] { return speech_.session(1).ended; }));
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
