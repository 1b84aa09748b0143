#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace quorvel::infrastructure {

// A Digest challenge that cannot be answered, or an empty input to the answer.
class SipDigestAuthError : public ValueError {
public:
    using ValueError::ValueError;
};

// A WWW-Authenticate or Proxy-Authenticate challenge as parsed from the registrar's response.
struct SipDigestChallenge {
    std::string realm;
    std::string nonce;
    std::string algorithm = "MD5";  // upper-case: MD5, SHA-256, MD5-SESS or SHA-256-SESS
    std::vector<std::string> qop;   // offered tokens, lower-cased; empty when none offered
    std::optional<std::string> opaque;
    bool stale = false;

    bool operator==(const SipDigestChallenge&) const = default;
};

// Reads the value of a challenge header. Throws SipDigestAuthError for another scheme, a missing
// realm or nonce, an unsupported algorithm, or a qop list without "auth".
SipDigestChallenge parse_digest_challenge(std::string_view header_value);

// The value of an Authorization or Proxy-Authorization header answering `challenge`, beginning
// "Digest ". Without `cnonce` a fresh one is drawn from the cryptographic random source. The secret
// only ever enters the hash: it is never part of the returned text or of an error message.
std::string build_digest_authorization(const SipDigestChallenge& challenge, std::string_view username,
                                       std::string_view secret, std::string_view method, std::string_view uri,
                                       std::uint32_t nc = 1, std::optional<std::string> cnonce = std::nullopt);

}  // namespace quorvel::infrastructure
