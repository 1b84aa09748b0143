#pragma once

#include <cstddef>
#include <functional>

#include "common/bytes.hpp"

namespace quorvel::application {

// The media leg of one answered phone call, as the telephony gateway hands it out and the phone
// bridge drives it. All audio is 16 kHz mono PCM16, little-endian; the session itself frames it into
// 20 ms RTP packets. The SIP media session of the infrastructure layer implements it.
class SipMediaSessionPort {
public:
    using AudioHandler = std::function<void(ByteView pcm16)>;

    virtual ~SipMediaSessionPort() = default;

    // The phone party's audio, on the RTP receive thread; not called while the call is held. With
    // passthrough on, the audio is also played on the server machine's speaker. An empty handler
    // removes it.
    virtual void set_remote_audio_handler(AudioHandler handler, bool passthrough = true) = 0;
    // The server machine's microphone, in 20 ms frames, on the audio device's thread; not called
    // while muted or held. With passthrough on, the frames also go to the phone.
    virtual void set_local_microphone_handler(AudioHandler handler, bool passthrough = true) = 0;

    // Speech towards the phone, paced as 20 ms RTP frames. Returns the frames queued.
    virtual std::size_t enqueue_outbound_pcm16(ByteView audio_data) = 0;
    // Completes the last partial frame with silence and closes the outbound stream (0 or 1 frame).
    virtual int finalize_outbound_ai_audio() = 0;
    // Drops everything not yet sent (barge-in); returns how much was dropped.
    virtual std::size_t clear_outbound_ai_audio() = 0;

    // Speech for the server machine's speaker; discarded when that device is not open.
    virtual std::size_t enqueue_local_playback_pcm16(ByteView audio_data) = 0;
    virtual int finalize_local_playback_audio() = 0;
    virtual std::size_t clear_local_playback_audio() = 0;

    // The operator's hold and mute: audio the operator sends by other paths than the server
    // machine's microphone (the desktop) must be held back too while either is on.
    virtual bool is_held() const = 0;
    virtual bool is_microphone_muted() const = 0;
};

}  // namespace quorvel::application
