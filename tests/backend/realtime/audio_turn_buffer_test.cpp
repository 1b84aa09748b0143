/*
 * Checks how one speaker's audio turn is collected in a file: frames are appended to a temporary
 * file, which finalize renames and clear deletes. Raw PCM is stored as a WAV whose header is
 * brought up to date with each frame, while container formats are stored as they arrive. The tests
 * compare the buffer's counters with the bytes on disk, and follow the open descriptor through a
 * turn. Snapshots are read after later changes and from other threads, and must still give the
 * turn as it was when they were taken. An open turn fixes the format until it is finalized or
 * cleared.
 */
#include "backend/realtime/audio_turn_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "engine/audio/wav_file.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/open_descriptors.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using testing::error_message;

// Opens the file afresh by its path, so it sees what any other reader would see and not what the
// buffer holds in memory.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    // WAV numbers are little-endian, so the loop starts at the highest byte: A4 0C 00 00 gives
    // 0x0CA4, or 3236. The unsigned cast keeps bytes from 0x80 up from being sign-extended into
    // the result.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
    return v;
}

std::size_t files_in(const fs::path& dir) {
    // A directory that was never created counts as empty; the iterator would throw on it.
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AudioTurnBufferTest, RawPcmIsAPlayableWavAfterEveryFrame) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir / "turns");
    EXPECT_EQ(buffer.input_format(), "webm");
    EXPECT_EQ(buffer.file_extension(), "webm");
    // Case, the leading dot and the trailing space are all normalized away. Raw samples take the
    // extension wav because they are stored behind a WAV header.
    buffer.set_file_extension(".PCM_S16LE ");
    EXPECT_EQ(buffer.input_format(), "pcm_s16le");
    EXPECT_EQ(buffer.file_extension(), "wav");

    const std::string frame(3200, '\x11');
    buffer.append(frame);
    // The path is copied now because the buffer gives none once the turn has ended, and the check
    // after finalize still needs it.
    const auto temporary = *buffer.temporary_path();
    EXPECT_EQ(temporary.filename().string().rfind(".incoming_audio_turn_", 0), 0u);
    std::string file = read_file(temporary);
    // A 44-byte header and 3200 bytes of audio. The size at offset 4 leaves out the first 8 bytes
    // of the file, hence 3236, and the one at offset 40 counts the audio alone.
    ASSERT_EQ(file.size(), 3244u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(file, 4), 3236u);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(file, 24), 16000u);
    // Bytes per second: 16000 mono samples of 2 bytes each, so this frame of 3200 bytes lasts 100
    // ms.
    EXPECT_EQ(u32_at(file, 28), 32000u);
    EXPECT_EQ(u32_at(file, 40), 3200u);

    // A reader that copies the growing file mid-turn gets a WAV of everything so far.
    const auto so_far = engine::read_wav(temporary);
    EXPECT_EQ(so_far.sample_rate, 16000);
    EXPECT_EQ(so_far.pcm, frame);

    buffer.append(frame);
    file = read_file(temporary);
    EXPECT_EQ(file.size(), 6444u);
    // Both size fields moved with the second frame; a header written once would still say 3236 and
    // 3200 and hide the new audio from readers.
    EXPECT_EQ(u32_at(file, 4), 6436u);
    EXPECT_EQ(u32_at(file, 40), 6400u);
    EXPECT_EQ(buffer.chunks_count(), 2u);
    // This size counts the audio without the header, unlike the 6444 bytes on disk.
    EXPECT_EQ(buffer.size_bytes(), 6400);

    const fs::path final_path = buffer.finalize("call-1", "participant_2");
    EXPECT_EQ(final_path.parent_path(), dir / "turns");
    EXPECT_EQ(final_path.extension(), ".wav");
    EXPECT_EQ(final_path.filename().string().rfind("call_call-1_participant_participant_2_turn_", 0), 0u);
    // Finishing changes the name and not the contents, since the header was already right after
    // the last frame.
    EXPECT_EQ(read_file(final_path), file);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(buffer.is_empty());
    EXPECT_FALSE(buffer.temporary_path());
    EXPECT_EQ(buffer.input_format(), "pcm_s16le");
}

TEST(AudioTurnBufferTest, ContainerFramesAreStoredAsReceived) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir.path(), "ogg");
    buffer.append("abc");
    buffer.append("de");
    EXPECT_EQ(read_file(*buffer.temporary_path()), "abcde");
    EXPECT_EQ(buffer.finalize("c", "p").extension(), ".ogg");
}

TEST(AudioTurnBufferTest, RefusedFramesLeaveTheTurnAsItWas) {
    testing::TempDir dir;
    AudioTurnBuffer raw(dir.path(), "pcm_s16le", 10);
    // Three bytes are one and a half 16-bit samples; storing them would shift every later sample
    // by a byte.
    EXPECT_EQ(error_message<ValueError>([&] { raw.append(std::string(3, 'x')); }),
              "pcm_s16le chunk is not aligned to a complete audio frame.");
    raw.append(std::string(2, 'x'));
    raw.clear();

    AudioTurnBuffer limited(dir.path(), "webm", 10);
    limited.append(std::string(6, 'a'));
    // The limit is inclusive: 6 + 4 = 10 bytes still fit, and the next single byte is refused.
    limited.append(std::string(4, 'b'));
    EXPECT_EQ(error_message<ValueError>([&] { limited.append("c"); }),
              "Audio turn exceeds maximum allowed size of 10 bytes.");
    EXPECT_EQ(error_message<ValueError>([&] { limited.append(""); }), "audio_chunk cannot be empty.");
    EXPECT_EQ(limited.chunks_count(), 2u);
    EXPECT_EQ(limited.size_bytes(), 10);
    // The counters and the file must agree after a refusal, so the checks have to come before the
    // write.
    EXPECT_EQ(read_file(*limited.temporary_path()), "aaaaaabbbb");
}

TEST(AudioTurnBufferTest, AMisalignedFirstFrameLeavesNoFileThatBlocksAFormatChange) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir / "turns", "pcm_s16le");
    EXPECT_THROW(buffer.append(std::string(3, 'x')), ValueError);
    EXPECT_FALSE(buffer.temporary_path());
    EXPECT_EQ(files_in(dir / "turns"), 0u);
    // The format can change only while no turn is open, so this call would throw if the refused
    // frame had left one behind.
    buffer.set_file_extension("webm");
    EXPECT_EQ(buffer.input_format(), "webm");

    AudioTurnBuffer limited(dir / "limited", "webm", 4);
    EXPECT_THROW(limited.append(std::string(5, 'x')), ValueError);
    // An oversized first frame is refused before even the directory is created.
    EXPECT_FALSE(fs::exists(dir / "limited"));
}

TEST(AudioTurnBufferTest, FormatsAreCheckedAndFixedWhileATurnIsOpen) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir.path());
    EXPECT_EQ(error_message<ValueError>([&] { buffer.set_file_extension("flac"); }),
              "Unsupported audio input format: 'flac'. Available formats: aac, bin, m4a, mp3, mp4, ogg, opus, "
              "pcm_s16le, wav, webm.");
    // Once the spaces and the dot are taken off nothing is left, which is reported as empty and
    // not as an unsupported format.
    EXPECT_EQ(error_message<ValueError>([&] { buffer.set_file_extension(" . "); }), "file_extension cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { buffer.set_file_extension("..wav"); }),
              "Unsupported audio input format: '..wav'. Available formats: aac, bin, m4a, mp3, mp4, ogg, opus, "
              "pcm_s16le, wav, webm.");
    EXPECT_EQ(error_message<ValueError>([&] { AudioTurnBuffer(dir.path(), "webm", 0); }),
              "max_size_bytes must be greater than zero.");
    buffer.append("x");
    // The file already holds bytes in the old format and bears its extension, so a change now
    // would mislabel them.
    EXPECT_EQ(error_message<StateError>([&] { buffer.set_file_extension("wav"); }),
              "File extension cannot be changed while the buffer contains audio.");
}

TEST(AudioTurnBufferTest, FinalizeRefusesUnsafeIdentitiesAndEmptyTurns) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir.path());
    EXPECT_EQ(error_message<StateError>([&] { buffer.finalize("c", "p"); }), "Audio turn buffer is empty.");
    buffer.append("abc");
    // Both ids become part of the file name, so separators, dots and spaces are refused: "../x"
    // could otherwise lead out of the directory. An id of blanks counts as empty.
    const struct {
        const char* call;
        const char* participant;
        const char* message;
    } cases[] = {
        {"../x", "p", "call_id contains unsupported characters."},
        {"a/b", "p", "call_id contains unsupported characters."},
        {"a.b", "p", "call_id contains unsupported characters."},
        {"  ", "p", "call_id cannot be empty."},
        {"c", "p q", "participant_id contains unsupported characters."},
        {"c", "", "participant_id cannot be empty."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { buffer.finalize(c.call, c.participant); }), c.message) << c.call;
    }
    // Nothing was renamed: the turn is still there to finish.
    EXPECT_EQ(buffer.size_bytes(), 3);
    // The file disappears behind the buffer's back while its counters still report 3 bytes, so
    // finalize has to look at the disk as well.
    fs::remove(*buffer.temporary_path());
    EXPECT_EQ(error_message<StateError>([&] { buffer.finalize("c", "p"); }), "Temporary audio turn file does not exist.");
}

TEST(AudioTurnBufferTest, ClearDeletesTheUnfinishedTurnButKeepsFinishedOnes) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir.path());
    buffer.append("one");
    const auto finished = buffer.finalize("c", "p");
    buffer.append("two");
    const auto temporary = *buffer.temporary_path();
    buffer.clear();
    EXPECT_FALSE(fs::exists(temporary));
    // The finished file has left the buffer's care at finalize, so a later clear touches the new
    // turn alone.
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_TRUE(buffer.is_empty());
    buffer.clear();  // nothing left: no error
}

// How many of this process's open descriptors name a file in `dir`.
int descriptors_into(const fs::path& dir) {
    // Symbolic links are resolved because open descriptors are listed under real paths, and the
    // closing slash keeps out a sibling directory whose name merely begins the same way. The
    // directory must exist, or canonical throws.
    return int(quorvel::testing::open_descriptors_to(fs::canonical(dir).string() + "/"));
}

TEST(AudioTurnBufferTest, TheTurnFileStaysOpenForTheTurnAndIsReleasedAtItsEnd) {
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finalize" : "clear");
        for (const std::string format : {"pcm_s16le", "webm"}) {
            SCOPED_TRACE(format);
            testing::TempDir dir;
            AudioTurnBuffer buffer(dir.path(), format);
            for (int frame = 0; frame < 3; ++frame) {
                buffer.append(std::string(640, static_cast<char>(frame)));
                // One descriptor for the turn, the same after every frame.
                EXPECT_EQ(descriptors_into(dir.path()), 1);
            }
            // A reader sees every frame at once, without any flush.
            const std::string on_disk = read_file(*buffer.temporary_path());
            // Three frames of 640 bytes make 1920; raw PCM adds its 44-byte header for 1964.
            EXPECT_EQ(on_disk.size(), format == "webm" ? 1920u : 1964u);
            EXPECT_EQ(on_disk.substr(on_disk.size() - 640), std::string(640, '\x02'));
            if (finish) {
                buffer.finalize("c", "p");
            } else {
                buffer.clear();
            }
            // Checked while the buffer is still alive, so the release is the work of finalize or
            // clear and not of the destructor.
            EXPECT_EQ(descriptors_into(dir.path()), 0);
        }
    }
    // A buffer that goes away mid-turn lets its file go too.
    testing::TempDir dir;
    {
        AudioTurnBuffer buffer(dir.path());
        buffer.append("abandoned");
    }
    EXPECT_EQ(descriptors_into(dir.path()), 0);
}

// A frame of its own for every position, so that a lost, repeated or reordered frame shows.
std::string numbered_frame(std::size_t index, std::size_t bytes = 640) {
    std::string frame(bytes, '\0');
    // Neighbouring frames start 31 apart, wrapping at 256: frame 1 begins with 31, frame 9 with
    // 279 - 256 = 23.
    for (std::size_t i = 0; i < bytes; ++i) frame[i] = static_cast<char>((index * 31 + i) & 0xff);
    return frame;
}

TEST(AudioTurnBufferTest, ASnapshotHoldsTheTurnUpToItsMomentWhateverComesAfter) {
    struct Case {
        const char* format;
        const char* what_happens_next;  // "more frames", "finalize", "clear", "next turn"
    };
    for (const Case c : {Case{"pcm_s16le", "more frames"}, Case{"pcm_s16le", "finalize"}, Case{"pcm_s16le", "clear"},
                         Case{"webm", "more frames"}, Case{"webm", "next turn"}}) {
        SCOPED_TRACE(std::string(c.format) + ", then " + c.what_happens_next);
        testing::TempDir dir;
        AudioTurnBuffer buffer(dir / "turns", c.format);
        const bool raw = std::string(c.format) == "pcm_s16le";
        // Before the first frame there is no turn to capture, so the result is empty.
        EXPECT_FALSE(buffer.snapshot());
        std::string audio;
        for (std::size_t i = 0; i < 5; ++i) {
            buffer.append(numbered_frame(i));
            audio += numbered_frame(i);
        }
        const auto snapshot = buffer.snapshot();
        ASSERT_TRUE(snapshot);
        // The expected header states the audio length at the moment of the snapshot, 5 * 640 =
        // 3200 bytes.
        const std::string expected = raw ? pcm16_wav_header(static_cast<std::uint32_t>(audio.size())) + audio : audio;
        EXPECT_EQ(snapshot->size_bytes(), static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(buffer.file_size_bytes(), snapshot->size_bytes());
        EXPECT_EQ(snapshot->read(), read_file(*buffer.temporary_path()));  // the file as it is now

        const std::string next(c.what_happens_next);
        if (next == "more frames") {
            // For raw PCM these frames also rewrite the sizes in the file's header, yet the
            // snapshot must go on giving the header for 3200 bytes.
            for (std::size_t i = 5; i < 9; ++i) buffer.append(numbered_frame(i));
        } else if (next == "finalize") {
            buffer.finalize("call-1", "participant-1");
        } else if (next == "clear") {
            // The temporary file is deleted here, so the read below must not depend on its name
            // still existing.
            buffer.clear();
        } else {
            // The old file is renamed and a new turn begins, so a snapshot that looked up the
            // buffer's current file would return frame 99 instead.
            buffer.finalize("call-1", "participant-1");
            buffer.append(numbered_frame(99));
        }
        EXPECT_EQ(snapshot->read(), expected);
    }
}

TEST(AudioTurnBufferTest, SnapshotsReadOnAnotherThreadWhileFramesArriveSeeEveryFrameInOrder) {
    testing::TempDir dir;
    AudioTurnBuffer buffer(dir / "turns", "pcm_s16le");
    constexpr std::size_t FRAMES = 300;
    // Declared after the buffer and so destroyed first. The future of an async call waits for its
    // task, so no reader outlives the buffer or the directory even if an assertion returns early.
    std::vector<std::future<std::pair<std::size_t, std::string>>> reads;
    for (std::size_t i = 0; i < FRAMES; ++i) {
        buffer.append(numbered_frame(i));
        // Thirty snapshots, taken after 1, 11, 21 and so on up to 291 frames. Each is taken on the
        // appending thread as the task is created; just the read runs elsewhere.
        if (i % 10 == 0) {
            // Read while the next frames are written, as a recognition reads on its worker.
            reads.push_back(std::async(std::launch::async, [snapshot = *buffer.snapshot(), frames = i + 1] {
                return std::make_pair(frames, snapshot.read());
            }));
        }
    }
    for (auto& read : reads) {
        // Waits for the reader and rethrows anything it threw, so a failed read fails the test.
        const auto [frames, bytes] = read.get();
        std::string audio;
        for (std::size_t i = 0; i < frames; ++i) audio += numbered_frame(i);
        // Comparing the header too catches a read that mixes the sizes of one moment with the
        // audio of another.
        ASSERT_EQ(bytes, pcm16_wav_header(static_cast<std::uint32_t>(audio.size())) + audio) << frames << " frames";
    }
}

}  // namespace
}  // namespace quorvel::backend
