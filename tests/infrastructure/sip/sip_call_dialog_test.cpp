// One call's dialog against SIPp as the far end on 127.0.0.1: the far end answers, then ends the call
// with its own BYE, and the dialog's handler for that BYE lets go of the dialog.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "infrastructure/net/event_loop_pool.hpp"
#include "infrastructure/sip/sip_call_dialog.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/sipp_peer.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// Answers the INVITE, then hangs up from its side and waits for our 200.
std::string answers_then_hangs_up() {
    const std::string sdp =
        "v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n"
        "a=rtpmap:0 PCMU/8000";
    return "<recv request=\"INVITE\" rrs=\"true\"><action>"
           "<ereg regexp=\"&lt;.*\" search_in=\"hdr\" header=\"From:\" assign_to=\"caller\"/></action></recv>\n"
           "<send retrans=\"500\"><![CDATA[\n\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n"
           "[last_To:];tag=[pid]far[call_number]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Contact: <sip:far@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n" +
           sdp +
           "\n]]></send>\n<recv request=\"ACK\"/>\n"
           "<send><![CDATA[\n\nBYE [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:far@[local_ip]:[local_port]>;tag=[pid]far[call_number]\nTo: [$caller]\nCall-ID: [call_id]\n"
           "CSeq: 1 BYE\nMax-Forwards: 70\nContact: <sip:far@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
           "<recv response=\"200\"/>\n<Reference variables=\"caller\"/>\n";
}

}  // namespace

// The far end's BYE runs its handler on the dialog's loop; the handler may drop the last reference
// to the dialog, and even fail after that. The loop then finishes on nothing of the freed dialog (the
// sanitizer build reports any read of it) and lets go of the call's socket.
TEST(SipCallDialog, TheFarEndsByeHandlerMayDropTheDialog) {
    QUORVEL_REQUIRE_PEER(SippPeer::available(), "sipp");
    for (const bool handler_fails : {false, true}) {
        SCOPED_TRACE(handler_fails ? "the handler fails after dropping it" : "the handler drops it");
        SippPeer far_end(answers_then_hangs_up());
        LogCapture logs;
        auto channel = SipChannel::open(SipHostPort{"127.0.0.1", far_end.port()}, domain::SipTransport::UDP, 5);
        const int local_port = channel->local_address().port;
        // A loop of the test's own: the handler below holds it until the test lets go.
        EventLoopPool loops("sip-call-test", 1);
        auto dialog = std::make_shared<SipCallDialog>(std::move(channel), "drop-test@127.0.0.1",
                                                      "127.0.0.1:" + std::to_string(far_end.port()), &loops);
        std::promise<void> go;
        auto may_drop = go.get_future().share();
        std::promise<void> dropped;
        dialog->set_remote_bye_handler([&dialog, &dropped, may_drop, handler_fails] {
            may_drop.wait();  // the test thread is done with the dialog
            dialog.reset();
            dropped.set_value();
            if (handler_fails) throw std::runtime_error("handler failed");
        });

        SipCallInvite invite;
        invite.request_uri = "sip:2001@127.0.0.1:" + std::to_string(far_end.port());
        invite.from_uri = "sip:alice@127.0.0.1";
        invite.contact_user = "alice";
        invite.auth_username = "alice";
        invite.secret = "not-used";
        invite.sdp_offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio 4002 RTP/AVP 0\r\n";
        invite.timeout_seconds = 5;
        EXPECT_EQ(dialog->invite(invite).status_code, 200);
        go.set_value();

        ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready) << far_end.diagnostics();
        EXPECT_TRUE(eventually([&] { return LoopbackUdpSocket::try_bind(local_port, nullptr).has_value(); }, 5s))
            << "the receive ends and the call's socket is closed";
        EXPECT_TRUE(far_end.wait_finished(10s)) << "our 200 answered its BYE\n" << far_end.diagnostics();
        EXPECT_EQ(logs.count("[sip-call] <- BYE call=drop-test@127.0.0.1; answered 200 OK"), 1u);
    }
}
