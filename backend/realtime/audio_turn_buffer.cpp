/*
 * Stores one spoken turn at a time in a temporary file and turns it into a named file or a
 * readable snapshot. The append path creates the file on the first frame, writes at an offset
 * worked out from the byte count so far, and only then advances the counters, so the counters
 * describe what was written in full. Finalizing renames the file and clearing deletes it, and both
 * reset the same turn state for the next turn. Snapshots share the open descriptor and read by
 * explicit offset, so they neither disturb the writer nor depend on the file's name.
 */
#include "backend/realtime/audio_turn_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "engine/audio/wav_file.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;

namespace {

// The cause is thrown and caught first because throw_with_nested attaches whichever exception is
// being handled; callers get the general message outside and the system's reason nested in it.
[[noreturn]] void throw_io(const std::string& message, const std::string& cause) {
    try {
        throw IoError(cause);
    } catch (...) {
        std::throw_with_nested(IoError(message));
    }
}

std::string validated_identifier(std::string_view value, const char* field) {
    std::string text = text::strip(value);
    if (text.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    // The check goes byte by byte, so the bytes of a non-ASCII letter are refused, as are "/" and
    // ".", which keeps the id from changing the directory or the extension of the file name it
    // becomes part of.
    for (unsigned char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed) throw ValueError(std::string(field) + " contains unsupported characters.");
    }
    return text;
}

// Writes all of `data` at `offset`, going on after a partial write or a signal.
bool write_all_at(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t written = ::pwrite(fd, data.data(), data.size(), offset);
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as a failure too: data would not shrink and the loop would never end.
        if (written <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return true;
}

// The WAV header ahead of the PCM of a raw turn.
constexpr std::int64_t WAV_HEADER_BYTES = 44;

}  // namespace

// Sole owner of the descriptor: copying is deleted because a second owner would close the same
// number twice. Buffer and snapshots share it through shared_ptr, and the last one gone closes it.
struct AudioTurnSnapshot::File {
    explicit File(int descriptor) : fd(descriptor) {}
    ~File() { ::close(fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd;
};

AudioTurnSnapshot AudioTurnSnapshot::of_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_io("Failed to read audio turn snapshot.", std::strerror(errno));
    // Ownership passes to File before fstat, so a failing fstat still closes the descriptor when
    // the exception leaves.
    auto file = std::make_shared<const File>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw_io("Failed to read audio turn snapshot.", std::strerror(errno));
    // The last argument marks the bytes as not raw PCM, so read returns the stored header
    // untouched even for a WAV file.
    return AudioTurnSnapshot(std::move(file), path, static_cast<std::int64_t>(status.st_size), false);
}

std::string AudioTurnSnapshot::read() const {
    std::string bytes(static_cast<std::size_t>(size_bytes_), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread takes its own offset and leaves the shared file position alone, so several
        // snapshots can read through one descriptor while the turn is still being written.
        const ssize_t n = ::pread(file_->fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw_io("Failed to read audio turn snapshot.",
                     n == 0 ? "the file is shorter than the snapshot" : std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // The header on disk may already count frames written after this snapshot.
    if (raw_pcm_ && size_bytes_ >= WAV_HEADER_BYTES) {
        // A snapshot of 1964 bytes gets a header for 1964 - 44 = 1920 bytes of PCM. The size test
        // above keeps the subtraction from going negative and wrapping in the unsigned cast.
        const std::string header = pcm16_wav_header(static_cast<std::uint32_t>(size_bytes_ - WAV_HEADER_BYTES));
        bytes.replace(0, header.size(), header);
    }
    return bytes;
}

std::string pcm16_wav_header(std::uint32_t data_size, int sample_rate) {
    // The sample width is not passed to wav_header, so changing the constant alone would give
    // headers that disagree with the samples; this stops the build instead.
    static_assert(AudioTurnBuffer::PCM_SAMPLE_WIDTH_BYTES == 2, "WAV headers are written for 16-bit samples");
    return engine::wav_header(data_size, sample_rate, AudioTurnBuffer::PCM_CHANNELS);
}

const std::vector<std::string>& AudioTurnBuffer::supported_file_extensions() {
    static const std::vector<std::string> extensions{"aac", "bin", "m4a", "mp3", "mp4", "ogg", "wav", "opus", "webm"};
    return extensions;
}

const std::vector<std::string>& AudioTurnBuffer::supported_input_formats() {
    static const std::vector<std::string> formats = [] {
        std::vector<std::string> all = supported_file_extensions();
        all.emplace_back(RAW_PCM_FORMAT);
        // Sorting puts "pcm_s16le" between "opus" and "wav"; the list is built once, on first use,
        // and its order is the one shown in the error message for an unknown format.
        std::sort(all.begin(), all.end());
        return all;
    }();
    return formats;
}

std::string AudioTurnBuffer::normalize_input_format(std::string_view file_extension) {
    std::string value = text::casefold(text::strip(file_extension));
    // Just one dot goes: ".wav" becomes "wav", while "..wav" becomes ".wav" and is refused as
    // unsupported. The empty check comes after this, so a lone "." is reported as empty.
    if (!value.empty() && value.front() == '.') value.erase(0, 1);
    if (value.empty()) throw ValueError("file_extension cannot be empty.");
    const auto& formats = supported_input_formats();
    if (std::find(formats.begin(), formats.end(), value) == formats.end()) {
        throw ValueError("Unsupported audio input format: " + text::quoted(file_extension) +
                         ". Available formats: " + text::join(formats, ", ") + ".");
    }
    return value;
}

// Lets go of the descriptor but leaves an unfinished temporary file on disk; deleting it takes a
// call to clear beforehand.
AudioTurnBuffer::~AudioTurnBuffer() { close_file(); }

std::int64_t AudioTurnBuffer::file_size_bytes() const {
    if (chunks_count_ == 0) return 0;
    // For raw PCM, 3200 bytes of audio make 3244 bytes of file. size_bytes_ itself never includes
    // the header.
    return size_bytes_ + (raw() ? WAV_HEADER_BYTES : 0);
}

std::optional<AudioTurnSnapshot> AudioTurnBuffer::snapshot() const {
    if (!file_ || !temporary_path_ || chunks_count_ == 0) return std::nullopt;
    return AudioTurnSnapshot(file_, *temporary_path_, file_size_bytes(), raw());
}

AudioTurnBuffer::AudioTurnBuffer(fs::path output_directory, std::string_view file_extension,
                                 std::int64_t max_size_bytes)
    : output_directory_(std::move(output_directory)), max_size_bytes_(max_size_bytes) {
    input_format_ = normalize_input_format(file_extension);
    // Raw input is saved under "wav", so the extension cannot tell it from WAV received as a
    // container; raw() therefore looks at input_format_, which has to be set first.
    file_extension_ = raw() ? "wav" : input_format_;
    if (max_size_bytes_ <= 0) throw ValueError("max_size_bytes must be greater than zero.");
}

void AudioTurnBuffer::set_file_extension(std::string_view file_extension) {
    if (!is_empty()) throw StateError("File extension cannot be changed while the buffer contains audio.");
    // Not covered by the check above: when writing the first frame fails, the buffer is still
    // empty but its file exists. Calling clear makes the format changeable again.
    if (temporary_path_) throw StateError("File extension cannot be changed while a temporary file exists.");
    input_format_ = normalize_input_format(file_extension);
    file_extension_ = raw() ? "wav" : input_format_;
}

void AudioTurnBuffer::append(std::string_view audio_chunk) {
    if (audio_chunk.empty()) throw ValueError("audio_chunk cannot be empty.");
    const auto length = static_cast<std::int64_t>(audio_chunk.size());
    // Reaching the limit exactly is allowed: with a limit of 100 and 60 bytes held, a frame of 40
    // fits and one of 41 is refused. The WAV header is not counted.
    if (size_bytes_ + length > max_size_bytes_) {
        throw ValueError("Audio turn exceeds maximum allowed size of " + std::to_string(max_size_bytes_) + " bytes.");
    }
    // Checked before the file exists: a refused first frame must not leave an empty temporary file
    // behind, which would block every later change of format.
    if (raw() && audio_chunk.size() % PCM_SAMPLE_WIDTH_BYTES != 0) {
        throw ValueError("pcm_s16le chunk is not aligned to a complete audio frame.");
    }
    if (!temporary_path_) create_temporary_file();
    write_frame(audio_chunk);
    // The counters move only after the write succeeds, because write_frame takes its offset from
    // the old values. After a failure the next frame is written over the same place.
    ++chunks_count_;
    size_bytes_ += length;
}

void AudioTurnBuffer::create_temporary_file() {
    std::error_code ec;
    fs::create_directories(output_directory_, ec);
    const fs::path path = output_directory_ / (".incoming_audio_turn_" + Uuid::random_v4().hex() + ".part");
    if (ec) throw_io("Failed to create temporary audio turn file.", ec.message());
    // Held open for the whole turn: a turn of 20 ms frames would otherwise open and close its file
    // fifty times a second.
    // Readable too: snapshots read the turn through this very descriptor.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_io("Failed to create temporary audio turn file.", std::strerror(errno));
    file_ = std::make_shared<AudioTurnSnapshot::File>(fd);
    // Set only once the file is open, so a failed creation leaves no path and the next append
    // tries again.
    temporary_path_ = path;
}

void AudioTurnBuffer::close_file() {
    // Snapshots still being read keep the descriptor until they are done.
    file_.reset();
}

void AudioTurnBuffer::write_frame(std::string_view frame) {
    const char* failure = "Failed to append audio chunk to temporary turn file.";
    if (!file_) throw_io(failure, "the temporary turn file is not open");
    const int fd = file_->fd;
    // Written straight to the kernel (no buffer of our own), so that a reader of the file mid-turn
    // sees every frame written so far. The first frame starts the file afresh, so that whatever a
    // failed write left behind never precedes it.
    bool ok = chunks_count_ != 0 || ::ftruncate(fd, 0) == 0;
    if (raw()) {
        // The new total is computed here because size_bytes_ does not yet include this frame. With
        // 1280 bytes held, a frame of 640 goes to offset 44 + 1280 = 1324 and the header then says
        // 1920. The header is written last, so it never counts samples that are not in the file
        // yet.
        const auto data_size = static_cast<std::uint32_t>(size_bytes_ + static_cast<std::int64_t>(frame.size()));
        ok = ok && (chunks_count_ != 0 || write_all_at(fd, pcm16_wav_header(0), 0)) &&
             write_all_at(fd, frame, static_cast<off_t>(WAV_HEADER_BYTES + size_bytes_)) &&
             write_all_at(fd, pcm16_wav_header(data_size), 0);
    } else {
        ok = ok && write_all_at(fd, frame, static_cast<off_t>(size_bytes_));
    }
    if (!ok) throw_io(failure, std::strerror(errno != 0 ? errno : EIO));
}

fs::path AudioTurnBuffer::finalize(std::string_view call_id, std::string_view participant_id) {
    // Ids and state are checked before the disk is touched, so a refused call leaves the turn open
    // and can be repeated with corrected ids.
    const std::string call = validated_identifier(call_id, "call_id");
    const std::string participant = validated_identifier(participant_id, "participant_id");
    if (is_empty()) throw StateError("Audio turn buffer is empty.");
    if (!temporary_path_) throw StateError("Temporary audio turn file was not created.");
    std::error_code ec;
    if (!fs::exists(*temporary_path_, ec)) throw StateError("Temporary audio turn file does not exist.");
    fs::create_directories(output_directory_, ec);
    if (ec) throw_io("Failed to finalize audio turn.", ec.message());
    const fs::path final_path = output_directory_ / ("call_" + call + "_participant_" + participant + "_turn_" +
                                                     Uuid::random_v4().hex() + "." + file_extension_);
    fs::rename(*temporary_path_, final_path, ec);
    if (ec) throw_io("Failed to finalize audio turn.", ec.message());
    // Reset only after the rename succeeded; a failed rename keeps the path and counters, so
    // finalize can be retried or the turn cleared.
    reset_turn();
    return final_path;
}

void AudioTurnBuffer::clear() {
    // Copied because reset_turn empties the member. The reset comes before the removal so that a
    // failed delete still leaves the buffer ready for a new turn.
    const auto path = temporary_path_;
    reset_turn();
    if (!path) return;
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) throw_io("Failed to remove temporary audio turn file.", ec.message());
}

void AudioTurnBuffer::reset_turn() {
    close_file();
    chunks_count_ = 0;
    size_bytes_ = 0;
    temporary_path_.reset();
}

}  // namespace quorvel::backend
