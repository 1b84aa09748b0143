#include "infrastructure/media/sip_media_session.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>
#include <utility>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "infrastructure/media/g711.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/portaudio_device.hpp"
#include "infrastructure/media/rtp_slot_schedule.hpp"
#include "infrastructure/media/sdp_answer.hpp"

namespace quorvel::infrastructure {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The session whose worker loop runs on this thread, if any.
thread_local const void* current_session = nullptr;
constexpr auto PACKET_INTERVAL = std::chrono::milliseconds(20);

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

    void open_local_audio_locked();
    void on_microphone_block(std::span<const std::uint8_t> block, std::size_t frames);

    void receive_loop(std::string thread_name);
    void handle_datagram(RtpUdpTransport::Datagram& datagram, SourceLatch& latch);
    void send_loop(std::string thread_name);
    void send_slot(const Bytes& idle_frame);
    bool send_audio_payload(ByteView payload);
    void send_telephone_event(int payload_type, std::uint8_t event, std::uint32_t timestamp, std::uint32_t duration,
                              bool end, bool marker);
    void playback_loop(std::string thread_name);
    void write_speaker(ByteView pcm16);

    void emit_latency(const std::vector<LatencyEvent>& events);
    LatencyEvent note_latency_locked(std::string stage, std::uint64_t stream, const std::string& extra = "");
    void log_unless_stopping(const std::string& line) const;
    void call_guarded(std::string_view what, const std::function<void()>& call) const;

    const std::unique_ptr<RtpUdpTransport> transport_;
    const std::shared_ptr<AudioDevice> audio_device_;
    const double playback_poll_seconds_;
    const int send_thread_realtime_priority_;
    const double source_silence_seconds_;

    // Order: rtp_send_lock_ before lock_, never the other way round.
    mutable std::recursive_mutex rtp_send_lock_;
    mutable std::recursive_mutex lock_;
    StopSignal stop_;
    enum class CloseState { open, closing, closed };
    CloseState close_state_ = CloseState::open;
    std::condition_variable_any close_done_;

    std::optional<SipRemoteMedia> remote_media_;
    std::string signalling_host_;
    std::vector<std::thread> threads_;
    std::vector<std::thread> unjoined_threads_;  // closed from a thread of this session
    std::shared_ptr<AudioInputStream> input_stream_;
    std::shared_ptr<AudioOutputStream> output_stream_;

    BoundedQueue<Bytes> microphone_queue_{MAX_AUDIO_QUEUE};
    OutboundSpeechPlayout outbound_;
    LatencyEventHandler latency_event_handler_;

    BoundedQueue<Bytes> local_playback_queue_{MAX_LOCAL_PLAYBACK_QUEUE};
    Pcm16Framer local_playback_framer_{FRAME_BYTES};

    AudioHandler remote_audio_handler_;
    bool remote_audio_passthrough_ = true;

    // The microphone callback runs on the audio device's real-time thread; it reads its handler
    // under a lock of its own and the mute and hold flags as atomics, never waiting on lock_ (which
    // is held while the device is opened and started).
    mutable std::mutex microphone_handler_mutex_;
    AudioHandler local_microphone_handler_;
    bool local_microphone_passthrough_ = true;
    std::atomic<bool> microphone_muted_{false};
    std::atomic<bool> held_{false};

    bool dtmf_active_ = false;
    std::mutex dtmf_request_mutex_;  // one telephone event at a time per session

    // The receive thread (passthrough) and the playback thread both write to the one speaker stream.
    std::mutex speaker_write_mutex_;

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

    // Each used by one thread only: the downsampler by the send thread, the upsampler by the
    // receive thread; start resets both before those threads exist.
    Downsampler16kTo8k downsampler_;
    Upsampler8kTo16k upsampler_;
};

SipMediaSession::Core::Core(std::unique_ptr<RtpUdpTransport> transport, Options options)
    : transport_(transport ? std::move(transport)
                           : throw TypeError("transport must be an instance of RtpUdpTransport.")),
      audio_device_(options.audio_device ? std::move(options.audio_device) : std::make_shared<PortAudioDevice>()),
      playback_poll_seconds_(options.playback_poll_seconds),
      send_thread_realtime_priority_(options.send_thread_realtime_priority),
      source_silence_seconds_(options.source_silence_seconds) {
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
    for (auto* threads : {&threads_, &unjoined_threads_}) {
        for (auto& t : *threads) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id()) {
                // The last reference went with this very thread, whose loop has ended: it cannot
                // wait for itself.
                t.detach();
            } else {
                t.join();
            }
        }
    }
}

SipMediaSession::SipMediaSession(std::unique_ptr<RtpUdpTransport> transport, Options options)
    : core_(std::make_shared<Core>(std::move(transport), std::move(options))) {}

SipMediaSession::~SipMediaSession() {
    // Dropped from one of its own threads, close lets that thread go; it holds the core until its
    // loop has ended.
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
// Lifecycle

void SipMediaSession::Core::start(bool local_audio) {
    const int port = local_rtp_port();
    std::vector<std::thread> started;
    bool threads_failed = false;
    {
        std::lock_guard lock(lock_);
        if (running_) {
            if (local_audio) open_local_audio_locked();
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
            } catch (...) {
                running_ = false;
                stop_.set();
                throw;
            }
        }
        // The threads are made while the lock is held, so that a close racing this start always
        // finds every one of them to join; each waits for the lock before its first turn.
        try {
            // Each thread holds the core: the session may be dropped from one of them.
            const auto self = shared_from_this();
            threads_.emplace_back([self, name = "sip-rtp-rx-" + std::to_string(port)] { self->receive_loop(name); });
            threads_.emplace_back([self, name = "sip-rtp-tx-" + std::to_string(port)] { self->send_loop(name); });
            threads_.emplace_back(
                [self, name = "sip-local-playback-" + std::to_string(port)] { self->playback_loop(name); });
        } catch (const std::system_error&) {
            threads_failed = true;
            running_ = false;
            stop_.set();
            started = std::move(threads_);
            threads_.clear();
        }
    }
    if (threads_failed) {
        for (auto& t : started) t.join();
        std::shared_ptr<AudioInputStream> input;
        std::shared_ptr<AudioOutputStream> output;
        {
            std::lock_guard lock(lock_);
            input = std::move(input_stream_);
            output = std::move(output_stream_);
            local_audio_running_ = false;
        }
        stop_and_close_quietly(input.get());
        stop_and_close_quietly(output.get());
        throw SipMediaError("Cannot start the media threads.");
    }
    log_media(std::string("started local_audio=") + python_bool(local_audio) + " rtp=" + std::to_string(port));
}

void SipMediaSession::Core::close() {
    std::vector<std::thread> threads;
    std::shared_ptr<AudioInputStream> input;
    std::shared_ptr<AudioOutputStream> output;
    {
        std::unique_lock lock(lock_);
        if (close_state_ == CloseState::closed) return;
        if (close_state_ == CloseState::closing) {
            // Another thread is closing. A handler on one of our own threads returns at once (the
            // closer is waiting to join it); anyone else returns once the session is closed.
            if (current_session == this) return;
            close_done_.wait(lock, [&] { return close_state_ == CloseState::closed; });
            return;
        }
        close_state_ = CloseState::closing;
        running_ = false;
        stop_.set();
        input = std::move(input_stream_);
        output = std::move(output_stream_);
        input_stream_.reset();
        output_stream_.reset();
        local_audio_running_ = false;
        threads = std::move(threads_);
        threads_.clear();
    }
    // After stop() returns the microphone callback does not run again.
    stop_and_close_quietly(input.get());
    local_playback_queue_.close();  // wakes the playback thread's wait for a frame
    // The transport wakes a pending receive by shutting the socket down and releases its
    // descriptors only after every call in flight has left; sends after this fail quietly
    // because the stop signal is set.
    transport_->close();
    clear_outbound_ai_audio();
    clear_local_playback_audio();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            // A handler closed the session from this very thread: it ends its loop when the
            // handler returns, and whoever destroys the core joins it.
            unjoined_threads_.push_back(std::move(t));
        } else {
            t.join();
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
    std::lock_guard lock(lock_);
    remote_audio_handler_ = std::move(handler);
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

void SipMediaSession::Core::call_guarded(std::string_view what, const std::function<void()>& call) const {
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
    std::lock_guard lock(lock_);
    std::size_t queued = 0;
    for (auto& frame : local_playback_framer_.append(audio_data)) {
        if (local_playback_queue_.try_put(std::move(frame))) ++queued;
    }
    return queued;
}

int SipMediaSession::Core::finalize_local_playback_audio() {
    std::lock_guard lock(lock_);
    auto tail = local_playback_framer_.take_padded_tail();
    if (!tail) return 0;
    return local_playback_queue_.try_put(std::move(*tail)) ? 1 : 0;
}

std::size_t SipMediaSession::Core::clear_local_playback_audio() {
    std::lock_guard lock(lock_);
    std::size_t removed = local_playback_framer_.clear() ? 1 : 0;
    removed += local_playback_queue_.clear();
    return removed;
}

bool SipMediaSession::Core::play_local_pcm16(ByteView audio_data) { return enqueue_local_playback_pcm16(audio_data) > 0; }

void SipMediaSession::Core::playback_loop(std::string thread_name) {
    set_current_thread_name(thread_name);
    current_session = this;
    const auto poll = std::chrono::duration<double>(playback_poll_seconds_);
    while (!stop_.is_set()) {
        auto frame = local_playback_queue_.get_for(poll);
        if (!frame || stop_.is_set()) continue;
        write_speaker(*frame);
    }
}

void SipMediaSession::Core::write_speaker(ByteView pcm16) {
    if (pcm16.empty()) return;
    std::shared_ptr<AudioOutputStream> output;
    {
        std::lock_guard lock(lock_);
        output = output_stream_;
    }
    if (!output) return;
    try {
        std::lock_guard one_writer(speaker_write_mutex_);
        output->write(pcm16);
    } catch (const std::exception& e) {
        log_unless_stopping(std::string("audio output error: ") + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void SipMediaSession::Core::receive_loop(std::string thread_name) {
    set_current_thread_name(thread_name);
    current_session = this;
    SourceLatch latch(source_silence_seconds_, monotonic_seconds());
    while (!stop_.is_set()) {
        std::optional<RtpUdpTransport::Datagram> datagram;
        try {
            datagram = transport_->receive_datagram();
        } catch (const std::exception& e) {
            log_unless_stopping(std::string("RTP receive error: ") + e.what());
            return;
        }
        if (!datagram || stop_.is_set()) continue;
        handle_datagram(*datagram, latch);
    }
}

void SipMediaSession::Core::handle_datagram(RtpUdpTransport::Datagram& datagram, SourceLatch& latch) {
    Bytes audio;
    try {
        const ParsedRtp rtp = parse_rtp(datagram.data);
        std::optional<SipAudioCodec> codec;
        std::pair<std::string, int> negotiated;
        std::string signalling_host;
        {
            std::lock_guard lock(lock_);
            if (remote_media_) {
                codec = remote_media_->codec();
                negotiated = {remote_media_->host(), remote_media_->port()};
            }
            signalling_host = signalling_host_;
        }
        // Telephone events and comfort noise from the peer end here, uncounted.
        if (!codec || rtp.payload_type != codec->payload_type()) return;
        const double now = monotonic_seconds();
        switch (latch.observe(datagram.host, datagram.port, rtp, now, negotiated, signalling_host)) {
            case SourceLatch::Verdict::ignore:
                return;
            case SourceLatch::Verdict::switch_to:
                transport_->set_remote_endpoint(datagram.host, datagram.port);
                latch.latch(datagram.host, datagram.port, now);
                log_media("symmetric RTP source " + datagram.host + ":" + std::to_string(datagram.port));
                break;
            case SourceLatch::Verdict::current:
                break;
        }
        audio = pcm16::from_samples(upsampler_.process(g711::decode(codec->law(), rtp.payload)));
    } catch (const std::exception&) {
        std::lock_guard lock(lock_);
        ++invalid_packets_;
        return;
    }

    AudioHandler handler;
    bool passthrough;
    bool held;
    {
        std::lock_guard lock(lock_);
        handler = remote_audio_handler_;
        passthrough = remote_audio_passthrough_;
        held = held_.load();
        if (held) {
            ++packets_received_;
            bytes_received_ += datagram.data.size();
            return;
        }
    }
    if (handler) call_guarded("remote audio handler", [&] { handler(audio); });
    if (passthrough) write_speaker(audio);
    std::lock_guard lock(lock_);
    ++packets_received_;
    bytes_received_ += datagram.data.size();
}

// ---------------------------------------------------------------------------------------------
// Sending

void SipMediaSession::Core::send_loop(std::string thread_name) {
    set_current_thread_name(thread_name);
    current_session = this;
    if (send_thread_realtime_priority_ > 0) request_realtime_priority(send_thread_realtime_priority_);
    const Bytes idle_frame(FRAME_BYTES, 0);
    RtpSlotSchedule schedule(SteadyClock::now(), PACKET_INTERVAL);
    while (!stop_.is_set()) {
        const auto now = SteadyClock::now();
        if (schedule.next_slot() > now) {
            if (stop_.wait_until(schedule.next_slot())) break;
        } else {
            schedule.catch_up(now);
        }
        send_slot(idle_frame);
        schedule.advance();
    }
}

void SipMediaSession::Core::send_slot(const Bytes& idle_frame) {
    enum class Source { idle, speech, microphone };
    Source source = Source::idle;
    Bytes frame;
    std::optional<std::uint64_t> underruns_to_log;
    {
        std::lock_guard lock(lock_);
        if (dtmf_active_) return;  // the slot belongs to the telephone event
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
    if (underruns_to_log) {
        log_media("outbound AI RTP underrun; rebuffering count=" + std::to_string(*underruns_to_log));
    }
    try {
        std::optional<SipAudioCodec> codec;
        {
            std::lock_guard lock(lock_);
            if (remote_media_) codec = remote_media_->codec();
        }
        if (!codec) return;
        bool sent;
        if (source == Source::idle) {
            // Silence resets the filter so that speech after it starts from a clean state.
            downsampler_.reset();
            sent = send_audio_payload(Bytes(RTP_SAMPLES_PER_PACKET, g711::silence(codec->law())));
        } else {
            sent = send_audio_payload(g711::encode(codec->law(), downsampler_.process(pcm16::to_samples(frame))));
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
        if (!remote_media_) return false;
        // A telephone event that began after this slot's choice owns the stream now; its
        // timestamp was taken as this packet's, so this packet must not go out.
        if (dtmf_active_) return false;
        if (payload.size() != RTP_SAMPLES_PER_PACKET) {
            throw SipMediaError("G.711 RTP payload must contain exactly " + std::to_string(RTP_SAMPLES_PER_PACKET) +
                                " samples; got " + std::to_string(payload.size()) + ".");
        }
        payload_type = remote_media_->codec().payload_type();
        sequence = sequence_;
        timestamp = timestamp_;
        ssrc = ssrc_;
    }
    const Bytes datagram =
        RtpPacket(payload_type, sequence, timestamp, ssrc, Bytes(payload.begin(), payload.end())).to_bytes();
    const std::size_t sent = transport_->send_datagram(datagram);
    std::lock_guard lock(lock_);
    ++packets_sent_;
    bytes_sent_ += sent;
    sequence_ = static_cast<std::uint16_t>(sequence + 1);
    timestamp_ = timestamp + static_cast<std::uint32_t>(RTP_SAMPLES_PER_PACKET);
    return true;
}

// ---------------------------------------------------------------------------------------------
// DTMF

void SipMediaSession::Core::send_dtmf(std::string_view digit, std::int64_t duration_ms) {
    const auto event = static_cast<std::uint8_t>(dtmf_event_code(digit));
    duration_ms = std::clamp<std::int64_t>(duration_ms, 80, 1000);
    const auto step = static_cast<std::uint32_t>(RTP_SAMPLES_PER_PACKET);
    const auto target = std::max<std::uint32_t>(step, static_cast<std::uint32_t>(RTP_CLOCK_RATE * duration_ms / 1000));
    auto check_ready = [&]() -> int {
        std::lock_guard lock(lock_);
        if (!remote_media_ || !remote_media_->telephone_event_payload_type()) {
            throw SipMediaError("Remote SDP did not negotiate telephone-event/8000.");
        }
        if (!running_) throw SipMediaError("Media session is not running.");
        return static_cast<int>(*remote_media_->telephone_event_payload_type());
    };
    check_ready();

    // One event at a time: a second request waits for the first to end instead of sharing its
    // in-progress flag, which would let audio in mid-event and give both events one timestamp.
    std::lock_guard one_event(dtmf_request_mutex_);
    const int payload_type = check_ready();
    std::uint32_t event_timestamp;
    {
        std::lock_guard send_lock(rtp_send_lock_);
        std::lock_guard lock(lock_);
        event_timestamp = timestamp_;
        dtmf_active_ = true;
    }
    struct ClearFlag {
        Core& s;
        ~ClearFlag() {
            std::lock_guard lock(s.lock_);
            s.dtmf_active_ = false;
        }
    } clear_flag{*this};

    auto deadline = SteadyClock::now();
    try {
        bool first = true;
        for (std::uint32_t duration = step; duration < target; duration += step) {
            send_telephone_event(payload_type, event, event_timestamp, duration, false, first);
            first = false;
            deadline += PACKET_INTERVAL;
            if (stop_.wait_until(deadline)) return;
        }
        for (int i = 0; i < 3; ++i) {
            send_telephone_event(payload_type, event, event_timestamp, target, true, false);
            if (i < 2) {
                deadline += PACKET_INTERVAL;
                if (stop_.wait_until(deadline)) return;
            }
        }
    } catch (const RtpTransportError&) {
        // A close that shut the transport mid-event ends the event like the stop signal does.
        if (stop_.is_set()) return;
        throw;
    }
    std::lock_guard lock(lock_);
    timestamp_ = event_timestamp + target;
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
    const Bytes payload{event, static_cast<std::uint8_t>((end ? 0x80 : 0x00) | VOLUME),
                        static_cast<std::uint8_t>((duration >> 8) & 0xFF), static_cast<std::uint8_t>(duration & 0xFF)};
    const std::size_t sent =
        transport_->send_datagram(RtpPacket(payload_type, sequence, timestamp, ssrc, payload, marker).to_bytes());
    std::lock_guard lock(lock_);
    ++packets_sent_;
    bytes_sent_ += sent;
}

}  // namespace quorvel::infrastructure
