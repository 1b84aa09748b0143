/*
 * Issues and checks signed access tokens in JWT form with HMAC-SHA256. Creation cleans the
 * identity values, stamps them with the current time and signs the encoded header and claims.
 * Decoding splits the text, checks the signature over the text as received, and then goes through
 * header, claims, times, issuer and audience before it fills the result. Both directions share the
 * signing key, issuer, audience and clock held by the service, so a token is accepted by a service
 * configured with the same key, issuer and audience.
 */
#include "backend/security/token_service.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "backend/security/crypto.hpp"
#include "backend/security/security_errors.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::backend {

namespace {

// {"alg":"HS256","typ":"JWT"}, the one header this service writes.
constexpr std::string_view kEncodedHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Seconds that an ISO timestamp can hold: 0001-01-01 up to the end of 9999.
constexpr double kEarliestTimestamp = -62135596800.0;
// This is the first second of the year 10000, so to_instant treats it as an exclusive bound.
constexpr double kLatestTimestamp = 253402300800.0;

std::string encode_segment(std::string_view bytes) {
    return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::without_padding);
}

std::optional<std::string> decode_segment(std::string_view text) {
    return base64_decode(text, Base64Alphabet::url_safe, Base64Padding::without_padding);
}

// The last argument turns parser exceptions off, so malformed text comes back as a discarded
// value. Valid JSON that is not an object, such as an array, is refused too.
std::optional<Json> parse_object(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Where each claim of a decoded token sits in its JSON; absent claims stay null.
struct TokenClaims {
    const Json* sub = nullptr;
    const Json* email = nullptr;
    const Json* role = nullptr;
    const Json* company_id = nullptr;
    const Json* is_super_admin = nullptr;
    const Json* jti = nullptr;
    const Json* iat = nullptr;
    const Json* nbf = nullptr;
    const Json* exp = nullptr;
    const Json* iss = nullptr;
    const Json* aud = nullptr;
};

// Pairs each claim name with the member that takes its pointer. Names not listed here are ignored
// when a token is decoded.
constexpr std::pair<std::string_view, const Json * TokenClaims::*> kClaimSlots[] = {
    {"sub", &TokenClaims::sub},
    {"email", &TokenClaims::email},
    {"role", &TokenClaims::role},
    {"company_id", &TokenClaims::company_id},
    {"is_super_admin", &TokenClaims::is_super_admin},
    {"jti", &TokenClaims::jti},
    {"iat", &TokenClaims::iat},
    {"nbf", &TokenClaims::nbf},
    {"exp", &TokenClaims::exp},
    {"iss", &TokenClaims::iss},
    {"aud", &TokenClaims::aud},
};

// Most refusals share this message, so a caller cannot tell a forged token from an expired one.
TokenValidationError invalid_token() {
    return TokenValidationError("Access token is invalid or expired.");
}

// The claim's truth value as a dynamically typed client would read it.
bool truth_value(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<long long>() != 0;
    if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // Any non-empty string counts as true, even "false" or "0". An empty string, an empty array or
    // object, zero and null count as false.
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// The claim may be one string or an array of strings. An item that is not a string voids the whole
// array even after a match, so the loop runs to the end instead of returning at the first hit.
bool audience_matches(const Json& claim, const std::string& audience) {
    if (claim.is_string()) return claim.get_ref<const std::string&>() == audience;
    if (!claim.is_array()) return false;
    bool found = false;
    for (const Json& item : claim) {
        if (!item.is_string()) return false;
        if (item.get_ref<const std::string&>() == audience) found = true;
    }
    return found;
}

// Rounds down rather than towards zero, so half a second before the epoch gives -1.
long long whole_seconds(Instant t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The trimmed key, refused when it is too short to resist guessing.
std::string checked_secret_key(std::string_view secret_key) {
    // Trimming comes before the length check, so surrounding spaces do not count towards the
    // minimum.
    std::string key = text::strip(secret_key);
    if (text::length(key) < TokenService::MINIMUM_SECRET_KEY_LENGTH) {
        throw TokenConfigurationError("AUTH_SECRET_KEY must contain at least " +
                                      std::to_string(TokenService::MINIMUM_SECRET_KEY_LENGTH) + " characters.");
    }
    return key;
}

Instant to_instant(double seconds) {
    // The negated form also catches NaN, for which both comparisons are false. The bounds keep the
    // microsecond count near 2.5e17 at most, well inside 64 bits.
    if (!(seconds >= kEarliestTimestamp && seconds < kLatestTimestamp)) {
        throw TokenValidationError("Access token contains an invalid timestamp.");
    }
    return Instant(std::chrono::microseconds(std::llround(seconds * 1'000'000.0)));
}

}  // namespace

// The clock is kept by address and must outlive the service. The key is checked in the initializer
// list, so a short key is reported before a bad lifetime, issuer or audience.
TokenService::TokenService(std::string_view secret_key, long long access_token_minutes, std::string_view issuer,
                           std::string_view audience, const WallClock& clock)
    : signing_key_(checked_secret_key(secret_key)),
      access_token_minutes_(access_token_minutes),
      issuer_(text::strip(issuer)),
      audience_(text::strip(audience)),
      clock_(&clock) {
    if (access_token_minutes_ <= 0) throw TokenConfigurationError("Access token lifetime must be greater than zero.");
    if (access_token_minutes_ > MAXIMUM_ACCESS_TOKEN_MINUTES) {
        throw TokenConfigurationError("Access token lifetime cannot exceed " +
                                      std::to_string(MAXIMUM_ACCESS_TOKEN_MINUTES) + " minutes.");
    }
    if (issuer_.empty()) throw TokenConfigurationError("JWT issuer cannot be empty.");
    if (audience_.empty()) throw TokenConfigurationError("JWT audience cannot be empty.");
}

TokenService::TokenService(const TokenSettings& settings, const WallClock& clock)
    : TokenService(settings.secret_key, settings.access_token_minutes, settings.issuer, settings.audience, clock) {}

TokenService TokenService::from_environment(const WallClock& clock) {
    return TokenService(TokenSettings::from_environment(), clock);
}

// Trims the three identity values and lowercases the email before signing, the same cleaning
// decode_access_token applies. The company id goes in exactly as given.
std::string TokenService::create_access_token(const std::string& user_id, const std::string& email,
                                              const std::string& role, const std::optional<std::string>& company_id,
                                              bool is_super_admin) const {
    const std::string subject = text::strip(user_id);
    const std::string address = text::lower(text::strip(email));
    const std::string role_name = text::strip(role);
    if (subject.empty()) throw ValueError("user_id cannot be empty.");
    if (address.empty()) throw ValueError("email cannot be empty.");
    if (role_name.empty()) throw ValueError("role cannot be empty.");

    // One clock reading serves all three times, so they cannot disagree. With a lifetime of 15
    // minutes, "exp" is exactly 900 seconds after "iat".
    const long long now = whole_seconds(clock_->now());
    Json claims = Json::object();
    claims["sub"] = subject;
    claims["email"] = address;
    claims["role"] = role_name;
    // A missing company is written as null, which decoding treats like an absent claim.
    claims["company_id"] = company_id ? Json(*company_id) : Json(nullptr);
    claims["is_super_admin"] = is_super_admin;
    claims["jti"] = Uuid::random_v4().to_string();
    claims["iat"] = now;
    claims["nbf"] = now;
    claims["exp"] = now + access_token_minutes_ * 60;
    claims["iss"] = issuer_;
    claims["aud"] = audience_;

    std::string token(kEncodedHeader);
    token += '.';
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
    // handler would throw.
    token += encode_segment(claims.dump(-1, ' ', false, Json::error_handler_t::replace));
    // The signature covers header, dot and claims, so it is taken before the second dot is added.
    // Decoding signs the same stretch of text.
    const std::string signature = signing_key_.sign(token);
    token += '.';
    token += encode_segment(signature);
    return token;
}

AccessTokenData TokenService::decode_access_token(std::string_view token) const {
    const std::string text = text::strip(token);
    if (text.empty()) throw TokenValidationError("Access token cannot be empty.");

    const std::size_t first_dot = text.find('.');
    // As npos + 1 would wrap to 0, a missing first dot is carried over as a missing second one.
    const std::size_t second_dot = first_dot == std::string::npos ? first_dot : text.find('.', first_dot + 1);
    // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
    if (second_dot == std::string::npos || text.find('.', second_dot + 1) != std::string::npos) throw invalid_token();
    const std::string_view whole(text);
    const std::string_view signing_input = whole.substr(0, second_dot);

    // The signature is checked before any JSON is read, so text nobody signed never reaches the parser.
    const std::optional<std::string> signature = decode_segment(whole.substr(second_dot + 1));
    if (!signature || !crypto::constant_time_equal(*signature, signing_key_.sign(signing_input))) {
        throw invalid_token();
    }

    // Tokens of this service all carry the same header; any other header is read in full.
    if (whole.substr(0, first_dot) != kEncodedHeader) {
        const std::optional<std::string> header_text = decode_segment(whole.substr(0, first_dot));
        const std::optional<Json> header = header_text ? parse_object(*header_text) : std::nullopt;
        if (!header) throw invalid_token();
        const auto alg = header->find("alg");
        // Just the algorithm is compared, and it must be the string in ALGORITHM. Other header
        // fields, such as the type, play no part in the decision.
        if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != ALGORITHM) {
            throw invalid_token();
        }
    }

    const std::optional<std::string> payload_text =
        decode_segment(whole.substr(first_dot + 1, second_dot - first_dot - 1));
    const std::optional<Json> payload = payload_text ? parse_object(*payload_text) : std::nullopt;
    if (!payload) throw invalid_token();
    // One pass over the claims (the parser keeps the last of repeated keys).
    TokenClaims claims;
    for (const auto& [name, value] : payload->items()) {
        for (const auto& [claim, slot] : kClaimSlots) {
            if (name == claim) {
                // The slots point into payload and are valid as long as it lives, which is until
                // this method returns.
                claims.*slot = &value;
                break;
            }
        }
    }
    // The company id and the super admin flag are left out of this list because they may be
    // absent. For the listed claims, null counts as missing.
    for (const Json* required : {claims.sub, claims.email, claims.role, claims.jti, claims.iat, claims.nbf, claims.exp,
                                 claims.iss, claims.aud}) {
        if (required == nullptr || required->is_null()) throw invalid_token();
    }
    if (!claims.iat->is_number() || !claims.nbf->is_number() || !claims.exp->is_number()) throw invalid_token();
    // NumericDate comparisons in whole seconds with no allowance for clock skew.
    const double now = static_cast<double>(whole_seconds(clock_->now()));
    // A token is already expired in the second named by "exp": with 1000 or 1000.9 it is refused
    // once the clock reads 1000. A "nbf" of 1000.9 is accepted in that same second.
    if (std::trunc(claims.exp->get<double>()) <= now) throw invalid_token();
    if (std::trunc(claims.nbf->get<double>()) > now) throw invalid_token();
    if (!claims.iss->is_string() || claims.iss->get_ref<const std::string&>() != issuer_) throw invalid_token();
    if (!audience_matches(*claims.aud, audience_)) throw invalid_token();

    // A claim of another type becomes an empty string and so fails the completeness check below,
    // as does one made of spaces.
    const auto text_claim = [](const Json* value) {
        return value->is_string() ? text::strip(value->get_ref<const std::string&>()) : std::string();
    };
    AccessTokenData data;
    data.user_id = text_claim(claims.sub);
    data.email = text::lower(text_claim(claims.email));
    data.role = text_claim(claims.role);
    data.token_id = text_claim(claims.jti);
    if (data.user_id.empty() || data.email.empty() || data.role.empty() || data.token_id.empty()) {
        throw TokenValidationError("Access token payload is incomplete.");
    }
    // A company id that is not a string is kept as its JSON text, so the number 42 becomes "42".
    if (claims.company_id != nullptr && !claims.company_id->is_null()) {
        data.company_id =
            claims.company_id->is_string() ? claims.company_id->get<std::string>() : claims.company_id->dump();
    }
    // Without the claim, the flag keeps the default of AccessTokenData.
    if (claims.is_super_admin != nullptr) data.is_super_admin = truth_value(*claims.is_super_admin);
    // Fractions dropped in the expiry check are kept here: 1000.5 becomes 1000500000 microseconds.
    // A time outside the allowed years is refused at this point with its own message.
    data.issued_at = to_instant(claims.iat->get<double>());
    data.expires_at = to_instant(claims.exp->get<double>());
    return data;
}

}  // namespace quorvel::backend
