/*
 * Runs a SocketSipRegistrationGateway over real loopback sockets and checks the SipRegistration it
 * returns, the requests that reached the other end and the lines it logged. Step builders such as
 * reply, challenge and raw are joined by script into a handler that picks its answer by the
 * request's position, so the calls in a test must follow the order of its script.
 * SocketGatewayTest supplies the gateway, the builders and the log capture, and its TearDown
 * searches the log for secrets. Digest answers are recomputed here with OpenSSL.
 * TricklingRegistrar replaces the scripted double where the pace of the answer matters.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <thread>

#include "common/errors.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "infrastructure/sip/socket_sip_registration_gateway.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/sip_test_double.hpp"
#include "tests/support/test_certificates.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::infrastructure;
using quorvel::testing::sip_reply;
using quorvel::testing::SipDoubleReply;
using quorvel::testing::SipDoubleRequest;
using quorvel::testing::SipTestDouble;

namespace {

// The plain password that the tests pass to the gateway as an argument. TearDown looks for this
// exact text in the log, so it has to be a string that would not turn up there by chance.
const std::string SECRET = "s3cret-Pa55";

using Step = std::function<SipDoubleReply(const SipDoubleRequest&)>;

// Replies by the request's position; requests beyond the script get silence.
SipTestDouble::Handler script(std::vector<Step> steps) {
    // The closure owns the steps because the double calls it after script has returned. The index
    // runs on across exchanges and connections. With two steps, requests 0 and 1 get theirs and
    // request 2 gets a reply without payloads, so a gateway that sends one request too many runs
    // into its time-out instead of a plausible answer.
    return [steps = std::move(steps)](const SipDoubleRequest& request, std::size_t index) {
        return index < steps.size() ? steps[index](request) : SipDoubleReply{};
    };
}

// Captures by value, since the Step runs after these arguments are gone. The answer is built when
// the request arrives, because sip_reply needs that request.
Step reply(int status, std::string reason, std::vector<std::string> headers = {}) {
    return [=](const SipDoubleRequest& r) { return SipDoubleReply{{sip_reply(r, status, reason, headers)}}; };
}

// Only 407 selects the proxy header and reason; another status gets WWW-Authenticate and
// Unauthorized. The params follow the word Digest unchanged, so a test can offer an algorithm or a
// qop list that the gateway has to choose from or refuse. The default names no algorithm, which in
// Digest means MD5.
Step challenge(int status, std::string params = R"(realm="kamailio.test", nonce="abc123", qop="auth")") {
    const std::string header = (status == 407 ? "Proxy-Authenticate: Digest " : "WWW-Authenticate: Digest ") + params;
    return reply(status, status == 407 ? "Proxy Authentication Required" : "Unauthorized", {header});
}

// Sends the payloads as written, with nothing taken from the request, which is what malformed,
// split and partial answers need. The number of payloads matters: a list holding one empty string
// is an empty datagram over UDP, while an empty list sends nothing and, with close_after set,
// leaves a stream client with a bare end of connection.
Step raw(std::vector<std::string> payloads, bool close_after = false) {
    return [=](const SipDoubleRequest&) { return SipDoubleReply{payloads, close_after}; };
}

// Gives the same result as running off the end of a script, but shows that the request is
// expected.
Step silence() {
    return [](const SipDoubleRequest&) { return SipDoubleReply{}; };
}

// The Digest fields of an Authorization value, unquoted.
std::map<std::string, std::string> digest_fields(const std::string& value) {
    std::map<std::string, std::string> out;
    // Group 2 takes a quoted value, including commas and escaped quotes, and group 3 a bare one up
    // to the next comma. From Digest realm="a,b", nc=00000001 this yields a,b for realm and
    // 00000001 for nc; the word Digest is skipped because no equals sign follows it. Backslashes
    // stay in the value as sent.
    std::regex field(R"re(([a-z]+)=(?:"((?:[^"\\]|\\.)*)"|([^,]*)))re");
    for (std::sregex_iterator it(value.begin(), value.end(), field), end; it != end; ++it) {
        // Exactly one of the two value groups takes part in a match, so matched decides which to
        // read. If a name occurs twice, the later value replaces the earlier one.
        out[(*it)[1].str()] = (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
    }
    return out;
}

// The algorithm is matched by prefix, so SHA-256-SESS hashes with SHA-256 as well, and anything
// else, MD5-SESS included, falls to MD5. EVP_Digest reports the length: 16 bytes become 32 hex
// digits for MD5, 32 bytes become 64 for SHA-256.
std::string hex_hash(const std::string& algorithm, const std::string& input) {
    const EVP_MD* md = algorithm.rfind("SHA-256", 0) == 0 ? EVP_sha256() : EVP_md5();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), out, &size, md, nullptr);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        // High half first, so the byte 0xa7 becomes a7. The digits must be lower case, because the
        // hex text of one hash is itself input to the next and upper case would change the final
        // result.
        hex += digits[out[i] >> 4];
        hex += digits[out[i] & 15];
    }
    return hex;
}

// What a registrar computes on its side to check an answer (RFC 7616, section 3.4.1).
std::string expected_response(const std::map<std::string, std::string>& f, const std::string& password) {
    // Everything but the password comes from the answer being checked, so this proves that the
    // answer agrees with itself and with the password, not that it echoes the challenge. An absent
    // algorithm means MD5. A field that the calculation needs but the answer lacks makes at()
    // throw std::out_of_range, which fails the test.
    const std::string algorithm = f.count("algorithm") ? f.at("algorithm") : "MD5";
    std::string ha1 = hex_hash(algorithm, f.at("username") + ":" + f.at("realm") + ":" + password);
    // The session variants hash the first result again with both nonces, so they need cnonce even
    // when no qop was offered. The comparison is case-sensitive: MD5-SESS has 8 characters and its
    // last 5 are -SESS, so it enters here, while a lower-case suffix in the answer would not.
    if (algorithm.size() > 5 && algorithm.substr(algorithm.size() - 5) == "-SESS") {
        ha1 = hex_hash(algorithm, ha1 + ":" + f.at("nonce") + ":" + f.at("cnonce"));
    }
    const std::string ha2 = hex_hash(algorithm, "REGISTER:" + f.at("uri"));
    // The presence of qop in the answer selects the longer formula with nc and cnonce. The quality
    // is the fixed word auth, so an answer calculated for auth-int does not match.
    if (f.count("qop")) {
        return hex_hash(algorithm, ha1 + ":" + f.at("nonce") + ":" + f.at("nc") + ":" + f.at("cnonce") + ":auth:" + ha2);
    }
    return hex_hash(algorithm, ha1 + ":" + f.at("nonce") + ":" + ha2);
}

// GoogleTest builds a new fixture for each test, so records and log lines do not carry over
// between tests. Cases looped inside one test do share the gateway and the log, which is why those
// loops make a new provider and account per case.
class SocketGatewayTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Nothing secret ever reaches a diagnostic line.
        for (const auto& line : capture_.lines()) {
            EXPECT_EQ(line.rfind("[sip-registration]", 0), 0u) << line;
            EXPECT_EQ(line.find(SECRET), std::string::npos) << line;
            // Knows just the answers that passed through expect_valid_answer. A test that provokes
            // an authenticated request without calling it gets no log check for that answer.
            for (const auto& response : responses_seen_) EXPECT_EQ(line.find(response), std::string::npos) << line;
        }
    }

    // The lines written since the last clear_log.
    std::vector<std::string> log() {
        auto all = capture_.lines();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
    }
    // Moves a mark and leaves the captured lines in place, because TearDown still has to inspect
    // the ones written before it.
    void clear_log() { mark_ = capture_.lines().size(); }

    // Without a registration_transport the gateway uses transport for REGISTER; when both are
    // given, registration_transport decides. The company is the fixture's, so two providers made
    // here differ in identity but belong to the same company.
    SipProvider provider(int port, SipTransport transport = SipTransport::UDP,
                         std::optional<std::string> realm = std::string("kamailio.test"),
                         std::optional<std::string> outbound_proxy = std::nullopt, std::string host = "127.0.0.1",
                         std::optional<SipTransport> registration_transport = std::nullopt) {
        return SipProvider::create(company_, "Loopback registrar", host, port, transport, registration_transport,
                                   std::nullopt, outbound_proxy, realm);
    }

    // Takes company and provider ids from the provider, since the gateway refuses a pair that does
    // not belong together. The username stays alice; auth_username changes the name in the Digest
    // answer, and from_user the one in From and To.
    SipAccount account(const SipProvider& p, std::optional<std::string> auth_username = std::nullopt,
                       std::optional<std::string> from_user = std::nullopt) {
        return SipAccount::create(p.company_id(), p.provider_id(), "Alice line", "alice", "gAAAAA-ciphertext",
                                  auth_username, from_user);
    }

    // Checks the Digest answer of an authenticated request the way a registrar would.
    void expect_valid_answer(const SipDoubleRequest& request, const std::string& header = "Authorization") {
        // ASSERT_TRUE leaves only this helper, not the calling test, so a missing answer is
        // reported while the test runs on. The response is noted at the end for the log search in
        // TearDown.
        auto fields = digest_fields(request.header(header));
        ASSERT_TRUE(fields.count("response")) << request.raw;
        EXPECT_EQ(fields["response"], expected_response(fields, SECRET)) << request.header(header);
        responses_seen_.push_back(fields["response"]);
    }

    Uuid company_ = Uuid::random_v4();
    // A time-out of 0.3 s keeps the cases that wait for silence short, and 300 is the expiry that
    // the expected requests and grants in these tests are built on.
    SocketSipRegistrationGateway gateway_{0.3, 300};
    quorvel::testing::LogCapture capture_;
    std::size_t mark_ = 0;
    std::vector<std::string> responses_seen_;
};

std::string via_transport(const SipDoubleRequest& r) {
    std::smatch m;
    std::string via = r.header("Via");
    return std::regex_search(via, m, std::regex("^SIP/2.0/([A-Z]+) ")) ? m[1].str() : "";
}

}  // namespace

TEST_F(SocketGatewayTest, ImmediateSuccessSendsOneRequestThatIsByteExact) {
    SipTestDouble registrar(script({reply(200, "OK")}), {});
    auto p = provider(registrar.port());
    auto a = account(p);

    SipRegistration r = gateway_.register_account(a, p, SECRET);
    EXPECT_EQ(r.state(), SipRegistrationState::REGISTERED);
    EXPECT_TRUE(r.is_registered());
    ASSERT_TRUE(r.registered_at().has_value());
    // Both times must come from a single clock reading; two readings could differ and break the
    // equality.
    EXPECT_EQ(*r.registered_at(), r.updated_at());
    EXPECT_EQ(gateway_.get_registration(a.account_id()), r);

    auto requests = registrar.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Everything but the fresh random values is fixed; those are taken from the wire and checked for form.
    std::smatch m;
    const std::string& wire = requests[0].raw;
    ASSERT_TRUE(std::regex_search(wire, m, std::regex("Via: SIP/2.0/UDP 127.0.0.1:(\\d+);branch=z9hG4bK-([0-9a-f]{32});rport")))
        << wire;
    // The groups are copied out at once because the next regex_search overwrites m. The match also
    // points into wire, which refers to a string inside requests, so requests has to stay alive
    // while m is read.
    const std::string port = m[1], branch = m[2];
    ASSERT_TRUE(std::regex_search(wire, m, std::regex(";tag=([0-9a-f]{12})\r\n")));
    const std::string tag = m[1];
    ASSERT_TRUE(std::regex_search(wire, m, std::regex("Call-ID: ([0-9a-f]{32})@127.0.0.1\r\n")));
    const std::string call = m[1];
    // The port captured from Via is used again in Contact, so this comparison also proves that
    // both headers name the same local port. From, To and the request URI carry the realm, whereas
    // Call-ID and Contact carry the local address.
    EXPECT_EQ(wire,
              "REGISTER sip:kamailio.test SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-" + branch + ";rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:alice@kamailio.test>;tag=" + tag + "\r\n"
              "To: <sip:alice@kamailio.test>\r\n"
              "Call-ID: " + call + "@127.0.0.1\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: <sip:alice@127.0.0.1:" + port + ";transport=udp>;expires=300\r\n"
              "Expires: 300\r\n"
              "User-Agent: Quorvel-Platform/Phase3\r\n"
              "Content-Length: 0\r\n"
              "\r\n");

    const std::string endpoint = "127.0.0.1:" + std::to_string(registrar.port());
    // Compares the complete log, so an additional line or a changed order fails as well. The start
    // line comes from the registration call, the three after it from the exchange, which is why an
    // unregister shows the middle ones alone.
    EXPECT_EQ(log(), (std::vector<std::string>{
                         "[sip-registration] REGISTER start account=alice provider=" + p.provider_id().to_string() +
                             " endpoint=" + endpoint + " transport=udp",
                         "[sip-registration] REGISTER transport=udp endpoint=" + endpoint,
                         "[sip-registration] -> REGISTER uri=sip:kamailio.test expires=300 cseq=1 auth=no",
                         "[sip-registration] <- 200 OK",
                         "[sip-registration] REGISTER succeeded account=alice",
                     }));
}

// The cases cover both challenge headers, MD5 and SHA-256, their session variants, and challenges
// with and without qop. Offered auth-int,auth, the gateway has to settle on auth, because
// expected_response calculates nothing else. An answer naming SHA-256-SESS needs a cnonce although
// that challenge has no qop.
TEST_F(SocketGatewayTest, AnswersOneChallengeWithinTheSameTransaction) {
    struct Case {
        int challenge_status;
        std::string answer_header;
        std::string params;
    } cases[] = {
        {401, "Authorization", R"(realm="kamailio.test", nonce="n1", qop="auth")"},
        {407, "Proxy-Authorization", R"(realm="kamailio.test", nonce="n2")"},
        {401, "Authorization", R"(realm="kamailio.test", nonce="n3", algorithm=MD5-sess, qop="auth", opaque="op")"},
        {401, "Authorization", R"(realm="kamailio.test", nonce="n4", algorithm=SHA-256-sess)"},
        {401, "Authorization", R"(realm="kamailio.test", nonce="n5", algorithm=SHA-256, qop="auth-int,auth")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        SipTestDouble registrar(script({challenge(c.challenge_status, c.params), reply(200, "OK")}), {});
        auto p = provider(registrar.port());
        auto a = account(p, std::string("alice-auth"));
        EXPECT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());

        auto requests = registrar.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The answer repeats Call-ID and From with the next CSeq number, which lets a registrar
        // see both requests as one attempt. Via has to differ, since its branch identifies a
        // single request.
        EXPECT_EQ(requests[0].header("CSeq"), "1 REGISTER");
        EXPECT_EQ(requests[1].header("CSeq"), "2 REGISTER");
        EXPECT_EQ(requests[0].header("Call-ID"), requests[1].header("Call-ID"));
        EXPECT_EQ(requests[0].header("From"), requests[1].header("From"));
        EXPECT_NE(requests[0].header("Via"), requests[1].header("Via"));  // a new branch
        // Credentials may appear only after a challenge has asked for them.
        EXPECT_TRUE(requests[0].header(c.answer_header).empty());
        auto fields = digest_fields(requests[1].header(c.answer_header));
        EXPECT_EQ(fields["username"], "alice-auth");
        EXPECT_EQ(fields["uri"], "sip:kamailio.test");
        expect_valid_answer(requests[1], c.answer_header);
        // The answer sits just before Content-Length.
        EXPECT_NE(requests[1].raw.find("\r\nUser-Agent: Quorvel-Platform/Phase3\r\n" + c.answer_header + ": Digest "),
                  std::string::npos);
    }
    // The log was not cleared between the cases, so it holds the lines of all five and the checks
    // search it instead of comparing positions. A challenge that does not mention stale is logged
    // as stale=False.
    auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[sip-registration] digest challenge realm=kamailio.test algorithm=SHA-256 qop=auth-int,auth stale=False"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[sip-registration] -> authenticated REGISTER uri=sip:kamailio.test expires=300 cseq=2 "
                        "auth=Proxy-Authorization username=alice-auth"),
              lines.end());
}

TEST_F(SocketGatewayTest, RefusalsBecomeFailedRecordsWithTheirReason) {
    // SHA-512 is an algorithm the gateway cannot answer with, so the exchange must end at the
    // challenge with its own message.
    const std::string bad_params = R"(realm="kamailio.test", nonce="n", algorithm=SHA-512)";
    // Seven provisional answers followed by a 200 is the longest run that still succeeds. The
    // eighth provisional answer ends the exchange, as the case with eight of them shows, so these
    // two cases pin the limit from both sides.
    std::vector<std::string> seven_then_ok(7, "SIP/2.0 183 Progress\r\n\r\n");
    seven_then_ok.push_back("SIP/2.0 200 OK\r\n\r\n");
    // Most scripts end exactly where the gateway must stop. If it answered a second challenge,
    // even one marked stale, or retried a 423 that asks for 60 when 300 was requested, the
    // additional request would meet silence and the time-out message would replace the expected
    // one. An empty reason gives 407 followed by a space after a challenge, but Unknown SIP error
    // on a plain refusal.
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string error;  // empty: success
    } cases[] = {
        {"401 then 403", {challenge(401), reply(403, "Forbidden")}, "SIP authentication failed (403 Forbidden)."},
        {"401 then 401", {challenge(401), challenge(401, R"(realm="kamailio.test", nonce="x", stale=true)")},
         "SIP authentication failed (401 Unauthorized)."},
        {"401 then 407 without reason", {challenge(401), reply(407, "")}, "SIP authentication failed (407 )."},
        {"401 then 500", {challenge(401), reply(500, "Server Error")}, "SIP registrar rejected REGISTER: 500 Server Error."},
        {"401 without a challenge", {reply(401, "Unauthorized")}, "SIP authentication challenge is missing."},
        {"407 with an empty challenge", {reply(407, "Proxy Auth", {"Proxy-Authenticate: "})},
         "SIP authentication challenge is missing."},
        {"unanswerable challenge", {challenge(401, bad_params)}, "Unsupported Digest algorithm: SHA-512."},
        {"Basic challenge", {reply(401, "Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""})},
         "Only Digest authentication is supported."},
        {"423 twice", {reply(423, "Interval Too Brief", {"Min-Expires: 600"}), reply(423, "Interval Too Brief", {"Min-Expires: 900"})},
         "SIP registrar rejected REGISTER: 423 Interval Too Brief."},
        {"423 without Min-Expires", {reply(423, "Interval Too Brief")},
         "SIP registrar rejected REGISTER: 423 Interval Too Brief."},
        {"423 asking for less", {reply(423, "Interval Too Brief", {"Min-Expires: 60"})},
         "SIP registrar rejected REGISTER: 423 Interval Too Brief."},
        {"302", {reply(302, "Moved Temporarily", {"Contact: <sip:elsewhere.test>"})},
         "SIP registrar rejected REGISTER: 302 Moved Temporarily."},
        {"no reason", {reply(404, "")}, "SIP registrar rejected REGISTER: 404 Unknown SIP error."},
        {"100 then 200", {raw({"SIP/2.0 100 Trying\r\n\r\n", "SIP/2.0 200 OK\r\n\r\n"})}, ""},
        {"seven provisional then 200", {raw(seven_then_ok)}, ""},
        {"eight provisional", {raw(std::vector<std::string>(8, "SIP/2.0 180 Ringing\r\n\r\n"))},
         "SIP registrar returned too many provisional responses."},
        // What a web server at the provider's address says is not repeated to the tenant.
        {"not SIP", {raw({"HTTP/1.1 400 Bad Request\r\nServer: internal-admin\r\n\r\n"})},
         SocketSipRegistrationGateway::NOT_A_SIP_REPLY},
        {"SIP with a bad status code", {raw({"SIP/2.0 4x4 secret-banner\r\n\r\n"})},
         SocketSipRegistrationGateway::NOT_A_SIP_REPLY},
        {"empty datagram", {raw({""})}, "SIP response is empty."},
        {"silence", {silence()}, "UDP SIP registrar did not answer before timeout."},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SipTestDouble registrar(script(c.steps), {});
        auto p = provider(registrar.port());
        auto a = account(p);
        SipRegistration r = gateway_.register_account(a, p, SECRET);
        if (c.error.empty()) {
            EXPECT_EQ(r.state(), SipRegistrationState::REGISTERED);
            continue;
        }
        EXPECT_EQ(r.state(), SipRegistrationState::FAILED);
        EXPECT_EQ(r.last_error(), c.error);
        EXPECT_FALSE(r.registered_at().has_value());
        // The failure is not only returned but stored, so a later lookup shows the same record.
        EXPECT_EQ(gateway_.get_registration(a.account_id()), r);
        auto lines = log();
        // The log grows across the cases, so only its last line belongs to this one. It repeats
        // the text kept in last_error, which means that whatever is withheld from the record stays
        // out of this line too.
        EXPECT_EQ(lines.back(), "[sip-registration] ERROR REGISTER failed account=alice: " + c.error);
    }
}

// A 200 whose headers name our binding: the request's own Contact URI, with its expiry replaced.
Step granting(std::function<std::vector<std::string>(const std::string& contact_uri)> headers) {
    return [=](const SipDoubleRequest& r) {
        const std::string contact = r.header("Contact");
        // Takes the text between the angle brackets. In <sip:a@h>;expires=300 the closing bracket
        // is at 8, so 7 characters from position 1 give sip:a@h. The old expiry falls away with
        // the rest of the header.
        const std::string uri = contact.substr(1, contact.find('>') - 1);
        return SipDoubleReply{{sip_reply(r, 200, "OK", headers(uri))}};
    };
}

// The request asks for 300 in every case. An expiry on our own Contact beats the Expires header,
// 120 over 90 in the third case, and its parameter name may be in any case. The 3600 of another
// binding is ignored. A value that is not a number, or zero, counts as nothing said, so the
// requested 300 stands.
TEST_F(SocketGatewayTest, TheRegistrarsGrantedExpiryIsKept) {
    struct Case {
        std::string name;
        Step step;
        long long granted;
    } cases[] = {
        {"nothing said", reply(200, "OK"), 300},
        {"Expires header", reply(200, "OK", {"Expires: 90"}), 90},
        {"our Contact among others",
         granting([](const std::string& uri) {
             return std::vector<std::string>{"Contact: <sip:alice@10.0.0.9:5060>;expires=3600, <" + uri +
                                                 ">;q=0.5;Expires=120;received=\"sip:127.0.0.1\"",
                                             "Expires: 90"};
         }),
         120},
        {"compact Contact", granting([](const std::string& uri) { return std::vector<std::string>{"m: <" + uri + ">;expires=45"}; }),
         45},
        {"another binding only", reply(200, "OK", {"Contact: <sip:alice@10.0.0.9:5060>;expires=3600"}), 300},
        {"unusable values", granting([](const std::string& uri) {
             return std::vector<std::string>{"Contact: <" + uri + ">;expires=soon", "Expires: 0"};
         }),
         300},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SipTestDouble registrar(script({c.step}), {});
        auto p = provider(registrar.port());
        auto a = account(p);
        ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
        // This is a separate lookup by account; the registrar's answer reaches it through what
        // register_account remembered.
        EXPECT_EQ(gateway_.granted_expires(a.account_id()), c.granted);
    }
}

// A 423 starts the exchange over with the larger expiry, and a registrar may then challenge again.
// That second 401 must be answered, although two challenges in a row without a 423 between them
// end in failure.
TEST_F(SocketGatewayTest, IntervalTooBriefIsRetriedOnceWithTheRegistrarsMinimum) {
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::size_t min_expires_request;  // the request that carries the registrar's minimum
    } cases[] = {
        {"before the challenge", {reply(423, "Interval Too Brief", {"Min-Expires: 600"}), reply(200, "OK")}, 1},
        {"after the challenge",
         {challenge(401), reply(423, "Interval Too Brief", {"Min-Expires: 600"}), challenge(401), reply(200, "OK")}, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SipTestDouble registrar(script(c.steps), {});
        auto p = provider(registrar.port());
        auto a = account(p);
        ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
        EXPECT_EQ(gateway_.granted_expires(a.account_id()), 600);
        const auto requests = registrar.requests();
        ASSERT_EQ(requests.size(), c.steps.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            // In the challenged case the switch is at index 2, so requests 0 and 1 ask for 300 and
            // requests 2 and 3 for 600. Header and Contact parameter must change together, or the
            // request would ask for two different lifetimes. The 200 states no expiry, so the 600
            // asked for is also what is granted.
            const std::string expected = i < c.min_expires_request ? "300" : "600";
            EXPECT_EQ(requests[i].header("Expires"), expected) << i;
            EXPECT_TRUE(requests[i].header("Contact").ends_with(";expires=" + expected)) << i;
        }
        // Only the challenged case has more than two steps, and its last request carries the
        // answer to the second challenge.
        if (c.steps.size() > 2) expect_valid_answer(requests.back());
    }
}

TEST_F(SocketGatewayTest, RegisteringIsVisibleWhileTheExchangeRuns) {
    // The handler writes to these variables by reference, so they are declared before the
    // registrar and destroyed after it.
    std::optional<SipRegistration> seen_during;
    SocketSipRegistrationGateway* gateway = &gateway_;
    Uuid account_id;
    SipTestDouble registrar(
        [&](const SipDoubleRequest& r, std::size_t) {
            seen_during = gateway->get_registration(account_id);  // the map's lock is not held over the network
            return SipDoubleReply{{sip_reply(r, 200, "OK")}};
        },
        {});
    auto p = provider(registrar.port());
    auto a = account(p);
    // The account needs the registrar's port and therefore comes after the handler that uses its
    // id. Setting the id here is early enough because no request is sent before register_account.
    account_id = a.account_id();
    gateway_.register_account(a, p, SECRET);
    ASSERT_TRUE(seen_during.has_value());
    EXPECT_EQ(seen_during->state(), SipRegistrationState::REGISTERING);
}

TEST_F(SocketGatewayTest, UnregisterAsksForExpiryZero) {
    // The four steps span three calls: the registration takes the first, the first unregister
    // takes the challenge and the 200, and the second unregister takes the 500.
    SipTestDouble registrar(script({reply(200, "OK"), challenge(401), reply(200, "OK"), reply(500, "Busted")}), {});
    auto p = provider(registrar.port());
    auto a = account(p);
    ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
    // Drops the registration's own start and success lines from view; the loop below would
    // otherwise find them.
    clear_log();

    SipRegistration off = gateway_.unregister(a, p, SECRET);
    EXPECT_EQ(off.state(), SipRegistrationState::OFFLINE);
    EXPECT_FALSE(off.registered_at().has_value());
    auto requests = registrar.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Each exchange has its own socket; the de-registration removes the binding the REGISTER made.
    const std::string bound = requests[0].header("Contact");
    ASSERT_TRUE(std::regex_match(bound, std::regex("<sip:alice@127\\.0\\.0\\.1:\\d+;transport=udp>;expires=300")));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(requests[i].header("Expires"), "0");
        // Cuts the three digits of 300 and appends 0, so the whole Contact, port included, must
        // match the one registered. With another port the registrar would see a different binding
        // and keep the old one.
        EXPECT_EQ(requests[i].header("Contact"), bound.substr(0, bound.size() - 3) + "0");
    }
    // De-registration answers a challenge with the same Digest calculation as registration.
    expect_valid_answer(requests[2]);

    SipRegistration failed = gateway_.unregister(a, p, SECRET);
    EXPECT_EQ(failed.state(), SipRegistrationState::FAILED);
    EXPECT_EQ(failed.last_error(), "SIP registrar rejected REGISTER: 500 Busted.");
    // An unregister writes no start or result line of its own, only the exchange's lines.
    auto lines = log();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("REGISTER start"), std::string::npos) << line;
        EXPECT_EQ(line.find("REGISTER succeeded"), std::string::npos) << line;
        EXPECT_EQ(line.find("REGISTER failed"), std::string::npos) << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[sip-registration] -> REGISTER uri=sip:kamailio.test expires=0 cseq=1 auth=no"),
              lines.end());
}

TEST_F(SocketGatewayTest, AddressesComeFromRealmHostFromUserAndProxy) {
    // Three calls share one registrar and take one step each, so requests 0 to 2 correspond to the
    // calls in order.
    SipTestDouble registrar(script({reply(200, "OK"), reply(200, "OK"), reply(200, "OK")}), {});
    // No realm: the host names the registrar.
    auto by_host = provider(registrar.port(), SipTransport::UDP, std::nullopt);
    gateway_.register_account(account(by_host, std::nullopt, std::string("public-id")), by_host, SECRET);
    // A proxy carries the packets; the request URI and addresses stay the provider's.
    auto proxied = provider(5060, SipTransport::UDP, std::string("Example.Test"),
                            std::string("127.0.0.1:" + std::to_string(registrar.port())), "sip.example.test");
    // Nothing is sent to sip.example.test or to port 5060: the call can succeed only if the
    // packets go to the proxy's address. The realm's capitals must survive into the request URI
    // and To.
    SipRegistration r = gateway_.register_account(account(proxied), proxied, SECRET);
    EXPECT_TRUE(r.is_registered()) << r.last_error().value_or("");
    // A proxy without a port uses the provider's port.
    auto proxy_no_port = provider(registrar.port(), SipTransport::UDP, std::nullopt, std::string("127.0.0.1"),
                                  "sip.example.test");
    EXPECT_TRUE(gateway_.register_account(account(proxy_no_port), proxy_no_port, SECRET).is_registered());

    auto requests = registrar.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].start_line(), "REGISTER sip:127.0.0.1 SIP/2.0");
    // The first 29 characters end just after ;tag, which leaves out the random tag value. From and
    // To show the from_user, while Contact keeps the account's username.
    EXPECT_EQ(requests[0].header("From").substr(0, 29), "<sip:public-id@127.0.0.1>;tag");
    EXPECT_EQ(requests[0].header("To"), "<sip:public-id@127.0.0.1>");
    EXPECT_EQ(requests[0].header("Contact").substr(0, 20), "<sip:alice@127.0.0.1");
    EXPECT_EQ(requests[1].start_line(), "REGISTER sip:Example.Test SIP/2.0");
    EXPECT_EQ(requests[1].header("To"), "<sip:alice@Example.Test>");
    EXPECT_EQ(requests[2].start_line(), "REGISTER sip:sip.example.test SIP/2.0");
}

// Fallback is for a transport that fails, not for a registrar that says no. The three parts show a
// fallback that succeeds, one where UDP fails too, and a refusal over TCP that must stand as it
// is.
TEST_F(SocketGatewayTest, TcpRefusedFallsBackToUdpOnce) {
    SipTestDouble udp_only(script({challenge(401), reply(200, "OK")}), {});  // nothing listens for TCP on this port
    auto p = provider(udp_only.port(), SipTransport::TCP);
    SipRegistration r = gateway_.register_account(account(p), p, SECRET);
    EXPECT_TRUE(r.is_registered()) << r.last_error().value_or("");
    auto requests = udp_only.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The fallback is a complete exchange with its own challenge and answer. Via and Contact must
    // name UDP and not the configured TCP, because they tell the registrar how to reach the
    // client.
    for (const auto& request : requests) {
        EXPECT_EQ(via_transport(request), "UDP");
        EXPECT_TRUE(std::regex_search(request.header("Contact"), std::regex("^<sip:alice@127.0.0.1:\\d+;transport=udp>")));
    }
    expect_valid_answer(requests[1]);
    const std::string endpoint = "127.0.0.1:" + std::to_string(udp_only.port());
    auto lines = log();
    // Counting the warnings shows that TCP was given up once, although two requests went out over
    // UDP afterwards.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("WARNING") != std::string::npos; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[sip-registration] WARNING TCP REGISTER failed for " + endpoint +
                            ": Connection refused; retrying REGISTER over UDP"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[sip-registration] UDP REGISTER fallback succeeded for " + endpoint),
              lines.end());

    // Both failing: one message naming both errors.
    SipTestDouble silent(script({}), {});
    auto q = provider(silent.port(), SipTransport::TCP);
    SipRegistration failed = gateway_.register_account(account(q), q, SECRET);
    EXPECT_EQ(failed.last_error(),
              "SIP REGISTER failed over configured TCP transport and UDP fallback. TCP error: Connection refused. "
              "UDP error: UDP SIP registrar did not answer before timeout.");

    // A SIP-level answer over TCP does not fall back.
    SipTestDouble tcp(script({reply(403, "Forbidden")}), SipTestDouble::Options{true, true, std::nullopt});
    auto t = provider(tcp.port(), SipTransport::TCP);
    EXPECT_EQ(gateway_.register_account(account(t), t, SECRET).last_error(),
              "SIP registrar rejected REGISTER: 403 Forbidden.");
    ASSERT_EQ(tcp.request_count(), 1u);
    EXPECT_EQ(tcp.requests()[0].transport, "tcp");
}

TEST_F(SocketGatewayTest, StreamResponsesAreFramedByTheirLength) {
    // The body is exactly the 4 bytes that Content-Length declares. A reader that stopped at the
    // blank line would leave them in the stream, in front of the next response.
    const std::string ok_with_body = "SIP/2.0 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    struct Case {
        std::string name;
        Step step;
        bool registered;
    } cases[] = {
        {"body of exactly Content-Length", raw({ok_with_body}), true},
        {"compact length 0", raw({"SIP/2.0 200 OK\r\nl: 0\r\n\r\n"}), true},
        {"split into pieces", raw({"SIP/2.0 20", "0 OK\r\nContent-Le", "ngth: 4\r\n\r\nbo", "dy"}), true},
        {"closed after the head without separator", raw({"SIP/2.0 200 OK\r\nVia: x"}, true), true},
        {"closed without a word", raw({}, true), false},
        // What follows a message in the same read is the next message, not noise to drop.
        {"provisional and final in one write",
         raw({"SIP/2.0 100 Trying\r\nContent-Length: 0\r\n\r\nSIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"}), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Listens on TCP alone. The UDP attempt after an empty TCP response therefore meets a
        // closed port and reports Connection refused, not a time-out.
        SipTestDouble registrar(script({c.step}), SipTestDouble::Options{false, true, std::nullopt});
        auto p = provider(registrar.port(), SipTransport::TCP, std::string("kamailio.test"), std::nullopt, "127.0.0.1",
                          SipTransport::TCP);
        SipRegistration r = gateway_.register_account(account(p), p, SECRET);
        EXPECT_EQ(r.is_registered(), c.registered) << r.last_error().value_or("");
        if (!c.registered) {
            // The empty response is a network failure over TCP, so UDP is tried (and nobody answers there).
            EXPECT_EQ(r.last_error(),
                      "SIP REGISTER failed over configured TCP transport and UDP fallback. TCP error: SIP endpoint "
                      "returned an empty response. UDP error: UDP SIP registration failed: Connection refused.");
        }
    }

    // A 401 and its follow-up arrive on one connection: both requests use it.
    SipTestDouble registrar(script({challenge(401), reply(200, "OK")}), SipTestDouble::Options{false, true, std::nullopt});
    auto p = provider(registrar.port(), SipTransport::TCP);
    EXPECT_TRUE(gateway_.register_account(account(p), p, SECRET).is_registered());
    // A second connection would show that the gateway reconnects between the challenge and its
    // answer.
    EXPECT_EQ(registrar.connection_count(), 1u);
    ASSERT_EQ(registrar.request_count(), 2u);
    EXPECT_EQ(via_transport(registrar.requests()[1]), "TCP");
    EXPECT_TRUE(std::regex_search(registrar.requests()[1].header("Contact"), std::regex("^<sip:alice@.*;transport=tcp>")));
    expect_valid_answer(registrar.requests()[1]);
}

// Over TCP the binding's connection stays open: the refresh and the probes travel on it. When the
// registrar closes it, the next REGISTER opens a new connection and moves the binding there (the old
// Contact removed in the same request), and the probes follow it.
TEST_F(SocketGatewayTest, AStreamBindingLivesOnItsConnectionAndMovesWhenItIsLost) {
    // Answers 200 and then closes the connection. The probe that receives it still succeeds; the
    // loss becomes visible with the next REGISTER.
    const Step answer_then_hang_up = [](const SipDoubleRequest& r) {
        return SipDoubleReply{{sip_reply(r, 200, "OK")}, true};
    };
    // Registrations and probes alternate, so the hang-up is the fourth step and answers the second
    // probe. Steps five and six then have to arrive on a new connection.
    SipTestDouble registrar(script({reply(200, "OK"), reply(200, "OK"), reply(200, "OK"), answer_then_hang_up,
                                    reply(200, "OK"), reply(200, "OK")}),
                            SipTestDouble::Options{false, true, std::nullopt});
    auto p = provider(registrar.port(), SipTransport::TCP);
    auto a = account(p);
    ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
    EXPECT_EQ(gateway_.test_registration(a, p, SECRET).last_test_succeeded(), true);
    ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
    EXPECT_EQ(gateway_.test_registration(a, p, SECRET).last_test_succeeded(), true);
    ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
    EXPECT_EQ(gateway_.test_registration(a, p, SECRET).last_test_succeeded(), true);

    const auto requests = registrar.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(registrar.connection_count(), 2u);
    const std::vector<std::string> methods = {"REGISTER", "OPTIONS", "REGISTER", "OPTIONS", "REGISTER", "OPTIONS"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method(), methods[i]);
        // Requests 0 to 3 are compared with the port of request 0, and requests 4 and 5 with that
        // of request 4. Together with the connection count of 2, this shows a single move and no
        // stray connection.
        EXPECT_EQ(requests[i].source_port, requests[i < 4 ? 0 : 4].source_port) << i;
    }
    EXPECT_NE(requests[4].source_port, requests[0].source_port);
    const std::string first = "<sip:alice@127.0.0.1:" + std::to_string(requests[0].source_port) + ";transport=tcp>";
    const std::string second = "<sip:alice@127.0.0.1:" + std::to_string(requests[4].source_port) + ";transport=tcp>";
    EXPECT_EQ(requests[0].headers("Contact"), std::vector<std::string>{first + ";expires=300"});
    EXPECT_EQ(requests[2].headers("Contact"), std::vector<std::string>{first + ";expires=300"}) << "renewed in place";
    // The new Contact comes first with its lifetime, the old one second with expires=0. Without
    // the second, the registrar would go on listing an address whose connection is closed.
    EXPECT_EQ(requests[4].headers("Contact"), (std::vector<std::string>{second + ";expires=300", first + ";expires=0"}))
        << "the binding moves to the new connection";
}

// A probe asks whether SIP is spoken at the other end, so a 404 counts as success, and so does a
// provisional 180. Garbage and silence fail. The state stays OFFLINE throughout, because a probe
// says nothing about being registered.
TEST_F(SocketGatewayTest, OptionsProbeCountsAnySipAnswer) {
    SipTestDouble peer(script({reply(404, "Not Found"), reply(180, "Ringing"), raw({"garbage"}), silence()}), {});
    auto p = provider(peer.port(), SipTransport::UDP, std::string("kamailio.test"), std::nullopt, "127.0.0.1");
    auto a = account(p, std::nullopt, std::string("public-id"));

    SipRegistration first = gateway_.test_registration(a, p, SECRET);
    EXPECT_EQ(first.last_test_succeeded(), true);
    EXPECT_FALSE(first.last_error().has_value());
    EXPECT_EQ(first.state(), SipRegistrationState::OFFLINE);
    EXPECT_TRUE(gateway_.test_registration(a, p, SECRET).last_test_succeeded().value());

    SipRegistration garbage = gateway_.test_registration(a, p, SECRET);
    EXPECT_EQ(garbage.last_test_succeeded(), false);
    EXPECT_EQ(garbage.last_error(), SocketSipRegistrationGateway::NOT_A_SIP_REPLY);
    SipRegistration silent = gateway_.test_registration(a, p, SECRET);
    EXPECT_EQ(silent.last_error(), "UDP SIP endpoint did not answer the OPTIONS request before timeout.");
    EXPECT_EQ(silent.state(), SipRegistrationState::OFFLINE);

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string& wire = requests[0].raw;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(wire, m, std::regex("Via: SIP/2.0/UDP 127.0.0.1:(\\d+);branch=z9hG4bK-([0-9a-f]{32});rport")));
    const std::string port = m[1], branch = m[2];
    ASSERT_TRUE(std::regex_search(wire, m, std::regex(";tag=([0-9a-f]{12})\r\n")));
    const std::string tag = m[1];
    // Overwrites m once more and leaves the Call-ID in group 1, which the expected text below
    // reads directly. Another search placed in between would break it.
    ASSERT_TRUE(std::regex_search(wire, m, std::regex("Call-ID: ([0-9a-f]{32})@127.0.0.1\r\n")));
    // The request URI and To name the host being probed, while From carries the from_user and the
    // realm. There is no Contact, so a probe cannot be taken for a binding.
    EXPECT_EQ(wire,
              "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK-" + branch + ";rport\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:public-id@kamailio.test>;tag=" + tag + "\r\n"
              "To: <sip:127.0.0.1>\r\n"
              "Call-ID: " + m[1].str() + "@127.0.0.1\r\n"
              "CSeq: 1 OPTIONS\r\n"
              "User-Agent: Quorvel-Platform/Phase3\r\n"
              "Accept: application/sdp\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    EXPECT_NE(requests[0].header("Call-ID"), requests[1].header("Call-ID"));
}

// A failed probe records its result and error next to the registration but leaves the state and
// registered_at alone. The registrar has not revoked anything, so REGISTERED together with a
// last_error is a valid combination.
TEST_F(SocketGatewayTest, ProbeKeepsTheRegistrationState) {
    SipTestDouble peer(script({reply(200, "OK"), silence()}), {});
    auto p = provider(peer.port());
    auto a = account(p);
    SipRegistration registered = gateway_.register_account(a, p, SECRET);
    SipRegistration probed = gateway_.test_registration(a, p, SECRET);
    EXPECT_EQ(probed.state(), SipRegistrationState::REGISTERED);
    EXPECT_EQ(probed.registered_at(), registered.registered_at());
    EXPECT_EQ(probed.last_test_succeeded(), false);
    EXPECT_EQ(probed.last_error(), "UDP SIP endpoint did not answer the OPTIONS request before timeout.");
}

TEST_F(SocketGatewayTest, StreamProbesAndWebSocketTransports) {
    SipTestDouble tcp(script({reply(200, "OK")}), SipTestDouble::Options{false, true, std::nullopt});
    auto over_tcp = provider(tcp.port(), SipTransport::TCP);
    EXPECT_EQ(gateway_.test_registration(account(over_tcp), over_tcp, SECRET).last_test_succeeded(), true);
    ASSERT_EQ(tcp.request_count(), 1u);
    EXPECT_EQ(via_transport(tcp.requests()[0]), "TCP");

    // WS and WSS: a test only connects; REGISTER is refused before anything is sent.
    for (SipTransport ws : {SipTransport::WS, SipTransport::WSS}) {
        // The provider's own transport is UDP here, which would work, so the refusal proves that
        // registration_transport decides. It also shows that WS and WSS do not fall back to UDP.
        auto p = provider(tcp.port(), SipTransport::UDP, std::string("kamailio.test"), std::nullopt, "127.0.0.1", ws);
        auto a = account(p);
        SipRegistration reg = gateway_.register_account(a, p, SECRET);
        EXPECT_EQ(reg.state(), SipRegistrationState::FAILED);
        EXPECT_EQ(reg.last_error(), "Real SIP REGISTER over WS/WSS is not implemented yet.");
        EXPECT_EQ(gateway_.unregister(a, p, SECRET).last_error(), "Real SIP REGISTER over WS/WSS is not implemented yet.");
    }
    auto ws = provider(tcp.port(), SipTransport::WS);
    EXPECT_EQ(gateway_.test_registration(account(ws), ws, SECRET).last_test_succeeded(), true);
    // A connect can finish on the client before the double has accepted it, so the count has to be
    // waited for. The two connections are the TCP probe and the WS probe; the refused
    // registrations opened none.
    EXPECT_TRUE(tcp.wait_for_connections(2));  // the WS probe connected ...
    EXPECT_EQ(tcp.request_count(), 1u);        // ... and sent nothing

    SipTestDouble udp_only(script({}), {});
    // Only UDP is bound to this port number, so the connection attempt of the WS probe is refused
    // at once.
    auto refused = provider(udp_only.port(), SipTransport::WS);
    EXPECT_EQ(gateway_.test_registration(account(refused), refused, SECRET).last_error(),
              "Cannot reach SIP endpoint 127.0.0.1:" + std::to_string(udp_only.port()) + ": Connection refused.");
}

TEST_F(SocketGatewayTest, TlsFailuresAndSilence) {
    auto self = quorvel::testing::TestCertificateAuthority::instance().self_signed_certificate();
    // Offers TLS alone, with a certificate that signs itself and has no issuer the gateway knows.
    // Verification has to fail before a request is written, as the request count of 0 confirms,
    // and the message names TLS only, without a UDP fallback.
    SipTestDouble untrusted(script({reply(200, "OK")}),
                            SipTestDouble::Options{false, false, std::make_pair(self.certificate, self.private_key)});
    auto p = provider(untrusted.tls_port(), SipTransport::TLS);
    const std::string endpoint = "127.0.0.1:" + std::to_string(untrusted.tls_port());
    EXPECT_EQ(gateway_.register_account(account(p), p, SECRET).last_error(),
              "TLS handshake failed for " + endpoint + ": certificate verify failed: self-signed certificate.");
    EXPECT_EQ(gateway_.test_registration(account(p), p, SECRET).last_error(),
              "TLS handshake failed for " + endpoint + ": certificate verify failed: self-signed certificate.");
    EXPECT_EQ(untrusted.request_count(), 0u);

    // Accepts the connection and stays silent, so the probe gets past connecting and times out
    // waiting for the answer.
    SipTestDouble silent_tcp(script({}), SipTestDouble::Options{false, true, std::nullopt});
    auto s = provider(silent_tcp.port(), SipTransport::UDP, std::string("kamailio.test"), std::nullopt, "127.0.0.1",
                      SipTransport::TCP);
    EXPECT_EQ(gateway_.test_registration(account(s), s, SECRET).last_error(),
              "SIP connectivity test timed out for 127.0.0.1:" + std::to_string(silent_tcp.port()) + ".");
}

TEST_F(SocketGatewayTest, InvalidInputsAreRefusedBeforeAnythingIsSentOrStored) {
    SipTestDouble registrar(script({reply(200, "OK")}), {});
    auto p = provider(registrar.port());
    // Belongs to the same company as p, so a mismatch between it and the account can only be about
    // the provider.
    auto other = provider(registrar.port());
    auto a = account(p);
    auto foreign_company = SipProvider::create(Uuid::random_v4(), "Elsewhere", "127.0.0.1", registrar.port(), SipTransport::UDP);
    SipAccount::Fields moved = a.fields();
    // Points the account at the foreign provider but leaves its company unchanged. It thereby
    // passes the provider check and reaches the company check.
    moved.provider_id = foreign_company.provider_id();
    SipAccount in_other_company(moved);
    // A record rebuilt from storage is taken as stored: the client refuses to build requests from it.
    SipAccount::Fields poisoned = a.fields();
    // A line break in a username or realm would end the header it is written into and start
    // another one, so such a value must not reach a request.
    poisoned.username = "alice\r\nX-Injected: 1";
    SipProvider::Fields poisoned_provider = p.fields();
    poisoned_provider.realm = "kamailio.test\nX-Injected: 1";

    // The same five refusals must hold for registering, unregistering and probing. The lambdas
    // hold references to op and run, which is fine because they are called within the same pass of
    // the loop.
    for (auto op : {0, 1, 2}) {
        auto run = [&](const SipAccount& acc, const SipProvider& prov, const std::string& secret) {
            if (op == 0) gateway_.register_account(acc, prov, secret);
            if (op == 1) gateway_.unregister(acc, prov, secret);
            if (op == 2) gateway_.test_registration(acc, prov, secret);
        };
        std::pair<std::function<void()>, std::string> cases[] = {
            {[&] { run(a, other, SECRET); }, "SIP account does not belong to the supplied provider."},
            {[&] { run(in_other_company, foreign_company, SECRET); }, "SIP account and provider belong to different companies."},
            {[&] { run(a, p, ""); }, "SIP secret cannot be empty."},
            {[&] { run(SipAccount(poisoned), p, SECRET); }, "SIP account and provider settings cannot contain control characters."},
            {[&] { run(a, SipProvider(poisoned_provider), SECRET); },
             "SIP account and provider settings cannot contain control characters."},
        };
        for (auto& [action, message] : cases) EXPECT_EQ(quorvel::testing::error_message<ValueError>(action), message);
    }
    // The double has a 200 ready, so a request that slipped through would be answered and counted.
    // The lookups after it show that a refused call leaves no record, not even a FAILED one.
    EXPECT_EQ(registrar.request_count(), 0u);
    EXPECT_FALSE(gateway_.get_registration(a.account_id()).has_value());
    EXPECT_FALSE(gateway_.get_registration(in_other_company.account_id()).has_value());

    // A bracketed proxy with a bad port is refused before anything is stored.
    auto bad_proxy = provider(registrar.port(), SipTransport::UDP, std::nullopt, std::string("[::1]:sip"));
    EXPECT_THROW(gateway_.register_account(account(bad_proxy), bad_proxy, SECRET), ValueError);
    EXPECT_EQ(registrar.request_count(), 0u);
}

// Zero and negative numbers are numbers with an unusable value and give ValueError, while NaN and
// infinity count as not numeric and give TypeError. NaN needs a check of its own, because
// comparing it with zero is false in both directions.
TEST(SocketGatewaySettings, RefusesNonPositiveOrNonNumericValues) {
    EXPECT_THROW(SocketSipRegistrationGateway(0.0, 300), ValueError);
    EXPECT_THROW(SocketSipRegistrationGateway(-1.0, 300), ValueError);
    EXPECT_THROW(SocketSipRegistrationGateway(3.0, 0), ValueError);
    EXPECT_THROW(SocketSipRegistrationGateway(std::nan(""), 300), TypeError);
    EXPECT_THROW(SocketSipRegistrationGateway(INFINITY, 300), TypeError);
    using quorvel::testing::error_message;
    EXPECT_EQ(error_message<ValueError>([] { SocketSipRegistrationGateway(3.0, -5); }),
              "registration_expires must be greater than zero.");
    EXPECT_EQ(error_message<ValueError>([] { SocketSipRegistrationGateway(0.0, 300); }),
              "timeout_seconds must be greater than zero.");
    EXPECT_EQ(error_message<TypeError>([] { SocketSipRegistrationGateway(std::nan(""), 300); }),
              "timeout_seconds must be a number.");
    SocketSipRegistrationGateway defaults;
    EXPECT_EQ(defaults.timeout_seconds(), 3.0);
    EXPECT_EQ(defaults.registration_expires(), 300);
    EXPECT_FALSE(defaults.get_registration(Uuid::random_v4()).has_value());
}

namespace {

// A registrar that does answer 200, but only after keeping the client waiting far longer than its
// time-out in small pieces: over TCP one byte of a long head at a time, over UDP (the same port
// number) a stream of 100 Trying before the 200. Each piece comes well within the time-out.
class TricklingRegistrar {
public:
    // The UDP socket takes the port number of the TCP listener, since the fallback goes to the
    // same endpoint. Binding comes before the threads start: an exception thrown while one was
    // running would destroy a joinable std::thread and end the process.
    TricklingRegistrar() {
        udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = quorvel::testing::LoopbackUdpSocket::loopback(tcp_.port());
        if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind the trickling registrar's UDP port");
        }
        tcp_thread_ = std::thread([this] { serve_tcp(); });
        udp_thread_ = std::thread([this] { serve_udp(); });
    }
    ~TricklingRegistrar() {
        // Set before the socket is shut down, so that a thread woken by the shutdown already sees
        // the flag and leaves instead of answering.
        stop_ = true;
        ::shutdown(udp_fd_, SHUT_RDWR);
        // Both threads are joined before the UDP descriptor is closed, because serve_udp may still
        // be using it. The TCP thread notices the flag within 50 ms while accepting and within 20
        // ms while sending.
        tcp_thread_.join();
        udp_thread_.join();
        ::close(udp_fd_);
    }
    int port() const { return tcp_.port(); }

private:
    static constexpr auto PACE = std::chrono::milliseconds(20);
    static constexpr int PIECES = 100;  // 2 s of trickle against a time-out of 0.3 s

    // Waits one step and reports whether to go on, so a loop built on it ends soon after the
    // destructor has set the flag.
    bool pause() {
        std::this_thread::sleep_for(PACE);
        return !stop_;
    }

    // Serves a single connection and then ends. It reads up to the blank line, which is the whole
    // request because a REGISTER has no body.
    void serve_tcp() {
        int fd = -1;
        while (fd < 0 && !stop_) fd = tcp_.accept_for(std::chrono::milliseconds(50));
        if (fd < 0) return;
        char buffer[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The answer is 149 bytes long, about 3 s at one byte every 20 ms. When 0.3 s have passed,
        // roughly 15 bytes are out, not even a complete header line.
        const std::string answer =
            "SIP/2.0 200 OK\r\nX-Filler: " + std::string(PIECES, 'a') + "\r\nContent-Length: 0\r\n\r\n";
        for (char c : answer) {
            // The client is expected to hang up in the middle. MSG_NOSIGNAL turns that into a
            // failed send, where SIGPIPE would otherwise end the test process.
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !pause()) break;
        }
        ::close(fd);
    }

    void serve_udp() {
        char buffer[65535];
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Reached with nothing received when the destructor ends the wait, for instance in a test
        // that failed before UDP was tried.
        if (n <= 0 || stop_) return;
        SipDoubleRequest request{"udp", std::string(buffer, static_cast<std::size_t>(n))};
        auto send = [&](const std::string& payload) {
            ::sendto(udp_fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        };
        // Fewer than the eight provisional answers a client gives up after.
        for (int piece = 0; piece < 70 && !stop_; ++piece) {
            // Sent at pieces 0, 10 and so on up to 60. The gaps of 0.2 s are shorter than the
            // time-out of 0.3 s, so a client that restarts its clock on each datagram would last
            // the full 1.4 s and accept the 200.
            if (piece % 10 == 0) send(sip_reply(request, 100, "Trying"));  // 7 of them, 0.2 s apart
            pause();
        }
        send(sip_reply(request, 200, "OK"));
    }

    // Declared first because the constructor needs its port for the UDP socket. The flag is atomic
    // since both threads read it while the destructor writes it.
    quorvel::testing::LoopbackTcpListener tcp_;
    int udp_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread tcp_thread_;
    std::thread udp_thread_;
};

}  // namespace

// Had the time-out applied to each read, both transports would have ended in a registration. The
// expected errors therefore show one deadline for the whole wait, applied separately to the TCP
// attempt and to the UDP attempt after it.
TEST_F(SocketGatewayTest, TheTimeOutBoundsTheWholeWaitForAnAnswer) {
    TricklingRegistrar registrar;
    auto over_tcp = provider(registrar.port(), SipTransport::TCP);
    // TCP trickles bytes, then the fallback meets UDP trickling provisional answers.
    EXPECT_EQ(gateway_.register_account(account(over_tcp), over_tcp, SECRET).last_error(),
              "SIP REGISTER failed over configured TCP transport and UDP fallback. TCP error: timed out. "
              "UDP error: UDP SIP registrar did not answer before timeout.");
    // A new registrar is needed because the UDP thread of the first one answers a single request
    // and has already done so.
    TricklingRegistrar again;
    auto udp_only = provider(again.port(), SipTransport::UDP);
    EXPECT_EQ(gateway_.register_account(account(udp_only), udp_only, SECRET).last_error(),
              "UDP SIP registrar did not answer before timeout.");
}

TEST_F(SocketGatewayTest, RefreshesRenewTheBindingAndProbesComeFromIt) {
    // Every REGISTER and OPTIONS is answered 200; the double notes where each came from.
    SipTestDouble registrar([](const SipDoubleRequest& r, std::size_t) { return SipDoubleReply{{sip_reply(r, 200, "OK")}}; },
                            SipTestDouble::Options{true, true, std::nullopt});
    struct Case {
        SipTransport transport;
        bool probes_share_the_port;  // a stream's probe is a connection of its own
    } cases[] = {{SipTransport::UDP, true}, {SipTransport::TCP, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(domain::to_string(c.transport));
        auto p = provider(registrar.port(), c.transport);
        auto a = account(p);
        // The registrar serves both cases, so this remembers where the current one begins. The
        // first case leaves 7 requests behind, six from its loop and one unregister, and those are
        // cut off below before the six new ones are counted.
        const std::size_t first = registrar.request_count();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(gateway_.register_account(a, p, SECRET).is_registered());
            EXPECT_EQ(gateway_.test_registration(a, p, SECRET).last_test_succeeded(), true);
        }
        auto requests = registrar.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(first));
        ASSERT_EQ(requests.size(), 6u);
        const std::string contact = requests[0].header("Contact");
        std::smatch port;
        ASSERT_TRUE(std::regex_search(contact, port, std::regex(":(\\d+);transport="))) << contact;
        for (const auto& request : requests) {
            // Compares the whole header, so port and expiry must both stay the same. A changed
            // port would add a second binding at the registrar instead of renewing the first.
            if (request.method() == "REGISTER") EXPECT_EQ(request.header("Contact"), contact);
            if (request.method() == "OPTIONS" && c.probes_share_the_port) {
                EXPECT_EQ(std::to_string(request.source_port), port[1].str());
            }
        }
        // Once removed, the binding is forgotten: the next REGISTER may come from anywhere.
        EXPECT_EQ(gateway_.unregister(a, p, SECRET).state(), SipRegistrationState::OFFLINE);
        // The removal has to name the Contact that was registered, with nothing but the expiry
        // changed to 0.
        EXPECT_EQ(registrar.requests().back().header("Contact"), contact.substr(0, contact.find(";expires=")) + ";expires=0");
    }
}
