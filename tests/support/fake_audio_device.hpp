#pragma once

// An in-memory sound card for tests: the test plays the device's callback thread by pushing
// microphone blocks, and reads back what was written to the speaker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/media/audio_device.hpp"

namespace quorvel::testing {

class FakeAudioInputStream final : public infrastructure::AudioInputStream {
public:
    explicit FakeAudioInputStream(infrastructure::AudioInputCallback callback,
                                  std::vector<std::vector<std::uint8_t>> scripted = {}, std::size_t frame_bytes = 2)
        : callback_(std::move(callback)), scripted_(std::move(scripted)), frame_bytes_(frame_bytes) {}

    // Scripted blocks are delivered at once, as if the device had captured them all already.
    void start() override {
        started = true;
        for (const auto& block : scripted_) push_block(block, block.size() / frame_bytes_);
    }
    void stop() override {
        std::lock_guard lock(callback_mutex_);
        stopped = true;
    }
    void close() override { closed = true; }

    // Delivers one block as the device's callback thread would; nothing happens once stopped,
    // as a real device calls back only between start and stop.
    void push_block(const std::vector<std::uint8_t>& bytes, std::size_t frames) {
        if (!callback_) return;
        std::lock_guard lock(callback_mutex_);
        if (!started || stopped) return;
        callback_(bytes, frames);
    }

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> closed{false};

private:
    infrastructure::AudioInputCallback callback_;
    std::vector<std::vector<std::uint8_t>> scripted_;
    std::size_t frame_bytes_;
    std::mutex callback_mutex_;
};

// Holds every write of the device's output streams while closed, as a device that stopped taking
// samples does.
class FakeWriteGate {
public:
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    // Waits until a write is held at the gate; false on time-out.
    bool wait_for_waiting_writer(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

class FakeAudioOutputStream final : public infrastructure::AudioOutputStream {
public:
    explicit FakeAudioOutputStream(std::chrono::microseconds write_duration,
                                   std::shared_ptr<FakeWriteGate> gate = nullptr)
        : write_duration_(write_duration), gate_(std::move(gate)) {}

    void start() override { started = true; }
    void stop() override { stopped = true; }
    void close() override { closed = true; }

    void write(std::span<const std::uint8_t> pcm16) override {
        const int writers = ++writers_in_progress_;
        if (gate_) gate_->pass();
        int seen = max_concurrent_writers.load();
        while (writers > seen && !max_concurrent_writers.compare_exchange_weak(seen, writers)) {
        }
        // Hold the write open for a while, as a device's blocking write does, so that overlap shows.
        if (write_duration_.count() > 0) std::this_thread::sleep_for(write_duration_);
        {
            std::lock_guard lock(mutex_);
            written_.insert(written_.end(), pcm16.begin(), pcm16.end());
            write_sizes_.push_back(pcm16.size());
            ++writes_;
        }
        --writers_in_progress_;
        changed_.notify_all();
    }

    std::vector<std::uint8_t> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

    std::size_t writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

    // The length of every write, in order.
    std::vector<std::size_t> write_sizes() const {
        std::lock_guard lock(mutex_);
        return write_sizes_;
    }

    // Waits until at least `bytes` have been written; false on time-out.
    bool wait_for_bytes(std::size_t bytes, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return written_.size() >= bytes; });
    }

    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> closed{false};
    std::atomic<int> max_concurrent_writers{0};

private:
    const std::chrono::microseconds write_duration_;
    std::shared_ptr<FakeWriteGate> gate_;
    std::atomic<int> writers_in_progress_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> written_;
    std::vector<std::size_t> write_sizes_;
    std::size_t writes_ = 0;
};

// What the session owns: a handle that forwards to a stream the fake device keeps, so that a test can
// still look at a stream after the session has closed and destroyed its handle.
template <typename Base, typename Stream>
class ForwardingStream;

template <typename Stream>
class ForwardingStream<infrastructure::AudioInputStream, Stream> final : public infrastructure::AudioInputStream {
public:
    explicit ForwardingStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    void start() override { s_->start(); }
    void stop() override { s_->stop(); }
    void close() override { s_->close(); }

private:
    std::shared_ptr<Stream> s_;
};

template <typename Stream>
class ForwardingStream<infrastructure::AudioOutputStream, Stream> final : public infrastructure::AudioOutputStream {
public:
    explicit ForwardingStream(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
    void start() override { s_->start(); }
    void stop() override { s_->stop(); }
    void close() override { s_->close(); }
    void write(std::span<const std::uint8_t> pcm16) override { s_->write(pcm16); }

private:
    std::shared_ptr<Stream> s_;
};

class FakeAudioDevice final : public infrastructure::AudioDevice {
public:
    // A message set here makes the matching open fail with it, as a missing sound card does.
    std::optional<std::string> input_failure;
    std::optional<std::string> output_failure;
    std::chrono::microseconds write_duration{0};
    // Every output stream's writes pass this gate.
    std::shared_ptr<FakeWriteGate> write_gate = std::make_shared<FakeWriteGate>();
    // Microphone blocks every input stream delivers as soon as it starts.
    std::vector<std::vector<std::uint8_t>> scripted_input;

    std::unique_ptr<infrastructure::AudioInputStream> open_input(const infrastructure::AudioStreamFormat& format,
                                                                 infrastructure::AudioInputCallback callback) override {
        std::lock_guard lock(mutex_);
        if (input_failure) throw infrastructure::AudioDeviceError(*input_failure);
        last_format = format;
        input = std::make_shared<FakeAudioInputStream>(std::move(callback), scripted_input,
                                                       2 * static_cast<std::size_t>(format.channels));
        ++inputs_opened;
        opened_.notify_all();
        return std::make_unique<ForwardingStream<infrastructure::AudioInputStream, FakeAudioInputStream>>(input);
    }

    std::unique_ptr<infrastructure::AudioOutputStream> open_output(
        const infrastructure::AudioStreamFormat& format) override {
        std::lock_guard lock(mutex_);
        if (output_failure) throw infrastructure::AudioDeviceError(*output_failure);
        if (format.device && !output_devices.count(*format.device)) {
            throw infrastructure::AudioDeviceError("no such output device");
        }
        last_output_format = format;
        output = std::make_shared<FakeAudioOutputStream>(write_duration, write_gate);
        outputs.push_back(output);
        ++outputs_opened;
        opened_.notify_all();
        return std::make_unique<ForwardingStream<infrastructure::AudioOutputStream, FakeAudioOutputStream>>(output);
    }

    std::optional<int> default_output_device() override {
        std::lock_guard lock(mutex_);
        return default_output;
    }

    infrastructure::AudioOutputDeviceInfo describe_output_device(int index) override {
        std::lock_guard lock(mutex_);
        if (describe_failure) throw infrastructure::AudioDeviceError(*describe_failure);
        const auto found = output_devices.find(index);
        if (found == output_devices.end()) throw infrastructure::AudioDeviceError("no such output device");
        return found->second;
    }

    // Changes the system's default output device, as a user does in the sound settings.
    void set_default_output(std::optional<int> index) {
        std::lock_guard lock(mutex_);
        default_output = index;
    }

    // The output stream once one has been opened; null on time-out.
    std::shared_ptr<FakeAudioOutputStream> wait_for_output(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, timeout, [&] { return output != nullptr; });
        return output;
    }

    // The system's output devices and its default one; a description failure set here is thrown by
    // every description query.
    std::map<int, infrastructure::AudioOutputDeviceInfo> output_devices = {{0, {0, "Fake speaker", 2}}};
    std::optional<int> default_output = 0;
    std::optional<std::string> describe_failure;

    // The streams last opened.
    std::shared_ptr<FakeAudioInputStream> input;
    std::shared_ptr<FakeAudioOutputStream> output;
    std::vector<std::shared_ptr<FakeAudioOutputStream>> outputs;  // every output opened, in order
    int inputs_opened = 0;
    int outputs_opened = 0;
    infrastructure::AudioStreamFormat last_format;  // of the last input opened
    infrastructure::AudioStreamFormat last_output_format;

private:
    std::mutex mutex_;
    std::condition_variable opened_;
};

}  // namespace quorvel::testing
