#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/time.hpp"

namespace quorvel::desktop {

// A moment as the server wrote it: the instant, and the UTC offset that the text carried, so that a
// view can show the time exactly as it was sent.
struct DateTime {
    Instant utc{};
    std::chrono::seconds offset{0};
    bool has_offset = true;  // false for a text without an offset (a wall time of unknown zone)

    // Reads ISO 8601 text: date, "T", time with an optional fraction, then "Z", an offset or nothing.
    // Anything else is a ValueError.
    static DateTime parse(std::string_view text);

    // The ISO text in the carried offset: "2026-03-01T09:30:00.250000+01:00" (no fraction when zero).
    std::string to_iso() const;

    bool operator==(const DateTime&) const = default;
};

}  // namespace quorvel::desktop
