#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel {

// An instant in UTC with microsecond resolution (the resolution the stored ISO text carries).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

Instant utc_now();

// ISO 8601 text: YYYY-MM-DDTHH:MM:SS.ffffff+00:00, the fraction and its point left out when zero.
std::string to_iso(Instant t);

struct ParsedInstant {
    Instant instant;
    bool has_zone = false;  // false when the text carried no offset (taken as UTC wall time)
    long long offset_seconds = 0;  // the offset the text carried ("Z" is 0), east of UTC positive
};

// Reads YYYY-MM-DD[(T| )HH:MM[:SS[.f{1,6}]]][Z|±HH:MM[:SS]|±HHMM]. Throws ValueError on malformed text.
ParsedInstant parse_iso(std::string_view text);

// Seconds between two instants, as a floating-point number.
double seconds_between(Instant from, Instant to);

}  // namespace quorvel
