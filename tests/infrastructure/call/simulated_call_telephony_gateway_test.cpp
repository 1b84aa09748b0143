/*
 * Exercises a telephony gateway that answers each dial with 200 after a set delay and opens no
 * socket. The dial's result carries a transport call id, and that id is the key for hold, mute,
 * digits, hang-up and reading the dialog. Hanging up marks the dialog as ended but leaves it
 * readable, so its state can still be checked afterwards. Closing the gateway wakes a dial that
 * waits in another thread and makes later dials fail. The delay is checked when the gateway is
 * built.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "application/call/call_dial_request.hpp"
#include "common/errors.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "infrastructure/call/simulated_call_telephony_gateway.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/open_descriptors.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using namespace std::chrono_literals;
using quorvel::testing::error_message;

namespace {

// Provider and account share one company and the account names the provider's id, so the request
// is consistent in itself. The ids are random, so no two requests share them.
application::CallDialRequest dial_request() {
    const Uuid company = Uuid::random_v4();
    const auto provider = domain::SipProvider::create(company, "Carrier", "sip.carrier.example", 5060,
                                                      domain::SipTransport::UDP);
    const auto account = domain::SipAccount::create(company, provider.provider_id(), "Desk", "1001", "ciphertext");
    return application::CallDialRequest(account, provider, "desk-secret", "+4930123456", "127.0.0.1", 20000);
}

}  // namespace

TEST(SimulatedCallTelephonyGateway, AnswersAfterTheDelayWithoutTouchingTheNetwork) {
    SimulatedCallTelephonyGateway gateway(0.3);
    // Counted after the gateway is built, so the later comparison covers the dial alone.
    const auto sockets = quorvel::testing::open_socket_count();
    const auto started = std::chrono::steady_clock::now();
    const auto result = gateway.dial(dial_request());
    const auto waited = std::chrono::steady_clock::now() - started;

    // Only the lower bound is checked: 0.3 s is 300 ms, and a loaded machine may well take longer.
    EXPECT_GE(waited, 300ms);
    EXPECT_EQ(result.status_code(), 200);
    EXPECT_FALSE(result.transport_call_id().empty());
    // There is no far end that could send a session description.
    EXPECT_FALSE(result.remote_sdp().has_value());
    EXPECT_EQ(quorvel::testing::open_socket_count(), sockets);
    EXPECT_EQ(gateway.dialog(result.transport_call_id()).remote_number, "+4930123456");

    // A second call gets a dialog of its own.
    SimulatedCallTelephonyGateway quick(0);
    EXPECT_NE(quick.dial(dial_request()).transport_call_id(), quick.dial(dial_request()).transport_call_id());
}

TEST(SimulatedCallTelephonyGateway, HangUpEndsTheDialogAndMayBeRepeated) {
    SimulatedCallTelephonyGateway gateway(0);
    const std::string id = gateway.dial(dial_request()).transport_call_id();
    gateway.set_held(id, true);
    gateway.set_muted(id, true);
    // A digit is trimmed and put in upper case before it is kept, so " a " becomes "A" and with
    // "#" the dialog holds "A#". "E" is not a DTMF digit and is refused.
    gateway.send_dtmf(id, " a ");
    gateway.send_dtmf(id, "#");
    const auto state = gateway.dialog(id);
    EXPECT_TRUE(state.held);
    EXPECT_TRUE(state.muted);
    EXPECT_EQ(state.digits, "A#");
    EXPECT_EQ(error_message<ValueError>([&] { gateway.send_dtmf(id, "E"); }), "Unsupported DTMF digit.");

    const auto first = gateway.hangup(id);
    EXPECT_EQ(first.status_code(), 200);
    EXPECT_FALSE(first.is_remote_hangup());
    // A second hang-up gives a result again instead of an error, but changing the ended dialog
    // throws, as does hanging up an id that was not dialled.
    EXPECT_FALSE(gateway.hangup(id).is_remote_hangup());
    EXPECT_TRUE(gateway.dialog(id).ended);
    EXPECT_THROW(gateway.set_held(id, false), NotFoundError);
    EXPECT_THROW(gateway.hangup("unknown"), NotFoundError);
}

TEST(SimulatedCallTelephonyGateway, CloseEndsAWaitingDialAndRefusesLaterOnes) {
    // 30 s is far above the 5 s allowed below, so a quick return shows that close woke the dial
    // and the delay did not just run out.
    SimulatedCallTelephonyGateway gateway(30);
    const auto sockets = quorvel::testing::open_socket_count();
    std::string message;
    // The message is written in this thread and read only after join, which makes the write
    // visible to the test.
    std::thread dialler([&] { message = error_message<StateError>([&] { gateway.dial(dial_request()); }); });
    // Close must find the dial waiting. If it came first, the dial would be refused at the start,
    // with the other message checked at the end.
    EXPECT_TRUE(quorvel::testing::eventually([&] { return gateway.dials_waiting() == 1; }, 10s));
    // A waiting dial holds no socket either.
    EXPECT_EQ(quorvel::testing::open_socket_count(), sockets);
    const auto started = std::chrono::steady_clock::now();
    gateway.close();
    dialler.join();
    EXPECT_EQ(gateway.dials_waiting(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(message, "The call telephony gateway was closed before the call was answered.");
    EXPECT_EQ(error_message<StateError>([&] { gateway.dial(dial_request()); }), "The call telephony gateway is closed.");
}

TEST(SimulatedCallTelephonyGateway, RefusesADelayThatIsNegativeOrNotFinite) {
    // NaN compares false with everything, so a plain check for a negative value would let it
    // through; it needs a test for finiteness.
    for (double delay : {-0.1, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(error_message<ValueError>([&] { SimulatedCallTelephonyGateway gateway(delay); }),
                  "answer_delay_seconds must be a finite number of zero or more.");
    }
}
