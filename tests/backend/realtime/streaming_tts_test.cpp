/*
 * Runs the streaming speech service against a local fake server and checks what its callers
 * observe: numbered audio chunks, followed by one end notice that carries an error or none. Most
 * tests script a reply on the fake, start a stream with a Consumer's two handlers and block on the
 * Consumer's future until the end arrives. The fixture's own service uses the HTTP speech
 * endpoint, while the last two tests build one with default settings that speaks over a realtime
 * session. Both routes are held to the same chunk numbering and the same message for missing
 * audio.
 */
#include "backend/realtime/streaming_tts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/fake_openai_speech.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_task_loop.hpp"

namespace quorvel::backend {
namespace {

using testing::FakeHttpReply;

// What one consumer received, in order; `ended` is the text of the error that ended the stream
// ("" for its end).
struct Consumer {
    // Guards chunks while handlers append. The tests that read chunks without it do so after the
    // ended future is ready, which orders those reads after the appends made before the end.
    std::mutex mutex;
    std::vector<StreamingTTSChunk> chunks;
    std::promise<std::string> ended;

    StreamingTTSService::ChunkHandler on_chunk() {
        return [this](const StreamingTTSChunk& c) {
            std::lock_guard lock(mutex);
            chunks.push_back(c);
        };
    }
    StreamingTTSService::EndHandler on_end() {
        // A second end notice would make set_value throw, so this handler also relies on the
        // stream ending exactly once.
        return [this](std::exception_ptr error) {
            if (!error) return ended.set_value("");
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                ended.set_value(e.what());
            }
        };
    }
};

// Members are destroyed in reverse order of declaration: the service goes first, then the loop it
// posts to, then the environment override and the fake server.
class StreamingTTSServiceTest : public ::testing::Test {
protected:
    StreamingTTSServiceTest() {
        // The address is set before a service is constructed, so requests go to the fake whether
        // the service reads the variable at construction or later.
        env.set("OPENAI_BASE_URL", fake.base_url());
        // A model of the speech endpoint, whose replies these tests script; the realtime default has
        // tests of its own below.
        service = std::make_unique<StreamingTTSService>(
            engine::AppSettings(fake.api_key(), {}, {}, {}, engine::VoiceSynthesisSettings{"gpt-4o-mini-tts", "coral"}));
    }

    // Starts a stream and blocks until it ends, returning the error text or "" for a normal end.
    // The handle that stream returns is dropped at once, and the tests expect the stream to run to
    // its end regardless. Each call needs a fresh Consumer.
    std::string run(const std::string& text, const std::string& language, Consumer& consumer) {
        service->stream(loop_ptr, text, language, consumer.on_chunk(), consumer.on_end());
        return consumer.ended.get_future().get();
    }
    // Counts requests to the HTTP speech endpoint only, so a test can show that a stream made none
    // or that several have arrived.
    std::size_t speech_requests() {
        std::size_t n = 0;
        for (const auto& r : fake.requests()) n += r.path == "/audio/speech";
        return n;
    }

    testing::FakeOpenAIServer fake;
    testing::ScopedEnv env;
    testing::TestTaskLoop loop;
    // The loop is a fixture member, so the shared pointer gets a deleter that does nothing; the
    // default one would delete an object that was not allocated with new.
    std::shared_ptr<TaskLoop> loop_ptr{&loop, [](TaskLoop*) {}};
    std::unique_ptr<StreamingTTSService> service;
};

TEST_F(StreamingTTSServiceTest, SendsTheTextWithItsReadingInstructionsAndNothingElse) {
    Consumer consumer;
    // No reply is queued here, so the fake's own default answers. It has to contain audio, since a
    // reply without any would end the stream with an error.
    EXPECT_EQ(run("  Guten Tag.  ", "German", consumer), "");
    const auto body = fake.requests().back().json();
    // The size check is what catches an extra field; the lines below name the five that are
    // expected.
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["model"], "gpt-4o-mini-tts");
    EXPECT_EQ(body["voice"], "coral");
    EXPECT_EQ(body["input"], "Guten Tag.");
    EXPECT_EQ(body["response_format"], "pcm");
    EXPECT_EQ(body["instructions"],
              "Speak only in German. Read the supplied text faithfully as live telephone interpretation. Use a "
              "clear, steady, close-microphone conversational voice at a natural pace. Keep volume and pitch stable. "
              "Articulate consonants clearly for a telephone channel. Avoid whispering, breathy delivery, dramatic "
              "prosody, shouting, vocal fry, and long pauses between words. Preserve the exact meaning, negation, "
              "numbers, names, dates and amounts. Do not summarize, paraphrase, explain, add greetings, add filler "
              "words, or speak punctuation. Do not add any word that is absent from the text. For a short fragment, "
              "speak it naturally as a continuation rather than restarting with announcer-like intonation.");
}

// A full chunk is 2880 bytes, which is 1440 samples or 60 ms at 24000 Hz. Chunk sizes must not
// depend on how the network splits the reply: 2881 bytes give 2880 and a padded 2 whether they
// arrive in pieces or not, and 5760 bytes in uneven pieces still give two full chunks.
TEST_F(StreamingTTSServiceTest, ResponsesAreCutIntoWholeSampleChunksNumberedFromOne) {
    const struct {
        std::size_t response_bytes;
        std::vector<std::size_t> pieces;  // how the fake sends it
        std::vector<std::size_t> chunk_sizes;
        const char* ended;
    } cases[] = {
        {2881, {1000}, {2880, 2}, ""},
        {2881, {}, {2880, 2}, ""},
        {5760, {7, 2000}, {2880, 2880}, ""},
        {1, {}, {2}, ""},
        {0, {}, {}, "OpenAI did not return any TTS audio data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response_bytes);
        std::string pcm;
        // The values run from 1 to 251, so a zero byte in the result can only be padding. The
        // period of 251 does not divide 2880, so chunks that were swapped or repeated would not
        // compare equal.
        for (std::size_t i = 0; i < c.response_bytes; ++i) pcm.push_back(static_cast<char>(i % 251 + 1));
        fake.enqueue_reply("/audio/speech", FakeHttpReply::speech(pcm, c.pieces));
        Consumer consumer;
        EXPECT_EQ(run("Hallo", "German", consumer), c.ended);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (std::size_t i = 0; i < consumer.chunks.size(); ++i) {
            const auto& chunk = consumer.chunks[i];
            EXPECT_EQ(chunk.sequence(), static_cast<long long>(i + 1));
            EXPECT_EQ(chunk.audio_format(), "pcm");
            EXPECT_EQ(chunk.sample_rate(), 24000);
            sizes.push_back(chunk.size_bytes());
            joined += chunk.audio_data();
        }
        EXPECT_EQ(sizes, c.chunk_sizes);
        // An odd last byte is completed with a zero byte.
        if (!pcm.empty()) {
            EXPECT_EQ(joined, pcm.size() % 2 ? pcm + std::string(1, '\0') : pcm);
        }
    }
}

// Bad input is reported through the end handler like other failures. If stream threw instead, the
// exception would leave run and fail the test.
TEST_F(StreamingTTSServiceTest, BlankInputFailsBeforeAnyRequest) {
    Consumer text;
    EXPECT_EQ(run("   ", "German", text), "text cannot be empty.");
    Consumer language;
    EXPECT_EQ(run("Hallo", " ", language), "language_name cannot be empty.");
    EXPECT_EQ(speech_requests(), 0u);
}

TEST_F(StreamingTTSServiceTest, AnErrorAfterThreeChunksFollowsThem) {
    // The body holds four chunks' worth of audio and the connection is cut after three, so the
    // audio already received must be delivered before the error. The wording of the error is left
    // open.
    FakeHttpReply reply = FakeHttpReply::speech(std::string(4 * 2880, '\x01'), {2880});
    reply.cut_after_chunks = 3;
    fake.enqueue_reply("/audio/speech", reply);
    Consumer consumer;
    const std::string ended = run("Hallo", "German", consumer);
    EXPECT_NE(ended, "");
    ASSERT_EQ(consumer.chunks.size(), 3u);
    EXPECT_EQ(consumer.chunks.back().sequence(), 3);
}

// Chunk numbers belong to a stream, not to the service: two streams running together must each
// yield 1, 2, 3.
TEST_F(StreamingTTSServiceTest, ParallelStreamsEachCountFromOne) {
    auto gate = std::make_shared<testing::FakeReleaseGate>();
    // Both replies are identical, so it does not matter which stream receives which. Each stops
    // after its first piece until the shared gate opens.
    for (int i = 0; i < 2; ++i) {
        FakeHttpReply reply = FakeHttpReply::speech(std::string(3 * 2880, '\x02'), {2880});
        reply.hold_after_chunks = 1;
        reply.gate = gate;
        fake.enqueue_reply("/audio/speech", reply);
    }
    Consumer first;
    Consumer second;
    service->stream(loop_ptr, "eins", "German", first.on_chunk(), first.on_end());
    service->stream(loop_ptr, "two", "English", second.on_chunk(), second.on_end());
    // Both requests are in flight at once before either may finish.
    ASSERT_TRUE(fake.wait_until([&] { return speech_requests() == 2; }));
    gate->release();
    EXPECT_EQ(first.ended.get_future().get(), "");
    EXPECT_EQ(second.ended.get_future().get(), "");
    for (auto* consumer : {&first, &second}) {
        ASSERT_EQ(consumer->chunks.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(consumer->chunks[static_cast<std::size_t>(i)].sequence(), i + 1);
    }
}

TEST_F(StreamingTTSServiceTest, ACancelledStreamGivesUpAStalledResponse) {
    FakeHttpReply reply = FakeHttpReply::speech(std::string(2880, '\x03'), {2880});
    reply.stall_after_chunks = true;
    fake.enqueue_reply("/audio/speech", reply);
    Consumer consumer;
    std::promise<void> first_chunk;
    auto stream = service->stream(
        loop_ptr, "Hallo", "German",
        [&](const StreamingTTSChunk& c) {
            consumer.on_chunk()(c);
            // Fulfilled once only, as the reply contains exactly one chunk; a second call would
            // throw.
            first_chunk.set_value();
        },
        consumer.on_end());
    // Waiting for the first chunk means the cancel hits a stream that is already reading and stuck
    // on the stalled reply, not one that has yet to start.
    first_chunk.get_future().wait();
    stream->cancel();
    // The response never ends; the stream does, without an error, once its reader has let go.
    EXPECT_EQ(consumer.ended.get_future().get(), "");
    EXPECT_EQ(consumer.chunks.size(), 1u);
}

// The default speech model is a realtime one: the same chunks come out of a realtime session.
TEST_F(StreamingTTSServiceTest, TheDefaultRealtimeModelHandsOnTheFirstChunkWhileTheRestIsComing) {
    StreamingTTSService realtime(engine::AppSettings(fake.api_key()));
    EXPECT_EQ(realtime.model(), "gpt-realtime-2.1-mini");
    testing::FakeSpeechAnswer answer;
    // The second delta is two chunks long, so two deltas must come out as three chunks of 2880
    // bytes.
    answer.audio_deltas = {std::string(2880, '\x04'), std::string(2 * 2880, '\x05')};
    answer.hold_after_deltas = 1;
    fake.realtime_speech().enqueue(answer);
    // Capturing starts before the stream so that the request-start line is included.
    testing::LogCapture log;
    Consumer consumer;
    std::promise<void> first_chunk;
    realtime.stream(
        loop_ptr, " Guten Tag. ", "German",
        [&](const StreamingTTSChunk& c) {
            consumer.on_chunk()(c);
            // Three chunks arrive but the promise can be set only once, hence the check on the
            // sequence number.
            if (c.sequence() == 1) first_chunk.set_value();
        },
        consumer.on_end());
    // The service holds the rest back until the first chunk has reached the consumer.
    first_chunk.get_future().wait();
    // Releasing only after the first chunk was seen proves early delivery: a service that
    // collected the whole answer first would leave the wait above blocked.
    fake.realtime_speech().release();
    EXPECT_EQ(consumer.ended.get_future().get(), "");
    ASSERT_EQ(consumer.chunks.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(consumer.chunks[i].sequence(), static_cast<long long>(i + 1));
        EXPECT_EQ(consumer.chunks[i].sample_rate(), 24000);
        joined += consumer.chunks[i].audio_data();
    }
    EXPECT_EQ(joined, answer.audio_deltas[0] + answer.audio_deltas[1]);
    // The realtime route must not fall back on the HTTP speech endpoint.
    EXPECT_EQ(speech_requests(), 0u);
    const auto session = fake.realtime_speech().session(0);
    EXPECT_EQ(session.texts, std::vector<std::string>{"Guten Tag."});
    const Json configured = session.of_type("session.update").at(0)["session"];
    EXPECT_EQ(configured["audio"]["output"]["voice"], "coral");
    // The session's instructions need only contain the reading instructions, so the session may
    // add wording of its own around them.
    EXPECT_NE(configured["instructions"].get<std::string>().find(StreamingTTSService::instructions("German")),
              std::string::npos);
    const auto lines = log.lines();
    // Each stage is logged once per stream, however many deltas or chunks follow.
    for (const char* stage : {"stage=tts_request_start", "stage=tts_first_raw_audio"}) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(stage) != std::string::npos; }),
                  1)
            << stage;
    }
}

TEST_F(StreamingTTSServiceTest, ARealtimeSessionsFailureEndsTheStreamAfterItsChunks) {
    StreamingTTSService realtime(engine::AppSettings(fake.api_key()));
    // The cases differ in where the failure falls: before any audio, after one delivered chunk,
    // and in an answer that finishes without audio. A chunk received before the failure still
    // reaches the consumer.
    const struct {
        const char* name;
        testing::FakeSpeechAnswer answer;
        std::size_t chunks;
        const char* ended;
    } cases[] = {
        {"error event",
         {.audio_deltas = {}, .error_event = Json{{"type", "error"}, {"error", {{"code", "rate_limit_exceeded"}, {"message", "Slow down."}}}}},
         0, "Realtime API error (rate_limit_exceeded): Slow down."},
        {"failed after a chunk", {.audio_deltas = {std::string(2880, '\x06')}, .status = "failed"}, 1,
         "Realtime response ended with status 'failed'."},
        {"no audio", {.audio_deltas = {}}, 0, "OpenAI did not return any TTS audio data."},
    };
    // The same service runs all the cases in turn, so a failed session must not spoil the stream
    // after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.realtime_speech().enqueue(c.answer);
        Consumer consumer;
        realtime.stream(loop_ptr, "Hallo", "German", consumer.on_chunk(), consumer.on_end());
        EXPECT_EQ(consumer.ended.get_future().get(), c.ended);
        EXPECT_EQ(consumer.chunks.size(), c.chunks);
    }
}

}  // namespace
}  // namespace quorvel::backend
