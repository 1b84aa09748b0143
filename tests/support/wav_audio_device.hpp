/*
 * The device reads the microphone recording into memory once and gives every input stream its own
 * copy, so each stream plays from the beginning. An input stream runs one thread that cuts the
 * samples into blocks and hands them to the callback between `start` and `stop`. Output streams
 * hold no open file: they share the device's path and mutex, so the device must outlive them.
 */
#pragma once

// A sound card made of files, for running the console with sound on a machine without one: every
// input stream plays a WAV file into the microphone at the pace of a real device (then silence),
// and everything written to the speaker is appended to a raw PCM file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/wav_file.hpp"
#include "infrastructure/media/audio_device.hpp"

namespace quorvel::testing {

class PacedWavInputStream final : public infrastructure::AudioInputStream {
public:
    PacedWavInputStream(std::string pcm, infrastructure::AudioStreamFormat format,
                        infrastructure::AudioInputCallback callback)
        : pcm_(std::move(pcm)), format_(format), callback_(std::move(callback)) {}
    // Joins before the members go: the thread uses them, and destroying a joinable `std::thread`
    // would terminate the program.
    ~PacedWavInputStream() override { stop(); }

    void start() override {
        // A second start while running does nothing; after `stop` the recording plays again from
        // its first byte, as the offset is local to `deliver`.
        if (thread_.joinable()) return;
        stopping_ = false;
        thread_ = std::thread([this] { deliver(); });
    }
    // Returns only after the current callback and sleep end, about one block at most if the
    // callback is quick. It must not be called from the callback, since the thread would join
    // itself.
    void stop() override {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void close() override { stop(); }

private:
    void deliver() {
        // Two bytes per sample: 320 mono frames at 16000 Hz give a 640-byte block every 0.02 s.
        const std::size_t frame_bytes = 2 * static_cast<std::size_t>(format_.channels);
        const std::size_t block_bytes = format_.frames_per_block * frame_bytes;
        const auto block_time = std::chrono::duration<double>(static_cast<double>(format_.frames_per_block) /
                                                              static_cast<double>(format_.sample_rate));
        auto next = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        std::vector<std::uint8_t> block(block_bytes);
        while (!stopping_) {
            for (std::size_t i = 0; i < block_bytes; ++i) {
                // Past the end come zeros: with 1000 bytes and 640-byte blocks, the second block
                // holds 360 recorded bytes and 280 zeros.
                block[i] = offset + i < pcm_.size() ? static_cast<std::uint8_t>(pcm_[offset + i]) : 0;
            }
            offset += block_bytes;
            callback_(block, format_.frames_per_block);
            // A real microphone delivers a block only once it has been spoken.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(block_time);
            // The deadline advances from the previous one, not from now, so time spent in the
            // callback does not add up as drift.
            std::this_thread::sleep_until(next);
        }
    }

    std::string pcm_;
    infrastructure::AudioStreamFormat format_;
    infrastructure::AudioInputCallback callback_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class FileSpeakerStream final : public infrastructure::AudioOutputStream {
public:
    FileSpeakerStream(std::filesystem::path path, std::mutex& mutex) : path_(std::move(path)), mutex_(&mutex) {}
    void start() override {}
    void stop() override {}
    void close() override {}
    void write(std::span<const std::uint8_t> pcm16) override {
        std::lock_guard lock(*mutex_);
        // Append mode keeps what earlier writes, streams or runs left in the file; the lock keeps
        // blocks from two streams whole.
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(pcm16.data()), static_cast<std::streamsize>(pcm16.size()));
    }

private:
    std::filesystem::path path_;
    std::mutex* mutex_;
};

class WavAudioDevice final : public infrastructure::AudioDevice {
public:
    WavAudioDevice(const std::filesystem::path& microphone_wav, std::filesystem::path speaker_file)
        : pcm_(engine::read_wav(microphone_wav).pcm), speaker_file_(std::move(speaker_file)) {}

    std::unique_ptr<infrastructure::AudioInputStream> open_input(const infrastructure::AudioStreamFormat& format,
                                                                 infrastructure::AudioInputCallback callback) override {
        return std::make_unique<PacedWavInputStream>(pcm_, format, std::move(callback));
    }
    std::unique_ptr<infrastructure::AudioOutputStream> open_output(const infrastructure::AudioStreamFormat&) override {
        return std::make_unique<FileSpeakerStream>(speaker_file_, speaker_mutex_);
    }

private:
    std::string pcm_;
    std::filesystem::path speaker_file_;
    std::mutex speaker_mutex_;
};

}  // namespace quorvel::testing
