/*
 * Implements the audio device interface on PortAudio. Input streams deliver blocks through a
 * callback on PortAudio's thread, while output streams are written with blocking calls. Both keep
 * their stream in a handle that takes a library reference when opening and gives it back when
 * closing, so PortAudio stays initialised as long as a stream is open. Device queries take a
 * reference of their own for the length of the call. Opening, closing and queries share one
 * process-wide mutex, and PortAudio error codes become AudioDeviceError.
 */
#include "infrastructure/media/portaudio_device.hpp"

#include <portaudio.h>

#include <mutex>
#include <string>
#include <utility>

namespace quorvel::infrastructure {

namespace {

// PortAudio's initialisation, device queries and stream opening and closing are not thread-safe;
// one process-wide lock serialises them. Reads and writes of an open stream need no lock.
std::mutex& library_mutex() {
    // Created on first use, which C++ makes thread-safe, so there is no dependence on static
    // initialisation order between source files.
    static std::mutex m;
    return m;
}

// For an unanticipated host error PortAudio's own text is generic, so the host API's message is
// appended in brackets when there is one.
std::string pa_error_text(PaError err) {
    std::string text = Pa_GetErrorText(err);
    if (err == paUnanticipatedHostError) {
        const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
        if (info && info->errorText && *info->errorText) {
            text += " (";
            text += info->errorText;
            text += ")";
        }
    }
    return text;
}

// One Pa_Initialize per open stream; PortAudio counts them and releases the host APIs on the
// matching last Pa_Terminate. Must be called with library_mutex() held.
void acquire_library_locked() {
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw AudioDeviceError("PortAudio initialisation failed: " + pa_error_text(err));
}

// Also needs the mutex held, and must balance exactly one successful acquire; an extra call could
// shut PortAudio down under another open stream.
void release_library_locked() { Pa_Terminate(); }

// Runs only while the library is initialised, since it queries devices. An explicit device number
// applies to output alone; input uses the system default.
PaStreamParameters stream_parameters(bool input, const AudioStreamFormat& format) {
    PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (!input && format.device) {
        // Range-checked here so that a number for a device no longer present gives a clear
        // message.
        if (*format.device < 0 || *format.device >= Pa_GetDeviceCount()) {
            throw AudioDeviceError("Audio output device " + std::to_string(*format.device) + " does not exist.");
        }
        device = *format.device;
    }
    if (device == paNoDevice) {
        throw AudioDeviceError(input ? "No default audio input device." : "No default audio output device.");
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (!info) throw AudioDeviceError("Audio device information is unavailable.");
    PaStreamParameters p{};
    p.device = device;
    p.channelCount = format.channels;
    p.sampleFormat = paInt16;
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

// Owns one PaStream and the library reference that keeps PortAudio initialised for it.
class PaStreamHandle {
public:
    PaStreamHandle() = default;
    // A copy would close the same stream and release the same library reference twice.
    PaStreamHandle(const PaStreamHandle&) = delete;
    PaStreamHandle& operator=(const PaStreamHandle&) = delete;
    ~PaStreamHandle() { close_quietly(); }

    void open(bool input, const AudioStreamFormat& format, PaStreamCallback* callback, void* user_data) {
        std::lock_guard lock(library_mutex());
        // Outside the try block on purpose: a failed Pa_Initialize must not be matched by
        // Pa_Terminate, whereas a failure after this point must be.
        acquire_library_locked();
        try {
            const PaStreamParameters params = stream_parameters(input, format);
            // One of the two parameter pointers is null, which makes the stream one-directional. A
            // null callback selects PortAudio's blocking read and write mode. paClipOff turns off
            // its clipping of out-of-range samples.
            const PaError err = Pa_OpenStream(&stream_, input ? &params : nullptr, input ? nullptr : &params,
                                              format.sample_rate, static_cast<unsigned long>(format.frames_per_block),
                                              paClipOff, callback, user_data);
            if (err != paNoError) {
                // Keeps the handle in its closed state, so the destructor neither closes a stream
                // nor releases the reference a second time.
                stream_ = nullptr;
                throw AudioDeviceError(std::string(input ? "Cannot open audio input stream: "
                                                         : "Cannot open audio output stream: ") +
                                       pa_error_text(err));
            }
        } catch (...) {
            release_library_locked();
            throw;
        }
    }

    void start() {
        const PaError err = Pa_StartStream(checked());
        if (err != paNoError) throw AudioDeviceError("Cannot start audio stream: " + pa_error_text(err));
    }

    void stop() {
        if (!stream_) return;
        const PaError err = Pa_StopStream(stream_);
        // An already stopped stream counts as success, so stop may be repeated; on a closed handle
        // it does nothing, while start throws.
        if (err != paNoError && err != paStreamIsStopped) {
            throw AudioDeviceError("Cannot stop audio stream: " + pa_error_text(err));
        }
    }

    void close() {
        if (!stream_) return;
        // The handle is emptied first, so even a failing close leaves it closed and a second call
        // does nothing.
        PaStream* s = std::exchange(stream_, nullptr);
        std::lock_guard lock(library_mutex());
        const PaError err = Pa_CloseStream(s);
        // Released before the error is examined, so the reference is given back whether or not
        // closing succeeded.
        release_library_locked();
        if (err != paNoError) throw AudioDeviceError("Cannot close audio stream: " + pa_error_text(err));
    }

    PaStream* checked() const {
        if (!stream_) throw AudioDeviceError("Audio stream is closed.");
        return stream_;
    }

private:
    // Used by the destructor, where an escaping exception would end the program. Closing a stream
    // that is still active discards pending output, so a caller wanting it played must stop the
    // stream first.
    void close_quietly() {
        try {
            close();
        } catch (...) {
        }
    }

    PaStream* stream_ = nullptr;
};

class PortAudioInputStream final : public AudioInputStream {
public:
    PortAudioInputStream(const AudioStreamFormat& format, AudioInputCallback callback)
        : bytes_per_frame_(static_cast<std::size_t>(format.channels) * 2), callback_(std::move(callback)) {
        // PortAudio keeps this raw pointer, so the object must stay at its address while the
        // stream is open. The frame size and callback are initialised before this call and are
        // ready when blocks arrive.
        handle_.open(true, format, &PortAudioInputStream::on_block, this);
    }

    void start() override { handle_.start(); }
    void stop() override { handle_.stop(); }
    void close() override { handle_.close(); }

private:
    static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user_data) {
        auto* self = static_cast<PortAudioInputStream*>(user_data);
        std::span<const std::uint8_t> block;
        // Without input data the block stays empty but the frame count is still passed on. With
        // data, 320 mono frames make 640 bytes and 320 stereo frames 1280.
        if (input) block = {static_cast<const std::uint8_t*>(input), frames * self->bytes_per_frame_};
        try {
            self->callback_(block, frames);
        } catch (...) {
            // An exception must not unwind into PortAudio's audio thread.
        }
        // Returned even after the callback threw, so one failed block does not end the capture.
        return paContinue;
    }

    const std::size_t bytes_per_frame_;
    AudioInputCallback callback_;
    PaStreamHandle handle_;  // last: closed before the callback it points at is destroyed
};

class PortAudioOutputStream final : public AudioOutputStream {
public:
    explicit PortAudioOutputStream(const AudioStreamFormat& format)
        : bytes_per_frame_(static_cast<std::size_t>(format.channels) * 2) {
        handle_.open(false, format, nullptr, nullptr);
    }

    void start() override { handle_.start(); }
    void stop() override { handle_.stop(); }
    void close() override { handle_.close(); }

    void write(std::span<const std::uint8_t> pcm16) override {
        // Counts whole frames only: with two channels a frame is 4 bytes, so 10 bytes write two
        // frames and the last 2 bytes are not sent. When no whole frame is present the call
        // returns before the closed check, so an empty write to a closed stream does not throw.
        const unsigned long frames = static_cast<unsigned long>(pcm16.size() / bytes_per_frame_);
        if (frames == 0) return;
        const PaError err = Pa_WriteStream(handle_.checked(), pcm16.data(), frames);
        // An underflow means the device ran dry before this write; the samples are still played.
        if (err != paNoError && err != paOutputUnderflowed) {
            throw AudioDeviceError("Audio output write failed: " + pa_error_text(err));
        }
    }

private:
    const std::size_t bytes_per_frame_;
    PaStreamHandle handle_;
};

}  // namespace

std::unique_ptr<AudioInputStream> PortAudioDevice::open_input(const AudioStreamFormat& format,
                                                              AudioInputCallback callback) {
    return std::make_unique<PortAudioInputStream>(format, std::move(callback));
}

std::unique_ptr<AudioOutputStream> PortAudioDevice::open_output(const AudioStreamFormat& format) {
    return std::make_unique<PortAudioOutputStream>(format);
}

// A query initialises PortAudio for its own duration only, so the answer reflects the system's
// current default rather than the one seen when some stream was opened.
std::optional<int> PortAudioDevice::default_output_device() {
    std::lock_guard lock(library_mutex());
    acquire_library_locked();
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    release_library_locked();
    if (device == paNoDevice) return std::nullopt;
    return device;
}

AudioOutputDeviceInfo PortAudioDevice::describe_output_device(int index) {
    std::lock_guard lock(library_mutex());
    acquire_library_locked();
    AudioOutputDeviceInfo described;
    // The range check follows initialisation because the device count is available only then.
    const PaDeviceInfo* info = index >= 0 && index < Pa_GetDeviceCount() ? Pa_GetDeviceInfo(index) : nullptr;
    if (info) {
        described.index = index;
        // The name is copied while the library is still held, since the description belongs to
        // PortAudio and may be freed by the release below.
        described.name = info->name ? info->name : "";
        described.max_output_channels = info->maxOutputChannels;
    }
    release_library_locked();
    // Thrown only after the release, so the error path keeps the references balanced; the pointer
    // is just tested for null here, not read.
    if (!info) throw AudioDeviceError("Audio device " + std::to_string(index) + " does not exist.");
    return described;
}

}  // namespace quorvel::infrastructure
