/*
 * Exercises audio transcription and speech synthesis against a fake HTTP server. Each test builds
 * a client pointed at the fake, queues a reply where the default will not do, then checks what the
 * server received and what the caller got back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "infrastructure/openai/audio_transcriptions.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/speech_synthesis.hpp"
#include "tests/support/fake_openai_server.hpp"

namespace quorvel::infrastructure::openai {
namespace {

using testing::FakeHttpReply;
using testing::FakeOpenAIServer;

OpenAIHttpClient client_for(const FakeOpenAIServer& fake) {
    return OpenAIHttpClient(fake.api_key(), {}, OpenAIEndpoint::parse(fake.base_url()));
}

// The pattern repeats every 253 bytes, which does not divide the piece sizes used here, so lost or
// swapped pieces change the result. With a period of 256, every 4096-byte piece would look alike.
std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 253);
    return s;
}

TEST(AudioOperationsTest, TranscriptionUploadsBinaryFileBytesUnchanged) {
    FakeOpenAIServer fake;
    // The explicit length of 7 is needed because the data starts with a zero byte, where a plain C
    // string would end. The line break and dashes resemble a multipart boundary, and 0xFF is not
    // valid UTF-8.
    TranscriptionRequest request{"m", "a.webm", std::string("\0\r\n--\xff\x00", 7), "ru", "Подсказка"};
    const Json answer = create_transcription(client_for(fake), request);
    EXPECT_EQ(answer.at("text"), FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    const auto parts = fake.requests().at(0).multipart();
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[1].file_name, "a.webm");
    EXPECT_EQ(parts[1].content_type, "audio/webm");
    // The extension is matched without regard to case, and an unknown one falls back to the
    // generic binary type.
    EXPECT_EQ(audio_content_type("Turn.WAV"), "audio/wav");
    EXPECT_EQ(audio_content_type("notes.txt"), "application/octet-stream");
    EXPECT_TRUE(parts[1].body == request.file_bytes);
    EXPECT_EQ(parts[3].body, "Подсказка");

    // The reply is valid JSON but an array instead of an object, which must be reported as a bad
    // response.
    fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::json(Json::array({"text"})));
    EXPECT_THROW(create_transcription(client_for(fake), request), OpenAIResponseError);
}

TEST(AudioOperationsTest, SpeechArrivesInBoundedPiecesAndStopsWhenTheReaderSaysSo) {
    FakeOpenAIServer fake;
    const std::string pcm = bytes(20000);
    // Both chunks exceed the 4096-byte limit, so they have to be split: 20000 bytes need at least
    // five pieces.
    fake.enqueue_reply("/audio/speech", FakeHttpReply::speech(pcm, {9000, 11000}));
    std::string received;
    std::vector<std::size_t> sizes;
    const SpeechRequest request{"tts", "coral", "Hi", std::nullopt, "pcm"};
    // Returning true asks for more; the call itself returns true once the whole stream has been
    // delivered.
    EXPECT_TRUE(stream_speech(client_for(fake), request, [&](std::string_view piece) {
        received.append(piece);
        sizes.push_back(piece.size());
        return true;
    }, 4096));
    EXPECT_TRUE(received == pcm);
    for (std::size_t size : sizes) EXPECT_LE(size, 4096u);
    // No instructions were given, so none are sent.
    EXPECT_EQ(fake.requests().at(0).json(), (Json{{"model", "tts"}, {"voice", "coral"}, {"input", "Hi"}, {"response_format", "pcm"}}));

    // The reader stops after its second piece while the service still holds the rest back: the
    // call returns at once instead of waiting for more.
    FakeHttpReply held = FakeHttpReply::speech(pcm, {1500});
    // The gate is shared, so the test can still ask about it after the reply has been queued.
    held.gate = std::make_shared<testing::FakeReleaseGate>();
    held.hold_after_chunks = 2;
    fake.enqueue_reply("/audio/speech", held);
    std::size_t pieces = 0;
    // The first piece gives 1 < 2 and continues, the second gives 2 < 2 and stops, which makes the
    // call return false.
    EXPECT_FALSE(stream_speech(client_for(fake), request, [&](std::string_view) { return ++pieces < 2; }, 1000));
    EXPECT_EQ(pieces, 2u);
    // A gate still closed proves that the call did not wait for the rest of the audio.
    EXPECT_FALSE(held.gate->released());
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
