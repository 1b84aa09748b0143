/*
 * Writes and reads 16-bit PCM WAV files through a few little-endian byte helpers. Writing checks
 * the format, builds the fixed header with wav_header and puts the samples after it. Reading loads
 * the whole file into memory, then walks its chunks until the data chunk, which must come after a
 * valid format chunk. Stream failures become IoError and bad content becomes ValueError.
 */
#include "engine/audio/wav_file.hpp"

#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

#include "common/errors.hpp"

namespace quorvel::engine {

namespace {

// Lowest byte first, whatever the machine's own byte order: 16000 is 0x3E80 and is written as 80
// 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Builds the value from the highest byte down. The cast to unsigned char keeps bytes from 0x80 up
// from being sign-extended into the upper bits. There is no bounds check: the caller must make
// sure that four bytes exist at the offset.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t get_u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

}  // namespace

// Checks nothing itself; write_wav validates the format and size before calling it. For 16000 Hz
// mono the block is 2 bytes and the byte rate 32000.
std::string wav_header(std::uint32_t data_size, int sample_rate, int channels) {
    const auto block_align = static_cast<std::uint16_t>(2 * channels);
    std::string header;
    header.reserve(44);
    header += "RIFF";
    // Counts everything after this field: the 44-byte header less its first 8 bytes, plus the
    // samples. For 32000 bytes of samples it is 32036.
    put_u32(header, 36 + data_size);
    header += "WAVEfmt ";
    put_u32(header, 16);
    put_u16(header, 1);  // integer PCM
    put_u16(header, static_cast<std::uint16_t>(channels));
    put_u32(header, static_cast<std::uint32_t>(sample_rate));
    put_u32(header, static_cast<std::uint32_t>(sample_rate) * block_align);
    put_u16(header, block_align);
    put_u16(header, 16);
    header += "data";
    put_u32(header, data_size);
    return header;
}

// Both checks come before the file is opened, so rejected audio does not truncate an existing
// file.
void write_wav(const std::filesystem::path& path, const WavAudio& audio) {
    if (audio.sample_rate <= 0 || audio.channels <= 0) throw ValueError("WAV format must have a positive rate and channel count.");
    // The RIFF size fields are 32 bits wide.
    if (audio.pcm.size() > std::numeric_limits<std::uint32_t>::max() - 36) throw ValueError("WAV data is too large.");
    const std::string header = wav_header(static_cast<std::uint32_t>(audio.pcm.size()), audio.sample_rate, audio.channels);
    try {
        std::ofstream out;
        // Makes a failed open, write or closing flush throw, so the one handler below covers them
        // all.
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out.open(path, std::ios::binary | std::ios::trunc);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        out.write(audio.pcm.data(), static_cast<std::streamsize>(audio.pcm.size()));
        out.close();
    } catch (const std::exception&) {
        std::error_code ignored;
        // The error-code form does not throw on a failed removal, so the write error is still the
        // one reported.
        std::filesystem::remove(path, ignored);
        std::throw_with_nested(IoError("Cannot write WAV file: " + path.string()));
    }
}

WavAudio read_wav(const std::filesystem::path& path) {
    std::string bytes;
    try {
        std::ifstream in;
        in.exceptions(std::ios::badbit);
        in.open(path, std::ios::binary);
        // A failed open sets failbit, which is outside the exception mask, so it has to be tested
        // by hand.
        if (!in) throw IoError("Cannot open WAV file: " + path.string());
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const IoError&) {
        // Passed on as it is, so the handler below does not wrap it in a second IoError.
        throw;
    } catch (const std::exception&) {
        std::throw_with_nested(IoError("Cannot read WAV file: " + path.string()));
    }
    const std::string_view s(bytes);
    if (s.size() < 12 || s.substr(0, 4) != "RIFF" || s.substr(8, 4) != "WAVE") throw ValueError("Not a WAV file: " + path.string());
    WavAudio audio;
    bool have_format = false;
    std::size_t at = 12;
    // A chunk needs 8 bytes for its id and size; a shorter tail ends the walk.
    while (at + 8 <= s.size()) {
        const std::string_view id = s.substr(at, 4);
        const std::size_t size = get_u32(s, at + 4);
        const std::size_t body = at + 8;
        // Compared by subtraction, which cannot go below zero because the loop condition
        // guarantees that body lies within the file.
        if (size > s.size() - body) throw ValueError("Truncated WAV file: " + path.string());
        if (id == "fmt ") {
            if (size < 16) throw ValueError("Malformed WAV format chunk: " + path.string());
            if (get_u16(s, body) != 1 || get_u16(s, body + 14) != 16) {
                throw ValueError("WAV file is not 16-bit integer PCM: " + path.string());
            }
            audio.channels = get_u16(s, body + 2);
            audio.sample_rate = static_cast<int>(get_u32(s, body + 4));
            // A rate above the range of int turns negative in the cast and is refused here too.
            if (audio.channels <= 0 || audio.sample_rate <= 0) throw ValueError("Malformed WAV format chunk: " + path.string());
            have_format = true;
        } else if (id == "data") {
            if (!have_format) throw ValueError("WAV data precedes its format: " + path.string());
            audio.pcm.assign(s.substr(body, size));
            // The first data chunk ends the reading, and an empty one gives empty pcm. Chunks with
            // other ids are skipped.
            return audio;
        }
        at = body + size + (size & 1);  // chunks are padded to even sizes
    }
    throw ValueError("WAV file has no data: " + path.string());
}

}  // namespace quorvel::engine
