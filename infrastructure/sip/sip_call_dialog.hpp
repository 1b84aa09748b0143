#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    // The first answer must come within timeout_seconds, the final one once the far end rings within
    // ring_timeout_seconds; the whole exchange never lasts longer than the two together.
    double timeout_seconds = 4.0;
    double ring_timeout_seconds = 60.0;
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

class EventLoopPool;

// One outbound call's signalling: the INVITE client transaction (digest retry, provisional
// responses, time limits, CANCEL), the ACK, and the dialog until one side sends BYE. The call's
// socket is read by an asynchronous receive on one loop of the signalling pool, which hands
// responses to the transaction waiting for them, acknowledges retransmitted 2xx answers and answers
// the far end's requests: its BYE with 200 OK (then `on_remote_bye` runs on that loop), a
// re-INVITE with our offer again, OPTIONS with 200, anything else with 501. No thread belongs to a
// dialog: `invite` and `hang_up` wait on their caller's thread for what the loop hands them.
class SipCallDialog {
public:
    // T1 of RFC 3261: the first retransmission interval of a request over UDP.
    static constexpr double RETRANSMIT_SECONDS = 0.5;
    static constexpr double RETRANSMIT_CAP_SECONDS = 4.0;

    // `loops`: where the receive runs (one loop taken for the dialog's life); null for the
    // process-wide signalling pool.
    SipCallDialog(std::unique_ptr<SipChannel> channel, std::string call_id, std::string target_description,
                  EventLoopPool* loops = nullptr);
    ~SipCallDialog();

    SipCallDialog(const SipCallDialog&) = delete;
    SipCallDialog& operator=(const SipCallDialog&) = delete;

    const std::string& call_id() const;
    const SipChannel& channel() const;

    // Runs on the dialog's loop after the far end's BYE has been answered, or once the connection
    // that carried a confirmed dialog is lost. It must not block: the loop serves other calls.
    void set_remote_bye_handler(std::function<void()> handler);

    // Places the call and returns once a 2xx has been acknowledged. Blocks its caller: never to be
    // called on a loop of the signalling pool. Failures are
    // CallTelephonyConnectivityError or CallTelephonyProtocolError (CallTelephonyError when `abort`
    // ended the wait); a call given up after a provisional response has been CANCELled, and a late
    // 2xx to it acknowledged and ended with BYE.
    SipCallAnswer invite(const SipCallInvite& invite);

    // Makes a pending `invite` give up at once (CANCEL when the far end has answered provisionally);
    // `invite` then throws CallTelephonyError with `reason`. The first reason given counts.
    void abort(std::string reason = "The call telephony gateway was closed while the call was being set up.");

    // Ends a confirmed dialog with BYE, or reports how it already ended. Repeated calls are harmless:
    // after the far end's BYE the reason is "Remote BYE", after ours "Local BYE already sent". A BYE
    // that gets no final answer in time is a CallTelephonyConnectivityError; the dialog counts as
    // ended all the same.
    SipCallHangup hang_up();

    SipCallEnd end() const;
    bool is_confirmed() const;

    // Ends the receive; the socket is closed once the loop has let go of it. Idempotent, never
    // waits, callable from any thread (the loop's own included).
    void stop();

private:
    class Core;
    // What the receive works on. The pending receive holds it as well, so that a dialog dropped from
    // its own loop (a handler let go of the last reference) leaves the loop a live state to finish on.
    std::shared_ptr<Core> core_;
};

}  // namespace quorvel::infrastructure
