#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

// Key order is visible in answers and stored documents, so every JSON value keeps insertion order.
using Json = nlohmann::ordered_json;

// Serialises the way the stored documents and logs were written by the original system:
// compact form separates with ", " and ": "; with an indent, items go one per line; non-ASCII
// characters are escaped as \uXXXX when ensure_ascii is set.
std::string json_dumps(const Json& value, std::optional<int> indent = std::nullopt, bool ensure_ascii = true);

// Parses JSON text; malformed text is a ValueError with the given description.
Json json_parse(std::string_view text, std::string_view what = "JSON document");

// Parses JSON text exactly as Json::parse does (same value, same exceptions), but copies long
// plain strings (a service's base64 audio) in one piece: the library's lexer takes a string one
// character at a time, which made parsing the largest cost of an audio event.
Json json_parse_bulk(std::string_view text);

// The kind of a JSON value as a word for messages ("object", "array", "string", ...).
std::string json_kind(const Json& value);

}  // namespace quorvel
