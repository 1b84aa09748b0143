#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// RFC 4648 base64. The standard alphabet uses "+/", the URL-safe one "-_".
enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding { with_padding, without_padding };

// Bytes travel in std::string; the encoded text is ASCII.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::with_padding);

// The same text appended to `out`, so that a caller building a message in a reused buffer encodes
// straight into it.
void base64_encode_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::with_padding);

// Strict decoding: only the alphabet's characters, "=" padding exactly when asked for (and never
// otherwise), and the unused bits of the last character zero, so every byte string has exactly one
// accepted text form. Anything else gives nothing.
std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64Padding padding = Base64Padding::with_padding);

// The same decoding into a buffer the caller reuses: `out` holds the bytes on success (its capacity
// kept), and is left in an unspecified state when the text is not accepted (false).
bool base64_decode_into(std::string_view text, std::vector<std::uint8_t>& out,
                        Base64Alphabet alphabet = Base64Alphabet::standard,
                        Base64Padding padding = Base64Padding::with_padding);

}  // namespace quorvel
