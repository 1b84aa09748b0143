#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::backend {

// Decodes %XX escapes; an escape that is not two hexadecimal digits stays as written. With
// plus_as_space (query strings), '+' stands for a blank. The result is bytes: it may hold '/', NUL
// or invalid UTF-8, and whoever turns it into a file path or a key must check for that.
std::string percent_decode(std::string_view encoded, bool plus_as_space = false);

// Escapes everything but unreserved characters and '/', for building a Location or a test URL.
std::string percent_encode_path(std::string_view text);

// The segments of a raw (still encoded) path: "/a/b%2Fc" gives "a", "b%2Fc". A leading '/' starts
// the first segment; "/" gives one empty segment, and "//" two.
std::vector<std::string_view> split_path(std::string_view raw_path);

// name=value pairs in order, decoded; a pair without '=' has an empty value, empty pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace quorvel::backend
