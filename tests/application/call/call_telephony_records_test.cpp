/*
 * Checks the records that pass between the call code and a telephony gateway, and how the
 * gateway's optional abilities are looked up. A dial request first makes sure that its account and
 * provider belong together and only then examines its texts and port. Dial and hangup results
 * stand for success only, so they cannot be built with a status outside 2xx. Hold, mute, media and
 * DTMF are separate interfaces that a gateway may or may not implement, and callers ask for them
 * at run time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "application/call/call_telephony_gateway.hpp"
#include "common/errors.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::SipAccount;
using domain::SipProvider;
using quorvel::testing::error_message;

namespace {

// Supplies an account and a provider that match: the account is built from the provider's id and
// the same company. Members are initialised in declaration order, so company must come first and
// account last.
struct Telephony {
    Uuid company = Uuid::random_v4();
    SipProvider provider =
        SipProvider::create(company, "Carrier", "sip.carrier.example", 5060, domain::SipTransport::UDP);
    SipAccount account = SipAccount::create(company, provider.provider_id(), "Desk", "1001", "ciphertext");

    // The defaults form a valid request, so a test overrides only the arguments up to the one it
    // is about.
    CallDialRequest request(std::string secret = "desk-secret", std::string number = "+4930123",
                            std::string host = "127.0.0.1", int port = 20000) const {
        return CallDialRequest(account, provider, secret, number, host, port);
    }
};

}  // namespace

TEST(CallDialRequest, KeepsTheSecretAsGivenAndStripsTheOtherTexts) {
    Telephony t;
    const CallDialRequest request = t.request("  pa ss  ", " +4930123 ", " 203.0.113.7 ", 20002);
    EXPECT_EQ(request.account(), t.account);
    EXPECT_EQ(request.provider(), t.provider);
    // Outer and inner spaces both survive, while the number and host below lose their outer ones.
    EXPECT_TRUE(request.secret() == "  pa ss  ") << "registration presents the secret unchanged, so dialing must too";
    EXPECT_EQ(request.remote_number(), "+4930123");
    EXPECT_EQ(request.local_media_host(), "203.0.113.7");
    EXPECT_EQ(request.local_media_port(), 20002);

    // The longest secret allowed. The next line does the same for the number, the host and the
    // port, and the one after takes the smallest values; the refusal table goes one step past
    // these limits.
    EXPECT_NO_THROW(t.request(std::string(4096, 's')));
    EXPECT_NO_THROW(t.request("s", std::string(64, '1'), std::string(255, 'h'), 65535));
    EXPECT_NO_THROW(t.request("s", "1", "h", 1));
}

TEST(CallDialRequest, RefusesWhatTheGatewayCannotDialWithTheFieldsMessage) {
    Telephony t;
    // A secret of blanks counts as empty even though an accepted secret is never trimmed. The
    // number and host rows with line breaks are refused, not cleaned, because SIP and SDP are
    // line-based and text after a break would read as a line of its own.
    const struct {
        std::function<CallDialRequest(const Telephony&)> build;
        const char* message;
    } cases[] = {
        {[](const Telephony& t) { return t.request(""); }, "secret cannot be empty."},
        {[](const Telephony& t) { return t.request(" \t "); }, "secret cannot be empty."},
        {[](const Telephony& t) { return t.request(std::string(4097, 's')); }, "secret is too long."},
        {[](const Telephony& t) { return t.request("s", "   "); }, "remote_number cannot be empty."},
        {[](const Telephony& t) { return t.request("s", std::string(65, '1')); }, "remote_number is too long."},
        {[](const Telephony& t) { return t.request("s", "100\r\nVia: evil"); },
         "remote_number cannot contain control characters."},
        {[](const Telephony& t) { return t.request("s", "1", "   "); }, "local_media_host cannot be empty."},
        {[](const Telephony& t) { return t.request("s", "1", std::string(256, 'h')); },
         "local_media_host is too long."},
        {[](const Telephony& t) { return t.request("s", "1", "10.0.0.1\nm=video"); },
         "local_media_host cannot contain control characters."},
        {[](const Telephony& t) { return t.request("s", "1", "h", 0); },
         "local_media_port must be between 1 and 65535."},
        {[](const Telephony& t) { return t.request("s", "1", "h", 65536); },
         "local_media_port must be between 1 and 65535."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { c.build(t); }), c.message);
    }
}

TEST(CallDialRequest, AccountMustBelongToTheProviderBeforeAnyTextIsExamined) {
    Telephony t;
    // Same company but another provider id, so only the provider check can fail. The empty texts
    // and port 0 would each be refused too, and they go unmentioned because this check comes
    // first.
    const SipProvider other_provider =
        SipProvider::create(t.company, "Other", "sip.other.example", 5060, domain::SipTransport::UDP);
    EXPECT_EQ(error_message<ValueError>([&] { CallDialRequest(t.account, other_provider, "", "", "", 0); }),
              "SIP account does not belong to the provided provider.");

    // Keeps the provider id and changes only the company, which passes the first check and reaches
    // the second.
    SipProvider::Fields foreign = t.provider.fields();
    foreign.company_id = Uuid::random_v4();
    EXPECT_EQ(error_message<ValueError>([&] { CallDialRequest(t.account, SipProvider(foreign), "", "", "", 0); }),
              "SIP account and provider belong to different companies.");
}

TEST(CallDialResult, AcceptsOnlyAnAnsweredCall) {
    // The SDP is trimmed at its ends only: the line break between its two lines stays, while the
    // final one goes with the spaces.
    const CallDialResult answered(" dialog-1 ", 200, " OK ", std::string("  v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n  "));
    EXPECT_EQ(answered.transport_call_id(), "dialog-1");
    EXPECT_EQ(answered.status_code(), 200);
    EXPECT_EQ(answered.reason(), "OK");
    EXPECT_EQ(answered.remote_sdp(), "v=0\r\no=- 1 1 IN IP4 127.0.0.1");
    // 299 is the last status accepted, and an SDP of blanks is treated like one that was not
    // given.
    EXPECT_FALSE(CallDialResult("dialog-1", 299, "Accepted", std::string(" \n ")).remote_sdp().has_value());
    EXPECT_FALSE(CallDialResult("dialog-1", 202, "Accepted").remote_sdp().has_value());

    // 199 and 300 lie directly on either side of the accepted range; 180 is a call still ringing
    // and 486 a busy line.
    for (int code : {180, 199, 300, 486}) {
        EXPECT_EQ(error_message<ValueError>([&] { CallDialResult("dialog-1", code, "Ringing"); }),
                  "CallDialResult requires a successful 2xx status code.")
            << code;
    }
    EXPECT_EQ(error_message<ValueError>([] { CallDialResult(" ", 200, "OK"); }), "transport_call_id cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([] { CallDialResult("dialog-1", 200, ""); }), "reason cannot be empty.");
}

TEST(CallHangupResult, TellsAHangupOfTheFarEndByItsReason) {
    const CallHangupResult remote("dialog-1", 200, "  Remote BYE  ");
    EXPECT_EQ(remote.reason(), "Remote BYE");
    EXPECT_TRUE(remote.is_remote_hangup());
    // The far end is recognised by how the reason begins, in any letter case and after trimming,
    // so extra words at the end do no harm. The status is 200 throughout and plays no part.
    for (const char* reason : {"remote signalling lost", "REMOTE BYE received", "Remote Signalling"}) {
        EXPECT_TRUE(CallHangupResult("dialog-1", 200, reason).is_remote_hangup()) << reason;
    }
    // Near misses: "BYE remote" has the words in the wrong order, and "remote" alone is not
    // enough. New reason texts for a far-end hangup must keep the recognised beginning or they
    // will count as local.
    for (const char* reason : {"OK", "Local BYE", "BYE remote", "remote", "Already ended"}) {
        EXPECT_FALSE(CallHangupResult("dialog-1", 200, reason).is_remote_hangup()) << reason;
    }

    EXPECT_EQ(error_message<ValueError>([] { CallHangupResult("dialog-1", 481, "Gone"); }),
              "CallHangupResult requires a successful 2xx status code.");
    EXPECT_EQ(error_message<ValueError>([] { CallHangupResult("", 200, "OK"); }), "transport_call_id cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([] { CallHangupResult("dialog-1", 200, " "); }), "reason cannot be empty.");
}

namespace {

// A gateway that offers a media session and DTMF, but neither hold nor mute.
class PartialGateway final : public CallTelephonyGateway, public CallMediaSessionSource, public CallDtmfSender {
public:
    CallDialResult dial(const CallDialRequest&) override { return CallDialResult("dialog-1", 200, "OK"); }
    CallHangupResult hangup(const std::string& id) override { return CallHangupResult(id, 200, "OK"); }
    // Throws, so that a test can tell a gateway without the ability, which gives a null pointer,
    // from one that has it but holds no media for this call.
    std::shared_ptr<SipMediaSessionPort> get_media_session(const std::string&) override {
        throw NotFoundError("SIP call media is gone.");
    }
    void send_dtmf(const std::string&, std::string_view digit) override { sent += digit; }

    std::string sent;
};

}  // namespace

TEST(CallTelephonyGateway, OptionalCapabilitiesAreFoundOnlyWhereOffered) {
    PartialGateway concrete;
    // The lookup starts from the base type, which knows nothing of the optional interfaces, so the
    // answer has to come from the object's real type.
    CallTelephonyGateway& gateway = concrete;
    EXPECT_EQ(offered_capability<CallHoldControl>(gateway), nullptr);
    EXPECT_EQ(offered_capability<CallMuteControl>(gateway), nullptr);
    // ASSERT ends the test here on failure, because the next line dereferences the pointer.
    ASSERT_NE(offered_capability<CallMediaSessionSource>(gateway), nullptr);
    EXPECT_THROW(offered_capability<CallMediaSessionSource>(gateway)->get_media_session("dialog-1"), NotFoundError);
    // The found interface belongs to the same object, so the digit can be read back through
    // concrete.
    offered_capability<CallDtmfSender>(gateway)->send_dtmf("dialog-1", "#");
    EXPECT_EQ(concrete.sent, "#");
    EXPECT_NO_THROW(gateway.close()) << "closing does nothing unless a gateway has resources";
}
