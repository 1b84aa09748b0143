#pragma once

// The ringback tone the operator hears while an outbound call is being set up, on the operator's own
// speaker. It plays on a thread of its own through one continuous output stream, so the GUI thread
// never waits for a cadence, and a stop silences the tone within one short block.

#include <memory>
#include <mutex>

#include "infrastructure/media/audio_device.hpp"

namespace quorvel::desktop {

class RingbackPlayer {
public:
    struct Options {
        int sample_rate = 48000;
        double frequency_hz = 425.0;
        double tone_seconds = 1.0;
        double silence_seconds = 3.0;
        double volume = 0.18;  // peak amplitude
        // The speaker; nothing means the machine's default output device through PortAudio.
        std::shared_ptr<infrastructure::AudioDevice> device;
        // How long stop waits for the playback thread.
        double stop_wait_seconds = 0.5;
    };

    static constexpr int BLOCK_MILLISECONDS = 10;

    RingbackPlayer();
    explicit RingbackPlayer(Options options);
    ~RingbackPlayer();
    RingbackPlayer(const RingbackPlayer&) = delete;
    RingbackPlayer& operator=(const RingbackPlayer&) = delete;

    bool is_playing() const;
    // Begins a new cadence with the tone; nothing while playing or once closed.
    void start();
    // Silences the tone; waits for the playback thread for at most the stop wait.
    void stop();
    // Final: a closed player never plays again.
    void close();

    // The sample at absolute index `index` of a cadence: a sine while the tone sounds, else 0.
    static float sample_at(const Options& options, long long index);

    struct Run;

private:
    Options options_;
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<Run> run_;
    bool closed_ = false;
};

}  // namespace quorvel::desktop
