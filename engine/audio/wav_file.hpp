#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::engine {

// A RIFF/WAVE file of 16-bit signed integer PCM.
struct WavAudio {
    int sample_rate = 16000;
    int channels = 1;
    // Little-endian samples, channels interleaved.
    std::string pcm;

    std::size_t frames() const { return pcm.size() / (2 * static_cast<std::size_t>(channels)); }
};

// The 44-byte header of a 16-bit PCM WAV file holding data_size bytes of samples. Written before
// the samples are known too (a file that grows frame by frame rewrites it as it goes).
std::string wav_header(std::uint32_t data_size, int sample_rate, int channels);

// Replaces the file. IoError when it cannot be written; a partly written file is removed.
void write_wav(const std::filesystem::path& path, const WavAudio& audio);

// Reads a 16-bit PCM WAV file. IoError when it cannot be read, ValueError when it is not such a file.
WavAudio read_wav(const std::filesystem::path& path);

}  // namespace quorvel::engine
