/*
 * Synthesizes a repeating cadence of tone and silence as 16-bit mono samples and writes it block
 * by block from a dedicated thread. Each start makes a fresh Run, shared by the player and its
 * thread, so the two can part without either losing it. The player's mutex guards which run is
 * current and whether the player is closed, while the run's own mutex guards its end. A stop
 * raises the run's flag, waits a bounded time for the end, then joins the thread or lets it finish
 * alone.
 */
#include "desktop/audio/ringback_player.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "desktop/audio/call_audio_device.hpp"

namespace quorvel::desktop {

// One playback: its thread, its own stop request and its end. A thread that outlives stop's wait
// holds this by shared ownership and ends on its own as soon as it sees its stop request; a later
// start makes a new run and never revives this one.
struct RingbackPlayer::Run {
    // Must be joined or detached before the last reference to the run goes: destroying a joinable
    // std::thread terminates the process.
    std::thread thread;
    std::atomic<bool> stop_requested{false};
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;

    bool has_ended() {
        std::lock_guard lock(mutex);
        return ended;
    }
};

namespace {

// The comparisons are negated so that NaN, which fails every comparison, is rejected too. Infinity
// needs its own test except for the volume, whose upper bound already excludes it.
void validate(const RingbackPlayer::Options& o) {
    if (o.sample_rate <= 0) throw ValueError("sample_rate must be a positive integer.");
    if (!(o.frequency_hz > 0.0) || !std::isfinite(o.frequency_hz)) throw ValueError("frequency_hz must be greater than zero.");
    if (!(o.tone_seconds > 0.0) || !std::isfinite(o.tone_seconds)) throw ValueError("tone_seconds must be greater than zero.");
    if (!(o.silence_seconds >= 0.0) || !std::isfinite(o.silence_seconds)) throw ValueError("silence_seconds cannot be negative.");
    if (!(o.volume >= 0.0 && o.volume <= 1.0)) throw ValueError("volume must be between 0 and 1.");
}

// Works only on its own copies of the run and the options, so it may outlive the player. A
// std::exception from the device is logged and ends the run just as a stop does.
void play(std::shared_ptr<RingbackPlayer::Run> run, RingbackPlayer::Options options) {
    try {
        // At 48000 Hz this is 48000 * 10 / 1000 = 480 frames. Rates below 100 Hz would round to 0
        // and the index would never advance, hence the minimum of 1.
        const std::size_t frames =
            std::max<std::size_t>(1, static_cast<std::size_t>(options.sample_rate) * RingbackPlayer::BLOCK_MILLISECONDS / 1000);
        infrastructure::AudioStreamFormat format;
        format.sample_rate = options.sample_rate;
        format.channels = 1;
        format.frames_per_block = frames;
        auto stream = options.device->open_output(format);
        try {
            stream->start();
            std::vector<std::uint8_t> block(frames * 2);
            long long index = 0;
            // The phase follows the absolute sample index, so it runs on across blocks.
            while (!run->stop_requested.load()) {
                for (std::size_t k = 0; k < frames; ++k) {
                    const float sample = RingbackPlayer::sample_at(options, index + static_cast<long long>(k));
                    // The clamp keeps the scaled value within -32767..32767, so the narrowing
                    // cannot wrap. A volume of 0.18 peaks at 5898.
                    const auto value = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
                    // Low byte first, whatever the byte order of the host.
                    block[2 * k] = static_cast<std::uint8_t>(value & 0xFF);
                    block[2 * k + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
                }
                index += static_cast<long long>(frames);
                stream->write(block);
            }
            stream->stop();
        } catch (...) {
            // A second failure while closing must not replace the one being handled, which is
            // rethrown for the log.
            try {
                stream->close();
            } catch (...) {
            }
            throw;
        }
        stream->close();
    } catch (const std::exception& e) {
        log_line(std::string("Ringback playback is unavailable: ") + e.what());
    }
    // Reached after a normal stop and after a logged failure, with the stream already released, so
    // a waiter that sees the end knows the output is no longer in use.
    std::lock_guard lock(run->mutex);
    run->ended = true;
    run->ended_signal.notify_all();
}

}  // namespace

// With the default 1 s tone and 3 s silence, index 72000 at 48000 Hz is t = 1.5 and gives 0, while
// index 192000 is t = 4, position 0, where the tone begins again.
float RingbackPlayer::sample_at(const Options& options, long long index) {
    const double t = static_cast<double>(index) / options.sample_rate;
    const double position = std::fmod(t, options.tone_seconds + options.silence_seconds);
    if (position >= options.tone_seconds) return 0.0f;
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * options.frequency_hz * t) * options.volume);
}

RingbackPlayer::RingbackPlayer() : RingbackPlayer(Options{}) {}

RingbackPlayer::RingbackPlayer(Options options) : options_(std::move(options)) {
    // Checked before the default device is asked for, so bad options fail without touching the
    // audio system.
    validate(options_);
    if (!options_.device) options_.device = call_audio_device();
}

RingbackPlayer::~RingbackPlayer() { close(); }

// False as soon as a stop is requested, even while the thread is still finishing, and false after
// playback failed.
bool RingbackPlayer::is_playing() const {
    std::lock_guard lock(mutex_);
    return run_ && !run_->stop_requested.load() && !run_->has_ended();
}

void RingbackPlayer::start() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (run_ && !run_->has_ended()) {
        if (!run_->stop_requested.load()) return;
        // A stopped run still finishing: it ends on its own, the new cadence does not wait for it.
        if (run_->thread.joinable()) run_->thread.detach();
    } else if (run_ && run_->thread.joinable()) {
        // Playback that failed leaves its ended run in place until here or a stop; the join
        // returns almost at once.
        run_->thread.join();  // already ended
    }
    auto run = std::make_shared<Run>();
    run->thread = std::thread(play, run, options_);
    run_ = std::move(run);
}

// The wait is done without the player's mutex, so is_playing and start on other threads are not
// held up by it.
void RingbackPlayer::stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        if (!run_) return;
        run = run_;
        run->stop_requested = true;
    }
    const bool on_own_thread = run->thread.get_id() == std::this_thread::get_id();
    bool ended = false;
    if (!on_own_thread) {
        std::unique_lock wait_lock(run->mutex);
        ended = run->ended_signal.wait_for(wait_lock, std::chrono::duration<double>(options_.stop_wait_seconds),
                                           [&] { return run->ended; });
    }
    std::lock_guard lock(mutex_);
    // A start during the wait may have installed another run. It has then already joined or
    // detached this thread, and the new run must be left alone.
    if (run_ == run) {
        if (run->thread.joinable() && !on_own_thread) {
            if (ended) {
                run->thread.join();
            } else {
                run->thread.detach();
            }
        }
        run_.reset();
    }
}

void RingbackPlayer::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // Set before stopping, so a start that arrives during the wait does nothing. The lock is
        // released first because the mutex is recursive and would otherwise stay held through the
        // whole wait.
        closed_ = true;
    }
    stop();
}

}  // namespace quorvel::desktop
