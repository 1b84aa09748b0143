#pragma once

#include <string>
#include <string_view>

// The one-time token of an invitation link and the digest under which the invitation is stored.
namespace quorvel::application::invitation_token {

// 32 bytes from the operating system's cryptographic source in URL-safe base64 without padding: 43
// characters of letters, digits, "-" and "_", safe in a query string as they are. Throws StateError
// when the source is unavailable.
std::string generate();

// SHA-256 of the token (stripped of surrounding white space) as 64 lower-case hexadecimal digits.
// ValueError "Invitation token cannot be empty." for a blank token.
std::string digest(std::string_view token);

}  // namespace quorvel::application::invitation_token
