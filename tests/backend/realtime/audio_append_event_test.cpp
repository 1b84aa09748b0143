#include "backend/realtime/audio_append_event.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "infrastructure/media/pcm16.hpp"

namespace quorvel::backend {
namespace {

namespace pcm16 = infrastructure::pcm16;

TEST(AudioAppendEventTest, AKnownFrameGivesExactlyTheseBytes) {
    const Bytes frame = pcm16::from_samples(std::vector<std::int16_t>{0, 1, -1, 32767, -32768});
    std::string out;
    write_audio_append_event(out, "session.input_audio_buffer.append", frame);
    EXPECT_EQ(out, R"({"type":"session.input_audio_buffer.append","audio":"AAABAP///38AgA=="})");
}

// The text is what the JSON object's compact dump wrote before, for every padding case and a whole
// 20 ms frame, and a reused buffer holding a longer earlier message leaves nothing of it behind.
TEST(AudioAppendEventTest, MatchesTheJsonObjectsDumpInAReusedBuffer) {
    std::string out(5000, 'x');
    for (const std::size_t bytes : {0u, 2u, 4u, 6u, 958u, 960u}) {
        Bytes pcm(bytes);
        for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<std::uint8_t>(i * 37 + 11);
        for (const std::string_view type : {"session.input_audio_buffer.append", "input_audio_buffer.append"}) {
            write_audio_append_event(out, type, pcm);
            const Json object{{"type", type},
                              {"audio", base64_encode(std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size()))}};
            EXPECT_EQ(out, object.dump()) << bytes << " bytes, " << type;
        }
    }
}

}  // namespace
}  // namespace quorvel::backend
