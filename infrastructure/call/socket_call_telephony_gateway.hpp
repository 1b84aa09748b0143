#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "application/call/call_telephony_gateway.hpp"
#include "infrastructure/media/audio_device.hpp"

namespace quorvel::infrastructure {

class EventLoopPool;
class SipCallDialog;
class SipMediaSession;

// A STUN server that tells a call's RTP socket its public address: "host" or "host:port".
struct StunServerAddress {
    static constexpr std::int64_t DEFAULT_PORT = 3478;
    std::string host;
    std::int64_t port = DEFAULT_PORT;

    // Throws ValueError for a blank host or a port that is not 1 to 65535.
    static StunServerAddress parse(std::string_view text);
};

struct SocketCallTelephonyGatewayOptions {
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 4.0;
    static constexpr double DEFAULT_RING_TIMEOUT_SECONDS = 60.0;

    // Bounds each wait for a response to a request (the first answer to the INVITE, the next one
    // after 100 Trying, the answer to CANCEL and BYE).
    double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
    // Bounds the wait for the answer once the far end rings (180 or 183); then the call is CANCELled.
    double ring_timeout_seconds = DEFAULT_RING_TIMEOUT_SECONDS;
    // Bridges each call to this machine's microphone and speaker when they can be opened; without a
    // sound device the calls go on without them.
    bool local_audio_enabled = true;
    // Where the calls' RTP sockets are bound; the advertised address comes with each dial request.
    std::string rtp_bind_host = "0.0.0.0";
    // Asked for each call's public RTP address before the INVITE; none by default. When it does not
    // answer, the request's media address is announced.
    std::optional<StunServerAddress> stun_server;
    // The machine's sound device; PortAudio's default devices when null.
    std::shared_ptr<AudioDevice> audio_device;
    // Where the calls' signalling is received and answered; the process-wide signalling pool when
    // null. Must outlive the gateway.
    EventLoopPool* signalling_loops = nullptr;

    // SIP_CALL_TIMEOUT_SECONDS (4), SIP_CALL_RING_TIMEOUT_SECONDS (60), SIP_CALL_LOCAL_AUDIO ("1";
    // "1", "on", "yes", "true" enable it), SIP_CALL_STUN_SERVER (unset: no discovery). A value that
    // cannot be read is a ValueError naming the variable.
    static SocketCallTelephonyGatewayOptions from_environment();
};

// Places real SIP calls: per call one signalling socket to the provider (or its outbound proxy) over
// the provider's call transport, an INVITE with a G.711 and telephone-event offer on the requested RTP
// port, digest authentication, and a media session configured from the answer. The dialog's transport
// call id is its SIP Call-ID.
class SocketCallTelephonyGateway final : public application::CallTelephonyGateway,
                                         public application::CallMediaSessionSource,
                                         public application::CallRemoteHangupNotifier,
                                         public application::CallHoldControl,
                                         public application::CallMuteControl,
                                         public application::CallDtmfSender {
public:
    using Options = SocketCallTelephonyGatewayOptions;

    // A time limit of zero or less, or not finite, is a ValueError.
    explicit SocketCallTelephonyGateway(Options options = {});
    ~SocketCallTelephonyGateway() override;

    SocketCallTelephonyGateway(const SocketCallTelephonyGateway&) = delete;
    SocketCallTelephonyGateway& operator=(const SocketCallTelephonyGateway&) = delete;

    const Options& options() const { return options_; }

    application::CallDialResult dial(const application::CallDialRequest& request) override;
    application::CallHangupResult hangup(const std::string& transport_call_id) override;
    // Gives up the calls being set up, hangs up every call and releases every socket and media
    // session; later dials are refused.
    void close() override;

    std::shared_ptr<application::SipMediaSessionPort> get_media_session(const std::string& transport_call_id) override;
    void on_remote_hangup(const std::string& transport_call_id, std::function<void()> listener) override;
    void set_held(const std::string& transport_call_id, bool held) override;
    void set_muted(const std::string& transport_call_id, bool muted) override;
    void send_dtmf(const std::string& transport_call_id, std::string_view digit) override;

    // The media session of a live call, with more than the port offers (stats, hold and mute state).
    std::shared_ptr<SipMediaSession> media_session(const std::string& transport_call_id);
    // Calls that still hold a socket or a media session.
    std::size_t open_call_count() const;

private:
    struct Call;
    class ReleaseWorker;

    std::shared_ptr<Call> find_call(const std::string& transport_call_id) const;
    std::shared_ptr<SipMediaSession> live_media(const std::string& transport_call_id) const;
    // Binds the requested RTP port pair; CallTelephonyConnectivityError when it is not free.
    std::shared_ptr<SipMediaSession> reserve_media(const application::CallDialRequest& request) const;
    // The address the offer announces: the STUN server's view of the RTP socket when one is
    // configured and answers, else the request's.
    std::pair<std::string, int> announced_media_address(SipMediaSession& media,
                                                        const application::CallDialRequest& request) const;
    void start_media(SipMediaSession& media, const std::string& call_id);
    // Stops a call's media and signalling and frees their sockets; taken out of the call entry
    // under the lock beforehand, so that the entry stays for repeated hang-ups.
    static void release(Call& call);
    void remember_ended_locked(const std::string& transport_call_id);

    const Options options_;
    EventLoopPool& signalling_loops_;
    std::atomic<bool> local_audio_available_{true};
    // Closes the media of calls the far end ended: that work blocks, and the dialog learns of the
    // end on a signalling loop, which must not.
    std::shared_ptr<ReleaseWorker> releases_;

    mutable std::mutex mutex_;
    std::condition_variable dials_done_;
    bool closed_ = false;
    int dials_in_flight_ = 0;
    std::set<std::shared_ptr<SipCallDialog>> pending_;  // INVITEs not yet answered
    std::map<std::string, std::shared_ptr<Call>> calls_;
    std::deque<std::string> ended_order_;  // ended calls, oldest first, kept for repeated hang-ups
};

}  // namespace quorvel::infrastructure
