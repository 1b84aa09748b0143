#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "infrastructure/sip/sip_digest_auth.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;

namespace {

// Splits a built answer back into its fields (names in order, values unquoted).
std::vector<std::pair<std::string, std::string>> answer_fields(const std::string& header) {
    EXPECT_EQ(header.rfind("Digest ", 0), 0u) << header;
    std::vector<std::pair<std::string, std::string>> out;
    std::regex field(R"re(([a-z]+)=("((?:[^"\\]|\\.)*)"|[^,]*)(, |$))re");
    std::string rest = header.substr(7);
    for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it) {
        std::string value = (*it)[2].str();
        if (!value.empty() && value[0] == '"') value = (*it)[3].str();
        out.emplace_back((*it)[1].str(), value);
    }
    return out;
}

std::map<std::string, std::string> field_map(const std::string& header) {
    std::map<std::string, std::string> m;
    for (auto& [k, v] : answer_fields(header)) m[k] = v;
    return m;
}

std::vector<std::string> field_names(const std::string& header) {
    std::vector<std::string> names;
    for (auto& [k, v] : answer_fields(header)) names.push_back(k);
    return names;
}

}  // namespace

TEST(DigestChallengeParser, ReadsParametersAsRegistrarsWriteThem) {
    auto c = parse_digest_challenge(
        R"(  DIGEST realm="kamailio.test", nonce="abc123" , qop="auth,auth-int", algorithm=sha-256-sess, opaque="", stale=TRUE  )");
    EXPECT_EQ(c.realm, "kamailio.test");
    EXPECT_EQ(c.nonce, "abc123");
    EXPECT_EQ(c.algorithm, "SHA-256-SESS");
    EXPECT_EQ(c.qop, (std::vector<std::string>{"auth", "auth-int"}));
    ASSERT_TRUE(c.opaque.has_value());
    EXPECT_EQ(*c.opaque, "");
    EXPECT_TRUE(c.stale);

    auto plain = parse_digest_challenge(R"(Digest realm="r", nonce="n")");
    EXPECT_EQ(plain.algorithm, "MD5");
    EXPECT_TRUE(plain.qop.empty());
    EXPECT_FALSE(plain.opaque.has_value());
    EXPECT_FALSE(plain.stale);
}

TEST(DigestChallengeParser, ParameterListEdgeCases) {
    struct Case {
        std::string input;
        std::string realm, nonce;
        std::optional<std::string> opaque;
        bool stale;
    } cases[] = {
        // escaped quote inside a quoted value
        {R"(Digest realm="a\"b", nonce="n")", "a\"b", "n", std::nullopt, false},
        // last of a repeated parameter wins; an item without "=" is dropped
        {R"(Digest realm="first", flag, nonce=n1, realm="second")", "second", "n1", std::nullopt, false},
        // unquoted values are stripped, white space after "=" skipped, names case-insensitive
        {"Digest REALM=  plain realm , Nonce=x\t,stale=yes", "plain realm", "x", std::nullopt, false},
        // unterminated quoted value runs to the end; trailing backslash kept
        {R"(Digest nonce="n", realm="open\)", "open\\", "n", std::nullopt, false},
        // text after the closing quote up to the comma is skipped
        {R"(Digest realm="r"junk, nonce="n", opaque="o p")", "r", "n", std::string("o p"), false},
        // quoted values keep surrounding spaces in opaque, realm/nonce are stripped
        {R"(Digest realm=" r ", nonce=" n ", opaque=" o ", stale=" true ")", "r", "n", std::string(" o "), true},
        // a comma inside quotes is part of the value
        {R"(Digest realm="a,b", nonce="n")", "a,b", "n", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_digest_challenge(c.input);
        EXPECT_EQ(parsed.realm, c.realm);
        EXPECT_EQ(parsed.nonce, c.nonce);
        EXPECT_EQ(parsed.opaque, c.opaque);
        EXPECT_EQ(parsed.stale, c.stale);
    }
}

TEST(DigestChallengeParser, RefusesUnanswerableChallenges) {
    struct Case {
        std::string input, message;
    } cases[] = {
        {R"(Basic realm="r")", "Only Digest authentication is supported."},
        {"Digest\trealm=\"r\", nonce=\"n\"", "Only Digest authentication is supported."},
        {"Digest", "Only Digest authentication is supported."},
        {"", "Only Digest authentication is supported."},
        {R"(Digest nonce="n")", "Digest realm is missing."},
        {R"(Digest realm="  ", nonce="n")", "Digest realm is missing."},
        {R"(Digest realm="r")", "Digest nonce is missing."},
        {R"(Digest realm="", nonce="")", "Digest realm is missing."},
        {R"(Digest realm="r", nonce="n", algorithm=sha-512)", "Unsupported Digest algorithm: SHA-512."},
        {R"(Digest realm="r", nonce="n", algorithm="")", "Unsupported Digest algorithm: ."},
        {R"(Digest realm="r", nonce="n", qop="auth-int")", "Digest challenge does not support qop=auth."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<SipDigestAuthError>([&] { parse_digest_challenge(c.input); }), c.message) << c.input;
    }
    // The digest error is a value error, so callers that group value errors see it.
    EXPECT_THROW(parse_digest_challenge("Basic"), ValueError);
}

// Known answers. The qop=auth MD5 and SHA-256 values are the examples of RFC 7616 section 3.9.1; all
// eight were computed independently with Python's hashlib:
//   /usr/bin/python3 -c 'import hashlib
//   H=lambda a,s: hashlib.new("sha256" if a.startswith("SHA-256") else "md5", s.encode()).hexdigest()
//   u,r,p,n,c="Mufasa","http-auth@example.org","Circle of Life","7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v","f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"
//   for a in ["MD5","SHA-256","MD5-SESS","SHA-256-SESS"]:
//    for q in [1,0]:
//     h1=H(a,f"{u}:{r}:{p}"); h1=H(a,f"{h1}:{n}:{c}") if a.endswith("-SESS") else h1; h2=H(a,"GET:/dir/index.html")
//     print(a,q,H(a,f"{h1}:{n}:00000001:{c}:auth:{h2}") if q else H(a,f"{h1}:{n}:{h2}"))'
TEST(DigestAnswer, MatchesKnownAnswerVectors) {
    struct Case {
        std::string algorithm;
        bool qop;
        std::string response;
    } cases[] = {
        {"MD5", true, "8ca523f5e9506fed4657c9700eebdbec"},
        {"MD5", false, "7b2cc3b30e75b4777ea31027084363fd"},
        {"SHA-256", true, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"SHA-256", false, "a1306b0595a6c7fe96c448631fb5cfbd5107bd1fe1da729d978dd7446b812363"},
        {"MD5-SESS", true, "e783283f46242139c486a698fec7211d"},
        {"MD5-SESS", false, "37a7f42db2090a3fcac4e26e747d4fc8"},
        {"SHA-256-SESS", true, "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7"},
        {"SHA-256-SESS", false, "30bc0742357e535c85094121d22cf826b794be0667e19537beb7b28f2251c274"},
    };
    const std::string cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm + (c.qop ? " qop" : " no qop"));
        std::string header = std::string(R"(Digest realm="http-auth@example.org", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", algorithm=)") +
                             c.algorithm + (c.qop ? R"(, qop="auth, auth-int")" : "");
        auto challenge = parse_digest_challenge(header);
        std::string answer =
            build_digest_authorization(challenge, " Mufasa ", "Circle of Life", "get", " /dir/index.html ", 1, cnonce);
        auto fields = field_map(answer);
        EXPECT_EQ(fields["response"], c.response);
        EXPECT_EQ(fields["username"], "Mufasa");
        EXPECT_EQ(fields["uri"], "/dir/index.html");
        EXPECT_EQ(fields["algorithm"], c.algorithm);
        EXPECT_EQ(fields["opaque"], "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
        bool session = c.algorithm.ends_with("-SESS");
        std::vector<std::string> expected_order = {"username", "realm", "nonce", "uri", "response"};
        if (c.qop) {
            expected_order.insert(expected_order.end(), {"qop", "nc"});
            EXPECT_EQ(fields["qop"], "auth");
            EXPECT_EQ(fields["nc"], "00000001");
        }
        if (c.qop || session) {
            expected_order.push_back("cnonce");
            EXPECT_EQ(fields["cnonce"], cnonce);
        }
        expected_order.insert(expected_order.end(), {"algorithm", "opaque"});
        EXPECT_EQ(field_names(answer), expected_order);
        EXPECT_EQ(answer.find("Circle of Life"), std::string::npos);
    }
}

TEST(DigestAnswer, ExactTextForRfc2617Example) {
    // RFC 2617 section 3.5; the algorithm field is always written, MD5 included.
    SipDigestChallenge c{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "MD5", {"auth"},
                         std::string("5ccc069c403ebaf9f0171e9517f40e41"), false};
    EXPECT_EQ(build_digest_authorization(c, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
              "cnonce=\"0a4f113b\", algorithm=MD5, opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(DigestAnswer, NonceCountQuotingAndFreshClientNonce) {
    SipDigestChallenge c;
    c.realm = R"(we"ird\realm)";
    c.nonce = "n";
    c.qop = {"auth"};
    c.opaque = "";
    std::string answer = build_digest_authorization(c, "u", "s", "REGISTER", "sip:x", 0x1a2b, "cn");
    EXPECT_NE(answer.find(R"(realm="we\"ird\\realm")"), std::string::npos) << answer;
    EXPECT_NE(answer.find("nc=00001a2b"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"(opaque="")"), std::string::npos) << answer;

    // Without a client nonce one is drawn: 32 lower-case hex digits, different every time.
    std::set<std::string> cnonces;
    for (int i = 0; i < 20; ++i) {
        auto f = field_map(build_digest_authorization(c, "u", "s", "REGISTER", "sip:x"));
        EXPECT_TRUE(std::regex_match(f["cnonce"], std::regex("[0-9a-f]{32}"))) << f["cnonce"];
        cnonces.insert(f["cnonce"]);
    }
    EXPECT_EQ(cnonces.size(), 20u);
}

TEST(DigestAnswer, RefusesEmptyInputsAndHeaderInjection) {
    SipDigestChallenge c{"r", "n", "MD5", {}, std::nullopt, false};
    struct Case {
        std::string username, secret, method, uri, message;
    } cases[] = {
        {"  ", "s", "REGISTER", "sip:x", "Digest username is empty."},
        {"u", "", "REGISTER", "sip:x", "Digest secret is empty."},
        {"u", "s", " ", "sip:x", "Digest method is empty."},
        {"u", "s", "REGISTER", "", "Digest URI is empty."},
        {"", "", "", "", "Digest username is empty."},
        {"u\r\nX-Evil: 1", "s", "REGISTER", "sip:x", "Digest username contains control characters."},
        {"u", "s", "REGISTER", "sip:x\nVia: evil", "Digest URI contains control characters."},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(error_message<SipDigestAuthError>(
                      [&] { build_digest_authorization(c, k.username, k.secret, k.method, k.uri); }),
                  k.message);
    }
    // A registrar cannot smuggle header lines back into our request through its challenge: a lone LF
    // survives response parsing, so the answer refuses it.
    auto evil = parse_digest_challenge("Digest realm=\"r\nX-Evil: 1\", nonce=\"n\"");
    EXPECT_THROW(build_digest_authorization(evil, "u", "s", "REGISTER", "sip:x"), SipDigestAuthError);
    auto evil_opaque = parse_digest_challenge("Digest realm=\"r\", nonce=\"n\", opaque=\"a\rb\"");
    EXPECT_THROW(build_digest_authorization(evil_opaque, "u", "s", "REGISTER", "sip:x"), SipDigestAuthError);
    // The secret is only hashed: any byte is allowed in it.
    EXPECT_NO_THROW(build_digest_authorization(c, "u", "se\r\ncret", "REGISTER", "sip:x"));
}
