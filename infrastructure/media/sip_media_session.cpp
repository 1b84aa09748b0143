#include "infrastructure/media/sip_media_session.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <random>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "infrastructure/media/g711.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/portaudio_device.hpp"
#include "infrastructure/media/rtp_packet.hpp"
#include "infrastructure/media/rtp_slot_schedule.hpp"
#include "infrastructure/media/sdp_answer.hpp"
#include "infrastructure/net/event_loop_pool.hpp"

namespace quorvel::infrastructure {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto PACKET_INTERVAL = std::chrono::milliseconds(20);
// Send phases of the sessions on one media loop: twenty per packet interval, so that a loop with
// many calls wakes at most twenty times per interval for their sends, not once per call. A coarser
// grid saves more wake-ups but sends larger bursts, whose last packets leave that much later.
constexpr auto SEND_PHASE_GRID = std::chrono::milliseconds(1);

void log_media(const std::string& message) { log_line("[sip-media] " + message); }

std::string seconds_text(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

const char* python_bool(bool v) { return v ? "True" : "False"; }

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What the receive path needs of an incoming datagram: its payload type and payload, and the
// sequence number and SSRC that tell one stream from another when the source address changes.
struct ParsedRtp {
    int payload_type;
    std::uint16_t sequence_number;
    std::uint32_t ssrc;
    ByteView payload;
};

// The receive path's own reading of an RTP header: lenient where a phone network's gear is (a
// padding flag on an empty payload passes), strict about anything that would read past the datagram.
ParsedRtp parse_rtp(ByteView data) {
    if (data.size() < 12) throw SipMediaError("RTP packet is shorter than 12 bytes.");
    const std::uint8_t first = data[0];
    if ((first >> 6) != 2) throw SipMediaError("Unsupported RTP version.");
    std::size_t header = 12 + 4 * static_cast<std::size_t>(first & 0x0F);
    if (data.size() < header) throw SipMediaError("Invalid RTP CSRC list.");
    if (first & 0x10) {
        if (data.size() < header + 4) throw SipMediaError("Invalid RTP extension.");
        const std::size_t words = (static_cast<std::size_t>(data[header + 2]) << 8) | data[header + 3];
        header += 4 + 4 * words;
        if (data.size() < header) throw SipMediaError("Truncated RTP extension.");
    }
    ByteView payload = data.subspan(header);
    if ((first & 0x20) && !payload.empty()) {
        const std::size_t padding = payload.back();
        if (padding == 0 || padding > payload.size()) throw SipMediaError("Invalid RTP padding.");
        payload = payload.first(payload.size() - padding);
    }
    return ParsedRtp{data[1] & 0x7F, static_cast<std::uint16_t>((data[2] << 8) | data[3]),
                     (static_cast<std::uint32_t>(data[8]) << 24) | (static_cast<std::uint32_t>(data[9]) << 16) |
                         (static_cast<std::uint32_t>(data[10]) << 8) | data[11],
                     payload};
}

int dtmf_event_code(std::string_view digit) {
    const std::string trimmed = text::strip(digit);
    if (trimmed.size() != 1) throw ValueError("Unsupported DTMF digit.");
    const char c = trimmed[0];
    if (c >= '0' && c <= '9') return c - '0';
    switch (c) {
        case '*': return 10;
        case '#': return 11;
        case 'A': case 'a': return 12;
        case 'B': case 'b': return 13;
        case 'C': case 'c': return 14;
        case 'D': case 'd': return 15;
        default: throw ValueError("Unsupported DTMF digit.");
    }
}


void request_realtime_priority(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    static std::atomic<bool> refusal_logged{false};
    if (rc != 0 && !refusal_logged.exchange(true)) {
        log_media(std::string("real-time priority for the RTP sender refused: ") + std::strerror(rc));
    }
}

void stop_and_close_quietly(AudioInputStream* s) {
    if (!s) return;
    try { s->stop(); } catch (...) {}
    try { s->close(); } catch (...) {}
}

void stop_and_close_quietly(AudioOutputStream* s) {
    if (!s) return;
    try { s->stop(); } catch (...) {}
    try { s->close(); } catch (...) {}
}

}  // namespace

// Which source address the session's RTP comes from and goes to. The answer's SDP address is the
// source to begin with, and the only one heard while it talks. Another address takes its place only
// once the current source has been silent for `silence_seconds` and the newcomer has sent
// SYMMETRIC_RTP_PROBATION_PACKETS packets in a row of one SSRC with consecutive sequence numbers,
// the way a phone behind NAT does; a stranger spraying packets at the port is never heard and
// never receives the call's audio while the call's own source talks. Once the SDP address has been
// heard, a newcomer must also come from its host or the signalling's: a stranger elsewhere cannot
// take the call over during a pause.
namespace {

class SourceLatch {
public:
    enum class Verdict { current, switch_to, ignore };

    // The silence of the negotiated address counts from `started` (when reception began).
    SourceLatch(double silence_seconds, double started) : silence_seconds_(silence_seconds), last_heard_(started) {}

    // `expected`: the negotiated remote address; a new one (a re-negotiation) starts over from it.
    Verdict observe(const std::string& host, int port, const ParsedRtp& rtp, double now,
                    const std::pair<std::string, int>& expected, const std::string& signalling_host) {
        if (expected != negotiated_) {
            if (negotiated_.second != 0) last_heard_ = now;
            negotiated_ = expected;
            current_ = expected;
            announced_ = false;
            negotiated_heard_ = false;
            candidate_.reset();
        }
        const bool from_negotiated = negotiated_.first == host && negotiated_.second == port;
        if (from_negotiated) negotiated_heard_ = true;
        // The address the signalling named is the far end's own: when it speaks it is followed.
        if (from_negotiated && current_ != negotiated_) {
            return Verdict::switch_to;
        }
        if (current_.first == host && current_.second == port) {
            last_heard_ = now;
            candidate_.reset();
            // The first packet of the source is learned (and logged) like any change of source.
            return announced_ ? Verdict::current : Verdict::switch_to;
        }
        if (negotiated_heard_ && host != negotiated_.first && (signalling_host.empty() || host != signalling_host)) {
            return Verdict::ignore;
        }
        const bool continues = candidate_ && candidate_->host == host && candidate_->port == port &&
                               candidate_->ssrc == rtp.ssrc && candidate_->next_sequence == rtp.sequence_number;
        if (!continues) candidate_ = Candidate{host, port, rtp.ssrc, 0, 0};
        candidate_->next_sequence = static_cast<std::uint16_t>(rtp.sequence_number + 1);
        ++candidate_->packets;
        if (candidate_->packets >= SipMediaSession::SYMMETRIC_RTP_PROBATION_PACKETS && now - last_heard_ >= silence_seconds_) {
            return Verdict::switch_to;
        }
        return Verdict::ignore;
    }

    void latch(const std::string& host, int port, double now) {
        current_ = std::make_pair(host, port);
        last_heard_ = now;
        announced_ = true;
        candidate_.reset();
    }

private:
    struct Candidate {
        std::string host;
        int port;
        std::uint32_t ssrc;
        std::uint16_t next_sequence;
        int packets;
    };
    const double silence_seconds_;
    std::pair<std::string, int> negotiated_{"", 0};
    std::pair<std::string, int> current_{"", 0};
    double last_heard_;
    bool announced_ = false;
    bool negotiated_heard_ = false;
    std::optional<Candidate> candidate_;
};

}  // namespace

class SipMediaSession::Core : public std::enable_shared_from_this<SipMediaSession::Core> {
public:
    Core(std::unique_ptr<RtpUdpTransport> transport, Options options);
    ~Core();

    int local_rtp_port() const { return transport_->local_rtp_port(); }
    int local_rtcp_port() const { return transport_->local_rtcp_port(); }
    RtpPublicEndpoint discover_public_endpoint(std::string_view stun_host, std::int64_t stun_port,
                                               double timeout_seconds, std::int64_t retries);
    SipRemoteMedia configure_remote_sdp(std::optional<std::string_view> remote_sdp);
    std::optional<SipRemoteMedia> remote_media() const;
    bool is_running() const;
    bool is_local_audio_running() const;
    bool is_microphone_muted() const;
    bool is_held() const;
    SipMediaStats stats() const;
    std::size_t queued_outbound_ai_frames() const;
    void start(bool local_audio);
    void close();
    void set_microphone_muted(bool muted);
    void set_signalling_host(std::string host) {
        std::lock_guard lock(lock_);
        signalling_host_ = std::move(host);
    }
    void set_held(bool held);
    void send_dtmf(std::string_view digit, std::int64_t duration_ms);
    void set_remote_audio_handler(AudioHandler handler, bool passthrough);
    void set_local_microphone_handler(AudioHandler handler, bool passthrough);
    void set_latency_event_handler(LatencyEventHandler handler);
    std::size_t enqueue_outbound_pcm16(ByteView audio_data);
    int finalize_outbound_ai_audio();
    std::size_t clear_outbound_ai_audio();
    std::size_t enqueue_local_playback_pcm16(ByteView audio_data);
    int finalize_local_playback_audio();
    std::size_t clear_local_playback_audio();
    bool play_local_pcm16(ByteView audio_data);

private:
    struct LatencyEvent {
        std::string stage;
        std::uint64_t stream;
        double at;
    };

    // What the send and receive paths need of the negotiated media, kept apart from the
    // `SipRemoteMedia` record so that a slot reads it without copying its strings.
    struct Negotiated {
        int payload_type;
        g711::Law law;
        std::optional<int> telephone_event_payload_type;
    };

    // One telephone event in progress, sent packet by packet in the send slots.
    struct DtmfPacket {
        int payload_type;
        std::uint8_t event;
        std::uint32_t timestamp;
        std::uint32_t duration;
        bool end;
        bool marker;
    };
    struct DtmfEvent {
        int payload_type;
        std::uint8_t event;
        std::uint32_t timestamp;
        std::uint32_t target;
        std::uint32_t next_duration;
        int end_packets_sent = 0;
        bool done = false;
        std::exception_ptr error;
    };

    static constexpr auto DTMF_STEP = static_cast<std::uint32_t>(RTP_SAMPLES_PER_PACKET);
    static constexpr int DTMF_END_PACKETS = 3;

    bool on_own_loop() const;
    bool dtmf_in_progress_locked() const;
    void open_local_audio_locked();
    void start_playback_thread_locked();
    void on_microphone_block(std::span<const std::uint8_t> block, std::size_t frames);

    // On the session's loop.
    void begin_on_loop();
    void end_on_loop();
    void await_readable();
    void receive_available();
    void handle_datagram(const RtpUdpTransport::Datagram& datagram);
    void arm_send_timer();
    void on_send_timer();
    void send_slot();
    void send_dtmf_packet(const DtmfPacket& packet);

    bool send_audio_payload(ByteView payload);
    void send_telephone_event(int payload_type, std::uint8_t event, std::uint32_t timestamp, std::uint32_t duration,
                              bool end, bool marker);
    void playback_loop(std::string thread_name);
    void wake_playback();
    void write_speaker(ByteView pcm16);

    void emit_latency(const std::vector<LatencyEvent>& events);
    LatencyEvent note_latency_locked(std::string stage, std::uint64_t stream, const std::string& extra = "");
    void log_unless_stopping(const std::string& line) const;
    template <typename Call>
    void call_guarded(std::string_view what, Call&& call) const;

    const std::unique_ptr<RtpUdpTransport> transport_;
    const std::shared_ptr<AudioDevice> audio_device_;
    const double playback_poll_seconds_;
    const int send_thread_realtime_priority_;
    const double source_silence_seconds_;
    boost::asio::io_context& loop_;

    // Order: rtp_send_lock_ before lock_, never the other way round.
    mutable std::recursive_mutex rtp_send_lock_;
    mutable std::recursive_mutex lock_;
    StopSignal stop_;
    enum class CloseState { open, closing, closed };
    CloseState close_state_ = CloseState::open;
    std::condition_variable_any close_done_;

    std::optional<SipRemoteMedia> remote_media_;
    std::optional<Negotiated> negotiated_;
    std::string signalling_host_;
    std::thread playback_thread_;
    std::thread unjoined_playback_thread_;  // the session was closed from its own playback thread
    std::shared_ptr<AudioInputStream> input_stream_;
    std::shared_ptr<AudioOutputStream> output_stream_;

    BoundedQueue<Bytes> microphone_queue_{MAX_AUDIO_QUEUE};
    OutboundSpeechPlayout outbound_;
    LatencyEventHandler latency_event_handler_;

    BoundedQueue<Bytes> local_playback_queue_{MAX_LOCAL_PLAYBACK_QUEUE};
    Pcm16Framer local_playback_framer_{FRAME_BYTES};
    // Remote audio for the speaker (passthrough): the loop hands it to the playback thread, since a
    // speaker write blocks.
    BoundedQueue<Bytes> passthrough_queue_{MAX_LOCAL_PLAYBACK_QUEUE};
    std::mutex playback_wake_mutex_;
    std::condition_variable playback_wake_;
    bool playback_wake_pending_ = false;

    // Shared, so that the loop takes it for each packet without copying the function.
    std::shared_ptr<const AudioHandler> remote_audio_handler_;
    bool remote_audio_passthrough_ = true;

    // The microphone callback runs on the audio device's real-time thread; it reads its handler
    // under a lock of its own and the mute and hold flags as atomics, never waiting on lock_ (which
    // is held while the device is opened and started).
    mutable std::mutex microphone_handler_mutex_;
    AudioHandler local_microphone_handler_;
    bool local_microphone_passthrough_ = true;
    std::atomic<bool> microphone_muted_{false};
    std::atomic<bool> held_{false};

    std::optional<DtmfEvent> dtmf_event_;        // under lock_
    std::condition_variable_any dtmf_progress_;  // with lock_: the event ended or the session closes
    std::mutex dtmf_request_mutex_;              // one telephone event at a time per session

    std::uint16_t sequence_;
    std::uint32_t timestamp_;
    std::uint32_t ssrc_;

    bool running_ = false;
    bool local_audio_running_ = false;

    std::uint64_t packets_received_ = 0;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t bytes_received_ = 0;
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t invalid_packets_ = 0;
    std::optional<double> started_at_;

    // Touched on the session's loop only (start resets the resamplers before the loop sees them).
    bool loop_ended_ = false;   // end_on_loop ran: nothing more is armed
    std::optional<boost::asio::posix::stream_descriptor> socket_wait_;
    boost::asio::steady_timer send_timer_;
    std::optional<RtpSlotSchedule> schedule_;
    std::optional<SourceLatch> latch_;
    Downsampler16kTo8k downsampler_;
    Upsampler8kTo16k upsampler_;
    // Reused from packet to packet, so that the per-frame path allocates nothing.
    RtpUdpTransport::Datagram received_;
    std::vector<std::int16_t> decoded_;
    std::vector<std::int16_t> upsampled_;
    Bytes remote_pcm_;
    std::vector<std::int16_t> frame_samples_;
    std::vector<std::int16_t> downsampled_;
    std::array<std::uint8_t, RTP_SAMPLES_PER_PACKET> payload_{};
    std::array<std::uint8_t, RtpPacket::HEADER_SIZE + RTP_SAMPLES_PER_PACKET> packet_{};
};

SipMediaSession::Core::Core(std::unique_ptr<RtpUdpTransport> transport, Options options)
    : transport_(transport ? std::move(transport)
                           : throw TypeError("transport must be an instance of RtpUdpTransport.")),
      audio_device_(options.audio_device ? std::move(options.audio_device) : std::make_shared<PortAudioDevice>()),
      playback_poll_seconds_(options.playback_poll_seconds),
      send_thread_realtime_priority_(options.send_thread_realtime_priority),
      source_silence_seconds_(options.source_silence_seconds),
      loop_((options.event_loops ? *options.event_loops : EventLoopPool::media()).next()),
      send_timer_(loop_) {
    if (!(playback_poll_seconds_ > 0)) throw ValueError("playback_poll_seconds must be greater than zero.");
    if (!(source_silence_seconds_ >= 0) || !std::isfinite(source_silence_seconds_)) {
        throw ValueError("source_silence_seconds must be zero or more.");
    }
    if (send_thread_realtime_priority_ < 0 || send_thread_realtime_priority_ > 99) {
        throw ValueError("send_thread_realtime_priority must be between 0 and 99.");
    }
    std::mt19937 random(std::random_device{}());
    sequence_ = static_cast<std::uint16_t>(std::uniform_int_distribution<std::uint32_t>(0, 65535)(random));
    timestamp_ = std::uniform_int_distribution<std::uint32_t>(0, 0xFFFFFFFFu)(random);
    ssrc_ = std::uniform_int_distribution<std::uint32_t>(1, 0xFFFFFFFFu)(random);
}

SipMediaSession::Core::~Core() {
    try {
        close();
    } catch (...) {
    }
    // Only when the loop stopped before the session was closed does the wait still hold the
    // socket: the transport owns the descriptor and closes it.
    if (socket_wait_) socket_wait_->release();
    if (unjoined_playback_thread_.joinable()) {
        if (unjoined_playback_thread_.get_id() == std::this_thread::get_id()) {
            // The last reference went with this very thread, whose loop has ended.
            unjoined_playback_thread_.detach();
        } else {
            unjoined_playback_thread_.join();
        }
    }
}

SipMediaSession::SipMediaSession(std::unique_ptr<RtpUdpTransport> transport, Options options)
    : core_(std::make_shared<Core>(std::move(transport), std::move(options))) {}

SipMediaSession::~SipMediaSession() {
    // Dropped from one of its own handlers, the handler still holds the core until it returns.
    try {
        core_->close();
    } catch (...) {
    }
}

int SipMediaSession::local_rtp_port() const { return core_->local_rtp_port(); }
int SipMediaSession::local_rtcp_port() const { return core_->local_rtcp_port(); }
RtpPublicEndpoint SipMediaSession::discover_public_endpoint(std::string_view stun_host, std::int64_t stun_port,
                                                            double timeout_seconds, std::int64_t retries) {
    return core_->discover_public_endpoint(stun_host, stun_port, timeout_seconds, retries);
}
SipRemoteMedia SipMediaSession::configure_remote_sdp(std::optional<std::string_view> remote_sdp) {
    return core_->configure_remote_sdp(remote_sdp);
}
std::optional<SipRemoteMedia> SipMediaSession::remote_media() const { return core_->remote_media(); }
bool SipMediaSession::is_running() const { return core_->is_running(); }
bool SipMediaSession::is_local_audio_running() const { return core_->is_local_audio_running(); }
bool SipMediaSession::is_microphone_muted() const { return core_->is_microphone_muted(); }
bool SipMediaSession::is_held() const { return core_->is_held(); }
SipMediaStats SipMediaSession::stats() const { return core_->stats(); }
std::size_t SipMediaSession::queued_outbound_ai_frames() const { return core_->queued_outbound_ai_frames(); }
void SipMediaSession::start(bool local_audio) { core_->start(local_audio); }
void SipMediaSession::close() { core_->close(); }
void SipMediaSession::set_microphone_muted(bool muted) { core_->set_microphone_muted(muted); }
void SipMediaSession::set_held(bool held) { core_->set_held(held); }
void SipMediaSession::set_signalling_host(std::string host) { core_->set_signalling_host(std::move(host)); }
void SipMediaSession::send_dtmf(std::string_view digit, std::int64_t duration_ms) {
    core_->send_dtmf(digit, duration_ms);
}
void SipMediaSession::set_remote_audio_handler(AudioHandler handler, bool passthrough) {
    core_->set_remote_audio_handler(std::move(handler), passthrough);
}
void SipMediaSession::set_local_microphone_handler(AudioHandler handler, bool passthrough) {
    core_->set_local_microphone_handler(std::move(handler), passthrough);
}
void SipMediaSession::set_latency_event_handler(LatencyEventHandler handler) {
    core_->set_latency_event_handler(std::move(handler));
}
std::size_t SipMediaSession::enqueue_outbound_pcm16(ByteView audio_data) {
    return core_->enqueue_outbound_pcm16(audio_data);
}
int SipMediaSession::finalize_outbound_ai_audio() { return core_->finalize_outbound_ai_audio(); }
std::size_t SipMediaSession::clear_outbound_ai_audio() { return core_->clear_outbound_ai_audio(); }
std::size_t SipMediaSession::enqueue_local_playback_pcm16(ByteView audio_data) {
    return core_->enqueue_local_playback_pcm16(audio_data);
}
int SipMediaSession::finalize_local_playback_audio() { return core_->finalize_local_playback_audio(); }
std::size_t SipMediaSession::clear_local_playback_audio() { return core_->clear_local_playback_audio(); }
bool SipMediaSession::play_local_pcm16(ByteView audio_data) { return core_->play_local_pcm16(audio_data); }

std::unique_ptr<SipMediaSession> SipMediaSession::bind(const BindOptions& bind_options, Options options) {
    auto transport = RtpUdpTransport::bind(bind_options.bind_host, bind_options.port_min, bind_options.port_max,
                                           bind_options.receive_timeout_seconds);
    return std::make_unique<SipMediaSession>(std::move(transport), std::move(options));
}

RtpPublicEndpoint SipMediaSession::Core::discover_public_endpoint(std::string_view stun_host, std::int64_t stun_port,
                                                            double timeout_seconds, std::int64_t retries) {
    RtpPublicEndpoint endpoint = transport_->discover_public_endpoint(stun_host, stun_port, timeout_seconds, retries);
    log_media("STUN mapping public=" + endpoint.host() + ":" + std::to_string(endpoint.port()) +
              " local=0.0.0.0:" + std::to_string(local_rtp_port()));
    return endpoint;
}

SipRemoteMedia SipMediaSession::parse_remote_sdp(std::optional<std::string_view> remote_sdp) {
    return infrastructure::parse_remote_sdp(remote_sdp);
}

SipRemoteMedia SipMediaSession::Core::configure_remote_sdp(std::optional<std::string_view> remote_sdp) {
    SipRemoteMedia media = parse_remote_sdp(remote_sdp);
    std::lock_guard lock(lock_);
    transport_->set_remote_endpoint(media.host(), media.port());
    remote_media_ = media;
    std::optional<int> telephone_events;
    if (media.telephone_event_payload_type()) telephone_events = static_cast<int>(*media.telephone_event_payload_type());
    negotiated_ = Negotiated{media.codec().payload_type(), media.codec().law(), telephone_events};
    log_media("negotiated " + media.codec().name() + "/" + std::to_string(media.codec().sample_rate()) +
              " PT=" + std::to_string(media.codec().payload_type()) + " remote=" + media.host() + ":" +
              std::to_string(media.port()) + " local_rtp=" + std::to_string(local_rtp_port()));
    return media;
}

std::optional<SipRemoteMedia> SipMediaSession::Core::remote_media() const {
    std::lock_guard lock(lock_);
    return remote_media_;
}

bool SipMediaSession::Core::is_running() const {
    std::lock_guard lock(lock_);
    return running_;
}

bool SipMediaSession::Core::is_local_audio_running() const {
    std::lock_guard lock(lock_);
    return local_audio_running_;
}

bool SipMediaSession::Core::is_microphone_muted() const {
    std::lock_guard lock(lock_);
    return microphone_muted_.load();
}

bool SipMediaSession::Core::is_held() const {
    std::lock_guard lock(lock_);
    return held_.load();
}

std::size_t SipMediaSession::Core::queued_outbound_ai_frames() const {
    std::lock_guard lock(lock_);
    return outbound_.queued_frames();
}

SipMediaStats SipMediaSession::Core::stats() const {
    std::lock_guard lock(lock_);
    return SipMediaStats{packets_received_, packets_sent_, bytes_received_, bytes_sent_, invalid_packets_,
                         started_at_};
}

// ---------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------
// Lifecycle

bool SipMediaSession::Core::on_own_loop() const { return loop_.get_executor().running_in_this_thread(); }

void SipMediaSession::Core::start(bool local_audio) {
    const int port = local_rtp_port();
    {
        std::lock_guard lock(lock_);
        if (running_) {
            if (local_audio) {
                open_local_audio_locked();
                start_playback_thread_locked();
            }
            return;
        }
        if (close_state_ != CloseState::open) throw SipMediaError("Media session is closed.");
        if (!remote_media_) throw SipMediaError("Remote media must be configured before start().");
        running_ = true;
        started_at_ = monotonic_seconds();
        stop_.clear();
        upsampler_.reset();
        downsampler_.reset();
        if (local_audio) {
            try {
                open_local_audio_locked();
                start_playback_thread_locked();
            } catch (...) {
                running_ = false;
                stop_.set();
                stop_and_close_quietly(input_stream_.get());
                stop_and_close_quietly(output_stream_.get());
                input_stream_.reset();
                output_stream_.reset();
                local_audio_running_ = false;
                throw;
            }
        }
        // Receiving and pacing begin on the loop; a close racing this start is posted after it.
        boost::asio::post(loop_, [self = shared_from_this()] { self->begin_on_loop(); });
    }
    log_media(std::string("started local_audio=") + python_bool(local_audio) + " rtp=" + std::to_string(port));
}

void SipMediaSession::Core::start_playback_thread_locked() {
    if (playback_thread_.joinable()) return;
    try {
        // The thread holds the core: the session may be dropped while it writes.
        playback_thread_ = std::thread([self = shared_from_this(), name = "sip-local-playback-" +
                                                                          std::to_string(local_rtp_port())] {
            self->playback_loop(name);
        });
    } catch (const std::system_error&) {
        throw SipMediaError("Cannot start the media threads.");
    }
}

void SipMediaSession::Core::close() {
    std::thread playback;
    std::shared_ptr<AudioInputStream> input;
    std::shared_ptr<AudioOutputStream> output;
    bool started;
    {
        std::unique_lock lock(lock_);
        if (close_state_ == CloseState::closed) return;
        if (close_state_ == CloseState::closing) {
            // Another thread is closing. A handler on the session's loop returns at once (the closer
            // waits for the loop to leave the session); anyone else returns once it is closed.
            if (on_own_loop()) return;
            close_done_.wait(lock, [&] { return close_state_ == CloseState::closed; });
            return;
        }
        close_state_ = CloseState::closing;
        started = started_at_.has_value();
        running_ = false;
        stop_.set();
        input = std::move(input_stream_);
        output = std::move(output_stream_);
        input_stream_.reset();
        output_stream_.reset();
        local_audio_running_ = false;
        playback = std::move(playback_thread_);
    }
    dtmf_progress_.notify_all();  // a digit being sent returns at its next slot
    // After stop() returns the microphone callback does not run again.
    stop_and_close_quietly(input.get());
    local_playback_queue_.close();
    passthrough_queue_.close();
    wake_playback();

    // Once the loop has left the session, no handler of it runs any more and the socket's
    // descriptor is back with the transport alone.
    if (started) {
        if (on_own_loop()) {
            end_on_loop();
        } else {
            auto ended = std::make_shared<std::promise<void>>();
            auto done = ended->get_future();
            boost::asio::post(loop_, [self = shared_from_this(), ended] {
                self->end_on_loop();
                ended->set_value();
            });
            // A loop stopped at the process's exit never runs what is posted to it.
            while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (loop_.stopped()) break;
            }
        }
    }
    transport_->close();
    clear_outbound_ai_audio();
    clear_local_playback_audio();
    passthrough_queue_.clear();
    if (playback.joinable()) {
        if (playback.get_id() == std::this_thread::get_id()) {
            unjoined_playback_thread_ = std::move(playback);
        } else {
            // Woken above; at most one speaker write (20 ms of audio) is left to finish.
            playback.join();
        }
    }
    // The speaker goes last: no writer is left that could be blocked in a write to it.
    stop_and_close_quietly(output.get());
    const SipMediaStats s = stats();
    log_media("stopped rx=" + std::to_string(s.packets_received) + " tx=" + std::to_string(s.packets_sent) +
              " invalid=" + std::to_string(s.invalid_packets));
    {
        std::lock_guard lock(lock_);
        close_state_ = CloseState::closed;
    }
    close_done_.notify_all();
}

void SipMediaSession::Core::open_local_audio_locked() {
    if (input_stream_ && output_stream_) return;
    const AudioStreamFormat format{DEVICE_SAMPLE_RATE, CHANNELS, DEVICE_SAMPLES_PER_PACKET};
    std::shared_ptr<AudioInputStream> input;
    std::shared_ptr<AudioOutputStream> output;
    try {
        input = audio_device_->open_input(
            format, [this](std::span<const std::uint8_t> block, std::size_t frames) { on_microphone_block(block, frames); });
        output = audio_device_->open_output(format);
        input->start();
        output->start();
    } catch (const std::exception& e) {
        stop_and_close_quietly(input.get());
        stop_and_close_quietly(output.get());
        std::throw_with_nested(SipMediaError(std::string("Cannot open local microphone/speaker for SIP call: ") + e.what()));
    }
    input_stream_ = std::move(input);
    output_stream_ = std::move(output);
    local_audio_running_ = true;
    log_media("local microphone/speaker opened at 16000 Hz");
}

// ---------------------------------------------------------------------------------------------
// Mute, hold and handlers

void SipMediaSession::Core::set_microphone_muted(bool muted) {
    std::lock_guard lock(lock_);
    microphone_muted_.store(muted);
    if (muted) microphone_queue_.clear();
}

void SipMediaSession::Core::set_held(bool held) {
    {
        std::lock_guard lock(lock_);
        held_.store(held);
    }
    if (held) {
        clear_outbound_ai_audio();
        clear_local_playback_audio();
    }
}

void SipMediaSession::Core::set_remote_audio_handler(AudioHandler handler, bool passthrough) {
    auto shared = handler ? std::make_shared<const AudioHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(lock_);
    remote_audio_handler_ = std::move(shared);
    remote_audio_passthrough_ = passthrough;
}

void SipMediaSession::Core::set_local_microphone_handler(AudioHandler handler, bool passthrough) {
    std::lock_guard lock(microphone_handler_mutex_);
    local_microphone_handler_ = std::move(handler);
    local_microphone_passthrough_ = passthrough;
}

void SipMediaSession::Core::set_latency_event_handler(LatencyEventHandler handler) {
    std::lock_guard lock(lock_);
    latency_event_handler_ = std::move(handler);
}

void SipMediaSession::Core::log_unless_stopping(const std::string& line) const {
    if (!stop_.is_set()) log_media(line);
}

template <typename Call>
void SipMediaSession::Core::call_guarded(std::string_view what, Call&& call) const {
    // A caller's handler must never end one of the session's threads.
    try {
        call();
    } catch (const std::exception& e) {
        log_unless_stopping(std::string(what) + " error: " + e.what());
    } catch (...) {
        log_unless_stopping(std::string(what) + " error: unknown error");
    }
}

SipMediaSession::Core::LatencyEvent SipMediaSession::Core::note_latency_locked(std::string stage, std::uint64_t stream,
                                                                   const std::string& extra) {
    const double t = monotonic_seconds();
    log_line("[latency] ts=" + seconds_text(t) + " stage=" + stage + " stream=" + std::to_string(stream) + extra);
    return LatencyEvent{std::move(stage), stream, t};
}

void SipMediaSession::Core::emit_latency(const std::vector<LatencyEvent>& events) {
    if (events.empty()) return;
    LatencyEventHandler handler;
    {
        std::lock_guard lock(lock_);
        handler = latency_event_handler_;
    }
    if (!handler) return;
    for (const auto& e : events) {
        call_guarded("latency event handler", [&] { handler(e.stage, e.stream, e.at); });
    }
}

void SipMediaSession::Core::on_microphone_block(std::span<const std::uint8_t> block, std::size_t frames) {
    if (frames == 0 || stop_.is_set()) return;
    const std::size_t bytes = frames * SAMPLE_WIDTH_BYTES;
    if (block.size() < bytes) return;
    if (microphone_muted_.load() || held_.load()) return;
    AudioHandler handler;
    bool passthrough;
    {
        std::lock_guard lock(microphone_handler_mutex_);
        handler = local_microphone_handler_;
        passthrough = local_microphone_passthrough_;
    }
    Bytes frame(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(bytes));
    if (handler) call_guarded("local audio handler", [&] { handler(frame); });
    if (!passthrough) return;
    microphone_queue_.put_dropping_oldest(std::move(frame));
}

// ---------------------------------------------------------------------------------------------
// Outbound translated speech

std::size_t SipMediaSession::Core::enqueue_outbound_pcm16(ByteView audio_data) {
    std::vector<LatencyEvent> events;
    std::size_t queued = 0;
    {
        std::lock_guard lock(lock_);
        const auto result = outbound_.enqueue(audio_data);
        queued = result.queued;
        if (result.stream_opened) events.push_back(note_latency_locked("media_stream_open", result.stream_id));
        if (result.first_frame_queue_frames) {
            events.push_back(note_latency_locked("media_first_frame_queued", result.stream_id,
                                                 " queue_frames=" + std::to_string(*result.first_frame_queue_frames)));
        }
    }
    emit_latency(events);
    return queued;
}

int SipMediaSession::Core::finalize_outbound_ai_audio() {
    std::lock_guard lock(lock_);
    return outbound_.finalize();
}

std::size_t SipMediaSession::Core::clear_outbound_ai_audio() {
    std::lock_guard lock(lock_);
    return outbound_.clear();
}

// ---------------------------------------------------------------------------------------------
// Local playback

std::size_t SipMediaSession::Core::enqueue_local_playback_pcm16(ByteView audio_data) {
    if (audio_data.empty()) return 0;
    std::size_t queued = 0;
    {
        std::lock_guard lock(lock_);
        for (auto& frame : local_playback_framer_.append(audio_data)) {
            if (local_playback_queue_.try_put(std::move(frame))) ++queued;
        }
    }
    if (queued > 0) wake_playback();
    return queued;
}

int SipMediaSession::Core::finalize_local_playback_audio() {
    int queued = 0;
    {
        std::lock_guard lock(lock_);
        auto tail = local_playback_framer_.take_padded_tail();
        if (!tail) return 0;
        queued = local_playback_queue_.try_put(std::move(*tail)) ? 1 : 0;
    }
    if (queued > 0) wake_playback();
    return queued;
}

std::size_t SipMediaSession::Core::clear_local_playback_audio() {
    std::lock_guard lock(lock_);
    std::size_t removed = local_playback_framer_.clear() ? 1 : 0;
    removed += local_playback_queue_.clear();
    return removed;
}

bool SipMediaSession::Core::play_local_pcm16(ByteView audio_data) { return enqueue_local_playback_pcm16(audio_data) > 0; }

void SipMediaSession::Core::wake_playback() {
    {
        std::lock_guard lock(playback_wake_mutex_);
        playback_wake_pending_ = true;
    }
    playback_wake_.notify_one();
}

// The one writer of the speaker: remote audio passed through by the loop and frames queued for
// local playback, each as it comes. Its writes block at the device's pace, which is why it has a
// thread of its own.
void SipMediaSession::Core::playback_loop(std::string thread_name) {
    set_current_thread_name(thread_name);
    const auto poll = std::chrono::duration<double>(playback_poll_seconds_);
    while (!stop_.is_set()) {
        if (auto frame = passthrough_queue_.try_get()) {
            write_speaker(*frame);
            continue;
        }
        if (auto frame = local_playback_queue_.try_get()) {
            write_speaker(*frame);
            continue;
        }
        std::unique_lock lock(playback_wake_mutex_);
        playback_wake_.wait_for(lock, poll, [&] { return playback_wake_pending_; });
        playback_wake_pending_ = false;
    }
}

void SipMediaSession::Core::write_speaker(ByteView pcm16) {
    if (pcm16.empty() || stop_.is_set()) return;
    std::shared_ptr<AudioOutputStream> output;
    {
        std::lock_guard lock(lock_);
        output = output_stream_;
    }
    if (!output) return;
    try {
        output->write(pcm16);
    } catch (const std::exception& e) {
        log_unless_stopping(std::string("audio output error: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// The session's loop

void SipMediaSession::Core::begin_on_loop() {
    if (loop_ended_ || stop_.is_set()) return;
    if (send_thread_realtime_priority_ > 0) request_realtime_priority(send_thread_realtime_priority_);
    latch_.emplace(source_silence_seconds_, monotonic_seconds());
    try {
        socket_wait_.emplace(loop_, transport_->rtp_descriptor());
    } catch (const std::exception& e) {
        // Reception ends for the session, as after any receive fault; sending goes on.
        log_unless_stopping(std::string("RTP receive error: ") + e.what());
    }
    schedule_.emplace(SteadyClock::now(), PACKET_INTERVAL, 5, SEND_PHASE_GRID);
    on_send_timer();  // sends the first slot, or waits for it when it lies ahead on the grid
    if (socket_wait_ && !loop_ended_) receive_available();  // what arrived before start, then waits
}

void SipMediaSession::Core::end_on_loop() {
    if (loop_ended_) return;
    loop_ended_ = true;
    send_timer_.cancel();
    // Hands the descriptor back without closing it: the transport owns it and closes it next.
    if (socket_wait_) {
        socket_wait_->release();
        socket_wait_.reset();
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void SipMediaSession::Core::await_readable() {
    socket_wait_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                             [self = shared_from_this()](const boost::system::error_code& error) {
                                 if (self->loop_ended_ || error == boost::asio::error::operation_aborted) return;
                                 if (error) {
                                     self->log_unless_stopping("RTP receive error: " + error.message());
                                     self->socket_wait_->release();
                                     self->socket_wait_.reset();
                                     return;
                                 }
                                 self->receive_available();
                             });
}

void SipMediaSession::Core::receive_available() {
    // One datagram per wake-up, then the wait again. Re-arming the wait makes the loop report at once
    // a socket that still holds datagrams, so a paced stream (a packet every 20 ms) costs one read
    // per packet, not a second one that finds nothing, and a flooded socket takes its turns with the
    // other calls on the loop.
    if (loop_ended_ || stop_.is_set()) return;
    bool received;
    try {
        received = transport_->receive_available(received_);
    } catch (const std::exception& e) {
        log_unless_stopping(std::string("RTP receive error: ") + e.what());
        if (!loop_ended_) {
            socket_wait_->release();
            socket_wait_.reset();
        }
        return;
    }
    if (received) handle_datagram(received_);
    if (!loop_ended_ && !stop_.is_set() && socket_wait_) await_readable();
}

void SipMediaSession::Core::handle_datagram(const RtpUdpTransport::Datagram& datagram) {
    try {
        const ParsedRtp rtp = parse_rtp(datagram.data);
        std::optional<Negotiated> negotiated;
        std::pair<std::string, int> negotiated_address;
        std::string signalling_host;
        {
            std::lock_guard lock(lock_);
            negotiated = negotiated_;
            if (remote_media_) negotiated_address = {remote_media_->host(), remote_media_->port()};
            signalling_host = signalling_host_;
        }
        // Telephone events and comfort noise from the peer end here, uncounted.
        if (!negotiated || rtp.payload_type != negotiated->payload_type) return;
        const double now = monotonic_seconds();
        switch (latch_->observe(datagram.host, datagram.port, rtp, now, negotiated_address, signalling_host)) {
            case SourceLatch::Verdict::ignore:
                return;
            case SourceLatch::Verdict::switch_to:
                transport_->set_remote_endpoint(datagram.host, datagram.port);
                latch_->latch(datagram.host, datagram.port, now);
                log_media("symmetric RTP source " + datagram.host + ":" + std::to_string(datagram.port));
                break;
            case SourceLatch::Verdict::current:
                break;
        }
        g711::decode_into(negotiated->law, rtp.payload, decoded_);
        upsampler_.process_into(decoded_, upsampled_);
        pcm16::from_samples_into(upsampled_, remote_pcm_);
    } catch (const std::exception&) {
        std::lock_guard lock(lock_);
        ++invalid_packets_;
        return;
    }

    std::shared_ptr<const AudioHandler> handler;
    bool to_speaker;
    {
        std::lock_guard lock(lock_);
        if (held_.load()) {
            ++packets_received_;
            bytes_received_ += datagram.data.size();
            return;
        }
        handler = remote_audio_handler_;
        to_speaker = remote_audio_passthrough_ && local_audio_running_;
    }
    if (handler) call_guarded("remote audio handler", [&] { (*handler)(remote_pcm_); });
    if (to_speaker && !remote_pcm_.empty() && passthrough_queue_.try_put(remote_pcm_)) wake_playback();
    std::lock_guard lock(lock_);
    ++packets_received_;
    bytes_received_ += datagram.data.size();
}

// ---------------------------------------------------------------------------------------------
// Sending

void SipMediaSession::Core::arm_send_timer() {
    send_timer_.expires_at(schedule_->next_slot());
    send_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->loop_ended_) return;
        self->on_send_timer();
    });
}

void SipMediaSession::Core::on_send_timer() {
    // Overdue slots (a loop held up by other work) go out back to back until the schedule is met
    // again; beyond five slots late the schedule restarts from now instead.
    for (;;) {
        if (loop_ended_ || stop_.is_set()) return;
        const auto now = SteadyClock::now();
        if (schedule_->next_slot() > now) break;
        schedule_->catch_up(now);
        send_slot();
        schedule_->advance();
    }
    arm_send_timer();
}

void SipMediaSession::Core::send_slot() {
    enum class Source { idle, speech, microphone, telephone_event };
    Source source = Source::idle;
    Bytes frame;
    std::optional<std::uint64_t> underruns_to_log;
    std::optional<Negotiated> negotiated;
    DtmfPacket dtmf{};
    {
        std::lock_guard lock(lock_);
        // Without the speaker, frames queued for it are taken and discarded.
        if (!local_audio_running_ && local_playback_queue_.size() > 0) local_playback_queue_.clear();
        negotiated = negotiated_;
        if (dtmf_in_progress_locked()) {
            // The slot belongs to the telephone event: its next packet, no audio.
            DtmfEvent& e = *dtmf_event_;
            source = Source::telephone_event;
            if (e.next_duration < e.target) {
                dtmf = DtmfPacket{e.payload_type, e.event, e.timestamp, e.next_duration, false,
                                  e.next_duration == DTMF_STEP};
                e.next_duration += DTMF_STEP;
            } else {
                dtmf = DtmfPacket{e.payload_type, e.event, e.timestamp, e.target, true, false};
                ++e.end_packets_sent;
            }
        } else {
            const bool held = held_.load();
            auto slot = outbound_.take_slot(held);
            if (!held) {
                if (slot.kind == OutboundSpeechPlayout::SlotKind::speech) {
                    source = Source::speech;
                    frame = std::move(slot.frame);
                } else if (slot.kind == OutboundSpeechPlayout::SlotKind::underrun) {
                    if (slot.underruns == 1 || slot.underruns % 10 == 0) underruns_to_log = slot.underruns;
                } else if (auto mic = microphone_queue_.try_get()) {
                    source = Source::microphone;
                    frame = std::move(*mic);
                }
            }
        }
    }
    if (source == Source::telephone_event) {
        send_dtmf_packet(dtmf);
        return;
    }
    if (underruns_to_log) {
        log_media("outbound AI RTP underrun; rebuffering count=" + std::to_string(*underruns_to_log));
    }
    try {
        if (!negotiated) return;
        bool sent;
        if (source == Source::idle) {
            // Silence resets the filter so that speech after it starts from a clean state.
            downsampler_.reset();
            payload_.fill(g711::silence(negotiated->law));
            sent = send_audio_payload(payload_);
        } else {
            pcm16::to_samples_into(frame, frame_samples_);
            downsampler_.process_into(frame_samples_, downsampled_);
            if (downsampled_.size() != payload_.size()) {
                throw SipMediaError("G.711 RTP payload must contain exactly " + std::to_string(RTP_SAMPLES_PER_PACKET) +
                                    " samples; got " + std::to_string(downsampled_.size()) + ".");
            }
            g711::encode_into(negotiated->law, downsampled_, payload_);
            sent = send_audio_payload(payload_);
        }
        if (sent && source == Source::speech) {
            std::vector<LatencyEvent> events;
            {
                std::lock_guard lock(lock_);
                if (auto stream = outbound_.note_speech_frame_sent()) {
                    events.push_back(note_latency_locked("first_tts_rtp_sent", *stream));
                }
            }
            emit_latency(events);
        }
    } catch (const std::exception& e) {
        log_unless_stopping(std::string("RTP send error: ") + e.what());
    }
}

bool SipMediaSession::Core::send_audio_payload(ByteView payload) {
    std::lock_guard send_lock(rtp_send_lock_);
    int payload_type;
    std::uint16_t sequence;
    std::uint32_t timestamp;
    std::uint32_t ssrc;
    {
        std::lock_guard lock(lock_);
        if (!negotiated_) return false;
        // A telephone event that began after this slot's choice owns the stream now; its
        // timestamp was taken as this packet's, so this packet must not go out.
        if (dtmf_in_progress_locked()) return false;
        if (payload.size() != RTP_SAMPLES_PER_PACKET) {
            throw SipMediaError("G.711 RTP payload must contain exactly " + std::to_string(RTP_SAMPLES_PER_PACKET) +
                                " samples; got " + std::to_string(payload.size()) + ".");
        }
        payload_type = negotiated_->payload_type;
        sequence = sequence_;
        timestamp = timestamp_;
        ssrc = ssrc_;
    }
    constexpr std::size_t length = RtpPacket::HEADER_SIZE;
    RtpPacket::write_header(packet_, payload_type, false, sequence, timestamp, ssrc);
    std::copy(payload.begin(), payload.end(), packet_.begin() + static_cast<std::ptrdiff_t>(length));
    const std::size_t sent = transport_->send_datagram(ByteView(packet_.data(), length + payload.size()));
    std::lock_guard lock(lock_);
    ++packets_sent_;
    bytes_sent_ += sent;
    sequence_ = static_cast<std::uint16_t>(sequence + 1);
    timestamp_ = timestamp + static_cast<std::uint32_t>(RTP_SAMPLES_PER_PACKET);
    return true;
}

// ---------------------------------------------------------------------------------------------
// DTMF

bool SipMediaSession::Core::dtmf_in_progress_locked() const { return dtmf_event_ && !dtmf_event_->done; }

void SipMediaSession::Core::send_dtmf(std::string_view digit, std::int64_t duration_ms) {
    const auto event = static_cast<std::uint8_t>(dtmf_event_code(digit));
    duration_ms = std::clamp<std::int64_t>(duration_ms, 80, 1000);
    const auto target =
        std::max<std::uint32_t>(DTMF_STEP, static_cast<std::uint32_t>(RTP_CLOCK_RATE * duration_ms / 1000));
    auto check_ready = [&]() -> int {
        std::lock_guard lock(lock_);
        if (!negotiated_ || !negotiated_->telephone_event_payload_type) {
            throw SipMediaError("Remote SDP did not negotiate telephone-event/8000.");
        }
        if (!running_) throw SipMediaError("Media session is not running.");
        return *negotiated_->telephone_event_payload_type;
    };
    check_ready();
    // The event's packets go out in the session's send slots on its loop; waiting there for them
    // would stop the very loop that sends them.
    if (on_own_loop()) throw SipMediaError("send_dtmf cannot wait on the media session's own event loop.");

    // One event at a time: a second request waits for the first to end instead of sharing its
    // in-progress state, which would let audio in mid-event and give both events one timestamp.
    std::lock_guard one_event(dtmf_request_mutex_);
    {
        // Under the send lock, so that no audio packet is half-way out with the timestamp taken.
        std::lock_guard send_lock(rtp_send_lock_);
        std::lock_guard lock(lock_);
        const int payload_type = check_ready();
        dtmf_event_ = DtmfEvent{payload_type, event, timestamp_, target, DTMF_STEP};
    }
    std::unique_lock lock(lock_);
    dtmf_progress_.wait(lock, [&] { return dtmf_event_->done || close_state_ != CloseState::open; });
    const std::exception_ptr error = dtmf_event_->done ? dtmf_event_->error : nullptr;
    dtmf_event_.reset();
    lock.unlock();
    // A close that shut the transport mid-event ends the event like the stop signal does.
    if (error && !stop_.is_set()) std::rethrow_exception(error);
}

void SipMediaSession::Core::send_dtmf_packet(const DtmfPacket& packet) {
    std::exception_ptr error;
    try {
        send_telephone_event(packet.payload_type, packet.event, packet.timestamp, packet.duration, packet.end,
                             packet.marker);
    } catch (...) {
        error = std::current_exception();
    }
    bool finished = false;
    {
        std::lock_guard lock(lock_);
        if (dtmf_in_progress_locked() && (error || dtmf_event_->end_packets_sent == DTMF_END_PACKETS)) {
            dtmf_event_->done = true;
            dtmf_event_->error = error;
            // Audio resumes right after the event.
            if (!error) timestamp_ = dtmf_event_->timestamp + dtmf_event_->target;
            finished = true;
        }
    }
    if (finished) dtmf_progress_.notify_all();
}

void SipMediaSession::Core::send_telephone_event(int payload_type, std::uint8_t event, std::uint32_t timestamp,
                                                 std::uint32_t duration, bool end, bool marker) {
    std::lock_guard send_lock(rtp_send_lock_);
    std::uint16_t sequence;
    std::uint32_t ssrc;
    {
        std::lock_guard lock(lock_);
        sequence = sequence_;
        sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
        ssrc = ssrc_;
    }
    constexpr std::uint8_t VOLUME = 10;
    constexpr std::size_t length = RtpPacket::HEADER_SIZE;
    RtpPacket::write_header(packet_, payload_type, marker, sequence, timestamp, ssrc);
    packet_[length] = event;
    packet_[length + 1] = static_cast<std::uint8_t>((end ? 0x80 : 0x00) | VOLUME);
    packet_[length + 2] = static_cast<std::uint8_t>((duration >> 8) & 0xFF);
    packet_[length + 3] = static_cast<std::uint8_t>(duration & 0xFF);
    const std::size_t sent = transport_->send_datagram(ByteView(packet_.data(), length + 4));
    std::lock_guard lock(lock_);
    ++packets_sent_;
    bytes_sent_ += sent;
}

}  // namespace quorvel::infrastructure
