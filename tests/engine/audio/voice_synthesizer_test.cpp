/*
 * Runs VoiceSynthesizer::speak against a fake speech server and a fake audio device, then compares
 * the audio the server sent, the bytes played and the bytes saved. The fixture points
 * OPENAI_BASE_URL at the fake, so replies have to be queued before speak is called. Model tts-test
 * goes through POST /audio/speech, while DEFAULT_MODEL goes through a realtime session with its
 * own queue of answers. After each call the device's output shows what was written and whether
 * playback was stopped and closed, on failures too.
 */
#include "engine/audio/voice_synthesizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/fake_openai_speech.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using testing::FakeHttpReply;
using testing::FakeOpenAIServer;
using namespace std::chrono_literals;
namespace openai = infrastructure::openai;

// The bytes repeat only after 251 positions, because 7 and 251 share no factor: index 0 gives 3,
// index 1 gives 10, index 36 gives 255 % 251 = 4. A piece that is lost, doubled or out of order
// therefore shows up in a comparison, which a constant filler would hide.
std::string pcm_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string, so
// a match with non-empty audio also proves that the file exists.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string played(const testing::FakeAudioOutputStream& output) {
    const auto bytes = output.written();
    return std::string(bytes.begin(), bytes.end());
}

class VoiceSynthesizerTest : public ::testing::Test {
protected:
    // All members are built before this body runs, so the fake already has an address to give, and
    // every synthesizer made in a test body comes later.
    VoiceSynthesizerTest() { env_.set("OPENAI_BASE_URL", fake_.base_url()); }

    VoiceSynthesizer synthesizer(const MonotonicClock& clock = SteadyMonotonicClock::instance()) {
        return VoiceSynthesizer(fake_.api_key(), "tts-test", "ash", device_, clock);
    }

    // Members are destroyed in reverse order, so env_ goes before the server whose address it
    // carries.
    FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
    testing::TempDir dir_;
    // Shared with the synthesizer, so a test can still inspect the output after a temporary
    // synthesizer is gone.
    std::shared_ptr<testing::FakeAudioDevice> device_ = std::make_shared<testing::FakeAudioDevice>();
};

TEST_F(VoiceSynthesizerTest, SendsTheTextUntrimmedWithTheLanguagesInstructions) {
    testing::LogCapture log;
    // Nothing in the test creates the "out" folder, so speak has to create missing parents before
    // it can save.
    const auto path = dir_.path() / "out" / "speech.pcm";
    const SpokenTranslation spoken = synthesizer().speak("  Guten Tag!  ", path, "German");
    EXPECT_EQ(spoken.path, path);
    ASSERT_EQ(fake_.request_count(), 1u);
    const auto request = fake_.requests().at(0);
    EXPECT_EQ(request.path, "/audio/speech");
    // The whole body is compared, so an extra field fails the test just as a missing one does. The
    // spaces around the input must survive, although text made only of whitespace is refused.
    EXPECT_EQ(request.json(), (Json{{"model", "tts-test"},
                                    {"voice", "ash"},
                                    {"input", "  Guten Tag!  "},
                                    {"instructions",
                                     "Speak naturally in German. Use a clear, friendly and professional call-center tone. "
                                     "Pronounce names, numbers and dates carefully. Do not add any words that are not "
                                     "present in the text."},
                                    {"response_format", "pcm"}}));
    EXPECT_EQ(device_->output->written().size(), FakeOpenAIServer::default_speech().size());
    EXPECT_EQ(file_text(path), FakeOpenAIServer::default_speech());
    const auto lines = log.lines();
    EXPECT_EQ(lines.front(), "Generating and streaming voice...");
    // Only the start of this line is fixed, as the delay after it varies; rfind with position 0
    // matches a prefix and nothing further in.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("First audio received after ", 0) == 0; }),
              1);
    EXPECT_EQ(lines.at(lines.size() - 2), "Voice saved to: " + path.string());
    EXPECT_EQ(lines.back(), "Voice streaming completed.");
}

TEST_F(VoiceSynthesizerTest, PlaysEveryByteOnceInEvenWritesWhateverThePieceSizes) {
    struct Case {
        const char* name;
        std::size_t total;
        std::vector<std::size_t> pieces;
    };
    // A sample takes two bytes, so a 3-byte piece holds one sample and half of the next, and the
    // odd byte has to wait for the following piece. The sizes need not add up to the total: 9999 +
    // 10002 make 20001, but the first list sums to 77 of 10000.
    const Case cases[] = {
        {"odd pieces, even total", 10000, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9}},
        {"odd pieces, odd total", 10001, {1, 1, 1, 4095, 3}},
        {"pieces larger than a read", 20001, {9999, 10002}},
        {"a single byte", 1, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pcm = pcm_bytes(c.total);
        fake_.enqueue_reply("/audio/speech", FakeHttpReply::speech(pcm, c.pieces));
        // Each case writes the same path, so a save must replace the old content: the last case
        // leaves 1 byte where 20001 stood before.
        const auto path = dir_.path() / "odd.pcm";
        synthesizer().speak("Hallo", path, "German");
        auto output = device_->output;
        ASSERT_TRUE(output);
        // An odd total plays one extra zero byte to complete the last sample; the file keeps what came.
        EXPECT_TRUE(played(*output) == (c.total % 2 ? pcm + std::string(1, '\0') : pcm));
        EXPECT_TRUE(file_text(path) == pcm);
        // The limits cover the padded write too: a total of 1 is played as a single write of 2
        // bytes.
        for (std::size_t size : output->write_sizes()) {
            EXPECT_EQ(size % 2, 0u);
            EXPECT_GT(size, 0u);
            EXPECT_LE(size, VoiceSynthesizer::STREAM_CHUNK_SIZE);
        }
        EXPECT_TRUE(output->stopped && output->closed);
        EXPECT_EQ(device_->last_output_format.sample_rate, 24000);
        EXPECT_EQ(device_->last_output_format.channels, 1);
    }
}

TEST_F(VoiceSynthesizerTest, PlaybackStartsWhileTheRestIsStillComing) {
    const std::string pcm = pcm_bytes(6000);
    FakeHttpReply reply = FakeHttpReply::speech(pcm, {1000});
    auto gate = std::make_shared<testing::FakeReleaseGate>();
    // The fake sends the first 1000 bytes and then waits on the gate, so the other 5000 cannot
    // arrive before release().
    reply.hold_after_chunks = 1;
    reply.gate = gate;
    fake_.enqueue_reply("/audio/speech", reply);
    // A named object, because the lambda uses it by reference from another thread. It is declared
    // before the future, whose destructor waits for the task, so it outlives the call.
    const VoiceSynthesizer voice = synthesizer();
    auto speaking = std::async(std::launch::async, [&] { return voice.speak("Hello", dir_.path() / "s.pcm", "English"); });
    auto output = device_->wait_for_output(10s);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->wait_for_bytes(1000, 10s));
    // A zero wait only polls. With launch::async the result is either ready or timeout, so timeout
    // means that speak is still running.
    EXPECT_EQ(speaking.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(output->written().size(), 1000u);
    gate->release();
    // Waits for speak to return and rethrows its exception, so the comparison below sees finished
    // playback.
    speaking.get();
    EXPECT_TRUE(played(*output) == pcm);
}

TEST_F(VoiceSynthesizerTest, MeasuresTheDelayUntilTheFirstPiece) {
    // Starting at 100 shows that the results are differences: 100.75 - 100 = 0.75.
    ManualMonotonicClock clock(100.0);
    fake_.on("POST", "/audio/speech", [&](const testing::FakeHttpRequest&) {
        // Time moves only here, while the request is being answered, so the whole 0.75 falls
        // before the first piece. Nothing advances the clock afterwards, which makes the total
        // equal to the delay.
        clock.advance(0.75);
        return FakeHttpReply::speech(pcm_bytes(4000), {1000});
    });
    const SpokenTranslation spoken = synthesizer(clock).speak("Hello", dir_.path() / "s.pcm", "English");
    EXPECT_DOUBLE_EQ(spoken.first_audio_delay_seconds, 0.75);
    EXPECT_DOUBLE_EQ(spoken.total_duration_seconds, 0.75);
}

TEST_F(VoiceSynthesizerTest, AnAnswerWithoutAudioFailsOnceThePlaybackIsClosed) {
    fake_.enqueue_reply("/audio/speech", FakeHttpReply::speech(""));
    const auto path = dir_.path() / "empty.pcm";
    EXPECT_EQ(testing::error_message<SpeechSynthesisError>([&] { synthesizer().speak("Hello", path, "English"); }),
              "OpenAI не вернул аудиоданные.");
    // The output is opened before the answer is known to be empty, so the error path has to stop
    // and close it.
    EXPECT_TRUE(device_->output->stopped && device_->output->closed);
    EXPECT_TRUE(device_->output->written().empty());
}

TEST_F(VoiceSynthesizerTest, ABrokenStreamKeepsWhatArrivedAndClosesThePlayback) {
    const std::string pcm = pcm_bytes(3000);
    FakeHttpReply reply = FakeHttpReply::speech(pcm, {1000});
    // Two of the three 1000-byte pieces get through, so the file and the playback must both hold
    // exactly 2000 bytes when the connection error is thrown.
    reply.cut_after_chunks = 2;
    fake_.enqueue_reply("/audio/speech", reply);
    const auto path = dir_.path() / "partial.pcm";
    EXPECT_THROW(synthesizer().speak("Hello", path, "English"), openai::OpenAIConnectionError);
    EXPECT_TRUE(file_text(path) == pcm.substr(0, 2000));
    EXPECT_TRUE(played(*device_->output) == pcm.substr(0, 2000));
    EXPECT_TRUE(device_->output->closed);
}

// The default speech model is a realtime one: the same file, playback and lines through a session.
TEST_F(VoiceSynthesizerTest, ARealtimeModelSpeaksThroughARealtimeSession) {
    testing::FakeSpeechAnswer answer;
    answer.audio_deltas = {pcm_bytes(4800), pcm_bytes(9600)};
    fake_.realtime_speech().enqueue(answer);
    testing::FakeSpeechAnswer silent;
    // Emptied explicitly, so the second call to speak gets an answer with no audio at all. Answers
    // are used in the order they were queued.
    silent.audio_deltas.clear();
    fake_.realtime_speech().enqueue(silent);
    testing::LogCapture log;
    const VoiceSynthesizer realtime(fake_.api_key(), std::string(VoiceSynthesizer::DEFAULT_MODEL), "ash", device_);
    const auto path = dir_.path() / "realtime.pcm";

    realtime.speak("Guten Tag!", path, "German");
    const std::string expected = answer.audio_deltas[0] + answer.audio_deltas[1];
    EXPECT_TRUE(file_text(path) == expected);
    EXPECT_TRUE(played(*device_->output) == expected);
    EXPECT_EQ(device_->last_output_format.sample_rate, 24000);
    EXPECT_EQ(fake_.request_count(), 0u);
    const auto session = fake_.realtime_speech().session(0);
    EXPECT_EQ(session.model, "gpt-realtime-2.1-mini");
    EXPECT_EQ(session.texts, std::vector<std::string>{"Guten Tag!"});
    const Json configured = session.of_type("session.update").at(0)["session"];
    EXPECT_EQ(configured["audio"]["output"]["voice"], "ash");
    // A substring search, since the session's instructions may hold more than the text for the
    // language.
    EXPECT_NE(configured["instructions"].get<std::string>().find(VoiceSynthesizer::instructions_for("German")),
              std::string::npos);
    // Counted before the second speak, so both totals belong to the first call alone.
    EXPECT_EQ(log.count("First audio received after "), 1u);
    EXPECT_EQ(log.count("Voice streaming completed."), 1u);

    EXPECT_EQ(testing::error_message<SpeechSynthesisError>([&] { realtime.speak("Hallo", path, "German"); }),
              "OpenAI не вернул аудиоданные.");
    EXPECT_TRUE(device_->output->stopped && device_->output->closed);
}

TEST_F(VoiceSynthesizerTest, RefusalsComeBeforeAnythingIsPlayed) {
    fake_.enqueue_reply("/audio/speech", FakeHttpReply::error(429, "Rate limit reached.", "rate_limit_error"));
    try {
        synthesizer().speak("Hello", dir_.path() / "s.pcm", "English");
        FAIL() << "no error";
    } catch (const openai::OpenAIStatusError& e) {
        EXPECT_EQ(e.status(), 429);
    }
    // The output exists but is empty: it was opened before the server's refusal arrived.
    EXPECT_TRUE(device_->output->written().empty());
    EXPECT_TRUE(device_->output->closed);

    EXPECT_EQ(testing::error_message<ValueError>([&] { synthesizer().speak(" \n ", dir_.path() / "s.pcm", "English"); }),
              "Нельзя озвучить пустой текст.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { VoiceSynthesizer(" ", "m", "v", device_); }),
              "API-ключ OpenAI не передан в VoiceSynthesizer.");

    // Set last, because it makes opening the output fail from here on.
    device_->output_failure = "No default audio output device.";
    EXPECT_EQ(testing::error_message<infrastructure::AudioDeviceError>(
                  [&] { synthesizer().speak("Hello", dir_.path() / "s.pcm", "English"); }),
              "No default audio output device.");
    // Only the 429 reply used a request. Blank text, a blank key and a missing device all fail
    // before the server is contacted, so the output has to be opened ahead of the request.
    EXPECT_EQ(fake_.request_count(), 1u);
}

}  // namespace
}  // namespace quorvel::engine
