#pragma once

// What a test needs to tell whether audio came through: a sine tone to send, the samples of a
// 16-bit mono PCM WAV file, and how much of a signal's energy sits at one frequency (Goertzel).

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/text_file.hpp"

namespace quorvel::testing {

inline std::vector<std::int16_t> sine_samples(double seconds, double frequency, double amplitude, int rate) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
    }
    return s;
}

// Little-endian PCM16 bytes of the samples.
inline std::vector<std::uint8_t> pcm16_bytes(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(samples[i] & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>((static_cast<std::uint16_t>(samples[i]) >> 8) & 0xFF);
    }
    return out;
}

struct WavSamples {
    int rate = 0;
    std::vector<std::int16_t> samples;
};

// The samples of a 16-bit mono PCM WAV file; a recorder stopped before fixing up its header (data
// size 0) is read to the end of the file.
inline WavSamples read_wav_samples(const std::filesystem::path& path) {
    const std::string d = read_text_file(path);
    WavSamples out;
    if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0) return out;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, d.data() + at, 4);
        return v;
    };
    std::size_t pos = 12;
    while (pos + 8 <= d.size()) {
        const std::string id = d.substr(pos, 4);
        std::size_t size = u32(pos + 4);
        if (id == "fmt ") out.rate = static_cast<int>(u32(pos + 12));
        if (id == "data") {
            if (size == 0 || pos + 8 + size > d.size()) size = d.size() - pos - 8;
            out.samples.resize(size / 2);
            // A recording that has not written a sample yet has no buffer to copy into.
            if (!out.samples.empty()) std::memcpy(out.samples.data(), d.data() + pos + 8, out.samples.size() * 2);
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

// The share (0 to about 1) of the signal's energy at `frequency`: 1 for a pure tone there, near 0
// for silence, noise or a tone elsewhere.
inline double tone_share(const std::vector<std::int16_t>& samples, double frequency, int rate) {
    if (samples.empty()) return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0, s2 = 0, energy = 0;
    for (std::int16_t x : samples) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += double(x) * x;
    }
    if (energy == 0) return 0;
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * power / (double(samples.size()) * energy);
}

// The loud stretch of a signal: the samples between the first and the last 20 ms window whose peak
// exceeds a quarter of the whole signal's peak.
inline std::vector<std::int16_t> loud_part(const std::vector<std::int16_t>& s, int rate) {
    int peak = 0;
    for (auto v : s) peak = std::max(peak, std::abs(int(v)));
    const std::size_t window = static_cast<std::size_t>(rate / 50);
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; peak > 0 && i + window <= s.size(); i += window) {
        int m = 0;
        for (std::size_t k = i; k < i + window; ++k) m = std::max(m, std::abs(int(s[k])));
        if (m > peak / 4) {
            first = std::min(first, i);
            last = i + window;
        }
    }
    if (first >= last) return {};
    return std::vector<std::int16_t>(s.begin() + static_cast<long>(first), s.begin() + static_cast<long>(last));
}

}  // namespace quorvel::testing
