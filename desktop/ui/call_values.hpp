#pragma once

// How the call views (the company dashboard, its charts and the call details window) read a call's
// free-form metadata and telephony objects and print what they find. The server fills only some of
// the keys these views know, so every lookup goes through lists of names and gives nothing rather
// than a made-up value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "desktop/api/models.hpp"

namespace quorvel::desktop::call_values {

inline constexpr const char* DASH = "—";

using Keys = std::vector<std::string>;

// The objects searched for a metric, in order: the metadata itself, then each of `nested` that the
// metadata holds as an object, then the telephony object when there is one (and, with
// `nested_in_telephony`, each of `nested` that the telephony object holds as an object).
std::vector<const Json*> metric_sources(const CallDto& call, const Keys& nested, bool nested_in_telephony);

// The first value present under one of `keys`, searching source by source and, within a source, key
// by key. Null and empty text never count; with `skip_empty_containers` neither do [] and {}.
std::optional<Json> first_value(const std::vector<const Json*>& sources, const Keys& keys,
                                bool skip_empty_containers);

// A number, a boolean (1 or 0) or a text that reads as a finite number; anything else gives nothing.
std::optional<double> read_number(const Json& value);

// A value printed inside a text: a text unchanged, a whole number without a point, a real number in
// its shortest form with ".0" when whole (400.0 stays "400.0"); other values as compact JSON.
std::string inline_text(const Json& value);

// A value shown whole: a text unchanged, anything else as JSON indented by two blanks with
// non-ASCII characters as they are.
std::string structured_text(const Json& value);

// Seconds rounded to a whole number (halves to the even neighbour), negative as 0: "m:ss" under an
// hour, "h:mm:ss" from an hour on; nothing gives "—".
std::string format_duration(std::optional<double> seconds);

// The moment in the zone its text carried, by strftime-like fields %d %m %Y %H %M %S.
std::string moment_text(const DateTime& moment, std::string_view format);

// Upper-cased with full Unicode case mapping.
std::string upper(std::string_view text);

// The value rounded to `decimals` places the way a correctly rounded decimal printout does.
double rounded(double value, int decimals);

}  // namespace quorvel::desktop::call_values
