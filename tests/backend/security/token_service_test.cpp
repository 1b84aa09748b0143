/*
 * Exercises the issuing and decoding of HS256 access tokens under a clock the tests can move.
 * Tokens come either from the service or from `sign`, which puts a valid HMAC on any header and
 * claims, so refusals can be traced to the content and not to a bad signature. Further tests
 * compare the signature with the openssl tool, fix the order in which configuration errors are
 * reported, and share one instance between threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/security/crypto.hpp"
#include "backend/security/security_errors.hpp"
#include "backend/security/token_service.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::error_message;
using quorvel::testing::ScopedEnv;

namespace {

const std::string kKey = "k3y-for-tests-0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKL";  // 64 characters
constexpr long long kNow = 1'772'366'400;                                                     // 2026-03-01T12:00:00Z

// JWT segments use URL-safe base64 without "=" padding.
std::string segment(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::without_padding);
}

Json decode_segment(std::string_view text) {
    auto bytes = base64_decode(text, Base64Alphabet::url_safe, Base64Padding::without_padding);
    EXPECT_TRUE(bytes.has_value());
    // On undecodable text the expectation above records the failure and "null" is parsed in its
    // place, so the test goes on without dereferencing an empty optional.
    return Json::parse(bytes.value_or("null"));
}

// Signs any header and claims the way a forger holding the key (or not) would.
std::string sign(const Json& header, const Json& claims, const std::string& key = kKey) {
    // The HMAC covers the encoded text of both segments, not the JSON behind it. It is HMAC-SHA256
    // whatever "alg" the header names, which is how the tests get a correctly signed token that
    // claims another algorithm.
    std::string input = segment(header.dump()) + "." + segment(claims.dump());
    return input + "." + segment(crypto::HmacSha256Key(key).sign(input));
}

Json hs256_header() {
    return Json{{"alg", "HS256"}, {"typ", "JWT"}};
}

// The baseline that the refusal cases change one claim at a time. It is valid at the fixture's
// time, since nbf equals kNow and exp lies 1800 seconds later.
Json valid_claims() {
    return Json{{"sub", "acc-1"},
                {"email", "Ops@Example.com"},
                {"role", "operator"},
                {"company_id", "c-9"},
                {"is_super_admin", false},
                {"jti", "tok-1"},
                {"iat", kNow},
                {"nbf", kNow},
                {"exp", kNow + 1800},
                {"iss", TokenService::DEFAULT_ISSUER},
                {"aud", TokenService::DEFAULT_AUDIENCE}};
}

Json claims_with(const std::string& name, const Json& value) {
    Json claims = valid_claims();
    claims[name] = value;
    return claims;
}

// `clock` is declared before `service` because members are built in that order and the service is
// given the clock. Later calls to `clock.set` change what the service sees, so a test can age a
// token without waiting.
class TokenServiceTest : public ::testing::Test {
protected:
    // Three quarters of a second past the full second: the times must drop the fraction.
    ManualWallClock clock{Instant(std::chrono::seconds(kNow)) + std::chrono::milliseconds(750)};
    TokenService service{kKey, 30, TokenService::DEFAULT_ISSUER, TokenService::DEFAULT_AUDIENCE, clock};

    // Returns the refusal text, or "<no error>" when the token is accepted.
    std::string refusal(const std::string& token) const {
        return error_message<TokenValidationError>([&] { service.decode_access_token(token); });
    }
};

}  // namespace

TEST_F(TokenServiceTest, IssuesTheClaimsInOrder) {
    // The padded arguments and the mixed-case email show what is normalised on issue: surrounding
    // spaces go, and the email is lowercased.
    const std::string token = service.create_access_token(" acc-1 ", "  Ops@Example.COM ", " operator ", "c-9", false);
    const auto parts = text::split(token, ".");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(decode_segment(parts[0]).dump(), R"({"alg":"HS256","typ":"JWT"})");
    const Json claims = decode_segment(parts[1]);
    std::vector<std::string> keys;
    // Iteration gives the keys in the order they had in the token text, which is what the
    // comparison below pins.
    for (const auto& item : claims.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sub", "email", "role", "company_id", "is_super_admin", "jti", "iat",
                                              "nbf", "exp", "iss", "aud"}));
    EXPECT_EQ(claims["sub"], "acc-1");
    EXPECT_EQ(claims["email"], "ops@example.com");
    EXPECT_EQ(claims["role"], "operator");
    EXPECT_EQ(claims["company_id"], "c-9");
    EXPECT_EQ(claims["is_super_admin"], false);
    EXPECT_EQ(Uuid::parse(claims["jti"].get<std::string>()).version(), 4);
    // Parsing and printing the id gives the same text, so it was already in canonical form.
    EXPECT_EQ(Uuid::parse(claims["jti"].get<std::string>()).to_string(), claims["jti"]);
    EXPECT_EQ(claims["iat"], kNow);
    EXPECT_EQ(claims["nbf"], kNow);
    EXPECT_EQ(claims["exp"], kNow + 30 * 60);
    EXPECT_EQ(claims["iss"], TokenService::DEFAULT_ISSUER);
    EXPECT_EQ(claims["aud"], TokenService::DEFAULT_AUDIENCE);
    // A "=" in any segment would break the unpadded form that decoding insists on.
    for (const auto& part : parts) EXPECT_EQ(part.find('='), std::string::npos);

    const Json super =
        decode_segment(text::split(service.create_access_token("a", "b", "c", std::nullopt, true), ".")[1]);
    EXPECT_TRUE(super["company_id"].is_null());
    EXPECT_EQ(super["is_super_admin"], true);
    // Each token gets its own id, even when the clock has not moved.
    EXPECT_NE(super["jti"], claims["jti"]);
}

TEST_F(TokenServiceTest, RefusesEmptyValuesInOrder) {
    const auto message = [&](const std::string& user, const std::string& email, const std::string& role) {
        return error_message<ValueError>([&] { service.create_access_token(user, email, role, std::nullopt, false); });
    };
    // With all three blank, the user id is reported first; the next calls fill in one more value
    // each to reach the later checks.
    EXPECT_EQ(message(" ", " ", " "), "user_id cannot be empty.");
    EXPECT_EQ(message("u", "\t", ""), "email cannot be empty.");
    // U+00A0 is a no-break space, so blankness follows Unicode whitespace and not just the ASCII
    // characters.
    EXPECT_EQ(message("u", "e", "\u00a0"), "role cannot be empty.");
}

// The signature must be the HMAC that an independent implementation computes over the first two
// segments with the key's bytes.
TEST_F(TokenServiceTest, SignatureMatchesTheOpensslCommandLine) {
    const std::string token = service.create_access_token("acc-1", "ops@example.com", "operator", "c-9", false);
    const std::string input = token.substr(0, token.rfind('.'));
    // A random name keeps parallel test runs from overwriting each other's input.
    const auto path = std::filesystem::temp_directory_path() / ("jwt-input-" + Uuid::random_v4().to_string());
    // The temporary stream is destroyed at the end of this statement, so the data is flushed and
    // the file closed before openssl opens it.
    std::ofstream(path, std::ios::binary) << input;
    std::string hex_key;
    // The key goes over as hex, which needs no shell quoting. Reading each character as unsigned
    // keeps the value within two digits, which with the NUL fill the three-byte buffer.
    for (unsigned char c : kKey) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex_key += buf;
    }
    const std::string command =
        "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex_key + " -r '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    // The output is read before pclose, which waits for the command to end and returns its status.
    // The file is removed before either result is asserted, because a failing ASSERT leaves the
    // test at once.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    ASSERT_TRUE(read);
    ASSERT_EQ(status, 0);
    // With -r the digest comes first on the line and the file name after it, so the first word is
    // the hex digest.
    const std::string expected_hex = text::split_whitespace(line).at(0);

    const auto signature =
        base64_decode(token.substr(token.rfind('.') + 1), Base64Alphabet::url_safe, Base64Padding::without_padding);
    ASSERT_TRUE(signature.has_value());
    std::string actual_hex;
    for (unsigned char c : *signature) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        actual_hex += buf;
    }
    EXPECT_EQ(actual_hex, expected_hex);
}

TEST_F(TokenServiceTest, DecodesWhatItIssued) {
    const std::string token = service.create_access_token("acc-1", "Ops@Example.com", "operator", "c-9", false);
    // Whitespace around the token is dropped, as when it is copied with its line end.
    const AccessTokenData data = service.decode_access_token("  " + token + "\n");
    EXPECT_EQ(data.user_id, "acc-1");
    EXPECT_EQ(data.email, "ops@example.com");
    EXPECT_EQ(data.role, "operator");
    EXPECT_EQ(data.company_id, "c-9");
    EXPECT_FALSE(data.is_super_admin);
    // The clock stands at kNow plus 750 ms, so equality shows that the fraction was cut off and
    // not rounded up.
    EXPECT_EQ(data.issued_at, Instant(std::chrono::seconds(kNow)));
    EXPECT_EQ(data.expires_at - data.issued_at, std::chrono::minutes(30));
    EXPECT_EQ(Uuid::parse(data.token_id).to_string(), data.token_id);

    const AccessTokenData super =
        service.decode_access_token(service.create_access_token("a", "b", "c", std::nullopt, true));
    // The null company claim comes back as an empty optional, not as an empty string.
    EXPECT_FALSE(super.company_id.has_value());
    EXPECT_TRUE(super.is_super_admin);
}

TEST_F(TokenServiceTest, ExpiresAtExpAndNotBefore) {
    const std::string token = service.create_access_token("acc-1", "ops@example.com", "operator", "c-9", false);
    // One microsecond before exp the token still works, and at exactly exp it does not: the
    // lifetime is a half-open range with no tolerance added.
    clock.set(Instant(std::chrono::seconds(kNow + 1799)) + std::chrono::microseconds(999'999));
    EXPECT_NO_THROW(service.decode_access_token(token));
    clock.set(Instant(std::chrono::seconds(kNow + 1800)));
    EXPECT_EQ(refusal(token), "Access token is invalid or expired.");
    // One second before nbf is already refused, so clock differences between hosts get no leeway
    // here either.
    clock.set(Instant(std::chrono::seconds(kNow - 1)));
    EXPECT_EQ(refusal(token), "Access token is invalid or expired.") << "nbf lies in the future";
}

TEST_F(TokenServiceTest, RefusesForeignForgedAndMalformedTokens) {
    const std::string invalid = "Access token is invalid or expired.";
    const std::string good = sign(hs256_header(), valid_claims());
    // Confirms that the baseline is accepted. Without this, a mistake in `sign` would have every
    // case below refused for the wrong reason.
    ASSERT_EQ(refusal(good), "<no error>");
    std::string flipped = good;
    // An HMAC of 32 bytes takes 43 characters, the last of which carries only four bits; the third
    // from the end carries six, so the change surely alters the decoded signature.
    flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';

    struct Case {
        std::string name, token;
    };
    // Entries signed with the default key have a correct HMAC, so the header or the claims must
    // cause the refusal. The algorithm name must match exactly: "none", "HS512" and even lowercase
    // "hs256" fail. With the clock at kNow plus 750 ms, an exp of kNow has passed and an nbf of
    // kNow + 1 is still 250 ms away. The "altered claims" entry swaps in a stronger role but keeps
    // the old signature.
    std::vector<Case> cases = {
        {"another issuer", sign(hs256_header(), claims_with("iss", "someone-else"))},
        {"another audience", sign(hs256_header(), claims_with("aud", "someone-else"))},
        {"audience not text", sign(hs256_header(), claims_with("aud", 7))},
        {"another key", sign(hs256_header(), valid_claims(), kKey + "x")},
        {"altered signature", flipped},
        {"altered claims", text::split(good, ".")[0] + "." +
                               segment(claims_with("role", "company_administrator").dump()) + "." +
                               text::split(good, ".")[2]},
        {"alg none, unsigned", segment(R"({"alg":"none","typ":"JWT"})") + "." + segment(valid_claims().dump()) + "."},
        {"alg none, signed", sign(Json{{"alg", "none"}, {"typ", "JWT"}}, valid_claims())},
        {"alg HS512", sign(Json{{"alg", "HS512"}, {"typ", "JWT"}}, valid_claims())},
        {"alg hs256", sign(Json{{"alg", "hs256"}}, valid_claims())},
        {"no alg", sign(Json{{"typ", "JWT"}}, valid_claims())},
        {"expired", sign(hs256_header(), claims_with("exp", kNow))},
        {"not yet valid", sign(hs256_header(), claims_with("nbf", kNow + 1))},
        {"exp as text", sign(hs256_header(), claims_with("exp", "9999999999"))},
        {"iat as boolean", sign(hs256_header(), claims_with("iat", true))},
        {"two segments", text::split(good, ".")[0] + "." + text::split(good, ".")[1]},
        {"four segments", good + ".x"},
        {"padded signature", good + "="},
        {"not base64", "###.###.###"},
        {"claims not JSON",
         [] {
             // Built by hand because `sign` takes parsed JSON and so cannot produce a cut-off
             // object.
             std::string input = segment(hs256_header().dump()) + "." + segment("{\"sub\":");
             return input + "." + segment(crypto::HmacSha256Key(kKey).sign(input));
         }()},
        {"claims an array", sign(hs256_header(), Json::array({valid_claims()}))},
        {"header an array", sign(Json::array({"HS256"}), valid_claims())},
    };
    // These nine claims are mandatory, and null counts as missing. The company and super-admin
    // claims are left out of the list because a token is valid without them.
    for (const char* claim : {"sub", "email", "role", "jti", "iat", "nbf", "exp", "iss", "aud"}) {
        Json without = valid_claims();
        without.erase(claim);
        cases.push_back({std::string("missing ") + claim, sign(hs256_header(), without)});
        cases.push_back({std::string("null ") + claim, sign(hs256_header(), claims_with(claim, nullptr))});
    }
    // All of these share one message, so a client learns nothing about which check refused the
    // token; the name is there to identify a failing case.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.token), invalid) << c.name;

    EXPECT_EQ(refusal(""), "Access token cannot be empty.");
    EXPECT_EQ(refusal(" \t\n"), "Access token cannot be empty.");
}

TEST_F(TokenServiceTest, ReadsClaimsAsTheRecordDefines) {
    Json claims = valid_claims();
    claims.erase("company_id");
    claims.erase("is_super_admin");
    // The audience may be a list, and it is enough that one entry matches.
    claims["aud"] = Json::array({"other-client", TokenService::DEFAULT_AUDIENCE});
    // The fraction .25 is exact in binary floating point, so the result can be compared for
    // equality. Decoding keeps fractions, while issuing drops them.
    claims["exp"] = static_cast<double>(kNow) + 60.25;
    AccessTokenData data = service.decode_access_token(sign(hs256_header(), claims));
    EXPECT_FALSE(data.company_id.has_value());
    EXPECT_FALSE(data.is_super_admin);
    EXPECT_EQ(data.expires_at, Instant(std::chrono::seconds(kNow + 60)) + std::chrono::milliseconds(250));

    // An explicit null must behave like the absent claims above, giving no company and no
    // super-admin right.
    claims["company_id"] = nullptr;
    claims["is_super_admin"] = nullptr;
    data = service.decode_access_token(sign(hs256_header(), claims));
    EXPECT_FALSE(data.company_id.has_value());
    EXPECT_FALSE(data.is_super_admin);

    // The number 1 is accepted as true here, although a boolean is refused where a number is
    // expected, as with iat above.
    claims["is_super_admin"] = 1;
    EXPECT_TRUE(service.decode_access_token(sign(hs256_header(), claims)).is_super_admin);

    for (const char* claim : {"sub", "email", "role", "jti"}) {
        Json blank = valid_claims();
        // A blank claim is present and of the right type, so it gets past the check for missing
        // claims and is reported as incomplete instead.
        blank[claim] = "   ";
        EXPECT_EQ(refusal(sign(hs256_header(), blank)), "Access token payload is incomplete.") << claim;
    }
    Json far = valid_claims();
    // Far enough ahead to pass the expiry check, but too large for a time point even in 64-bit
    // seconds (about 9.2e18), so the conversion must refuse it and not overflow.
    far["exp"] = 1e20;
    EXPECT_EQ(refusal(sign(hs256_header(), far)), "Access token contains an invalid timestamp.");
    Json ancient = valid_claims();
    // About 31,700 years before 1970. An iat in the past is no reason to refuse, so what is tested
    // here is the lower end of the accepted time range.
    ancient["iat"] = -1e12;
    EXPECT_EQ(refusal(sign(hs256_header(), ancient)), "Access token contains an invalid timestamp.");
}

TEST_F(TokenServiceTest, AnotherIssuerOrAudienceConfigurationRefusesTheTokens) {
    const std::string token = service.create_access_token("acc-1", "ops@example.com", "operator", "c-9", false);
    // Key and clock are the same as the fixture's, so only the changed issuer, or below it the
    // changed audience, can cause the refusal.
    EXPECT_THROW(TokenService(kKey, 30, "other", TokenService::DEFAULT_AUDIENCE, clock).decode_access_token(token),
                 TokenValidationError);
    EXPECT_THROW(TokenService(kKey, 30, TokenService::DEFAULT_ISSUER, "other", clock).decode_access_token(token),
                 TokenValidationError);
    const TokenService hour(" " + kKey + " ", 60, " " + std::string(TokenService::DEFAULT_ISSUER) + " ",
                            TokenService::DEFAULT_AUDIENCE, clock);
    // The token was issued for 30 minutes and is read by a service set to 60: the lifetime setting
    // shapes new tokens, while decoding goes by the token's own exp.
    EXPECT_NO_THROW(hour.decode_access_token(token)) << "key and names are trimmed";
    const AccessTokenData data = hour.decode_access_token(hour.create_access_token("a", "b", "c", std::nullopt, false));
    EXPECT_EQ(data.expires_at - data.issued_at, std::chrono::minutes(60));
}

TEST(TokenServiceConfiguration, ChecksKeyLifetimeIssuerAudienceInOrder) {
    // The first row breaks all four rules at once and must report the key; later rows repair one
    // value after another. The second row is 67 characters long but 63 once trimmed, so padding
    // cannot make up for a short key. The last key mixes 52 ASCII and 12 Cyrillic characters,
    // which makes 64 characters in 76 bytes.
    struct Case {
        std::string key;
        long long minutes;
        std::string issuer, audience, error;
    } cases[] = {
        {kKey.substr(1), 0, "", "", "AUTH_SECRET_KEY must contain at least 64 characters."},
        {"  " + kKey.substr(1) + "  ", 30, "i", "a", "AUTH_SECRET_KEY must contain at least 64 characters."},
        {kKey, 0, "", "", "Access token lifetime must be greater than zero."},
        {kKey, -5, "i", "a", "Access token lifetime must be greater than zero."},
        {kKey, TokenService::MAXIMUM_ACCESS_TOKEN_MINUTES + 1, "i", "a",
         "Access token lifetime cannot exceed 4000000000 minutes."},
        {kKey, 1, " ", "", "JWT issuer cannot be empty."},
        {kKey, 1, "i", "\t", "JWT audience cannot be empty."},
        {kKey, 1, "i", "a", "<no error>"},
        {std::string(64 - 12, 'k') + "\u043a\u043b\u044e\u0447\u043a\u043b\u044e\u0447\u043a\u043b\u044e\u0447", 1, "i",
         "a", "<no error>"},  // characters, not bytes
    };
    for (const auto& c : cases) {
        const std::string message =
            error_message<TokenConfigurationError>([&] { TokenService(c.key, c.minutes, c.issuer, c.audience); });
        EXPECT_EQ(message, c.error);
        // The message ends up in logs, so it must not contain the key it complains about.
        EXPECT_EQ(message.find(text::strip(c.key)), std::string::npos);
    }
}

TEST(TokenServiceConfiguration, ReadsTheEnvironment) {
    ScopedEnv env;
    // All four variables are cleared first, so values from the surrounding shell cannot change the
    // outcome.
    env.unset("AUTH_SECRET_KEY")
        .unset("AUTH_ACCESS_TOKEN_MINUTES")
        .unset("AUTH_TOKEN_ISSUER")
        .unset("AUTH_TOKEN_AUDIENCE");
    const auto message = [] {
        return error_message<TokenConfigurationError>([] { TokenService::from_environment(); });
    };
    EXPECT_EQ(message(), "AUTH_SECRET_KEY is not configured.");
    env.set("AUTH_SECRET_KEY", "   ");
    EXPECT_EQ(message(), "AUTH_SECRET_KEY is not configured.");
    env.set("AUTH_SECRET_KEY", "short");
    // Key and lifetime are both wrong now, which makes the order of the two checks visible.
    env.set("AUTH_ACCESS_TOKEN_MINUTES", "half an hour");
    EXPECT_EQ(message(), "AUTH_ACCESS_TOKEN_MINUTES must contain an integer.") << "read before the key is checked";
    env.set("AUTH_ACCESS_TOKEN_MINUTES", "");
    EXPECT_EQ(message(), "AUTH_ACCESS_TOKEN_MINUTES must contain an integer.");
    env.set("AUTH_ACCESS_TOKEN_MINUTES", "1.5");
    EXPECT_EQ(message(), "AUTH_ACCESS_TOKEN_MINUTES must contain an integer.");
    // Zero is a valid integer, so parsing succeeds and the constructor's own order applies: the
    // short key is reported before the lifetime, and the lifetime only once the key is long
    // enough.
    env.set("AUTH_ACCESS_TOKEN_MINUTES", "0");
    EXPECT_EQ(message(), "AUTH_SECRET_KEY must contain at least 64 characters.");
    env.set("AUTH_SECRET_KEY", " " + kKey + " ");
    EXPECT_EQ(message(), "Access token lifetime must be greater than zero.");
    env.set("AUTH_ACCESS_TOKEN_MINUTES", " 45 ");
    // An empty value is passed on and refused; the default applies only when the variable is not
    // set at all, as the audience shows further down.
    env.set("AUTH_TOKEN_ISSUER", "");
    EXPECT_EQ(message(), "JWT issuer cannot be empty.") << "a blank issuer is no reason to fall back";
    env.set("AUTH_TOKEN_ISSUER", " issuer-x ");
    env.set("AUTH_TOKEN_AUDIENCE", " ");
    EXPECT_EQ(message(), "JWT audience cannot be empty.");
    env.unset("AUTH_TOKEN_AUDIENCE");
    const TokenService service = TokenService::from_environment();
    EXPECT_EQ(service.access_token_minutes(), 45);
    EXPECT_EQ(service.issuer(), "issuer-x");
    EXPECT_EQ(service.audience(), TokenService::DEFAULT_AUDIENCE);
    // Unset gives the default of 30 minutes, whereas the empty string above was an error.
    env.unset("AUTH_ACCESS_TOKEN_MINUTES");
    EXPECT_EQ(TokenService::from_environment().access_token_minutes(), 30);
}

// One instance serves every request thread.
TEST(TokenServiceConcurrency, OneInstanceServesManyThreads) {
    // Created without a clock argument, so the tokens are issued and checked against the default
    // clock and not a manual one.
    const TokenService service(kKey);
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The name is unique to the thread and round, so data leaking from one thread's
                // token into another's would show up as a mismatch.
                const std::string user = "user-" + std::to_string(t) + "-" + std::to_string(i);
                const AccessTokenData data = service.decode_access_token(
                    service.create_access_token(user, "a@b.c", "operator", std::nullopt, false));
                if (data.user_id == user) ++verified;
            }
        });
    }
    // Joining first makes the total final: 4 threads of 200 rounds must give 800 matches.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verified.load(), 800);
}
