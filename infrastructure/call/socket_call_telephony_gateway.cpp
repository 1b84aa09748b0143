/*
 * Places calls over SIP with RTP media and keeps each answered call until it is hung up. dial()
 * reserves the RTP port, opens the channel, sends the INVITE and starts the media; then the call
 * enters calls_ under its Call-ID, where the hang-up, the controls and the media lookups find it.
 * During the INVITE its dialog sits in pending_, so that close() can abort it. mutex_ guards both
 * collections and the closed flag, but is not held while a BYE waits or media closes. A far-end
 * hang-up arrives on the signalling loop, which passes the media to the release thread.
 */
#include "infrastructure/call/socket_call_telephony_gateway.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "infrastructure/call/call_telephony_errors.hpp"
#include "infrastructure/net/event_loop_pool.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "infrastructure/sip/sip_channel.hpp"
#include "infrastructure/sip/sip_call_dialog.hpp"
#include "infrastructure/sip/sip_call_messages.hpp"
#include "infrastructure/sip/sip_requests.hpp"

namespace quorvel::infrastructure {

namespace {

const Logger logger("[sip-call]");

// Used both for a dial cancelled before anything was sent and for one aborted during its INVITE,
// so both give the same failure reason.
const char* const DIAL_CANCELLED = "The call was ended before the far end answered.";

// Ended calls remembered for repeated hang-ups; the hang-up watcher asks within a tenth of a second.
constexpr std::size_t ENDED_CALLS_KEPT = 4096;
// At stop, the BYEs of this many calls at once wait for their answers.
constexpr std::size_t PARALLEL_HANGUPS_AT_CLOSE = 16;

// The test for a finite number comes first because NaN <= 0 is false and would let NaN through.
double positive_seconds(double value, const char* field) {
    if (!std::isfinite(value) || value <= 0) throw ValueError(std::string(field) + " must be greater than zero.");
    return value;
}

// Runs while options_ is being initialised, so a bad option ends the construction before the
// constructor's body is reached.
SocketCallTelephonyGatewayOptions checked(SocketCallTelephonyGatewayOptions options) {
    positive_seconds(options.timeout_seconds, "timeout_seconds");
    positive_seconds(options.ring_timeout_seconds, "ring_timeout_seconds");
    if (text::is_blank(options.rtp_bind_host)) throw ValueError("rtp_bind_host cannot be empty.");
    return options;
}

// A blank value stands for the default.
double seconds_from_environment(const char* name, double fallback) {
    return seconds_setting(name, fallback, std::string(name) + " must be a number greater than zero.",
                           {.blank_is_unset = true});
}

std::string not_found_message(const std::string& transport_call_id) {
    return "Unknown call: " + text::quoted(transport_call_id) + ".";
}

// The operating system's and resolver's failures, in the words a call's failure reason should use.
[[noreturn]] void throw_unreachable(const SipNetworkError& error, const SipHostPort& target) {
    const std::string where = target.host + ":" + std::to_string(target.port);
    // The special kinds are tried first and the general wording comes last. Each branch throws, so
    // a caller needs nothing after the call.
    if (dynamic_cast<const SipResolveError*>(&error)) {
        throw CallTelephonyConnectivityError("DNS resolution failed for " + target.host + ": " + error.what() + ".");
    }
    if (dynamic_cast<const SipTimeoutError*>(&error)) {
        throw CallTelephonyConnectivityError("Connecting to SIP endpoint " + where + " timed out.");
    }
    if (dynamic_cast<const SipTlsError*>(&error)) {
        throw CallTelephonyConnectivityError("TLS handshake failed for " + where + ": " + error.what() + ".");
    }
    throw CallTelephonyConnectivityError("Cannot reach SIP endpoint " + where + ": " + error.what() + ".");
}

unsigned long long sdp_session_id() {
    static thread_local std::mt19937_64 random(std::random_device{}());
    // Dropping one bit keeps the id within a signed 64-bit integer, for peers that read it as one:
    // the largest draw, 2^64 - 1, becomes 2^63 - 1. The generator is per thread and needs no lock.
    return random() >> 1;
}

}  // namespace

StunServerAddress StunServerAddress::parse(std::string_view text) {
    std::string host = text::strip(text);
    std::int64_t port = DEFAULT_PORT;
    const auto colon = host.rfind(':');
    // A port is looked for only when there is exactly one colon. "host:3479" splits into "host"
    // and 3479, while an IPv6 literal such as "::1" has more than one and stays whole, with the
    // default port.
    if (colon != std::string::npos && host.find(':') == colon) {
        const auto number = parse_integer(host.substr(colon + 1));
        if (!number || *number < 1 || *number > 65535) {
            throw ValueError("STUN server port must be between 1 and 65535.");
        }
        port = *number;
        host = text::strip(host.substr(0, colon));
    }
    // Checked after the split, so that ":3478", which has a valid port but no host, is refused as
    // well.
    if (host.empty()) throw ValueError("STUN server host cannot be empty.");
    return StunServerAddress{host, port};
}

// Starts from the default options and replaces the ones that have a variable; others, such as
// rtp_bind_host, keep their defaults.
SocketCallTelephonyGatewayOptions SocketCallTelephonyGatewayOptions::from_environment() {
    SocketCallTelephonyGatewayOptions options;
    options.timeout_seconds = seconds_from_environment("SIP_CALL_TIMEOUT_SECONDS", DEFAULT_TIMEOUT_SECONDS);
    options.ring_timeout_seconds =
        seconds_from_environment("SIP_CALL_RING_TIMEOUT_SECONDS", DEFAULT_RING_TIMEOUT_SECONDS);
    // Local audio is on by default; any value but a word for "on" turns it off.
    const auto local_audio = setting_text("SIP_CALL_LOCAL_AUDIO");
    options.local_audio_enabled = !local_audio || parse_flag(*local_audio).value_or(false);
    if (const auto stun = get_env("SIP_CALL_STUN_SERVER"); stun && !text::is_blank(*stun)) {
        // The parser does not know where its text came from, so the error is thrown again with the
        // variable's name in front.
        try {
            options.stun_server = StunServerAddress::parse(*stun);
        } catch (const ValueError& e) {
            throw ValueError(std::string("SIP_CALL_STUN_SERVER is invalid: ") + e.what());
        }
    }
    return options;
}

// The record of one call, shared by the methods that work on it. It outlives its dialog and media:
// after the hang-up both pointers are null, while the entry stays in calls_ to answer a repeated
// hang-up. hangup_mutex is taken before the gateway's mutex or remote_mutex, and those two are not
// held together; new code must keep that order.
struct SocketCallTelephonyGateway::Call {
    std::mutex hangup_mutex;  // one hang-up of a call at a time
    // Guarded by the gateway's mutex; null once the call has been released.
    std::shared_ptr<SipCallDialog> dialog;
    std::shared_ptr<SipMediaSession> media;
    // Guarded by hangup_mutex: what a repeated hang-up answers.
    std::optional<std::string> ended_reason;
    // Guarded by remote_mutex: whether the far end ended the call, and who waits to hear it.
    std::mutex remote_mutex;
    // Stays true once set, so that a listener registered after the far end's BYE can still be
    // told.
    bool remote_ended = false;
    std::function<void()> remote_listener;
};

// One thread, "sip-call-release", for the blocking part of a call's end that the signalling loop
// learns of: closing the media joins its work and frees its sockets.
class SocketCallTelephonyGateway::ReleaseWorker {
public:
    ReleaseWorker() : thread_([this] { run(); }) {}
    // Jobs already posted still run: the thread leaves its loop only when the queue is empty, and
    // the join waits for that.
    ~ReleaseWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    ReleaseWorker(const ReleaseWorker&) = delete;
    ReleaseWorker& operator=(const ReleaseWorker&) = delete;

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void run() {
        set_current_thread_name("sip-call-release");
        while (true) {
            // Declared inside the loop so that the job, and the media session it holds, is let go
            // at the end of each round instead of during the next wait.
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // The wait ends for a job or for a stop. With stopping_ set and two jobs queued,
                // both are taken first and the third round returns.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs without the lock, so a slow media close does not hold up post() on the
            // signalling loop. An exception leaving the thread would end the process, so it is
            // logged here.
            try {
                job();
            } catch (const std::exception& e) {
                logger.warning(std::string("releasing an ended call failed: ") + e.what());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    // Declared last because members are built in order of declaration: the thread starts at once
    // and needs the mutex, the queue and the flag ready.
    std::thread thread_;
};

SocketCallTelephonyGateway::SocketCallTelephonyGateway(Options options)
    : options_(checked(std::move(options))),
      signalling_loops_(options_.signalling_loops ? *options_.signalling_loops : EventLoopPool::signalling()),
      releases_(std::make_shared<ReleaseWorker>()) {
    // The calls' media loops start with the gateway rather than with its first call: a first call
    // then costs no thread either.
    EventLoopPool::media();
}

// Ends the calls of a gateway that nobody closed. After an explicit close() this second run passes
// over calls already released.
SocketCallTelephonyGateway::~SocketCallTelephonyGateway() { close(); }

// --- dial -----------------------------------------------------------------------------------------

application::CallDialResult SocketCallTelephonyGateway::dial(const application::CallDialRequest& request) {
    {
        // The closed test and the count share one hold of the lock: either this dial sees the
        // gateway closed, or close() sees the dial counted and waits for it.
        std::lock_guard lock(mutex_);
        if (closed_) throw StateError("The call telephony gateway is closed.");
        ++dials_in_flight_;
    }
    // Takes the dial off the count on every way out, exceptions included; a missed decrement would
    // leave close() waiting for good.
    struct InFlight {
        SocketCallTelephonyGateway& gateway;
        ~InFlight() {
            {
                std::lock_guard lock(gateway.mutex_);
                --gateway.dials_in_flight_;
            }
            gateway.dials_done_.notify_all();
        }
    } in_flight{*this};

    const domain::SipAccount& account = request.account();
    const domain::SipProvider& provider = request.provider();
    const domain::SipTransport transport = provider.effective_call_transport();
    // Refused before a port or channel is taken, so there is nothing to release yet.
    if (transport == domain::SipTransport::WS || transport == domain::SipTransport::WSS) {
        throw CallTelephonyProtocolError("SIP calls over WS/WSS are not supported.");
    }
    // The SIP domain and the connection target may differ. With realm "a.test" and host "b.test"
    // the URIs end in "@a.test", while the endpoint is worked out from "b.test", its port and any
    // outbound proxy.
    const std::string domain_name =
        provider.realm() && !text::is_blank(*provider.realm()) ? text::strip(*provider.realm()) : text::strip(provider.host());
    const std::string request_uri = "sip:" + sip_dial_user(request.remote_number()) + "@" + domain_name;
    const SipHostPort target = sip_target_endpoint(provider.host(), provider.port(), provider.outbound_proxy());

    // The RTP port first: without it there is nothing to offer.
    // A dial given up before it got this far sends nothing at all.
    const auto& cancellation = request.cancellation();
    if (cancellation->is_cancelled()) throw CallTelephonyError(DIAL_CANCELLED);

    // From here the call owns a reserved port, so each later failure must close the media before
    // it throws.
    std::shared_ptr<SipMediaSession> media = reserve_media(request);
    const auto [media_host, media_port] = announced_media_address(*media, request);

    std::unique_ptr<SipChannel> channel;
    // Network errors are reworded as a connectivity failure; anything else passes on unchanged
    // once the media is closed.
    try {
        channel = SipChannel::open(target, transport, options_.timeout_seconds);
    } catch (const SipNetworkError& e) {
        media->close();
        throw_unreachable(e, target);
    } catch (...) {
        media->close();
        throw;
    }
    try {
        media->set_signalling_host(channel->remote_address().host);
    } catch (const SipNetworkError& e) {
        logger.warning("the signalling peer's address cannot be read; only the answer's address is followed: " +
                       std::string(e.what()));
    }
    // This id is also the key in calls_ and the transport call id that the caller gets back for
    // later requests.
    const std::string call_id = random_sip_hex(32) + "@" + channel->local_address().host;
    auto dialog = std::make_shared<SipCallDialog>(std::move(channel), call_id,
                                                  target.host + ":" + std::to_string(target.port), &signalling_loops_);
    // Made before the INVITE so that a BYE arriving while the dial is still finishing marks the
    // same object that calls_ will hold. Its dialog and media are filled in after the answer.
    auto call = std::make_shared<Call>();
    // On the dialog's loop: the media is closed on the release thread, and whoever listens for the
    // far end's hang-up hears of it.
    dialog->set_remote_bye_handler([weak_call = std::weak_ptr<Call>(call), weak_media = std::weak_ptr<SipMediaSession>(media),
                                    weak_releases = std::weak_ptr<ReleaseWorker>(releases_)] {
        // The captures are weak because the call owns the dialog and the dialog keeps this
        // handler; a strong one would close the circle and nothing would be freed. The posted job
        // does hold the session, until it has closed it.
        if (auto releases = weak_releases.lock()) {
            if (auto session = weak_media.lock()) releases->post([session] { session->close(); });
        }
        // Taken out under remote_mutex but called after it is released: a listener that led back
        // to the same mutex would otherwise deadlock. Clearing the stored one means it is called
        // once.
        std::function<void()> listener;
        if (auto ended = weak_call.lock()) {
            std::lock_guard lock(ended->remote_mutex);
            ended->remote_ended = true;
            listener = std::move(ended->remote_listener);
            ended->remote_listener = nullptr;
        }
        if (listener) listener();
    });

    SipCallInvite invite;
    invite.request_uri = request_uri;
    invite.from_uri = "sip:" + account.from_user().value_or(account.username()) + "@" + domain_name;
    invite.display_name = account.outbound_caller_id();
    invite.contact_user = account.username();
    invite.auth_username = account.effective_auth_username();
    invite.secret = request.secret();
    invite.sdp_offer = build_sdp_offer(SdpOffer{media_host, media_port, sdp_session_id(), 1});
    invite.timeout_seconds = options_.timeout_seconds;
    invite.ring_timeout_seconds = options_.ring_timeout_seconds;

    // Undoes a dial at any stage after the dialog exists; erasing a dialog that never entered
    // pending_ does nothing. It locks mutex_ itself, so it must not be called with that lock held.
    auto give_up = [&] {
        cancellation->on_cancel(nullptr);
        {
            std::lock_guard lock(mutex_);
            pending_.erase(dialog);
        }
        dialog->stop();
        media->close();
    };
    // The gateway may have closed while the channel was connecting, after close() had gone through
    // pending_. Testing closed_ again in the same lock hold as the insertion keeps this dialog
    // from being overlooked.
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        refused = closed_;
        if (!refused) pending_.insert(dialog);
    }
    // Acts after the lock is released, because give_up() takes it again.
    if (refused) {
        give_up();
        throw StateError("The call telephony gateway is closed.");
    }
    // From here on a cancellation ends the INVITE at once: CANCEL once the far end has answered
    // provisionally, else the transaction is dropped; a cancellation that came earlier runs now.
    cancellation->on_cancel([weak = std::weak_ptr<SipCallDialog>(dialog)] {
        if (auto pending = weak.lock()) pending->abort(DIAL_CANCELLED);
    });
    SipCallAnswer answer;
    // Blocks until the far end answers or the attempt fails, hence without mutex_. close() and a
    // cancellation reach it through abort().
    try {
        answer = dialog->invite(invite);
    } catch (...) {
        give_up();
        throw;
    }

    // For failures after the answer: the far end now takes the call as established, so it needs a
    // BYE and not just local cleanup. A failed BYE is only logged, so that the error which ended
    // the call is the one reported.
    auto end_answered_call = [&] {
        try {
            dialog->hang_up();
        } catch (const std::exception& e) {
            logger.warning("BYE failed call=" + call_id + ": " + e.what());
        }
        give_up();
    };
    // Comes before the media starts, since the answer says where the audio has to go.
    try {
        media->configure_remote_sdp(answer.sdp);
    } catch (const Error& e) {
        end_answered_call();
        throw CallTelephonyProtocolError(std::string("The far end's SDP answer cannot be used: ") + e.what());
    }
    try {
        start_media(*media, call_id);
    } catch (const Error& e) {
        end_answered_call();
        throw CallTelephonyError(std::string("The call's media could not start: ") + e.what());
    }

    // An answered call is ended through hangup(), so a later cancellation must no longer reach the
    // dialog.
    cancellation->on_cancel(nullptr);
    call->dialog = dialog;
    call->media = media;
    {
        // Moves the dialog from pending_ to calls_ in one lock hold, so close() finds it in one or
        // the other. If the gateway has closed meanwhile, the call is not stored and is ended
        // below, after the lock is released.
        std::lock_guard lock(mutex_);
        pending_.erase(dialog);
        if (!closed_) {
            calls_[call_id] = call;
            logger.info("answered call=" + call_id + " remote=" + request.remote_number() + " rtp=" +
                        std::to_string(media->local_rtp_port()));
            return application::CallDialResult(call_id, answer.status_code, answer.reason, answer.sdp);
        }
    }
    end_answered_call();
    throw StateError("The call telephony gateway was closed while the call was being set up.");
}

std::shared_ptr<SipMediaSession> SocketCallTelephonyGateway::reserve_media(
    const application::CallDialRequest& request) const {
    const int port = request.local_media_port();
    std::shared_ptr<SipMediaSession> media;
    try {
        SipMediaSession::BindOptions bind;
        bind.bind_host = options_.rtp_bind_host;
        // The range covers the RTP port and the next one up, which by convention carries RTCP: a
        // request for 40000 gives 40000 to 40001.
        bind.port_min = port;
        bind.port_max = port + 1;
        SipMediaSession::Options media_options;
        media_options.audio_device = options_.audio_device;
        media = SipMediaSession::bind(bind, media_options);
    } catch (const Error& e) {
        throw CallTelephonyConnectivityError("Cannot reserve RTP port " + std::to_string(port) + " for the call: " +
                                             e.what());
    }
    // The requested port is the one the caller expects to be announced, so another within the
    // range will not do. A request for 40001 gives the range 40001 to 40002, and a session that
    // settled on 40002 is closed again.
    if (media->local_rtp_port() != port) {
        media->close();
        throw CallTelephonyConnectivityError("Cannot reserve RTP port " + std::to_string(port) +
                                             " for the call: it must be even and free.");
    }
    return media;
}

std::pair<std::string, int> SocketCallTelephonyGateway::announced_media_address(
    SipMediaSession& media, const application::CallDialRequest& request) const {
    if (!options_.stun_server) return {request.local_media_host(), request.local_media_port()};
    const StunServerAddress& server = *options_.stun_server;
    try {
        // Asked through the media session itself, because a NAT maps each local socket separately.
        // The wait is capped: a timeout of 10 seconds gives 2, one of 0.5 stays 0.5.
        const auto endpoint =
            media.discover_public_endpoint(server.host, server.port, std::min(2.0, options_.timeout_seconds));
        return {endpoint.host(), endpoint.port()};
    } catch (const std::exception& e) {
        // Discovery is a help, not a condition: the configured address may well be the right one.
        logger.warning("STUN discovery through " + server.host + ":" + std::to_string(server.port) +
                       " failed; announcing " + request.local_media_host() + ":" +
                       std::to_string(request.local_media_port()) + ": " + e.what());
        return {request.local_media_host(), request.local_media_port()};
    }
}

void SocketCallTelephonyGateway::start_media(SipMediaSession& media, const std::string& call_id) {
    // Started first without the local device, so that an error here is the call's own failure. The
    // second start adds microphone and speaker, and its failure is tolerated.
    media.start(false);
    if (!options_.local_audio_enabled || !local_audio_available_.load()) return;
    try {
        media.start(true);
    } catch (const Error& e) {
        // A server without a sound card is normal: the call goes on without the machine's microphone
        // and speaker, and the gateway stops trying.
        if (local_audio_available_.exchange(false)) {
            logger.warning("local microphone/speaker unavailable; calls go on without local audio (first call=" +
                           call_id + "): " + e.what());
        }
    }
}

// --- hang-up and lookups ------------------------------------------------------------------------------

std::shared_ptr<SocketCallTelephonyGateway::Call> SocketCallTelephonyGateway::find_call(
    const std::string& transport_call_id) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(transport_call_id);
    if (it == calls_.end()) throw NotFoundError(not_found_message(transport_call_id));
    // The shared pointer keeps the record alive for the caller after the lock is gone, even if the
    // entry is dropped from calls_ meanwhile.
    return it->second;
}

// Called without mutex_, because closing the media waits for its work to end. Either pointer may
// be null.
void SocketCallTelephonyGateway::release(Call& call) {
    if (call.media) call.media->close();
    if (call.dialog) call.dialog->stop();
}

application::CallHangupResult SocketCallTelephonyGateway::hangup(const std::string& transport_call_id) {
    auto call = find_call(transport_call_id);
    // A second hang-up of the same call waits here, then finds ended_reason set and answers 200
    // without another BYE.
    std::lock_guard serial(call->hangup_mutex);
    if (call->ended_reason) return application::CallHangupResult(transport_call_id, 200, *call->ended_reason);

    std::shared_ptr<SipCallDialog> dialog;
    {
        std::lock_guard lock(mutex_);
        dialog = call->dialog;
    }
    // Empties the record under the lock, so the controls see the call as ended at once, and does
    // the slow release afterwards on the pointers it took.
    auto finish = [&] {
        Call taken;
        {
            std::lock_guard lock(mutex_);
            taken.dialog = std::move(call->dialog);
            taken.media = std::move(call->media);
            remember_ended_locked(transport_call_id);
        }
        {
            // Ended here (or heard already): nobody waits for the far end any more.
            std::lock_guard lock(call->remote_mutex);
            call->remote_listener = nullptr;
        }
        release(taken);
    };
    SipCallHangup outcome;
    try {
        outcome = dialog->hang_up();
    } catch (...) {
        call->ended_reason = "Local BYE already sent";
        finish();
        throw;
    }
    // A repeated hang-up hears the same reason again if the far end ended the call, and that a
    // local BYE was sent otherwise.
    call->ended_reason = dialog->end() == SipCallEnd::remote ? outcome.reason : "Local BYE already sent";
    finish();
    logger.info("hung up call=" + transport_call_id + ": " + outcome.reason);
    return application::CallHangupResult(transport_call_id, 200, outcome.reason);
}

// The caller holds mutex_. When the 4097th ended call is added, the oldest leaves calls_, and a
// hang-up for it then throws NotFoundError.
void SocketCallTelephonyGateway::remember_ended_locked(const std::string& transport_call_id) {
    ended_order_.push_back(transport_call_id);
    while (ended_order_.size() > ENDED_CALLS_KEPT) {
        calls_.erase(ended_order_.front());
        ended_order_.pop_front();
    }
}

std::shared_ptr<SipMediaSession> SocketCallTelephonyGateway::live_media(const std::string& transport_call_id) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(transport_call_id);
    if (it == calls_.end()) throw NotFoundError(not_found_message(transport_call_id));
    const Call& call = *it->second;
    // The pointers become null at the local hang-up, while end() also catches a call the far end
    // has ended but nobody has hung up here yet.
    if (!call.media || !call.dialog || call.dialog->end() != SipCallEnd::none) {
        throw NotFoundError("The call's media has ended: " + text::quoted(transport_call_id) + ".");
    }
    return call.media;
}

std::shared_ptr<application::SipMediaSessionPort> SocketCallTelephonyGateway::get_media_session(
    const std::string& transport_call_id) {
    return live_media(transport_call_id);
}

// The listener runs later on the dialog's signalling loop, or at once on the caller's thread if
// the far end has already gone. A new listener replaces the one before it.
void SocketCallTelephonyGateway::on_remote_hangup(const std::string& transport_call_id,
                                                  std::function<void()> listener) {
    const auto call = find_call(transport_call_id);
    {
        // The flag is tested and the listener stored in one lock hold, so a BYE arriving in
        // between cannot be missed.
        std::lock_guard lock(call->remote_mutex);
        if (!call->remote_ended) {
            call->remote_listener = std::move(listener);
            return;
        }
    }
    if (listener) listener();
}

std::shared_ptr<SipMediaSession> SocketCallTelephonyGateway::media_session(const std::string& transport_call_id) {
    return live_media(transport_call_id);
}

// This control and the two after it work on the session without mutex_, which live_media() has
// released by the time it returns. On a call that has ended they throw NotFoundError.
void SocketCallTelephonyGateway::set_held(const std::string& transport_call_id, bool held) {
    live_media(transport_call_id)->set_held(held);
}

void SocketCallTelephonyGateway::set_muted(const std::string& transport_call_id, bool muted) {
    live_media(transport_call_id)->set_microphone_muted(muted);
}

void SocketCallTelephonyGateway::send_dtmf(const std::string& transport_call_id, std::string_view digit) {
    live_media(transport_call_id)->send_dtmf(digit);
}

std::size_t SocketCallTelephonyGateway::open_call_count() const {
    std::lock_guard lock(mutex_);
    std::size_t open = pending_.size();
    for (const auto& [id, call] : calls_) {
        // Ended calls kept for repeated hang-ups have both pointers null and do not count. Two
        // pending dials and three entries, one of them ended, give 4.
        if (call->dialog || call->media) ++open;
    }
    return open;
}

// --- close ------------------------------------------------------------------------------------------

void SocketCallTelephonyGateway::close() {
    // The ids are copied because hangup() takes mutex_ itself and cannot run while the map is
    // being walked under it.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (const auto& dialog : pending_) dialog->abort();
        for (const auto& [id, call] : calls_) {
            if (call->dialog) ids.push_back(id);
        }
    }
    // Every BYE waits for its answer; the calls end a number at a time rather than one after
    // another, with a bounded number of threads however many calls run.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> hangups;
    // With 40 calls 16 threads run, with 3 calls 3, and with none no thread is started.
    const std::size_t workers = std::min(ids.size(), PARALLEL_HANGUPS_AT_CLOSE);
    for (std::size_t w = 0; w < workers; ++w) {
        hangups.emplace_back([this, &ids, &next] {
            set_current_thread_name("sip-call-close");
            // The shared counter gives each index to one thread, so a worker held up by a slow
            // answer does not delay the ids the others can take.
            for (std::size_t i = next++; i < ids.size(); i = next++) {
                try {
                    hangup(ids[i]);
                } catch (const std::exception& e) {
                    logger.warning("hang-up at close failed call=" + ids[i] + ": " + e.what());
                }
            }
        });
    }
    // The threads use ids and next from this stack frame, so they must end before it does.
    for (auto& t : hangups) t.join();
    std::unique_lock lock(mutex_);
    // The wait gives up the lock, which the aborted dials need for their own cleanup. One answered
    // at the last moment sees closed_ and hangs up by itself.
    dials_done_.wait(lock, [&] { return dials_in_flight_ == 0; });
}

}  // namespace quorvel::infrastructure
