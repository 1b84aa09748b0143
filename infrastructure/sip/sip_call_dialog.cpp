/*
 * Carries one outgoing call over its own signalling channel, from INVITE to BYE. SipCallDialog is
 * a thin handle over a shared Core. The event loop reads the socket and queues each response in
 * the transaction it belongs to, while the thread inside invite or hang_up sleeps on a condition
 * variable until a response, an abort or a deadline wakes it. Both calls therefore block and
 * belong on a thread other than the loop's. The mutex guards the dialog state and the transactions
 * and is released before sending, waiting on the network or running the remote hang-up handler. A
 * hang-up sends a BYE only after invite has confirmed the dialog.
 */
#include "infrastructure/sip/sip_call_dialog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "infrastructure/call/call_telephony_errors.hpp"
#include "infrastructure/net/event_loop_pool.hpp"
#include "infrastructure/sip/sip_digest_auth.hpp"
#include "infrastructure/sip/sip_requests.hpp"

namespace quorvel::infrastructure {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Shared by all dialogs, so the messages add the call id to tell calls apart.
const Logger logger("[sip-call]");

// The steady clock keeps deadlines right when the system time is changed. The cast drops what is
// finer than a clock tick.
SteadyClock::time_point after(double seconds) {
    return SteadyClock::now() +
           std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// A stream prints 4.0 as "4" and 2.5 as "2.5", where std::to_string would give "4.000000" in the
// error messages.
std::string seconds_text(double seconds) {
    std::ostringstream out;
    out << seconds;
    return out.str();
}

// Gives "486 Busy Here", or "486 Unknown SIP error" when the far end sent no reason phrase.
std::string status_text(const SipResponse& response) {
    return std::to_string(response.status_code()) + " " +
           (response.reason().empty() ? std::string("Unknown SIP error") : response.reason());
}

// The prefix is the fixed marker that SIP (RFC 3261) requires at the start of a branch. The random
// rest makes the branch usable as the key by which responses find their transaction.
std::string new_branch() { return "z9hG4bK-" + random_sip_hex(32); }

// Final answers that say the far end or the provider cannot be reached right now, rather than that
// the call was refused.
bool means_unreachable(int status_code) {
    // The choice decides the exception type: 503 becomes a connectivity error, while 486 becomes a
    // protocol error.
    return status_code == 408 || status_code == 480 || status_code == 503 || status_code == 504;
}

}  // namespace

// Held by shared_ptr because the handlers queued on the loop each keep a reference. The core, with
// its socket, thus outlives the SipCallDialog that made it until the last pending handler has run.
class SipCallDialog::Core : public std::enable_shared_from_this<SipCallDialog::Core> {
public:
    Core(std::unique_ptr<SipChannel> channel, std::string call_id, std::string target_description,
         boost::asio::io_context& loop)
        : channel_(std::move(channel)), call_id_(std::move(call_id)), local_tag_(random_sip_hex(16)),
          target_description_(std::move(target_description)), loop_(loop), descriptor_(loop) {}
    // The channel closes the socket; the descriptor only watched it.
    ~Core() {
        if (descriptor_.is_open()) descriptor_.release();
    }

    const std::string& call_id() const { return call_id_; }
    const SipChannel& channel() const { return *channel_; }
    // The handler runs on the loop's thread, at most once, when the far end is the one to end the
    // call.
    void set_remote_bye_handler(std::function<void()> handler);
    // Blocks until the call is answered, refused, timed out or aborted. Only a 2xx returns; the
    // other outcomes are exceptions.
    SipCallAnswer invite(const SipCallInvite& invite);
    // Only sets a flag and wakes the waiting invite, which does the cancelling on its own thread.
    void abort(std::string reason);
    SipCallHangup hang_up();
    SipCallEnd end() const;
    bool is_confirmed() const;
    // Starts the receive on the loop; stop_receiving ends it there.
    void start_receiving();
    void stop_receiving();

private:
    // One request awaiting answers. Responses are matched by branch and method together, because a
    // CANCEL carries the same branch as the INVITE it cancels. The queue is filled by the loop and
    // emptied by the waiting thread, both under mutex_.
    struct Transaction {
        std::string branch;
        std::string method;
        std::deque<SipResponse> responses;
    };
    struct FinalOutcome {
        std::optional<SipResponse> response;
        bool provisional_seen = false;
        bool ringing = false;
    };

    // On the loop: takes every message that has arrived, then waits for the socket again.
    void on_readable();
    void wait_readable();
    // On the loop: the receive is over; the socket is no longer watched.
    void finish_receiving();

    // True once the dialog is over (the far end's BYE was handled).
    bool handle_message(const std::string& payload);
    void handle_response(SipResponse response);
    bool handle_request(const SipIncomingRequest& request);
    // The connection that carried the dialog is gone: the far end can no longer end the call, so it
    // counts as ended by the far end.
    void signalling_lost(const std::string& why);
    void send(const std::string& message);
    void reply(const SipIncomingRequest& request, int status, std::string_view reason,
               const std::optional<std::string>& content_type = std::nullopt, std::string_view body = {});

    std::shared_ptr<Transaction> begin_transaction(const std::string& branch, const std::string& method);
    void end_transaction(const std::shared_ptr<Transaction>& transaction);
    // The next response of the transaction, or nullopt at the deadline or on abort. Retransmits
    // `request` over UDP while `retransmit` says so, doubling the interval up to `cap`.
    // `honour_abort`: give up at once when `abort` has been called.
    std::optional<SipResponse> next_response(const std::shared_ptr<Transaction>& transaction,
                                             std::chrono::steady_clock::time_point deadline,
                                             const std::string& request, bool retransmit, double cap,
                                             bool honour_abort);

    // A non-INVITE request (BYE, CANCEL) and its final response; nullopt on time-out.
    std::optional<SipResponse> non_invite_exchange(const std::string& branch, const std::string& method,
                                                   const std::string& request, double timeout_seconds);

    // The INVITE transaction's requests (INVITE, CANCEL, the ACK of a failure): before the dialog
    // exists, addressed to the dialled URI.
    SipCallRequest request_outside_dialog(const std::string& method, const SipCallInvite& invite, long long cseq,
                                          const std::string& branch) const;
    std::string invite_request(const SipCallInvite& invite, long long cseq, const std::string& branch,
                               const std::optional<std::pair<std::string, std::string>>& authorization) const;
    std::string ack_for_failure(const SipCallInvite& invite, long long cseq, const std::string& branch,
                                const SipResponse& response) const;
    std::string cancel_request(const SipCallInvite& invite, long long cseq, const std::string& branch) const;
    std::string in_dialog_request(const std::string& method, long long cseq, const std::string& branch) const;

    // Gives up a pending INVITE: CANCEL when the far end has answered provisionally, then waits for
    // its final answer; a 2xx that crossed the CANCEL is acknowledged and ended with BYE.
    void give_up(const SipCallInvite& invite, long long cseq, const std::string& branch,
                 const std::shared_ptr<Transaction>& transaction, bool provisional_seen);
    void confirm(const SipResponse& response, const SipCallInvite& invite, long long cseq);
    // Ends the INVITE transaction after its 2xx, acknowledging the copies that came meanwhile.
    void acknowledge_repeats(const std::shared_ptr<Transaction>& transaction);

    // Declared before descriptor_, so it is destroyed after it and the socket stays open as long
    // as the descriptor exists.
    const std::unique_ptr<SipChannel> channel_;
    const std::string call_id_;
    // Our half of the dialog's identity: it goes into the From of our requests, and a request from
    // the far end must bring it back in its To to be accepted.
    const std::string local_tag_;
    const std::string target_description_;  // "host:port" for messages

    // Not recursive: the request builders lock it themselves, so they must be called without it.
    mutable std::mutex mutex_;
    // Signalled when a response is queued or the call is aborted. The transactions share it, so
    // notify_all is needed and each waiter checks its own queue again.
    std::condition_variable changed_;
    // The transactions now awaiting answers. A response that finds no match here is dropped,
    // unless it is a repeated 2xx to the INVITE.
    std::vector<std::shared_ptr<Transaction>> transactions_;
    // Is never reset: after an abort, a further invite throws before sending anything.
    bool aborted_ = false;
    std::string abort_reason_;
    std::function<void()> on_remote_bye_;

    // Dialog state, under mutex_.
    SipCallEnd end_ = SipCallEnd::none;
    std::string remote_reason_;     // "Remote BYE" or "Remote signalling lost: ..."
    // Set once a 2xx has been taken over. Until then hang_up sends no BYE and a lost connection
    // does not count as a remote hang-up.
    bool confirmed_ = false;
    std::string local_from_;        // our From with its tag
    std::string remote_to_;         // the far end's To with its tag
    std::string remote_target_;     // the far end's Contact URI
    // Proxies that later requests must pass, nearest first.
    std::vector<std::string> route_set_;
    std::string contact_;
    // The number of the latest INVITE, by which a late copy of its 2xx is recognised.
    long long invite_cseq_ = 0;
    // Each new INVITE and the BYE take the next number; ACK and CANCEL reuse that of their INVITE.
    // A call with one digest retry uses 1 and 2 for the INVITEs and 3 for the BYE.
    long long next_cseq_ = 1;
    std::string ack_;               // sent again for a retransmitted 2xx
    std::string sdp_offer_;         // offered again in answer to a re-INVITE
    // The time limit for the BYE. The invite replaces the initial value before a dialog can be
    // confirmed, so the BYE runs with the limit of its call.
    double timeout_seconds_ = 4.0;

    // Taken before mutex_ and held for the whole BYE exchange, so a second caller waits for the
    // first to finish.
    std::mutex hangup_mutex_;       // one hang-up at a time

    // The receive's, touched on the loop only.
    boost::asio::io_context& loop_;
    boost::asio::posix::stream_descriptor descriptor_;
    // Set from any thread and read on the loop, hence atomic.
    std::atomic<bool> stop_{false};
};


// Without a pool the shared signalling pool supplies the loop.
SipCallDialog::SipCallDialog(std::unique_ptr<SipChannel> channel, std::string call_id,
                             std::string target_description, EventLoopPool* loops)
    : core_(std::make_shared<Core>(std::move(channel), std::move(call_id), std::move(target_description),
                                   (loops ? *loops : EventLoopPool::signalling()).next())) {
    // Cannot move into Core's constructor: shared_from_this works only once a shared_ptr owns the
    // object.
    core_->start_receiving();
}

SipCallDialog::~SipCallDialog() { stop(); }

// Returns without waiting for the loop. A message being handled at that moment, including its
// remote hang-up handler, may still finish afterwards; the reference held by the loop keeps the
// core valid for it.
void SipCallDialog::stop() { core_->stop_receiving(); }

const std::string& SipCallDialog::call_id() const { return core_->call_id(); }
const SipChannel& SipCallDialog::channel() const { return core_->channel(); }
void SipCallDialog::set_remote_bye_handler(std::function<void()> handler) {
    core_->set_remote_bye_handler(std::move(handler));
}
SipCallAnswer SipCallDialog::invite(const SipCallInvite& invite) { return core_->invite(invite); }
void SipCallDialog::abort(std::string reason) { core_->abort(std::move(reason)); }
SipCallHangup SipCallDialog::hang_up() { return core_->hang_up(); }
SipCallEnd SipCallDialog::end() const { return core_->end(); }
bool SipCallDialog::is_confirmed() const { return core_->is_confirmed(); }

void SipCallDialog::Core::set_remote_bye_handler(std::function<void()> handler) {
    // The handler is picked up at the moment the call ends. One set after that is not called for
    // the end that has already happened, so it should be set before the invite.
    std::lock_guard lock(mutex_);
    on_remote_bye_ = std::move(handler);
}

void SipCallDialog::Core::abort(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        // The first reason wins and is the one that the invite's exception carries.
        if (aborted_) return;
        aborted_ = true;
        abort_reason_ = std::move(reason);
    }
    // Wakes every waiter, but only a wait with honour_abort gives up; a BYE in progress goes on.
    changed_.notify_all();
}

SipCallEnd SipCallDialog::Core::end() const {
    std::lock_guard lock(mutex_);
    return end_;
}

bool SipCallDialog::Core::is_confirmed() const {
    std::lock_guard lock(mutex_);
    return confirmed_;
}

void SipCallDialog::Core::send(const std::string& message) { channel_->send(message); }

// --- transactions ---------------------------------------------------------------------------------

std::shared_ptr<SipCallDialog::Core::Transaction> SipCallDialog::Core::begin_transaction(const std::string& branch,
                                                                              const std::string& method) {
    auto transaction = std::make_shared<Transaction>();
    transaction->branch = branch;
    transaction->method = method;
    // Once the lock is released the loop can find the transaction, so callers register it before
    // they send. Otherwise a fast answer could arrive with nobody to take it.
    std::lock_guard lock(mutex_);
    transactions_.push_back(transaction);
    return transaction;
}

void SipCallDialog::Core::end_transaction(const std::shared_ptr<Transaction>& transaction) {
    std::lock_guard lock(mutex_);
    // Removing a transaction that is already gone does nothing, so paths that end it twice are
    // harmless.
    std::erase(transactions_, transaction);
}

std::optional<SipResponse> SipCallDialog::Core::next_response(const std::shared_ptr<Transaction>& transaction,
                                                        SteadyClock::time_point deadline, const std::string& request,
                                                        bool retransmit, double cap, bool honour_abort) {
    // The interval doubles with each repeat. With a first interval of 0.5 s and a cap of 4 s, for
    // example, the repeats go out about 0.5, 1.5, 3.5, 7.5 and 11.5 s after the wait began.
    double interval = RETRANSMIT_SECONDS;
    auto next_send = after(interval);
    std::unique_lock lock(mutex_);
    while (true) {
        // Queued responses come before the abort and the deadline, so an answer that arrived
        // together with either is still handled and the caller does not treat the call as
        // unanswered.
        if (!transaction->responses.empty()) {
            SipResponse response = std::move(transaction->responses.front());
            transaction->responses.pop_front();
            return response;
        }
        if (honour_abort && aborted_) return std::nullopt;
        const auto now = SteadyClock::now();
        if (now >= deadline) return std::nullopt;
        // TCP and TLS deliver by themselves; there the request is never repeated.
        const bool resend = retransmit && !channel_->reliable();
        if (resend && now >= next_send) {
            // Sending happens without the lock so that the loop can go on queuing responses
            // meanwhile.
            lock.unlock();
            try {
                send(request);
            } catch (const SipNetworkError& e) {
                // One lost repeat is no reason to give up: the next one, or an answer to an
                // earlier copy, may still succeed before the deadline.
                logger.warning("retransmission failed call=" + call_id_ + ": " + e.what());
            }
            lock.lock();
            interval = std::min(interval * 2, cap);
            next_send = now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(interval));
            // A response or an abort may have come while the lock was released, and its
            // notification would have been missed, so the conditions are checked again before
            // sleeping.
            continue;
        }
        // Wakes at the next repeat or at the deadline, whichever is first. An early or spurious
        // wake-up only runs the checks once more.
        changed_.wait_until(lock, resend ? std::min(deadline, next_send) : deadline);
    }
}

std::optional<SipResponse> SipCallDialog::Core::non_invite_exchange(const std::string& branch, const std::string& method,
                                                              const std::string& request, double timeout_seconds) {
    auto transaction = begin_transaction(branch, method);
    try {
        send(request);
    } catch (...) {
        // The exception leaves this method, and the transaction must not stay registered with no
        // one to read it.
        end_transaction(transaction);
        throw;
    }
    const auto deadline = after(timeout_seconds);
    std::optional<SipResponse> final;
    // Provisional answers are read and ignored, and the deadline stays where it is. Abort is not
    // honoured, since a BYE should complete even for an aborted call.
    while (auto response = next_response(transaction, deadline, request, true, RETRANSMIT_CAP_SECONDS, false)) {
        if (response->status_code() >= 200) {
            final = std::move(response);
            break;
        }
    }
    end_transaction(transaction);
    return final;
}

// --- requests -------------------------------------------------------------------------------------

SipCallRequest SipCallDialog::Core::request_outside_dialog(const std::string& method, const SipCallInvite& invite,
                                                     long long cseq, const std::string& branch) const {
    // Only what INVITE, CANCEL and the failure ACK share is set here. The To has no tag, because
    // the far end gives its tag only in an answer.
    SipCallRequest r;
    r.method = method;
    r.request_uri = invite.request_uri;
    r.transport = channel_->transport();
    r.local = channel_->local_address();
    r.branch = branch;
    {
        std::lock_guard lock(mutex_);
        r.from = local_from_;
    }
    r.to = "<" + invite.request_uri + ">";
    r.call_id = call_id_;
    r.cseq = cseq;
    return r;
}

std::string SipCallDialog::Core::invite_request(
    const SipCallInvite& invite, long long cseq, const std::string& branch,
    const std::optional<std::pair<std::string, std::string>>& authorization) const {
    SipCallRequest r = request_outside_dialog("INVITE", invite, cseq, branch);
    {
        std::lock_guard lock(mutex_);
        r.contact = contact_;
    }
    r.extra_headers.emplace_back("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS");
    // The second INVITE repeats the first one with this header added, under a new number and
    // branch.
    if (authorization) r.extra_headers.push_back(*authorization);
    r.content_type = "application/sdp";
    r.body = invite.sdp_offer;
    return build_sip_call_request(r);
}

std::string SipCallDialog::Core::ack_for_failure(const SipCallInvite& invite, long long cseq, const std::string& branch,
                                           const SipResponse& response) const {
    // The ACK of a non-2xx answer belongs to the INVITE transaction: same branch and Request-URI,
    // the To of the answer.
    SipCallRequest r = request_outside_dialog("ACK", invite, cseq, branch);
    // The To of the answer carries the far end's tag. An answer without a To leaves the dialled
    // address in place.
    if (auto to = sip_first_header(response.headers(), "to")) r.to = *to;
    return build_sip_call_request(r);
}

std::string SipCallDialog::Core::cancel_request(const SipCallInvite& invite, long long cseq,
                                          const std::string& branch) const {
    // Number, branch, Request-URI and From equal those of the INVITE; that is how the far end
    // finds the request to cancel.
    return build_sip_call_request(request_outside_dialog("CANCEL", invite, cseq, branch));
}

std::string SipCallDialog::Core::in_dialog_request(const std::string& method, long long cseq,
                                             const std::string& branch) const {
    SipCallRequest r;
    r.method = method;
    r.transport = channel_->transport();
    r.local = channel_->local_address();
    r.branch = branch;
    r.call_id = call_id_;
    r.cseq = cseq;
    // The lock is taken here, so confirm and hang_up call this after releasing theirs. The values
    // read below are those that confirm stored from the 2xx.
    std::lock_guard lock(mutex_);
    r.request_uri = remote_target_;
    r.from = local_from_;
    r.to = remote_to_;
    r.routes = route_set_;
    return build_sip_call_request(r);
}

// --- the INVITE transaction -------------------------------------------------------------------------

SipCallAnswer SipCallDialog::Core::invite(const SipCallInvite& invite) {
    const SipHostPort local = channel_->local_address();
    {
        std::lock_guard lock(mutex_);
        // The tag is the same in each request of the call, the digest retry included. Without a
        // display name the value starts directly with the "<".
        local_from_ = (invite.display_name ? sip_quoted_display_name(*invite.display_name) + " " : std::string()) +
                      "<" + invite.from_uri + ">;tag=" + local_tag_;
        // Over TLS the contact is a sips URI, so with user 100, host h and port 5061 it reads
        // "<sips:100@h:5061;transport=tls>".
        const std::string scheme = channel_->transport() == "tls" ? "sips" : "sip";
        contact_ = "<" + scheme + ":" + invite.contact_user + "@" + sip_host_for_uri(local.host) + ":" +
                   std::to_string(local.port) + ";transport=" + channel_->transport() + ">";
        sdp_offer_ = invite.sdp_offer;
        timeout_seconds_ = invite.timeout_seconds;
    }

    // One deadline for the whole exchange, digest retry included: a far end that keeps sending
    // provisional answers (100 Trying every few seconds) must not hold the call, its dial and its
    // sockets for ever.
    const auto exchange_deadline = after(invite.timeout_seconds + invite.ring_timeout_seconds);
    // Empty for the first INVITE. It is filled by one digest challenge, and a second challenge
    // then ends the call, so the loop below runs at most twice.
    std::optional<std::pair<std::string, std::string>> authorization;
    while (true) {
        long long cseq;
        {
            std::lock_guard lock(mutex_);
            // Given up before (another) INVITE went out: nothing is sent.
            if (aborted_) throw CallTelephonyError(abort_reason_);
            // The abort check and the new number share one lock: an abort that comes later is seen
            // by next_response instead.
            cseq = next_cseq_++;
            invite_cseq_ = cseq;
        }
        // The digest retry is a transaction of its own; with a new branch, late answers to the
        // first INVITE cannot be mistaken for answers to the second.
        const std::string branch = new_branch();
        const std::string request = invite_request(invite, cseq, branch, authorization);
        auto transaction = begin_transaction(branch, "INVITE");
        logger.info("-> INVITE " + invite.request_uri + " call=" + call_id_ + " cseq=" + std::to_string(cseq) +
                    " auth=" + (authorization ? authorization->first : std::string("no")));
        try {
            send(request);
        } catch (const SipNetworkError& e) {
            // Nothing will wait for an answer any more, so the transaction goes before the error
            // is reported.
            end_transaction(transaction);
            throw CallTelephonyConnectivityError("Cannot send the SIP INVITE to " + target_description_ + ": " +
                                                 e.what() + ".");
        }

        // Silence is given only timeout_seconds. With a timeout of 4 s and a ring limit of 60 s,
        // the exchange may last 64 s, but an INVITE without any answer is given up after 4 s.
        auto deadline = std::min(exchange_deadline, after(invite.timeout_seconds));
        bool retransmit = true;
        bool provisional_seen = false;
        bool ringing = false;
        std::string last_provisional;
        std::optional<SipResponse> final;
        while (!final) {
            // The huge cap lets the INVITE's interval double without a limit in practice; the
            // deadline is what ends the repeats.
            auto response = next_response(transaction, deadline, request, retransmit, 1e9, true);
            if (!response) {
                bool aborted;
                std::string abort_reason;
                {
                    std::lock_guard lock(mutex_);
                    aborted = aborted_;
                    abort_reason = abort_reason_;
                }
                // The abort flag stays set, so the wait below must not honour it or it would
                // return at once. If no answer comes, give_up sends nothing and the abort reason
                // is thrown.
                if (aborted && !provisional_seen) {
                    // A CANCEL may only follow a provisional answer: the INVITE may be ringing a
                    // phone already, so its first answer is awaited (briefly) and then ended.
                    if (auto first = next_response(transaction, std::min(exchange_deadline, after(invite.timeout_seconds)),
                                                   request, retransmit, 1e9, false)) {
                        if (first->status_code() < 200) {
                            provisional_seen = true;
                        } else if (first->status_code() < 300) {
                            // The far end answered before it could be cancelled, so the call
                            // exists there. It is acknowledged first, which also stores the dialog
                            // data that the BYE needs.
                            confirm(*first, invite, cseq);
                            acknowledge_repeats(transaction);
                            try {
                                hang_up();
                            } catch (const CallTelephonyError& e) {
                                // A failed BYE is only logged, so that the caller still gets the
                                // reason for the abort.
                                logger.warning("BYE after an abandoned INVITE failed call=" + call_id_ + ": " + e.what());
                            }
                            throw CallTelephonyError(abort_reason);
                        } else {
                            end_transaction(transaction);
                            try {
                                // The call was refused anyway; the ACK only stops the far end from
                                // repeating its answer.
                                send(ack_for_failure(invite, cseq, branch, *first));
                            } catch (const SipNetworkError&) {
                            }
                            throw CallTelephonyError(abort_reason);
                        }
                    }
                }
                // Reached on abort and on time-out alike. It may wait once more, for up to
                // timeout_seconds, for the answer to the CANCEL.
                give_up(invite, cseq, branch, transaction, provisional_seen);
                end_transaction(transaction);
                if (aborted) throw CallTelephonyError(abort_reason);
                // Ringing is tested before other provisional answers because a ringing call has
                // provisional_seen set as well.
                if (ringing) {
                    throw CallTelephonyConnectivityError("The far end did not answer within " +
                                                         seconds_text(invite.ring_timeout_seconds) +
                                                         " s of ringing; the call was cancelled.");
                }
                if (provisional_seen) {
                    throw CallTelephonyConnectivityError(
                        "The far end did not answer within " +
                        seconds_text(invite.timeout_seconds + invite.ring_timeout_seconds) + " s (last response: " +
                        last_provisional + "); the call was cancelled.");
                }
                throw CallTelephonyConnectivityError("SIP INVITE to " + target_description_ +
                                                     " was not answered within " +
                                                     seconds_text(invite.timeout_seconds) + " s.");
            }
            logger.info("<- " + std::to_string(response->status_code()) + " " + response->reason() +
                        " call=" + call_id_);
            const int code = response->status_code();
            if (code >= 200) {
                final = std::move(response);
                break;
            }
            // A provisional answer ends the retransmissions. Ringing may last: from the first 180 or
            // 183 on, the ring limit bounds the wait for the answer, within the exchange's deadline.
            // Other provisional answers leave the deadline where it is.
            provisional_seen = true;
            // The far end has the INVITE, so repeating it serves no purpose.
            retransmit = false;
            last_provisional = status_text(*response);
            if ((code == 180 || code == 183) && !ringing) {
                ringing = true;
                // With a timeout of 4 s and a ring limit of 60 s, a 180 after 3 s sets the limit
                // to 63 s, and one after 10 s would give 70 s but is held to 64 s. Further 180 or
                // 183 answers do not restart the time.
                deadline = std::min(exchange_deadline, after(invite.ring_timeout_seconds));
            } else if (!ringing) {
                // A 100 Trying shows that the INVITE has arrived, so the short limit for silence
                // is replaced by the end of the whole exchange, 64 s in the same example.
                deadline = exchange_deadline;
            }
        }
        const int code = final->status_code();
        if (code < 300) {
            // The order matters: confirm creates the ACK that acknowledge_repeats sends again.
            confirm(*final, invite, cseq);
            acknowledge_repeats(transaction);
            // The body is handed to the caller as it came; the SDP answer is not examined here.
            return SipCallAnswer{code, final->reason().empty() ? std::string("OK") : final->reason(), final->body()};
        }
        end_transaction(transaction);
        try {
            send(ack_for_failure(invite, cseq, branch, *final));
        } catch (const SipNetworkError& e) {
            logger.warning("ACK failed call=" + call_id_ + ": " + e.what());
        }
        if (code == 401 || code == 407) {
            // The far end challenged an INVITE that already carried credentials, so the same ones
            // are not tried again.
            if (authorization) {
                throw CallTelephonyProtocolError("SIP authentication failed (" + std::to_string(code) + " " +
                                                 final->reason() + ").");
            }
            // A 401 comes from the far server and a 407 from a proxy; each has its own pair of
            // challenge and answer headers.
            const auto challenge_text = final->first_header(code == 401 ? "www-authenticate" : "proxy-authenticate");
            if (!challenge_text || challenge_text->empty()) {
                throw CallTelephonyProtocolError("SIP authentication challenge is missing.");
            }
            try {
                const SipDigestChallenge challenge = parse_digest_challenge(*challenge_text);
                logger.info("digest challenge realm=" + challenge.realm + " algorithm=" + challenge.algorithm +
                            " call=" + call_id_);
                authorization = std::make_pair(
                    std::string(code == 401 ? "Authorization" : "Proxy-Authorization"),
                    build_digest_authorization(challenge, invite.auth_username, invite.secret, "INVITE",
                                               invite.request_uri));
            } catch (const SipDigestAuthError& e) {
                throw CallTelephonyProtocolError(e.what());
            }
            // The retry takes a new number and branch but keeps the exchange deadline, so a
            // challenge does not lengthen the call attempt.
            continue;
        }
        const std::string message = "SIP INVITE was rejected: " + status_text(*final) + ".";
        if (means_unreachable(code)) throw CallTelephonyConnectivityError(message);
        throw CallTelephonyProtocolError(message);
    }
}

void SipCallDialog::Core::confirm(const SipResponse& response, const SipCallInvite& invite, long long cseq) {
    std::vector<std::string> record_route = sip_header_values(response.headers(), "record-route");
    // Each proxy puts itself on top of the Record-Route list, so an answer that passed near proxy
    // A and far proxy B lists B, A. Requests from the calling side need the reverse, A first.
    std::reverse(record_route.begin(), record_route.end());
    const auto contact = sip_first_header(response.headers(), "contact");
    {
        std::lock_guard lock(mutex_);
        remote_to_ = sip_first_header(response.headers(), "to").value_or("<" + invite.request_uri + ">");
        // Later requests go to the Contact of the answer, the address at which the far end itself
        // wants to be reached. The dialled URI stands in when there is no usable Contact.
        remote_target_ = contact ? sip_address_uri(*contact) : invite.request_uri;
        if (remote_target_.empty()) remote_target_ = invite.request_uri;
        route_set_ = std::move(record_route);
        confirmed_ = true;
    }
    // Built between two locked blocks because in_dialog_request locks mutex_ itself. The ACK of a
    // 2xx has the INVITE's number but a branch of its own, as it is not part of the INVITE
    // transaction.
    const std::string ack = in_dialog_request("ACK", cseq, new_branch());
    {
        std::lock_guard lock(mutex_);
        // Stored before it is sent, so that the loop can answer a repeated 2xx from then on.
        ack_ = ack;
    }
    logger.info("-> ACK call=" + call_id_);
    try {
        send(ack);
    } catch (const SipNetworkError& e) {
        // The far end retransmits its 2xx until an ACK arrives; the receive answers each one.
        logger.warning("ACK failed call=" + call_id_ + ": " + e.what());
    }
}

void SipCallDialog::Core::acknowledge_repeats(const std::shared_ptr<Transaction>& transaction) {
    // Copies of the 2xx that arrived before the ACK existed still wait in the transaction; later ones
    // find no transaction and are acknowledged by the receive.
    std::deque<SipResponse> repeats;
    std::string ack;
    {
        std::lock_guard lock(mutex_);
        // Removing the transaction and taking its queue happen under one lock. A copy of the 2xx
        // is therefore either in the queue taken here or handled by handle_response with the
        // stored ACK, and none falls between the two.
        std::erase(transactions_, transaction);
        repeats.swap(transaction->responses);
        ack = ack_;
    }
    for (const auto& response : repeats) {
        // Provisional answers may be queued as well, and they take no ACK.
        if (response.status_code() < 200 || response.status_code() >= 300) continue;
        try {
            send(ack);
        } catch (const SipNetworkError& e) {
            logger.warning("ACK failed call=" + call_id_ + ": " + e.what());
        }
    }
}

void SipCallDialog::Core::give_up(const SipCallInvite& invite, long long cseq, const std::string& branch,
                            const std::shared_ptr<Transaction>& transaction, bool provisional_seen) {
    // Before any provisional answer a CANCEL may not be sent: nothing is known to be ringing.
    if (!provisional_seen) return;
    const std::string cancel = cancel_request(invite, cseq, branch);
    // A second transaction with the INVITE's branch: the answer to the CANCEL and the final answer
    // to the INVITE arrive separately and are told apart by the method in their CSeq.
    auto cancel_transaction = begin_transaction(branch, "CANCEL");
    logger.info("-> CANCEL call=" + call_id_);
    try {
        send(cancel);
    } catch (const SipNetworkError& e) {
        logger.warning("CANCEL failed call=" + call_id_ + ": " + e.what());
        end_transaction(cancel_transaction);
        return;
    }
    // The INVITE's own final answer (487 normally, a 2xx when the answer crossed the CANCEL) closes
    // the exchange; the CANCEL is repeated over UDP until the far end answers it.
    const auto deadline = after(invite.timeout_seconds);
    std::optional<SipResponse> final;
    double interval = RETRANSMIT_SECONDS;
    while (!final && SteadyClock::now() < deadline) {
        // Each wait is cut into steps so that the CANCEL can be repeated between them. The wait
        // itself watches the INVITE's transaction and is told not to retransmit.
        const auto step = std::min(deadline, after(interval));
        auto response = next_response(transaction, step, cancel, false, 0, false);
        if (response) {
            if (response->status_code() >= 200) final = std::move(response);
            continue;
        }
        bool cancel_answered;
        {
            std::lock_guard lock(mutex_);
            // Any answer to the CANCEL stops its repeats, whatever its status. The wait then goes
            // on for the final answer to the INVITE, which alone ends the loop early.
            cancel_answered = !cancel_transaction->responses.empty();
        }
        if (!cancel_answered && !channel_->reliable()) {
            try {
                send(cancel);
            } catch (const SipNetworkError&) {
            }
            interval = std::min(interval * 2, RETRANSMIT_CAP_SECONDS);
        }
    }
    end_transaction(cancel_transaction);
    // The far end stayed silent until the deadline, so there is nothing to acknowledge and the
    // INVITE is simply dropped.
    if (!final) {
        end_transaction(transaction);
        return;
    }
    logger.info("<- " + std::to_string(final->status_code()) + " " + final->reason() + " after CANCEL call=" +
                call_id_);
    if (final->status_code() >= 300) {
        end_transaction(transaction);
        try {
            send(ack_for_failure(invite, cseq, branch, *final));
        } catch (const SipNetworkError&) {
        }
        return;
    }
    confirm(*final, invite, cseq);
    acknowledge_repeats(transaction);
    try {
        // A 2xx means the call was set up despite the CANCEL, so it needs a regular BYE. This
        // works only after confirm, as hang_up sends nothing for an unconfirmed dialog.
        hang_up();
    } catch (const CallTelephonyError& e) {
        logger.warning("BYE after a crossed answer failed call=" + call_id_ + ": " + e.what());
    }
}

// --- hang-up --------------------------------------------------------------------------------------

SipCallHangup SipCallDialog::Core::hang_up() {
    // Must not be called with mutex_ held. The BYE's answer is delivered by the loop, so the
    // calling thread must leave the loop free to run.
    std::lock_guard serial(hangup_mutex_);
    long long cseq;
    double timeout;
    {
        std::lock_guard lock(mutex_);
        // If the far end has already ended the call, no BYE is sent and the stored reason is
        // returned.
        if (end_ == SipCallEnd::remote) return SipCallHangup{200, remote_reason_};
        if (end_ == SipCallEnd::local) return SipCallHangup{200, "Local BYE already sent"};
        // Marked before the BYE goes out: if the far end's BYE crosses ours, it is answered but
        // does not run the remote hang-up handler. The mark stays even when the BYE fails, so the
        // call is ended once and not tried again.
        end_ = SipCallEnd::local;
        if (!confirmed_) return SipCallHangup{200, "Call was not established"};
        cseq = next_cseq_++;
        timeout = timeout_seconds_;
    }
    const std::string branch = new_branch();
    const std::string bye = in_dialog_request("BYE", cseq, branch);
    logger.info("-> BYE call=" + call_id_);
    std::optional<SipResponse> response;
    try {
        // Provisional answers are skipped inside, so a result here is final. Whatever its status,
        // the call counts as hung up; a 481, for example, only shows in the returned text.
        response = non_invite_exchange(branch, "BYE", bye, timeout);
    } catch (const SipNetworkError& e) {
        throw CallTelephonyConnectivityError("Cannot send the SIP BYE to " + target_description_ + ": " + e.what() +
                                             "; the call has been ended here.");
    }
    if (!response) {
        throw CallTelephonyConnectivityError("The far end did not answer the SIP BYE within " +
                                             seconds_text(timeout) + " s; the call has been ended here.");
    }
    logger.info("<- " + std::to_string(response->status_code()) + " " + response->reason() + " to BYE call=" +
                call_id_);
    return SipCallHangup{200, "Local BYE answered " + status_text(*response)};
}

// --- the receive, on the dialog's loop ---------------------------------------------------------------

void SipCallDialog::Core::start_receiving() {
    // Runs on the loop because descriptor_ may be touched only there. The captured reference keeps
    // the core alive until the handler has run.
    boost::asio::post(loop_, [self = shared_from_this()] {
        // The dialog may have been stopped before the loop came to this handler; the socket is
        // then never watched.
        if (self->stop_.load()) return;
        try {
            self->descriptor_.assign(self->channel_->native_handle());
        } catch (const std::exception& e) {
            logger.error("cannot watch the signalling socket call=" + self->call_id_ + ": " + e.what());
            // Without a watched socket no answer can arrive, so a later invite runs into its
            // deadline.
            return;
        }
        // What came before the socket was watched is taken first.
        self->on_readable();
    });
}

void SipCallDialog::Core::stop_receiving() {
    // Only the first call acts. After the far end's BYE the flag is already set and the receive
    // lets go of the socket by itself.
    if (stop_.exchange(true)) return;
    // The pending wait ends with an error and lets go of the socket on the loop.
    boost::asio::post(loop_, [self = shared_from_this()] {
        // If a message is being handled at this time there is no wait to cancel; the loop in
        // on_readable then ends through stop_.
        if (self->descriptor_.is_open()) self->descriptor_.cancel();
    });
}

void SipCallDialog::Core::wait_readable() {
    // One wait reports readiness once, so on_readable starts a new one each time the socket is
    // drained. The captured reference means the core cannot be destroyed while a wait is pending.
    descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& error) {
                               if (error || self->stop_.load()) {
                                   self->finish_receiving();
                                   return;
                               }
                               self->on_readable();
                           });
}

void SipCallDialog::Core::finish_receiving() {
    // Releases the descriptor without closing it, since the socket belongs to the channel and is
    // still needed for sending. Calling this twice is harmless.
    if (descriptor_.is_open()) descriptor_.release();
}

void SipCallDialog::Core::on_readable() {
    // Everything already there is taken before waiting again: the loop learns of new data only
    // as it arrives.
    while (!stop_.load()) {
        SipChannel::Ready ready;
        try {
            ready = channel_->receive_ready();
        } catch (const SipNetworkError& e) {
            // Over UDP an unreachable far end shows up as an error on the next read; the socket
            // stays usable. A broken connection cannot carry the dialog any further.
            if (!channel_->reliable()) continue;
            finish_receiving();
            signalling_lost(std::string("connection failed: ") + e.what());
            return;
        }
        if (ready.closed) {
            finish_receiving();
            // When we stopped the dialog ourselves, a closed connection is expected and must not
            // be reported as a remote hang-up.
            if (!stop_.load()) signalling_lost("connection closed by the far end");
            return;
        }
        // Nothing more can be read for now: the handler returns and frees the loop for other calls
        // until data arrives.
        if (!ready.message) {
            wait_readable();
            return;
        }
        try {
            // After the far end's BYE the dialog is over; its handler may have dropped the dialog,
            // but not this core, which the running handler holds.
            if (handle_message(*ready.message)) {
                finish_receiving();
                return;
            }
        } catch (const std::exception& e) {
            // A message that cannot be parsed or answered is dropped alone; the ones after it are
            // still read.
            logger.warning("dropped a SIP message call=" + call_id_ + ": " + e.what());
        }
    }
    finish_receiving();
}

void SipCallDialog::Core::signalling_lost(const std::string& why) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Only an established call that has not ended can be lost. During the INVITE the waiting
        // thread finds out through its own deadline, and a call that has ended keeps its first
        // result.
        if (end_ != SipCallEnd::none || !confirmed_) return;
        end_ = SipCallEnd::remote;
        remote_reason_ = "Remote signalling lost: " + why;
        // Copied under the lock but run after its release, so the handler may call end or hang_up
        // on this dialog without blocking itself.
        handler = on_remote_bye_;
    }
    logger.warning("signalling lost call=" + call_id_ + ": " + why);
    if (!handler) return;
    // A handler's failure must not reach the loop that serves other calls.
    try {
        handler();
    } catch (const std::exception& e) {
        logger.warning("remote hang-up handler failed call=" + call_id_ + ": " + e.what());
    }
}

bool SipCallDialog::Core::handle_message(const std::string& payload) {
    if (is_sip_response(payload)) {
        // A response never ends the receive; only a request can, namely the BYE. Parsing errors
        // leave this method as exceptions and are caught in on_readable.
        handle_response(parse_sip_response(payload));
        return false;
    }
    return handle_request(parse_sip_request(payload));
}

void SipCallDialog::Core::handle_response(SipResponse response) {
    // Responses that belong to another call, or that lack a usable Via or CSeq, cannot be assigned
    // and are ignored.
    if (sip_first_header(response.headers(), "call-id").value_or("") != call_id_) return;
    const auto via = sip_first_header(response.headers(), "via");
    const auto cseq = parse_sip_cseq(sip_first_header(response.headers(), "cseq").value_or(""));
    if (!via || !cseq) return;
    const std::string branch = sip_header_parameter(*via, "branch").value_or("");
    std::string ack;
    {
        std::lock_guard lock(mutex_);
        for (const auto& transaction : transactions_) {
            // The top Via of a response is the one we put in the request, so its branch names our
            // transaction. The method separates the INVITE from its CANCEL.
            if (transaction->branch == branch && transaction->method == cseq->method) {
                transaction->responses.push_back(std::move(response));
                changed_.notify_all();
                return;
            }
        }
        // The far end repeats its 2xx until our ACK arrives.
        if (cseq->method == "INVITE" && cseq->number == invite_cseq_ && response.status_code() >= 200 &&
            response.status_code() < 300) {
            // Empty until confirm has run, and then nothing is sent. The number check keeps
            // answers to an earlier INVITE, such as the one before the digest retry, from being
            // acknowledged with this ACK.
            ack = ack_;
        }
    }
    // Sent after the lock is released. A network error goes up to on_readable, which logs it; the
    // next copy of the 2xx brings another chance.
    if (!ack.empty()) send(ack);
}

void SipCallDialog::Core::reply(const SipIncomingRequest& request, int status, std::string_view reason,
                          const std::optional<std::string>& content_type, std::string_view body) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (request.method() == "INVITE" && status == 200) {
        std::lock_guard lock(mutex_);
        // A 2xx to an INVITE must tell the far end where to send its later requests, so the
        // Contact is repeated here.
        extra.emplace_back("Contact", contact_);
    }
    if (request.method() == "OPTIONS") extra.emplace_back("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS");
    send(build_sip_call_response(request, status, reason, local_tag_, extra, content_type, body));
}

bool SipCallDialog::Core::handle_request(const SipIncomingRequest& request) {
    const std::string& method = request.method();
    // SIP never answers an ACK, so it must be sorted out before the check below, which would reply
    // 481 to a foreign one.
    if (method == "ACK") return false;
    // Both the Call-ID and our tag in the To must match. A new INVITE has no tag in its To and
    // therefore gets 481, so no second call can start on this channel.
    const bool ours = sip_first_header(request.headers(), "call-id").value_or("") == call_id_ &&
                      sip_header_parameter(sip_first_header(request.headers(), "to").value_or(""), "tag") ==
                          std::optional<std::string>(local_tag_);
    if (!ours) {
        reply(request, 481, "Call/Transaction Does Not Exist");
        return false;
    }
    if (method == "BYE") {
        // Answered before the handler runs, so that a slow handler does not make the far end
        // repeat its BYE.
        reply(request, 200, "OK");
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            // If we hung up first, the BYE still gets its 200, but the end stays local and the
            // handler is not called.
            if (end_ == SipCallEnd::none) {
                end_ = SipCallEnd::remote;
                remote_reason_ = "Remote BYE";
                handler = on_remote_bye_;
            }
        }
        logger.info("<- BYE call=" + call_id_ + "; answered 200 OK");
        // The dialog is over: nothing more is read from its socket. The handler comes last: it may
        // let go of the last reference to this dialog.
        stop_ = true;
        if (handler) {
            try {
                handler();
            } catch (const std::exception& e) {
                logger.warning("remote hang-up handler failed call=" + call_id_ + ": " + e.what());
            }
        }
        return true;
    }
    if (method == "INVITE") {
        // A refresh or a change from the far end: the media stays as negotiated, our offer stands.
        std::string offer;
        {
            std::lock_guard lock(mutex_);
            // Copied so that the reply is built and sent without the lock, which reply takes
            // itself for the Contact.
            offer = sdp_offer_;
        }
        reply(request, 200, "OK", "application/sdp", offer);
        logger.info("<- re-INVITE call=" + call_id_ + "; answered 200 OK with our offer");
        return false;
    }
    if (method == "OPTIONS") {
        reply(request, 200, "OK");
        return false;
    }
    // Other methods within the dialog are refused, and the call goes on.
    reply(request, 501, "Not Implemented");
    logger.info("<- " + method + " call=" + call_id_ + "; answered 501 Not Implemented");
    return false;
}

}  // namespace quorvel::infrastructure
