#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application/call/sip_media_session_port.hpp"
#include "common/bounded_queue.hpp"
#include "common/bytes.hpp"
#include "common/stop_signal.hpp"
#include "infrastructure/media/audio_device.hpp"
#include "infrastructure/media/outbound_speech_playout.hpp"
#include "infrastructure/media/pcm16_framer.hpp"
#include "infrastructure/media/resampler.hpp"
#include "infrastructure/media/rtp_udp_transport.hpp"
#include "infrastructure/media/sip_media_error.hpp"
#include "infrastructure/media/sip_remote_media.hpp"

namespace quorvel::infrastructure {

class EventLoopPool;

struct SipMediaStats {
    std::uint64_t packets_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t invalid_packets = 0;
    std::optional<double> started_at;  // monotonic seconds at the last start

    friend bool operator==(const SipMediaStats&, const SipMediaStats&) = default;
};

struct SipMediaSessionOptions {
    // The machine's microphone and speaker; PortAudio's default devices when null.
    std::shared_ptr<AudioDevice> audio_device;
    // The event loops that receive and pace the session's RTP; the process-wide
    // `EventLoopPool::media()` when null. The pool must outlive the session.
    EventLoopPool* event_loops = nullptr;
    // How long the playback thread waits for a frame before looking at the stop signal again.
    double playback_poll_seconds = 0.05;
    // Above 0: the event loop that paces the session's RTP asks for SCHED_RR at this priority
    // (1..99), so that a busy machine does not delay its 20 ms slots. The loop serves other
    // sessions too, and only RTP runs there. Needs CAP_SYS_NICE or an rtprio limit; without them
    // the loop keeps ordinary scheduling and the refusal is logged once per process.
    int send_thread_realtime_priority = 0;
    // How long the current RTP source (at first the answer's SDP address) must have been silent
    // before another one may take its place: long enough that a stranger cannot cut into a call
    // that is talking, short enough that a phone behind NAT is followed within about a second.
    double source_silence_seconds = 1.0;
};

struct SipMediaBindOptions {
    std::string bind_host = "0.0.0.0";
    std::int64_t port_min = 20000;
    std::int64_t port_max = 30000;
    // The transport's receive time-out; the session itself waits for readability on its event
    // loop and never blocks in a receive.
    double receive_timeout_seconds = 0.1;
};

// The media leg of one SIP phone call: G.711 RTP in 20 ms packets on one UDP transport, symmetric
// RTP, an optional bridge to the machine's own microphone and speaker, and audio exchanged with the
// rest of the system as 16 kHz mono PCM16.
//
// A running session has no thread of its own: it takes one loop of its event-loop pool for life,
// where a wait for readability on its UDP socket receives and decodes, and a timer sends one packet
// per 20 ms slot on a monotonic schedule. The remote audio handler and the send path's latency
// events are called on that loop, one at a time. Only with the machine's sound card in use
// (`start(true)`) a thread "sip-local-playback-<port>" feeds the speaker, whose writes block.
// `close` from another thread returns once no handler of the session runs any more; a handler
// may close the session, or drop the last reference to it, from the loop.
class SipMediaSession final : public application::SipMediaSessionPort {
public:
    static constexpr int RTP_VERSION = 2;
    static constexpr int TELEPHONE_EVENT_DEFAULT = 101;
    static constexpr int RTP_CLOCK_RATE = 8000;
    static constexpr double RTP_PACKET_DURATION_SECONDS = 0.02;
    static constexpr std::size_t RTP_SAMPLES_PER_PACKET = 160;
    static constexpr int DEVICE_SAMPLE_RATE = 16000;
    static constexpr std::size_t DEVICE_SAMPLES_PER_PACKET = 320;
    static constexpr int CHANNELS = 1;
    static constexpr int SAMPLE_WIDTH_BYTES = 2;
    static constexpr std::size_t MAX_AUDIO_QUEUE = 100;
    static constexpr std::size_t MAX_AI_AUDIO_QUEUE = 600;
    static constexpr std::size_t MAX_LOCAL_PLAYBACK_QUEUE = 600;
    static constexpr std::size_t OUTBOUND_AI_STARTUP_FRAMES = 8;
    static constexpr std::size_t OUTBOUND_AI_REBUFFER_FRAMES = 6;
    static constexpr std::size_t OUTBOUND_AI_EDGE_RAMP_SAMPLES = 96;
    // Packets in a row of one SSRC, with consecutive sequence numbers, that a new source address
    // must send (once the current source has gone silent) before the session re-targets its RTP
    // there; stray or sprayed datagrams cannot redirect the call's audio.
    static constexpr int SYMMETRIC_RTP_PROBATION_PACKETS = 5;

    static constexpr std::size_t FRAME_BYTES = DEVICE_SAMPLES_PER_PACKET * SAMPLE_WIDTH_BYTES;

    // Each call gets 16 kHz PCM16: 640 bytes for a 20 ms packet or a 20 ms microphone frame.
    using AudioHandler = application::SipMediaSessionPort::AudioHandler;
    // (stage, stream number, monotonic seconds) on the thread that observed the event.
    using LatencyEventHandler = std::function<void(std::string_view stage, std::uint64_t stream, double at)>;

    using Options = SipMediaSessionOptions;
    using BindOptions = SipMediaBindOptions;

    // Takes ownership of the transport; a null one is TypeError
    // "transport must be an instance of RtpUdpTransport.".
    explicit SipMediaSession(std::unique_ptr<RtpUdpTransport> transport, Options options = {});
    ~SipMediaSession() override;

    SipMediaSession(const SipMediaSession&) = delete;
    SipMediaSession& operator=(const SipMediaSession&) = delete;

    static std::unique_ptr<SipMediaSession> bind(const BindOptions& bind_options, Options options = {});
    static std::unique_ptr<SipMediaSession> bind() { return bind(BindOptions{}); }

    int local_rtp_port() const;
    int local_rtcp_port() const;

    // Before start: once the session receives on its loop, both would read the same socket.
    RtpPublicEndpoint discover_public_endpoint(std::string_view stun_host, std::int64_t stun_port = 19302,
                                               double timeout_seconds = 2.0, std::int64_t retries = 2);

    static SipRemoteMedia parse_remote_sdp(std::optional<std::string_view> remote_sdp);
    SipRemoteMedia configure_remote_sdp(std::optional<std::string_view> remote_sdp);
    // The numeric host the call's signalling talks to. Besides the answer's own address, only this
    // host may take over the call's media once its source falls silent (a media server moving to
    // another port, a phone re-registering) — unless the answer's address never sent anything, as
    // with a phone behind NAT, whose packets come from an address nobody announced.
    void set_signalling_host(std::string host);

    std::optional<SipRemoteMedia> remote_media() const;
    bool is_running() const;
    bool is_local_audio_running() const;
    bool is_microphone_muted() const override;
    bool is_held() const override;
    SipMediaStats stats() const;
    // Translated-speech frames still waiting for their send slot.
    std::size_t queued_outbound_ai_frames() const;

    void start(bool local_audio);
    void close();

    void set_microphone_muted(bool muted);
    void set_held(bool held);

    // Sends one keypad digit as RFC 4733 telephone events, one packet per send slot, and returns
    // when the event is over. Concurrent calls are served one after another. It blocks its caller,
    // so it must not be called from the session's own event loop (SipMediaError).
    void send_dtmf(std::string_view digit, std::int64_t duration_ms = 160);

    void set_remote_audio_handler(AudioHandler handler, bool passthrough = true) override;
    void set_local_microphone_handler(AudioHandler handler, bool passthrough = true) override;
    void set_latency_event_handler(LatencyEventHandler handler);

    // Translated speech towards the phone.
    std::size_t enqueue_outbound_pcm16(ByteView audio_data) override;
    int finalize_outbound_ai_audio() override;
    std::size_t clear_outbound_ai_audio() override;

    // Audio for the machine's own speaker.
    std::size_t enqueue_local_playback_pcm16(ByteView audio_data) override;
    int finalize_local_playback_audio() override;
    std::size_t clear_local_playback_audio() override;
    bool play_local_pcm16(ByteView audio_data);

private:
    class Core;
    // Everything the session's loop handlers and playback thread work on. Each of them holds it as
    // well, so that a session dropped from one of its own handlers (a handler let go of the last
    // reference) leaves that handler a live state to finish its turn on.
    std::shared_ptr<Core> core_;
};

}  // namespace quorvel::infrastructure
