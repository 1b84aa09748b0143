#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend {

// What a turn file held at one moment: its first bytes up to the size it had then. Taking one copies
// nothing (it shares the open file); reading it later gets exactly those bytes, whatever the turn
// has written since, and also after the file was renamed or deleted. For raw PCM the WAV header read
// is the one for that size, so the bytes play as a file of the audio up to that moment. Copyable;
// read may run on any thread.
class AudioTurnSnapshot {
public:
    struct File;

    AudioTurnSnapshot(std::shared_ptr<const File> file, std::filesystem::path path, std::int64_t size_bytes, bool raw_pcm)
        : file_(std::move(file)), path_(std::move(path)), size_bytes_(size_bytes), raw_pcm_(raw_pcm) {}

    // The whole of a file as it is now, read as stored. IoError when it cannot be opened.
    static AudioTurnSnapshot of_file(const std::filesystem::path& path);

    // Where the file was when the snapshot was taken.
    const std::filesystem::path& path() const { return path_; }
    // The file's bytes, a WAV header included.
    std::int64_t size_bytes() const { return size_bytes_; }
    bool raw_pcm() const { return raw_pcm_; }

    // Blocking. IoError when the file cannot be read.
    std::string read() const;

private:
    std::shared_ptr<const File> file_;
    std::filesystem::path path_;
    std::int64_t size_bytes_;
    bool raw_pcm_;
};

// Collects the binary frames of one spoken turn of one audio WebSocket straight into a file, so that
// a long turn never sits in memory and the growing file can be copied and transcribed while the
// participant still speaks. Raw PCM is kept as a WAV file whose header is rewritten after every
// frame, so a copy taken at any moment plays. The finished file is renamed into place and stays on
// disk; only an unfinished turn's temporary file is deleted (clear). The temporary file stays open
// from the turn's first frame to its end. One buffer per connection, used by its handler only: no
// lock.
class AudioTurnBuffer {
public:
    static constexpr std::int64_t DEFAULT_MAX_SIZE_BYTES = 26214400;
    static constexpr std::string_view RAW_PCM_FORMAT = "pcm_s16le";
    static constexpr int PCM_SAMPLE_RATE = 16000;
    static constexpr int PCM_CHANNELS = 1;
    static constexpr int PCM_SAMPLE_WIDTH_BYTES = 2;
    static constexpr std::string_view DEFAULT_OUTPUT_DIRECTORY = "temp/audio_turns";
    static constexpr std::string_view DEFAULT_FILE_EXTENSION = "webm";

    // Container formats stored exactly as received.
    static const std::vector<std::string>& supported_file_extensions();
    // Those and the raw format, in ascending order.
    static const std::vector<std::string>& supported_input_formats();

    // The format is validated as by set_file_extension; a limit of zero or less is a ValueError
    // "max_size_bytes must be greater than zero.". The directory is created only when needed.
    explicit AudioTurnBuffer(std::filesystem::path output_directory = std::string(DEFAULT_OUTPUT_DIRECTORY),
                             std::string_view file_extension = DEFAULT_FILE_EXTENSION,
                             std::int64_t max_size_bytes = DEFAULT_MAX_SIZE_BYTES);
    ~AudioTurnBuffer();
    AudioTurnBuffer(const AudioTurnBuffer&) = delete;
    AudioTurnBuffer& operator=(const AudioTurnBuffer&) = delete;

    // Trimmed, case-folded, one leading dot removed; ValueError "file_extension cannot be empty." or
    // "Unsupported audio input format: '<as received>'. Available formats: ...".
    static std::string normalize_input_format(std::string_view file_extension);

    const std::filesystem::path& output_directory() const { return output_directory_; }
    const std::string& input_format() const { return input_format_; }
    const std::string& file_extension() const { return file_extension_; }
    std::int64_t max_size_bytes() const { return max_size_bytes_; }
    std::size_t chunks_count() const { return chunks_count_; }
    std::int64_t size_bytes() const { return size_bytes_; }
    bool is_empty() const { return size_bytes_ == 0; }
    std::optional<std::filesystem::path> temporary_path() const { return temporary_path_; }
    // The file bytes of the current turn so far (a WAV header included); 0 before its first frame.
    std::int64_t file_size_bytes() const;
    // The current turn as it is now; none before its first frame. See AudioTurnSnapshot.
    std::optional<AudioTurnSnapshot> snapshot() const;

    // Writes one frame at once. ValueError for an empty frame ("audio_chunk cannot be empty."), one
    // that would pass the limit, or raw PCM that is not whole 2-byte samples; every refusal is made
    // before any file is touched. IoError when the file cannot be created or written; a refused frame
    // leaves the turn as it was.
    void append(std::string_view audio_chunk);

    // The format of the next turn. StateError while the buffer holds audio or a temporary file.
    void set_file_extension(std::string_view file_extension);

    // Ends the turn: the temporary file becomes "call_<call>_participant_<participant>_turn_<hex>.<ext>"
    // in the same directory, and its path is returned. Both ids must be ASCII letters, digits, "-"
    // and "_" only (they become part of the file name). StateError for an empty buffer or a missing
    // temporary file; IoError when the rename fails.
    std::filesystem::path finalize(std::string_view call_id, std::string_view participant_id);

    // Drops the unfinished turn and deletes its temporary file; IoError when the file cannot be
    // deleted (the turn is reset all the same).
    void clear();

private:
    void create_temporary_file();
    void write_frame(std::string_view frame);
    void reset_turn();
    void close_file();
    bool raw() const { return input_format_ == RAW_PCM_FORMAT; }

    std::filesystem::path output_directory_;
    std::string input_format_;
    std::string file_extension_;
    std::int64_t max_size_bytes_;
    std::size_t chunks_count_ = 0;
    std::int64_t size_bytes_ = 0;
    std::optional<std::filesystem::path> temporary_path_;
    // The temporary file, open from the turn's first frame to its end; snapshots share it.
    std::shared_ptr<AudioTurnSnapshot::File> file_;
};

// The 44-byte header of a mono 16-bit 16 kHz WAV file holding `data_size` bytes of PCM.
std::string pcm16_wav_header(std::uint32_t data_size, int sample_rate = AudioTurnBuffer::PCM_SAMPLE_RATE);

}  // namespace quorvel::backend
