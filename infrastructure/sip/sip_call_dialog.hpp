#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/sip/sip_channel.hpp"
#include "infrastructure/sip/sip_call_messages.hpp"
#include "infrastructure/sip/sip_message.hpp"

namespace quorvel::infrastructure {

// What the INVITE needs to know about the caller and the callee.
struct SipCallInvite {
    std::string request_uri;      // "sip:<number>@<domain>"
    std::string from_uri;         // "sip:<aor user>@<domain>"
    std::optional<std::string> display_name;
    std::string contact_user;     // the account's user name
    std::string auth_username;
    std::string secret;           // enters only the digest computation
    std::string sdp_offer;
    double timeout_seconds = 4.0;        // each wait for a response
    double ring_timeout_seconds = 60.0;  // the wait for the answer once the far end rings
};

// The 2xx that answered the INVITE, already acknowledged.
struct SipCallAnswer {
    int status_code = 200;
    std::string reason;
    std::string sdp;
};

// Who ended the dialog, and how a hang-up went.
enum class SipCallEnd { none, local, remote };

struct SipCallHangup {
    int status_code = 200;
    std::string reason;
};

// One outbound call's signalling: the INVITE client transaction (digest retry, provisional
// responses, time limits, CANCEL), the ACK, and the dialog until one side sends BYE. A receiving
// thread named "sip-call-rx-<local port>" reads the call's socket, hands responses to the transaction
// waiting for them, acknowledges retransmitted 2xx answers and answers the far end's requests: its BYE
// with 200 OK (then `on_remote_bye` runs on that thread), a re-INVITE with our offer again, OPTIONS
// with 200, anything else with 501.
class SipCallDialog {
public:
    // T1 of RFC 3261: the first retransmission interval of a request over UDP.
    static constexpr double RETRANSMIT_SECONDS = 0.5;
    static constexpr double RETRANSMIT_CAP_SECONDS = 4.0;

    SipCallDialog(std::unique_ptr<SipChannel> channel, std::string call_id, std::string target_description);
    ~SipCallDialog();

    SipCallDialog(const SipCallDialog&) = delete;
    SipCallDialog& operator=(const SipCallDialog&) = delete;

    const std::string& call_id() const { return call_id_; }
    const SipChannel& channel() const { return *channel_; }

    // Runs on the receiving thread after the far end's BYE has been answered.
    void set_remote_bye_handler(std::function<void()> handler);

    // Places the call and returns once a 2xx has been acknowledged. Failures are
    // CallTelephonyConnectivityError or CallTelephonyProtocolError (CallTelephonyError when `abort`
    // ended the wait); a call given up after a provisional response has been CANCELled, and a late
    // 2xx to it acknowledged and ended with BYE.
    SipCallAnswer invite(const SipCallInvite& invite);

    // Makes a pending `invite` give up (the gateway is closing).
    void abort();

    // Ends a confirmed dialog with BYE, or reports how it already ended. Repeated calls are harmless:
    // after the far end's BYE the reason is "Remote BYE", after ours "Local BYE already sent". A BYE
    // that gets no final answer in time is a CallTelephonyConnectivityError; the dialog counts as
    // ended all the same.
    SipCallHangup hang_up();

    SipCallEnd end() const;
    bool is_confirmed() const;

    // Stops the receiving thread; the socket is released with the dialog. Idempotent.
    void stop();

private:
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

    void receive_loop(std::string thread_name);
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

    const std::unique_ptr<SipChannel> channel_;
    const std::string call_id_;
    const std::string local_tag_;
    const std::string target_description_;  // "host:port" for messages

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Transaction>> transactions_;
    bool aborted_ = false;
    std::function<void()> on_remote_bye_;

    // Dialog state, under mutex_.
    SipCallEnd end_ = SipCallEnd::none;
    std::string remote_reason_;     // "Remote BYE" or "Remote signalling lost: ..."
    bool confirmed_ = false;
    std::string local_from_;        // our From with its tag
    std::string remote_to_;         // the far end's To with its tag
    std::string remote_target_;     // the far end's Contact URI
    std::vector<std::string> route_set_;
    std::string contact_;
    long long invite_cseq_ = 0;
    long long next_cseq_ = 1;
    std::string ack_;               // sent again for a retransmitted 2xx
    std::string sdp_offer_;         // offered again in answer to a re-INVITE
    double timeout_seconds_ = 4.0;

    std::mutex hangup_mutex_;       // one hang-up at a time
    std::atomic<bool> stop_{false};
    std::thread receiver_;
};

}  // namespace quorvel::infrastructure
