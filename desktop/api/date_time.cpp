/*
 * Converts between ISO text and an instant paired with its offset, leaving the parsing and basic
 * formatting to the common time functions.
 */
#include "desktop/api/date_time.hpp"

#include <cstdio>
#include <cstdlib>

namespace quorvel::desktop {

DateTime DateTime::parse(std::string_view text) {
    const ParsedInstant parsed = parse_iso(text);
    return DateTime{parsed.instant, std::chrono::seconds(parsed.offset_seconds), parsed.has_zone};
}

std::string DateTime::to_iso() const {
    if (!has_offset) {
        std::string utc_text = quorvel::to_iso(utc);
        return utc_text.substr(0, utc_text.size() - 6);  // drops "+00:00": the wall time as sent
    }
    // Shifting the instant gives the local wall time; its six-character UTC suffix then makes way
    // for the real offset.
    std::string local = quorvel::to_iso(utc + offset);
    local.resize(local.size() - 6);
    const long long total = offset.count();
    // For -5400 seconds the magnitude yields 1 hour and 30 minutes, hence "-01:30".
    const long long magnitude = std::llabs(total);
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", total < 0 ? '-' : '+', magnitude / 3600, (magnitude / 60) % 60);
    return local + zone;
}

}  // namespace quorvel::desktop
