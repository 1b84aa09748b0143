// The SIP call gateway against real peers on 127.0.0.1: kamailio as the provider's proxy (407
// challenge, record-routing) in front of baresip answering the dialled number, and SIPp scripted as
// a far end that refuses, rings, stays silent or answers with an unusable SDP.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/call/call_dial_request.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "infrastructure/call/call_telephony_errors.hpp"
#include "infrastructure/call/socket_call_telephony_gateway.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "tests/support/audio_analysis.hpp"
#include "tests/support/baresip_agent.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/rtp_spray.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sip_test_double.hpp"
#include "tests/support/sipp_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using application::CallDialRequest;
using domain::SipAccount;
using domain::SipProvider;

namespace {

// Probes a call's two ports by binding both. The sockets are temporaries and gone when the
// function returns, so the probe does not keep the ports, and its answer holds only for that
// moment.
bool port_pair_free(int port) {
    return LoopbackUdpSocket::try_bind(port, nullptr).has_value() &&
           LoopbackUdpSocket::try_bind(port + 1, nullptr).has_value();
}

// Everything a remote audio handler was given, as one 16 kHz signal.
class Heard {
public:
    // The handler keeps a plain pointer to this object, so the object must outlive the last call
    // of the handler. The tests hang up before it goes out of scope.
    application::SipMediaSessionPort::AudioHandler handler() {
        return [this](ByteView pcm) {
            // Audio may arrive on another thread while the test polls samples(), so both sides
            // take the lock.
            std::lock_guard lock(mutex_);
            // The condition looks at i + 1, so a single byte left at the end is dropped instead of
            // being read past the buffer.
            for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
                // The low byte comes first: 0x34 and 0x12 give 0x1234, and 0xFF with 0xFF gives
                // 0xFFFF, which the cast turns into -1.
                samples_.push_back(static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)));
            }
        };
    }
    // Returns a copy, so the analysis runs without the lock while more audio arrives. Two calls in
    // a row may differ in length.
    std::vector<std::int16_t> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    // Mutable because samples() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::int16_t> samples_;
};

// The base for the tests in this suite: media stays on the loopback address and no microphone or
// speaker is needed. Tests about sound devices switch local audio on again.
SocketCallTelephonyGateway::Options loopback_options() {
    SocketCallTelephonyGateway::Options options;
    options.rtp_bind_host = "127.0.0.1";
    options.local_audio_enabled = false;
    // Real peers under the sanitizers on a loaded machine can take seconds to answer; tests of the
    // time limits themselves set their own short values.
    options.timeout_seconds = 15;
    return options;
}

// The ids a dial needs, kept consistent: the provider belongs to the company and the account to
// both. The declaration order matters, as provider is built from company and account from
// provider's id.
struct Dialling {
    Uuid company = Uuid::random_v4();
    SipProvider provider;
    SipAccount account;

    Dialling(int port, std::optional<std::string> realm)
        : provider(SipProvider::create(company, "Loopback carrier", "127.0.0.1", port, domain::SipTransport::UDP,
                                       std::nullopt, std::nullopt, std::nullopt, realm)),
          account(SipAccount::create(company, provider.provider_id(), "Front desk", "alice", "ciphertext")) {}

    // The default secret is the one the proxy knows for alice, so a test passes its own only to
    // make authentication fail or where the far end asks for none.
    CallDialRequest request(int media_port, const std::string& secret = "secret123",
                            const std::string& number = "+4930123456") const {
        return CallDialRequest(account, provider, secret, number, "127.0.0.1", media_port);
    }
};

// kamailio as the provider, baresip answering every number kamailio routes to it.
class ProviderWithPhone : public ::testing::Test {
protected:
    // The order is fixed by what each part needs: the proxy is told the phone's address when it
    // starts, and the dialling data need the port the proxy got.
    void SetUp() override {
        QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
        phone = std::make_unique<BaresipAgent>();
        KamailioRegistrar::Options options;
        // Must match the account name in Dialling and the default secret of its request, or each
        // dial would end in an authentication failure.
        options.subscribers = {{"alice", "secret123"}};
        options.gateway_uri = phone->gateway_uri();
        proxy = std::make_unique<KamailioRegistrar>(options);
        dialling = std::make_unique<Dialling>(proxy->sip_port(), "kamailio.test");
    }

    std::string diagnostics() const { return "baresip:\n" + phone->log() + "\nkamailio:\n" + proxy->log(); }

    // Declared first and so destroyed last: the proxy is gone before the phone it routes to.
    std::unique_ptr<BaresipAgent> phone;
    std::unique_ptr<KamailioRegistrar> proxy;
    std::unique_ptr<Dialling> dialling;
};

}  // namespace

TEST_F(ProviderWithPhone, DialsThroughTheProxyAndCarriesAudioAndDigitsBothWays) {
    // Created before the dial, so the first INVITE is already captured.
    LogCapture logs;
    SocketCallTelephonyGateway gateway(loopback_options());
    // Two ports in a row are needed, the RTP port and the one after it; port_pair_free later
    // checks the same two.
    const int media_port = free_udp_port_block(2);

    const auto result = gateway.dial(dialling->request(media_port));
    EXPECT_EQ(result.status_code(), 200);
    EXPECT_FALSE(result.reason().empty());
    ASSERT_TRUE(result.remote_sdp().has_value());
    EXPECT_NE(result.remote_sdp()->find("m=audio "), std::string::npos);
    EXPECT_EQ(result.transport_call_id().find(' '), std::string::npos);

    // The proxy challenged the first INVITE; the second carried the digest answer and was answered.
    const std::vector<std::string> exchange = {"[sip-call] -> INVITE sip:+4930123456@kamailio.test",
                                               "[sip-call] <- 407", "[sip-call] -> INVITE", "[sip-call] <- 100",
                                               "[sip-call] <- 180", "[sip-call] <- 200", "[sip-call] -> ACK"};
    {
        const auto lines = logs.lines();
        // Each search starts at the last hit, so the steps must appear in this order while other
        // lines may lie between them. The third step, a bare "-> INVITE", can thus match only an
        // INVITE sent after the 407.
        auto at = lines.begin();
        for (const auto& step : exchange) {
            at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.rfind(step, 0) == 0; });
            ASSERT_NE(at, lines.end()) << "missing step " << step << "\n" << diagnostics();
        }
        const std::string all = text::join(lines, "\n");
        // A proxy challenges with 407, and the answer to that goes into Proxy-Authorization rather
        // than Authorization.
        EXPECT_NE(all.find("auth=Proxy-Authorization"), std::string::npos);
        EXPECT_EQ(all.find("secret123"), std::string::npos) << "the secret never reaches a log line";
    }

    const auto media = gateway.media_session(result.transport_call_id());
    EXPECT_EQ(media->local_rtp_port(), media_port);
    EXPECT_TRUE(media->is_running());
    ASSERT_TRUE(media->remote_media().has_value());

    // baresip plays its 1 kHz file into the call: it arrives at our handler as 16 kHz PCM.
    Heard heard;
    // The same call seen through the interface that takes and delivers audio; media above gives
    // the test the counters and states of the session.
    auto port = gateway.get_media_session(result.transport_call_id());
    port->set_remote_audio_handler(heard.handler(), false);
    // Our 440 Hz tone goes the other way.
    port->enqueue_outbound_pcm16(pcm16_bytes(sine_samples(1.5, 440, 8000, 16000)));
    port->finalize_outbound_ai_audio();
    // 32000 samples are 2 s of audio at 16 kHz, more than the last second that is analysed below.
    ASSERT_TRUE(eventually([&] { return heard.samples().size() > 16000 * 2; }, EVENT_WAIT)) << diagnostics();
    // The digit follows the tone rather than cutting into it.
    ASSERT_TRUE(eventually([&] { return media->queued_outbound_ai_frames() == 0; }, EVENT_WAIT));
    gateway.send_dtmf(result.transport_call_id(), "7");
    EXPECT_TRUE(phone->wait_for_event("\"param\":\"7\"", EVENT_WAIT)) << phone->events();

    const auto received = heard.samples();
    // Only the last second counts, so silence or a cut-off tone at the start of the call does not
    // spoil the measurement. At least 32000 samples are there, so the iterator stays in range.
    const std::vector<std::int16_t> steady(received.end() - 16000, received.end());
    // The phone's 1 kHz has to dominate, and our own 440 Hz must be nearly absent: what we send is
    // not mixed into what we hear.
    EXPECT_GT(tone_share(steady, 1000, 16000), 0.8);
    EXPECT_LT(tone_share(steady, 440, 16000), 0.05);

    // A hang-up made here is not the far end's: whoever listens for that hears nothing.
    std::atomic<int> told{0};
    gateway.on_remote_hangup(result.transport_call_id(), [&] { ++told; });
    const auto hung_up = gateway.hangup(result.transport_call_id());
    EXPECT_EQ(hung_up.status_code(), 200);
    EXPECT_TRUE(text::starts_with(hung_up.reason(), "Local BYE answered 200")) << hung_up.reason();
    EXPECT_FALSE(hung_up.is_remote_hangup());
    // A repeated hang-up is answered too, although the call is gone by then: its media can no
    // longer be looked up, it is not counted as open and its ports are free.
    const auto again = gateway.hangup(result.transport_call_id());
    EXPECT_FALSE(again.is_remote_hangup());
    EXPECT_THROW(gateway.get_media_session(result.transport_call_id()), NotFoundError);
    EXPECT_EQ(gateway.open_call_count(), 0u);
    EXPECT_TRUE(port_pair_free(media_port));

    // What baresip decoded from our RTP holds the tone.
    ASSERT_TRUE(phone->wait_for_event("CALL_CLOSED", EVENT_WAIT)) << phone->events();
    // Checked only after the phone reported the end of the call, so a listener told late would
    // have been counted.
    EXPECT_EQ(told.load(), 0);
    std::vector<std::filesystem::path> recordings;
    // The predicate also stores the list it tests, so recordings is filled when the wait succeeds
    // and front() below is valid.
    ASSERT_TRUE(eventually([&] { return !(recordings = phone->received_recordings()).empty(); }, EVENT_WAIT));
    const auto wav = read_wav_samples(recordings.front());
    // G.711 carries 8000 samples a second, so the phone records at half the rate of the PCM we
    // handed in.
    ASSERT_EQ(wav.rate, 8000);
    const auto tone = loud_part(wav.samples, wav.rate);
    // Only the loud part is measured. A full tone of 1.5 s is about 12000 samples at 8000 a
    // second, and 0.2 s either way is allowed.
    EXPECT_NEAR(double(tone.size()) / wav.rate, 1.5, 0.2);
    EXPECT_GT(tone_share(tone, 440, wav.rate), 0.8);
}

TEST_F(ProviderWithPhone, TheFarEndsByeEndsTheMediaAndTheHangUpReportsIt) {
    SocketCallTelephonyGateway gateway(loopback_options());
    const int media_port = free_udp_port_block(2);
    const auto result = gateway.dial(dialling->request(media_port));
    const std::string id = result.transport_call_id();
    const auto media = gateway.media_session(id);
    // Waits until RTP has come in from the phone, so the hang-up hits a call with running media.
    ASSERT_TRUE(eventually([&] { return media->stats().packets_received > 10; }, EVENT_WAIT));
    // A promise can be set only once and a second set_value throws, so the listener has to be told
    // exactly once.
    std::promise<void> heard_bye;
    gateway.on_remote_hangup(id, [&] { heard_bye.set_value(); });

    phone->command("hangup");
    // The BYE is an event: the listener hears it as the dialog answers it, without anyone asking.
    ASSERT_EQ(heard_bye.get_future().wait_for(EVENT_WAIT), std::future_status::ready) << diagnostics();
    // One who comes later hears it at once.
    bool late = false;
    gateway.on_remote_hangup(id, [&] { late = true; });
    EXPECT_TRUE(late);
    // The listener may hear of the BYE before the gateway has dropped the call, so the lookup is
    // polled until it throws.
    ASSERT_TRUE(eventually(
        [&] {
            try {
                gateway.get_media_session(id);
                return false;
            } catch (const NotFoundError&) {
                return true;
            }
        },
        EVENT_WAIT))
        << diagnostics();
    // The test holds its own pointer to the session, so it can still ask whether the media has
    // stopped after the gateway let go of it.
    EXPECT_TRUE(eventually([&] { return !media->is_running(); }, EVENT_WAIT)) << "the gateway closes the call's media";
    EXPECT_THROW(gateway.set_held(id, true), NotFoundError);

    // Asked twice, because the gateway has to remember how the call ended and not report a local
    // hang-up the second time. An id it does not know is an error instead.
    for (int i = 0; i < 2; ++i) {
        const auto hung_up = gateway.hangup(id);
        EXPECT_EQ(hung_up.status_code(), 200);
        EXPECT_TRUE(hung_up.is_remote_hangup()) << hung_up.reason();
        EXPECT_TRUE(text::starts_with(text::casefold(hung_up.reason()), "remote bye"));
    }
    EXPECT_EQ(gateway.open_call_count(), 0u);
    EXPECT_TRUE(port_pair_free(media_port));
    EXPECT_THROW(gateway.hangup("no-such-call@127.0.0.1"), NotFoundError);
}

// Someone who knows the call's RTP port sprays it with well-formed RTP of the negotiated payload type,
// from before the call exists until well after the phone talks. The phone (baresip) is heard and
// hears the call; the stranger is neither heard nor sent anything.
TEST_F(ProviderWithPhone, AStrangerSprayingTheCallsPortIsNeitherHeardNorAnswered) {
    LogCapture logs;
    SocketCallTelephonyGateway gateway(loopback_options());
    const int media_port = free_udp_port_block(2);
    // Payload type 0 is PCMU. The 300 Hz tone differs from the phone's 1000 Hz and from our 440
    // Hz, so any audio can be traced to its sender.
    RtpSpray stranger(media_port, 0, 300);
    // Makes sure packets are already on their way before the call binds the port.
    ASSERT_TRUE(stranger.wait_sent_more(10));

    const auto result = gateway.dial(dialling->request(media_port));
    const auto media = gateway.media_session(result.transport_call_id());
    ASSERT_TRUE(media->remote_media().has_value());
    // Packets of another payload type could be dropped for that reason alone, and the test would
    // then prove nothing about their source.
    ASSERT_EQ(media->remote_media()->codec().payload_type(), 0) << "the stranger sprays the negotiated type";
    Heard heard;
    auto port = gateway.get_media_session(result.transport_call_id());
    port->set_remote_audio_handler(heard.handler(), false);
    port->enqueue_outbound_pcm16(pcm16_bytes(sine_samples(1.5, 440, 8000, 16000)));
    port->finalize_outbound_ai_audio();
    ASSERT_TRUE(eventually([&] { return heard.samples().size() > 16000 * 2; }, EVENT_WAIT)) << diagnostics();
    ASSERT_TRUE(eventually([&] { return media->queued_outbound_ai_frames() == 0; }, EVENT_WAIT));
    // By now both directions have carried audio, and 50 more packets arrive while the session
    // knows its real peer.
    ASSERT_TRUE(stranger.wait_sent_more(50)) << "the stranger goes on while the phone talks";
    gateway.hangup(result.transport_call_id());
    stranger.stop();

    // The whole call is analysed here and not just its end, so a short burst from the stranger at
    // any time would raise the share of 300 Hz.
    const auto received = heard.samples();
    EXPECT_GT(tone_share(received, 1000, 16000), 0.8) << "the phone is what the call hears";
    EXPECT_LT(tone_share(received, 300, 16000), 0.01) << "the stranger's tone reached the call";
    // Following the source of incoming RTP is how a phone behind NAT is reached; here it must not
    // send our audio to the sprayer.
    EXPECT_EQ(stranger.received(), 0u) << "the call's audio went to the stranger";
    EXPECT_EQ(logs.count("[sip-media] symmetric RTP source 127.0.0.1:" + std::to_string(stranger.port())), 0u);

    ASSERT_TRUE(phone->wait_for_event("CALL_CLOSED", EVENT_WAIT)) << phone->events();
    std::vector<std::filesystem::path> recordings;
    ASSERT_TRUE(eventually([&] { return !(recordings = phone->received_recordings()).empty(); }, EVENT_WAIT));
    const auto wav = read_wav_samples(recordings.front());
    EXPECT_GT(tone_share(loud_part(wav.samples, wav.rate), 440, wav.rate), 0.8) << "the phone hears the call";
}

TEST_F(ProviderWithPhone, HoldAndMuteActOnTheCallsMedia) {
    SocketCallTelephonyGateway gateway(loopback_options());
    const auto result = gateway.dial(dialling->request(free_udp_port_block(2)));
    const std::string id = result.transport_call_id();
    const auto media = gateway.media_session(id);
    gateway.set_held(id, true);
    // Holding twice is the same as holding once. Holds are not counted, so the single release
    // below ends it.
    gateway.set_held(id, true);
    EXPECT_TRUE(media->is_held());
    gateway.set_muted(id, true);
    EXPECT_TRUE(media->is_microphone_muted());
    gateway.set_held(id, false);
    gateway.set_muted(id, false);
    EXPECT_FALSE(media->is_held());
    EXPECT_FALSE(media->is_microphone_muted());
    EXPECT_TRUE(media->is_running()) << "hold keeps the dialog and its media session";
    gateway.hangup(id);
}

TEST_F(ProviderWithPhone, TwoCallsPlacedAtOnceStayIndependentAndCloseReleasesThemAll) {
    SocketCallTelephonyGateway gateway(loopback_options());
    const int first_port = free_udp_port_block(2);
    // The helper only finds a free block and does not keep it, so it can return the same port
    // again; the loop draws until the two differ.
    int second_port = free_udp_port_block(2);
    while (second_port == first_port) second_port = free_udp_port_block(2);

    // Stays empty if the dial fails, and the reason is then in the string that belongs to it.
    std::optional<application::CallDialResult> first, second;
    std::string first_error, second_error;
    // Runs as a thread's function, where an exception that escapes would end the whole process, so
    // it is turned into text for the assertion after the joins.
    auto place = [&](int port, std::optional<application::CallDialResult>& out, std::string& error) {
        try {
            out.emplace(gateway.dial(dialling->request(port)));
        } catch (const std::exception& e) {
            error = e.what();
        }
    };
    // A thread copies its arguments, so the results have to be passed by std::ref. Each thread
    // writes to its own pair of variables, and they are read only after both joins.
    std::thread a(place, first_port, std::ref(first), std::ref(first_error));
    std::thread b(place, second_port, std::ref(second), std::ref(second_error));
    a.join();
    b.join();
    ASSERT_TRUE(first && second) << first_error << " / " << second_error << "\n" << diagnostics();
    EXPECT_NE(first->transport_call_id(), second->transport_call_id());

    const auto first_media = gateway.media_session(first->transport_call_id());
    const auto second_media = gateway.media_session(second->transport_call_id());
    EXPECT_EQ(first_media->local_rtp_port(), first_port);
    EXPECT_EQ(second_media->local_rtp_port(), second_port);

    // Ending one leaves the other running.
    gateway.hangup(first->transport_call_id());
    // Counted after the first call has ended, so ten more packets show that the second call still
    // receives.
    const auto before = second_media->stats().packets_received;
    ASSERT_TRUE(eventually([&] { return second_media->stats().packets_received > before + 10; }, EVENT_WAIT));
    EXPECT_NO_THROW(gateway.get_media_session(second->transport_call_id()));
    EXPECT_EQ(gateway.open_call_count(), 1u);

    // Closing ends the remaining call without a hang-up for it and releases its media and ports.
    gateway.close();
    EXPECT_EQ(gateway.open_call_count(), 0u);
    EXPECT_FALSE(second_media->is_running());
    EXPECT_THROW(gateway.get_media_session(second->transport_call_id()), NotFoundError);
    EXPECT_TRUE(port_pair_free(first_port));
    EXPECT_TRUE(port_pair_free(second_port));
    // A call ended by close still answers a hang-up, and as one ended here, not by the far end.
    // New dials are refused, and a second close does no harm.
    EXPECT_FALSE(gateway.hangup(second->transport_call_id()).is_remote_hangup());
    EXPECT_THROW(gateway.dial(dialling->request(first_port)), StateError);
    gateway.close();
}

TEST_F(ProviderWithPhone, AWrongSecretFailsAsAnAuthenticationFailure) {
    SocketCallTelephonyGateway gateway(loopback_options());
    const int media_port = free_udp_port_block(2);
    // The INVITE is repeated once with the digest of the wrong secret and challenged again, which
    // makes it a refusal by the provider and not a connection problem.
    const std::string message = error_message<CallTelephonyProtocolError>(
        [&] { gateway.dial(dialling->request(media_port, "not-the-secret")); });
    EXPECT_TRUE(text::starts_with(message, "SIP authentication failed (407")) << message;
    // The message may reach a user or a log, so the secret must not be part of it.
    EXPECT_EQ(message.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(gateway.open_call_count(), 0u);
    EXPECT_TRUE(port_pair_free(media_port));
}

TEST_F(ProviderWithPhone, WithoutASoundDeviceCallsGoOnWithoutLocalAudioAndSaySoOnce) {
    LogCapture logs;
    auto options = loopback_options();
    options.local_audio_enabled = true;
    auto device = std::make_shared<FakeAudioDevice>();
    // The device exists but its microphone fails to open, so local audio fails for each call while
    // the RTP media runs on.
    device->input_failure = "no default input device";
    options.audio_device = device;
    SocketCallTelephonyGateway gateway(options);
    // Two calls through one gateway, and the count below is 1: the warning is given once per
    // gateway and not once per call.
    for (int call = 0; call < 2; ++call) {
        const auto result = gateway.dial(dialling->request(free_udp_port_block(2)));
        const auto media = gateway.media_session(result.transport_call_id());
        EXPECT_TRUE(media->is_running());
        EXPECT_FALSE(media->is_local_audio_running());
        gateway.hangup(result.transport_call_id());
    }
    EXPECT_EQ(logs.count("[sip-call] WARNING local microphone/speaker unavailable"), 1u);
}

TEST_F(ProviderWithPhone, WithASoundDeviceTheCallUsesIt) {
    auto options = loopback_options();
    options.local_audio_enabled = true;
    // Switched on and given a device without a failure, so the outcome does not depend on the
    // hardware of the machine.
    options.audio_device = std::make_shared<FakeAudioDevice>();
    SocketCallTelephonyGateway gateway(options);
    const auto result = gateway.dial(dialling->request(free_udp_port_block(2)));
    EXPECT_TRUE(gateway.media_session(result.transport_call_id())->is_local_audio_running());
    gateway.hangup(result.transport_call_id());
}

// --- SIPp as a scripted far end ------------------------------------------------------------------------

namespace {

using namespace sipp;

// Short limits for tests that wait for them to run out. The times in the expected messages follow
// from these values, so changing one means changing those texts too.
SocketCallTelephonyGateway::Options quick_options() {
    auto options = loopback_options();
    options.timeout_seconds = 1;
    options.ring_timeout_seconds = 1;
    return options;
}

}  // namespace

// Each row scripts one far end, and the gateway must turn its behaviour into the right error type
// and leave nothing behind.
TEST(SocketCallTelephonyGatewayFailures, EachFailureIsAnErrorOfItsKindAndReleasesTheCall) {
    QUORVEL_REQUIRE_PEER(SippPeer::available(), "sipp");
    const auto protocol = "protocol";
    const auto connectivity = "connectivity";
    // Refusals such as 486, 404 and 603 and an unusable answer are protocol errors. A 503, silence
    // and a limit that ran out are connectivity errors. The silent script pauses for 2.5 s without
    // a reply, longer than the response limit of 1 s.
    const struct {
        const char* name;
        // In the cancelled cases the far end answers 200 to the CANCEL and then 487 to the INVITE.
        // The last request it saw was the CANCEL, so the script has to write the INVITE's CSeq
        // itself. RECV_ACK at the end means that the gateway must acknowledge the final answer.
        std::string scenario;
        const char* kind;
        // Only the start is compared, because some messages go on with a port that differs from
        // run to run.
        const char* message_start;
    } cases[] = {
        {"busy", RECV_INVITE + response(486, "Busy Here") + RECV_ACK, protocol,
         "SIP INVITE was rejected: 486 Busy Here."},
        {"unavailable", RECV_INVITE + response(503, "Service Unavailable") + RECV_ACK, connectivity,
         "SIP INVITE was rejected: 503 Service Unavailable."},
        {"unknown number", RECV_INVITE + response(404, "Not Found") + RECV_ACK, protocol,
         "SIP INVITE was rejected: 404 Not Found."},
        {"declined after ringing",
         RECV_INVITE + response(100, "Trying") + response(180, "Ringing") + "<pause milliseconds=\"300\"/>\n" +
             response(603, "Decline") + RECV_ACK,
         protocol, "SIP INVITE was rejected: 603 Decline."},
        {"no answer at all", RECV_INVITE + "<pause milliseconds=\"2500\"/>\n", connectivity,
         "SIP INVITE to 127.0.0.1:"},
        {"trying and then nothing",
         RECV_INVITE + response(100, "Trying") + "<recv request=\"CANCEL\"/>\n" + response(200, "OK") +
             response(487, "Request Terminated", "CSeq: [last_cseq_number] INVITE") + RECV_ACK,
         connectivity, "The far end did not answer within 2 s (last response: 100 Trying); the call was cancelled."},
        // Each provisional answer used to restart the wait, so this far end held the call for ever.
        {"keeps trying",
         RECV_INVITE + "<label id=\"1\"/>\n" + response(100, "Trying") +
             "<recv request=\"CANCEL\" timeout=\"400\" ontimeout=\"1\"/>\n" + response(200, "OK") +
             response(487, "Request Terminated", "CSeq: [last_cseq_number] INVITE") + RECV_ACK,
         connectivity, "The far end did not answer within 2 s (last response: 100 Trying); the call was cancelled."},
        {"rings past the ring limit",
         RECV_INVITE + response(180, "Ringing") + "<recv request=\"CANCEL\"/>\n" + response(200, "OK") +
             response(487, "Request Terminated", "CSeq: [last_cseq_number] INVITE") + RECV_ACK,
         connectivity, "The far end did not answer within 1 s of ringing; the call was cancelled."},
        {"unusable answer SDP", RECV_INVITE + answer("v=0\nc=IN IP4 127.0.0.1\nm=audio [media_port] RTP/AVP 18\n") +
                                    RECV_ACK + BYE_ANSWERED,
         protocol, "The far end's SDP answer cannot be used: Remote SDP does not offer supported G.711"},
    };
    for (const auto& c : cases) {
        // Names the row in each failure reported inside the loop.
        SCOPED_TRACE(c.name);
        // A new far end and a new gateway for each row, so a call left over from one failure
        // cannot change the next.
        SippPeer far_end(c.scenario);
        SocketCallTelephonyGateway gateway(quick_options());
        const int media_port = free_udp_port_block(2);
        std::string message;
        // Stays "none" when the dial succeeds or throws another type, so both show up as a wrong
        // kind.
        std::string kind = "none";
        try {
            gateway.dial(Dialling(far_end.port(), std::nullopt).request(media_port));
        } catch (const CallTelephonyProtocolError& e) {
            kind = protocol;
            message = e.what();
        } catch (const CallTelephonyConnectivityError& e) {
            kind = connectivity;
            message = e.what();
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(kind, c.kind) << message;
        EXPECT_TRUE(text::starts_with(message, c.message_start)) << message;
        EXPECT_EQ(gateway.open_call_count(), 0u);
        EXPECT_TRUE(port_pair_free(media_port)) << "the RTP port is released";
        // The script ends only if the gateway sent the messages it waits for, such as the ACK, the
        // CANCEL or the BYE. This checks what the far end was told and not only what the caller
        // was.
        EXPECT_TRUE(far_end.wait_finished(EVENT_WAIT)) << "the far end's script ran to its end\n" << far_end.diagnostics();
    }
}

TEST(SocketCallTelephonyGatewayFailures, APhoneThatRingsLongerThanTheResponseTimeOutIsStillAnswered) {
    QUORVEL_REQUIRE_PEER(SippPeer::available(), "sipp");
    // The answer comes 2.5 s after the ringing began, past the response limit of 1 s but within
    // the ring limit of 10 s. Once a 180 has arrived the ring limit is the one that counts.
    SippPeer far_end(RECV_INVITE + response(100, "Trying") + response(180, "Ringing") +
                     "<pause milliseconds=\"2500\"/>\n" + answer(GOOD_SDP) + RECV_ACK + BYE_ANSWERED);
    auto options = quick_options();
    options.ring_timeout_seconds = 10;
    SocketCallTelephonyGateway gateway(options);
    const auto result = gateway.dial(Dialling(far_end.port(), std::nullopt).request(free_udp_port_block(2)));
    EXPECT_EQ(result.status_code(), 200);
    const auto media = gateway.media_session(result.transport_call_id());
    ASSERT_TRUE(media->remote_media().has_value());
    EXPECT_EQ(media->remote_media()->codec().name(), "PCMA");
    EXPECT_TRUE(text::starts_with(gateway.hangup(result.transport_call_id()).reason(), "Local BYE answered 200"));
    EXPECT_TRUE(far_end.wait_finished(EVENT_WAIT)) << far_end.diagnostics();
}

TEST(SocketCallTelephonyGatewayFailures, CloseGivesUpACallThatIsStillRinging) {
    QUORVEL_REQUIRE_PEER(SippPeer::available(), "sipp");
    // The script goes on only when a CANCEL arrives, so it finishes only if closing withdraws the
    // call properly instead of dropping it.
    SippPeer far_end(RECV_INVITE + response(180, "Ringing") + "<recv request=\"CANCEL\"/>\n" + response(200, "OK") +
                     response(487, "Request Terminated", "CSeq: [last_cseq_number] INVITE") + RECV_ACK);
    auto options = quick_options();
    // Long enough that the ring limit does not end the dial before close does.
    options.ring_timeout_seconds = 30;
    SocketCallTelephonyGateway gateway(options);
    LogCapture logs;
    std::string message;
    // Dial blocks until the call is answered or given up, so it needs a thread of its own while
    // the test closes the gateway.
    std::thread dialler([&] {
        message = error_message<CallTelephonyError>(
            [&] { gateway.dial(Dialling(far_end.port(), std::nullopt).request(free_udp_port_block(2))); });
    });
    // Waits for the 180 in the log, so close meets a call that is ringing and not one whose INVITE
    // is still on its way.
    EXPECT_TRUE(logs.wait_for("[sip-call] <- 180", EVENT_WAIT)) << far_end.diagnostics();
    gateway.close();
    dialler.join();
    EXPECT_EQ(message, "The call telephony gateway was closed while the call was being set up.");
    EXPECT_EQ(gateway.open_call_count(), 0u);
    EXPECT_TRUE(far_end.wait_finished(EVENT_WAIT)) << far_end.diagnostics();
}

TEST(SocketCallTelephonyGatewayFailures, AnUnreachableProviderIsAConnectivityError) {
    SocketCallTelephonyGateway gateway(quick_options());
    // No peer is started on this port, so the INVITE gets no SIP answer.
    const int silent_port = free_udp_port_block(1, false);
    const int media_port = free_udp_port_block(2);
    const std::string message = error_message<CallTelephonyConnectivityError>(
        [&] { gateway.dial(Dialling(silent_port, std::nullopt).request(media_port)); });
    EXPECT_FALSE(message.empty());
    EXPECT_TRUE(port_pair_free(media_port));

    // The requested RTP port is taken: nothing is sent.
    LoopbackUdpSocket taken(media_port);
    // The provider is as silent as before, yet the error names the RTP port: the media port is
    // reserved before the provider is contacted.
    const std::string busy = error_message<CallTelephonyConnectivityError>(
        [&] { gateway.dial(Dialling(silent_port, std::nullopt).request(media_port)); });
    EXPECT_TRUE(text::starts_with(busy, "Cannot reserve RTP port " + std::to_string(media_port))) << busy;
}

TEST_F(ProviderWithPhone, CallsOverTcpCarryTheDialogBothWays) {
    SocketCallTelephonyGateway gateway(loopback_options());
    // The same proxy and port as in the fixture, reached over TCP, so only the transport differs
    // from the calls over UDP.
    const SipProvider tcp = SipProvider::create(dialling->company, "Loopback carrier over TCP", "127.0.0.1",
                                                proxy->sip_port(), domain::SipTransport::TCP, std::nullopt,
                                                std::nullopt, std::nullopt, std::string("kamailio.test"));
    // An account names its provider's id, so the one from the fixture does not fit the TCP
    // provider.
    const SipAccount account = SipAccount::create(dialling->company, tcp.provider_id(), "Front desk", "alice", "x");
    // Built anew for each dial, so the two calls do not depend on the same pair of ports.
    auto request = [&] {
        return CallDialRequest(account, tcp, "secret123", "+4930123456", "127.0.0.1", free_udp_port_block(2));
    };

    const auto local = gateway.dial(request());
    // RTP has to flow first, which shows that the dialog set up over TCP led to working media
    // before it is ended from our side.
    ASSERT_TRUE(eventually([&] { return gateway.media_session(local.transport_call_id())->stats().packets_received > 5; },
                           EVENT_WAIT));
    EXPECT_TRUE(text::starts_with(gateway.hangup(local.transport_call_id()).reason(), "Local BYE answered 200"));

    const auto remote = gateway.dial(request());
    // Our dial returns on the 200; baresip takes the call as its current one only with the ACK, and a
    // hang-up command before that ends nothing.
    const auto established = [&] {
        const std::string events = phone->events();
        std::size_t count = 0;
        for (auto at = events.find("CALL_ESTABLISHED"); at != std::string::npos;
             at = events.find("CALL_ESTABLISHED", at + 1)) {
            ++count;
        }
        return count;
    };
    // The phone's events add up over both calls. The first call gave one CALL_ESTABLISHED, so the
    // second call is up when there are two.
    ASSERT_TRUE(eventually([&] { return established() >= 2; }, EVENT_WAIT)) << phone->events();
    phone->command("hangup");
    ASSERT_TRUE(eventually(
        [&] {
            try {
                gateway.get_media_session(remote.transport_call_id());
                return false;
            } catch (const NotFoundError&) {
                return true;
            }
        },
        EVENT_WAIT))
        << diagnostics();
    EXPECT_TRUE(gateway.hangup(remote.transport_call_id()).is_remote_hangup());
    EXPECT_EQ(gateway.open_call_count(), 0u);
}

TEST(SocketCallTelephonyGatewayDialog, AnswersTheFarEndsRequestsInTheDialog) {
    QUORVEL_REQUIRE_PEER(SippPeer::available(), "sipp");
    // A request sent by the far end turns the addresses of our INVITE around: From is the far end
    // with its own tag, and To is our former From, kept in $caller. SIPp fills in the square
    // brackets, and in_dialog the curly ones.
    const std::string in_dialog_start =
        "<send><![CDATA[\n\n{METHOD} [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:far@[local_ip]:[local_port]>;tag=[pid]far[call_number]\nTo: [$caller]\nCall-ID: [call_id]\n"
        "CSeq: {CSEQ}\nMax-Forwards: 70\nContact: <sip:far@[local_ip]:[local_port]>\n";
    // Builds one request of the far end. Without a body the length is a fixed 0; with one, SIPp
    // works it out through [len].
    auto in_dialog = [&](const std::string& method, const std::string& cseq, const std::string& body = "") {
        std::string out = text::replace_all(text::replace_all(in_dialog_start, "{METHOD}", method), "{CSEQ}", cseq);
        if (body.empty()) return out + "Content-Length: 0\n\n]]></send>\n";
        return out + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body + "\n]]></send>\n";
    };
    // Saves our From header, tag included, since requests without our tag would not belong to the
    // dialog. The far end numbers its own requests: OPTIONS 1, re-INVITE 2 with its ACK 2, and BYE
    // 3. check_it fails the script if our answer to the re-INVITE has no audio line. The Reference
    // at the end counts as a use of "offer", as SIPp rejects a variable that is set and not used.
    SippPeer far_end(
        "<recv request=\"INVITE\" rrs=\"true\"><action>"
        "<ereg regexp=\"&lt;.*\" search_in=\"hdr\" header=\"From:\" assign_to=\"caller\"/></action></recv>\n" +
        answer(GOOD_SDP) + RECV_ACK + "<pause milliseconds=\"200\"/>\n" + in_dialog("OPTIONS", "1 OPTIONS") +
        "<recv response=\"200\"/>\n" + in_dialog("INVITE", "2 INVITE", GOOD_SDP) +
        "<recv response=\"200\"><action><ereg regexp=\"m=audio\" search_in=\"body\" check_it=\"true\" "
        "assign_to=\"offer\"/></action></recv>\n" +
        in_dialog("ACK", "2 ACK") + in_dialog("BYE", "3 BYE") + "<recv response=\"200\"/>\n" +
        "<Reference variables=\"offer\"/>\n");
    SocketCallTelephonyGateway gateway(quick_options());
    const auto result = gateway.dial(Dialling(far_end.port(), std::nullopt).request(free_udp_port_block(2)));
    // The far end ends this call itself, so its script must have run to the end before the
    // messages are counted.
    ASSERT_TRUE(far_end.wait_finished(EVENT_WAIT)) << far_end.diagnostics();
    const std::string seen = far_end.messages();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = seen.find(needle); at != std::string::npos; at = seen.find(needle, at + 1)) ++n;
        return n;
    };
    // A response repeats the CSeq of its request, so each request that was answered once shows its
    // number twice. The ACK carries "2 ACK" and does not count towards the INVITE.
    EXPECT_EQ(count("CSeq: 1 OPTIONS"), 2u) << "the OPTIONS and our 200\n" << seen;
    EXPECT_EQ(count("CSeq: 2 INVITE"), 2u) << "the re-INVITE and our 200\n" << seen;
    EXPECT_EQ(count("CSeq: 3 BYE"), 2u) << "the BYE and our 200\n" << seen;
    EXPECT_EQ(count("m=audio "), 4u) << "our offer, the answer, the re-INVITE's offer and our offer again";
    EXPECT_THROW(gateway.get_media_session(result.transport_call_id()), NotFoundError);
    // The BYE has already ended the call, so the hang-up only reports it.
    EXPECT_EQ(gateway.hangup(result.transport_call_id()).reason(), "Remote BYE");
}

TEST(SocketCallTelephonyGatewayDialog, AStunServerGivesTheAddressTheOfferAnnounces) {
    QUORVEL_REQUIRE_PEER(SippPeer::available() && !find_program("turnserver").empty(), "sipp or coturn");
    TempDir folder;
    const int stun_port = free_udp_and_tcp_port();
    ChildProcess stun({find_program("turnserver"), "-n", "--listening-ip=127.0.0.1",
                       "--listening-port=" + std::to_string(stun_port), "--stun-only", "--no-cli", "--no-tls",
                       "--no-dtls", "--relay-threads=1", "--log-file=stdout"},
                      folder / "turnserver.log");
    // The server is ready once its port can no longer be bound by the test.
    ASSERT_TRUE(eventually([&] { return !LoopbackUdpSocket::try_bind(stun_port, nullptr); }, EVENT_WAIT)) << stun.log();

    // Has to cover a whole call, as each dial below is answered, acknowledged and hung up.
    const std::string scenario = RECV_INVITE + answer(GOOD_SDP) + RECV_ACK + BYE_ANSWERED;
    // The dial request announces 127.0.0.2; the STUN server sees the socket as 127.0.0.1.
    auto dial_with = [&](std::optional<StunServerAddress> server, int media_port) {
        SippPeer far_end(scenario);
        auto options = quick_options();
        options.stun_server = server;
        SocketCallTelephonyGateway gateway(options);
        Dialling d(far_end.port(), std::nullopt);
        // The request's address differs from the one STUN reports, so the offer shows which of the
        // two was used.
        const auto result =
            gateway.dial(CallDialRequest(d.account, d.provider, "s", "2001", "127.0.0.2", media_port));
        gateway.hangup(result.transport_call_id());
        EXPECT_TRUE(far_end.wait_finished(EVENT_WAIT)) << far_end.diagnostics();
        return far_end.messages();
    };
    LogCapture logs;
    int media_port = free_udp_port_block(2);
    std::string seen = dial_with(StunServerAddress{"127.0.0.1", stun_port}, media_port);
    EXPECT_NE(seen.find("c=IN IP4 127.0.0.1"), std::string::npos) << seen;
    // STUN supplies only the address here, and the port is still the one requested. The formats
    // are PCMU, PCMA and 101 for telephone events.
    EXPECT_NE(seen.find("m=audio " + std::to_string(media_port) + " RTP/AVP 0 8 101"), std::string::npos);
    // The request's address must be gone from all the messages and not only from the SDP.
    EXPECT_EQ(seen.find("127.0.0.2"), std::string::npos);

    // No STUN server: the request's address. A silent one: the same, with a warning.
    seen = dial_with(std::nullopt, media_port = free_udp_port_block(2));
    EXPECT_NE(seen.find("c=IN IP4 127.0.0.2"), std::string::npos) << seen;
    EXPECT_EQ(logs.count("[sip-call] WARNING STUN"), 0u);
    // Nothing answers at this STUN port. The dial must go on with the request's address, and the
    // log, empty of such warnings until now, holds exactly one.
    seen = dial_with(StunServerAddress{"127.0.0.1", free_udp_port_block(1, false)}, media_port = free_udp_port_block(2));
    EXPECT_NE(seen.find("c=IN IP4 127.0.0.2"), std::string::npos) << seen;
    EXPECT_EQ(logs.count("[sip-call] WARNING STUN discovery through 127.0.0.1:"), 1u);
}

TEST(SocketCallTelephonyGatewayDialog, ARepeatedAnswerIsAcknowledgedAgain) {
    // Gives the SDP answer a real port on this machine, so the gateway's RTP has somewhere to go.
    LoopbackUdpSocket media_sink;
    const std::string sdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(media_sink.port()) + " RTP/AVP 0\r\n";
    // A scripted far end that sees each request and returns the replies to send. Requests it does
    // not name, the ACK among them, get none.
    SipTestDouble far_end(
        [&](const SipDoubleRequest& r, std::size_t) {
            if (r.method() == "INVITE") {
                std::string ok = sip_reply(r, 200, "OK", {"Contact: <sip:far@127.0.0.1>", "Content-Type: application/sdp"},
                                           sdp);
                // The INVITE's To has no tag yet. The side that answers adds one, and the tag then
                // identifies the dialog in the ACK and the BYE.
                const std::string to = "To: " + r.header("To");
                ok.replace(ok.find(to), to.size(), to + ";tag=far");
                // Two equal copies stand for a 200 repeated because its ACK was lost. A gateway
                // that answered only the first would leave the far end repeating it.
                return SipDoubleReply{{ok, ok}};
            }
            if (r.method() == "BYE") return SipDoubleReply{{sip_reply(r, 200, "OK")}};
            return SipDoubleReply{};
        },
        {});
    SocketCallTelephonyGateway gateway(quick_options());
    const auto result = gateway.dial(Dialling(far_end.port(), std::nullopt).request(free_udp_port_block(2)));
    auto acks = [&] {
        std::vector<std::string> out;
        for (const auto& r : far_end.requests()) {
            if (r.method() == "ACK") out.push_back(r.raw);
        }
        return out;
    };
    // Polled because the second copy is handled after dial has returned.
    ASSERT_TRUE(eventually([&] { return acks().size() == 2; }, EVENT_WAIT));
    EXPECT_EQ(acks()[0], acks()[1]) << "the same ACK answers every copy of the 200";
    EXPECT_NE(acks()[0].find("To: <sip:+4930123456@127.0.0.1>;tag=far\r\n"), std::string::npos) << acks()[0];
    // Requests after the answer go to the Contact given in the 200. The number that was dialled
    // stays in the To line only.
    EXPECT_EQ(acks()[0].rfind("ACK sip:far@127.0.0.1 SIP/2.0\r\n", 0), 0u) << "sent to the far end's Contact";
    gateway.hangup(result.transport_call_id());
    const auto requests = far_end.requests();
    EXPECT_EQ(requests.back().method(), "BYE");
    // The ACK belongs to the INVITE and keeps its number 1, so the BYE is the next request of the
    // dialog and carries 2.
    EXPECT_NE(requests.back().header("CSeq").find("2 BYE"), std::string::npos);
}

TEST(SocketCallTelephonyGatewayDialog, AnAnswerThatCrossesTheCancelIsAcknowledgedAndEnded) {
    LoopbackUdpSocket media_sink;
    const std::string sdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(media_sink.port()) + " RTP/AVP 0\r\n";
    // Adds the far end's tag to a reply. The 180 and the later 200 must carry the same one to
    // belong to the same dialog.
    auto tagged = [](std::string reply, const SipDoubleRequest& r) {
        const std::string to = "To: " + r.header("To");
        reply.replace(reply.find(to), to.size(), to + ";tag=far");
        return reply;
    };
    // Keeps the INVITE, because its answer is built only when the CANCEL arrives.
    std::optional<SipDoubleRequest> invite;
    SipTestDouble far_end(
        [&](const SipDoubleRequest& r, std::size_t) {
            if (r.method() == "INVITE") {
                invite = r;
                return SipDoubleReply{{tagged(sip_reply(r, 180, "Ringing"), r)}};
            }
            // The phone is picked up just as the CANCEL goes out: the 200 wins, the CANCEL finds
            // nothing left to cancel.
            if (r.method() == "CANCEL") {
                // Two replies to one CANCEL. The first answers the INVITE and is built from the
                // saved request, so its headers match that one; the second answers the CANCEL
                // itself.
                return SipDoubleReply{{tagged(sip_reply(*invite, 200, "OK", {"Contact: <sip:far@127.0.0.1>",
                                                                              "Content-Type: application/sdp"},
                                                        sdp),
                                              *invite),
                                       sip_reply(r, 200, "OK")}};
            }
            if (r.method() == "BYE") return SipDoubleReply{{sip_reply(r, 200, "OK")}};
            return SipDoubleReply{};
        },
        {});
    auto options = quick_options();
    // The 180 starts this limit, and after 0.3 s the gateway sends the CANCEL that sets off the
    // late answer.
    options.ring_timeout_seconds = 0.3;
    SocketCallTelephonyGateway gateway(options);
    const int media_port = free_udp_port_block(2);
    const std::string message = error_message<CallTelephonyConnectivityError>(
        [&] { gateway.dial(Dialling(far_end.port(), std::nullopt).request(media_port)); });
    // The caller is told that the call was not answered, although a 200 did arrive after the
    // limit.
    EXPECT_EQ(message, "The far end did not answer within 0.3 s of ringing; the call was cancelled.");
    std::vector<std::string> methods;
    for (const auto& r : far_end.requests()) methods.push_back(r.method());
    // A 200 sets up the dialog at the far end even when it crosses a CANCEL. It therefore has to
    // be acknowledged and then ended with a BYE, or the phone would stay in a call nobody is on.
    EXPECT_EQ(methods, (std::vector<std::string>{"INVITE", "CANCEL", "ACK", "BYE"}));
    EXPECT_EQ(gateway.open_call_count(), 0u);
    EXPECT_TRUE(port_pair_free(media_port));
}

TEST_F(ProviderWithPhone, CallsOverTlsVerifyTheProxyAndCarryTheDialog) {
    KamailioRegistrar::Options options;
    options.tls = true;
    options.subscribers = {{"alice", "secret123"}};
    options.gateway_uri = phone->gateway_uri();
    // A second proxy in front of the fixture's phone, this one with TLS; the one from SetUp takes
    // no part here.
    KamailioRegistrar tls_proxy(options);
    ScopedEnv env;
    // Names the authority that signed the proxy's certificate. It has to be set before the dial,
    // as the handshake checks against it.
    env.set("SSL_CERT_FILE", TestCertificateAuthority::instance().ca_file().string());

    const SipProvider tls = SipProvider::create(dialling->company, "Loopback carrier over TLS", "127.0.0.1",
                                                tls_proxy.tls_port(), domain::SipTransport::TLS, std::nullopt,
                                                std::nullopt, std::nullopt, std::string("kamailio.test"));
    const SipAccount account = SipAccount::create(dialling->company, tls.provider_id(), "Front desk", "alice", "x");
    SocketCallTelephonyGateway gateway(loopback_options());
    const auto result =
        gateway.dial(CallDialRequest(account, tls, "secret123", "+4930123456", "127.0.0.1", free_udp_port_block(2)));
    // Waits for RTP, so the phone is in the call before it is told to hang up.
    ASSERT_TRUE(eventually([&] { return gateway.media_session(result.transport_call_id())->stats().packets_received > 5; },
                           EVENT_WAIT));
    phone->command("hangup");
    ASSERT_TRUE(eventually(
        [&] {
            try {
                gateway.get_media_session(result.transport_call_id());
                return false;
            } catch (const NotFoundError&) {
                return true;
            }
        },
        EVENT_WAIT))
        << tls_proxy.log();
    EXPECT_TRUE(gateway.hangup(result.transport_call_id()).is_remote_hangup());

    // A proxy whose certificate the trust store does not vouch for is not called at all.
    env.set("SSL_CERT_FILE", "/nonexistent/ca.pem");
    const std::string refused = error_message<CallTelephonyConnectivityError>([&] {
        gateway.dial(CallDialRequest(account, tls, "secret123", "+4930123456", "127.0.0.1", free_udp_port_block(2)));
    });
    // The failure is in the handshake, which comes before any SIP message, so neither the number
    // nor the login goes out.
    EXPECT_TRUE(text::starts_with(refused, "TLS handshake failed for 127.0.0.1:")) << refused;
}

// A phone behind NAT: its answer names an address of its private network (here a socket that never
// sends), while its RTP comes from the address the NAT gave it (SIPp streaming a 600 Hz tone from a
// port of its own). The call follows the phone there once the announced address has stayed silent,
// and a stranger who starts spraying the port while the phone talks gets nowhere.
TEST(SocketCallTelephonyGatewayMedia, APhoneBehindNatIsFollowedAndAStrangerIsNot) {
    QUORVEL_REQUIRE_PEER(SippPeer::available() && !find_program("sox").empty(), "sipp or sox");
    TempDir folder;
    const std::string sound = (folder / "phone.ul").string();
    // Raw mu-law at 8000 samples a second in one channel is just what a PCMU payload holds, so
    // SIPp can stream the file as it is.
    run_program_checked({find_program("sox"), "-n", "-r", "8000", "-c", "1", "-t", "ul", sound, "synth", "60", "sine",
                         "600", "vol", "0.5"});
    // Bound, so packets sent to the announced address can be counted, but it sends nothing itself.
    LoopbackUdpSocket announced;
    const std::string private_sdp = "v=0\no=far 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                                    std::to_string(announced.port()) +
                                    " RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000";
    // After the ACK SIPp streams the file; -1 repeats it without end and 0 is the payload type.
    // The tone thus lasts until our BYE, however long the waits below take.
    SippPeer phone(RECV_INVITE + answer(private_sdp) + RECV_ACK + "<nop><action><exec rtp_stream=\"" + sound +
                   ",-1,0\"/></action></nop>\n" + BYE_ANSWERED);
    LogCapture logs;
    SocketCallTelephonyGateway gateway(quick_options());
    const int media_port = free_udp_port_block(2);
    const auto result = gateway.dial(Dialling(phone.port(), std::nullopt).request(media_port));
    const auto media = gateway.media_session(result.transport_call_id());
    Heard heard;
    gateway.get_media_session(result.transport_call_id())->set_remote_audio_handler(heard.handler(), false);

    const std::string followed = "[sip-media] symmetric RTP source 127.0.0.1:";
    // The gateway logs this line when it changes to another source, which tells the test when the
    // switch happens.
    ASSERT_TRUE(eventually([&] { return logs.count(followed) > 0; }, EVENT_WAIT))
        << phone.diagnostics();
    const std::string line = logs.starting_with(followed).back();
    // The prefix ends just before the port, so the number is read from there; stoi stops at the
    // first character that is not a digit.
    const int phone_rtp = std::stoi(line.substr(followed.size()));
    EXPECT_NE(phone_rtp, announced.port());
    ASSERT_TRUE(eventually([&] { return heard.samples().size() > 16000; }, EVENT_WAIT));

    // From now on the call's audio goes where the phone really is, not to the announced address.
    ASSERT_TRUE(eventually([&] { return media->stats().packets_sent > 0; }, EVENT_WAIT));
    // Five more packets after this count make sure that sending goes on after the switch before
    // the old address is emptied.
    const auto sent_at_switch = media->stats().packets_sent;
    ASSERT_TRUE(eventually([&] { return media->stats().packets_sent > sent_at_switch + 5; }, EVENT_WAIT));
    // Throws away what reached the announced address before the switch. A packet found there later
    // must have been sent afterwards.
    while (announced.receive(0)) {
    }
    // Starts only when the phone is already being followed, with the same payload type, so nothing
    // but its source sets it apart.
    RtpSpray stranger(media_port, 0, 300);
    ASSERT_TRUE(stranger.wait_sent_more(75));
    stranger.stop();
    // Taken after the spraying has stopped. 8000 more samples are half a second of audio from the
    // phone, so the stranger has not displaced it.
    const std::size_t heard_samples = heard.samples().size();
    ASSERT_TRUE(eventually([&] { return heard.samples().size() > heard_samples + 8000; }, EVENT_WAIT))
        << "the phone is still heard";
    EXPECT_FALSE(announced.receive(0).has_value()) << "RTP still goes to the announced address";
    EXPECT_EQ(stranger.received(), 0u);
    EXPECT_EQ(logs.count(followed), 1u) << "one change of source, to the phone";

    const auto received = heard.samples();
    // The last second shows that the phone is heard after the attempt. The check for 300 Hz covers
    // the whole call, so the stranger may not have come through at any moment.
    const std::vector<std::int16_t> recent(received.end() - 16000, received.end());
    EXPECT_GT(tone_share(recent, 600, 16000), 0.8);
    EXPECT_LT(tone_share(received, 300, 16000), 0.01);
    gateway.hangup(result.transport_call_id());
    EXPECT_TRUE(phone.wait_finished(EVENT_WAIT)) << phone.diagnostics();
}
