#pragma once

// The media leg of a phone call without a network: it records what the phone bridge gives it (the
// handlers with their passthrough, speech for the phone and for the speaker, clears and
// finalisations) and lets a test push the phone party's frames and the server microphone's frames
// as the RTP receive and audio device threads would. Tests wait on its events, never on time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "application/call/sip_media_session_port.hpp"
#include "common/bytes.hpp"

namespace quorvel::testing {

class TestMediaSession final : public application::SipMediaSessionPort {
public:
    static constexpr std::size_t FRAME_BYTES = 640;  // 20 ms of 16 kHz PCM16

    // One handler change, in the order they came.
    struct HandlerChange {
        std::string which;  // "remote" or "microphone"
        bool installed;
        bool passthrough;
        friend bool operator==(const HandlerChange&, const HandlerChange&) = default;
    };

    void set_remote_audio_handler(AudioHandler handler, bool passthrough = true) override {
        std::lock_guard lock(mutex_);
        handler_changes_.push_back({"remote", static_cast<bool>(handler), passthrough});
        remote_handler_ = std::move(handler);
        changed_.notify_all();
    }
    void set_local_microphone_handler(AudioHandler handler, bool passthrough = true) override {
        std::lock_guard lock(mutex_);
        handler_changes_.push_back({"microphone", static_cast<bool>(handler), passthrough});
        microphone_handler_ = std::move(handler);
        changed_.notify_all();
    }

    std::size_t enqueue_outbound_pcm16(ByteView audio_data) override {
        std::lock_guard lock(mutex_);
        outbound_.insert(outbound_.end(), audio_data.begin(), audio_data.end());
        ++outbound_chunks_;
        changed_.notify_all();
        return audio_data.size() / FRAME_BYTES;
    }
    int finalize_outbound_ai_audio() override {
        std::lock_guard lock(mutex_);
        ++outbound_finalized_;
        changed_.notify_all();
        return 0;
    }
    std::size_t clear_outbound_ai_audio() override {
        std::lock_guard lock(mutex_);
        const std::size_t dropped = outbound_.size();
        ++outbound_clears_;
        changed_.notify_all();
        return dropped;
    }

    std::size_t enqueue_local_playback_pcm16(ByteView audio_data) override {
        std::lock_guard lock(mutex_);
        local_playback_.insert(local_playback_.end(), audio_data.begin(), audio_data.end());
        ++local_playback_chunks_;
        changed_.notify_all();
        return audio_data.size() / FRAME_BYTES;
    }
    int finalize_local_playback_audio() override {
        std::lock_guard lock(mutex_);
        ++local_playback_finalized_;
        changed_.notify_all();
        return 0;
    }
    std::size_t clear_local_playback_audio() override {
        std::lock_guard lock(mutex_);
        ++local_playback_clears_;
        changed_.notify_all();
        return local_playback_.size();
    }

    bool is_held() const override {
        std::lock_guard lock(mutex_);
        return held_;
    }
    bool is_microphone_muted() const override {
        std::lock_guard lock(mutex_);
        return muted_;
    }
    void set_held(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
    }
    void set_microphone_muted(bool muted) {
        std::lock_guard lock(mutex_);
        muted_ = muted;
    }

    // The phone party's frame as the RTP receive thread hands it on: nothing while held, as the
    // real session does. True when a handler took it.
    bool push_phone_frame(ByteView pcm16) {
        AudioHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (held_) return false;
            handler = remote_handler_;
        }
        if (!handler) return false;
        handler(pcm16);
        return true;
    }
    // The server microphone's frame as the audio device thread hands it on: nothing while held or muted.
    bool push_microphone_frame(ByteView pcm16) {
        AudioHandler handler;
        {
            std::lock_guard lock(mutex_);
            if (held_ || muted_) return false;
            handler = microphone_handler_;
        }
        if (!handler) return false;
        handler(pcm16);
        return true;
    }

    std::vector<HandlerChange> handler_changes() const {
        std::lock_guard lock(mutex_);
        return handler_changes_;
    }
    bool has_remote_handler() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(remote_handler_);
    }
    bool has_microphone_handler() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(microphone_handler_);
    }
    Bytes outbound() const {
        std::lock_guard lock(mutex_);
        return outbound_;
    }
    Bytes local_playback() const {
        std::lock_guard lock(mutex_);
        return local_playback_;
    }
    std::size_t outbound_chunks() const {
        std::lock_guard lock(mutex_);
        return outbound_chunks_;
    }
    std::size_t local_playback_chunks() const {
        std::lock_guard lock(mutex_);
        return local_playback_chunks_;
    }
    int outbound_clears() const {
        std::lock_guard lock(mutex_);
        return outbound_clears_;
    }
    int local_playback_clears() const {
        std::lock_guard lock(mutex_);
        return local_playback_clears_;
    }
    int outbound_finalized() const {
        std::lock_guard lock(mutex_);
        return outbound_finalized_;
    }
    int local_playback_finalized() const {
        std::lock_guard lock(mutex_);
        return local_playback_finalized_;
    }

    // Waits until `condition` (called with this session's state readable through its getters)
    // holds; false on time-out. The condition must not call back into the session's pushes.
    bool wait_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(wait_mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // The state lock is separate from this one, so the getters may be used in `condition`;
            // every change notifies, and the short slice covers a change between test and wait.
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    mutable std::mutex wait_mutex_;
    mutable std::condition_variable_any changed_;
    AudioHandler remote_handler_;
    AudioHandler microphone_handler_;
    std::vector<HandlerChange> handler_changes_;
    Bytes outbound_;
    Bytes local_playback_;
    std::size_t outbound_chunks_ = 0;
    std::size_t local_playback_chunks_ = 0;
    int outbound_clears_ = 0;
    int local_playback_clears_ = 0;
    int outbound_finalized_ = 0;
    int local_playback_finalized_ = 0;
    bool held_ = false;
    bool muted_ = false;
};

}  // namespace quorvel::testing
