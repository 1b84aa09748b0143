#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/errors.hpp"

namespace quorvel::infrastructure {

// A sound card could not be opened, started or written.
class AudioDeviceError : public StateError {
public:
    using StateError::StateError;
};

// Blocks of 16-bit signed little-endian samples, interleaved when there is more than one channel.
struct AudioStreamFormat {
    int sample_rate = 16000;
    int channels = 1;
    std::size_t frames_per_block = 320;
    // The output device to open, by the device's own number; nothing opens the default device.
    std::optional<int> device;
};

// What the system tells of one output device.
struct AudioOutputDeviceInfo {
    int index = 0;
    std::string name;
    int max_output_channels = 0;
};

// Called once per captured block on the device's own (real-time) thread. `block` holds the bytes the
// device delivered (it may be empty when the device had no data), `frames` the block's frame count.
using AudioInputCallback = std::function<void(std::span<const std::uint8_t> block, std::size_t frames)>;

class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    virtual void start() = 0;
    // When stop returns the callback is not running and will not run again.
    virtual void stop() = 0;
    virtual void close() = 0;
};

class AudioOutputStream {
public:
    virtual ~AudioOutputStream() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
    // Blocks until the device has taken the samples, so a writer is paced at the device's rate.
    virtual void write(std::span<const std::uint8_t> pcm16) = 0;
};

// The machine's microphone and speaker: the default input and output devices. Every failure is an
// AudioDeviceError whose text says what went wrong.
class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual std::unique_ptr<AudioInputStream> open_input(const AudioStreamFormat& format,
                                                         AudioInputCallback callback) = 0;
    virtual std::unique_ptr<AudioOutputStream> open_output(const AudioStreamFormat& format) = 0;
    // The system's default output device as it is set now (it may change while a program runs);
    // nothing when none is set. A device with a single output, as most test and file devices are,
    // keeps this: its one output is number 0 and always the default.
    virtual std::optional<int> default_output_device() { return 0; }
    // Throws AudioDeviceError when the device's description cannot be read.
    virtual AudioOutputDeviceInfo describe_output_device(int index) { return {index, "default output", 1}; }
};

}  // namespace quorvel::infrastructure
