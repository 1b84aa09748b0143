/*
 * Converts between microsecond UTC instants and ISO 8601 text. Formatting splits an instant into a
 * day and the time since midnight; parsing runs a small cursor, Reader, from left to right, checks
 * the ranges and then subtracts the zone offset to reach UTC. Malformed text ends in a ValueError
 * that quotes it, whether the cursor or parse_iso notices the problem.
 */
#include "common/time.hpp"

#include <cstdio>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel {

Instant utc_now() {
    // The cast drops what the system clock measures below a microsecond, so an instant taken here
    // survives to_iso and parse_iso unchanged.
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

std::string to_iso(Instant t) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time since midnight is never negative. One microsecond
    // before 1970 gives 1969-12-31 and 23:59:59.999999.
    auto day = floor<days>(t);
    year_month_day ymd{day};
    auto since_midnight = t - day;
    auto h = duration_cast<hours>(since_midnight);
    auto m = duration_cast<minutes>(since_midnight - h);
    auto s = duration_cast<seconds>(since_midnight - h - m);
    auto us = (since_midnight - h - m - s).count();
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
    std::string out(buf, static_cast<std::size_t>(n));
    // buf can be reused because out already holds its own copy of the date and time. Six digits
    // with leading zeros keep the value right: 5000 microseconds is .005000.
    if (us != 0) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        out += buf;
    }
    out += "+00:00";
    return out;
}

namespace {

// A cursor over text owned by the caller, which must outlive it. peek gives a NUL at the end, so
// comparisons with an expected character fail there without a separate bounds check.
struct Reader {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    char peek() const { return done() ? '\0' : s[i]; }
    // Reads exactly count digits, so "2024-1-05" is refused at the month. The calls here ask for
    // four at most, which an int holds easily.
    int digits(std::size_t count) {
        int v = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (done() || s[i] < '0' || s[i] > '9') throw ValueError("Invalid isoformat string: " + text::quoted(s));
            v = v * 10 + (s[i++] - '0');
        }
        return v;
    }
    void expect(char c) {
        if (peek() != c) throw ValueError("Invalid isoformat string: " + text::quoted(s));
        ++i;
    }
};

}  // namespace

ParsedInstant parse_iso(std::string_view input) {
    using namespace std::chrono;
    // Kept in a named variable because the Reader only views it.
    std::string stripped = text::strip(input);
    Reader r{stripped};
    auto fail = [&]() { return ValueError("Invalid isoformat string: " + text::quoted(input)); };
    int year = r.digits(4);
    r.expect('-');
    int month = r.digits(2);
    r.expect('-');
    int day = r.digits(2);
    int hour = 0, minute = 0, second = 0;
    long long micro = 0;
    bool has_zone = false;
    long long offset_seconds = 0;
    if (!r.done()) {
        // Text that ends after the date means midnight; anything further must start with one of
        // these separators.
        if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') throw fail();
        ++r.i;
        hour = r.digits(2);
        r.expect(':');
        minute = r.digits(2);
        if (r.peek() == ':') {
            ++r.i;
            second = r.digits(2);
            if (r.peek() == '.' || r.peek() == ',') {
                ++r.i;
                int count = 0;
                while (!r.done() && r.peek() >= '0' && r.peek() <= '9') {
                    // Digits after the sixth are read but dropped, not rounded: .1234567 gives
                    // 123456.
                    if (count < 6) micro = micro * 10 + (r.peek() - '0');
                    ++count;
                    ++r.i;
                }
                if (count == 0) throw fail();
                // Scales short fractions up to microseconds: .5 is read as 5 and multiplied by ten
                // five times, giving 500000.
                for (int k = count; k < 6; ++k) micro *= 10;
            }
        }
        if (!r.done()) {
            char sign = r.peek();
            if (sign == 'Z' || sign == 'z') {
                ++r.i;
                has_zone = true;
            } else if (sign == '+' || sign == '-') {
                ++r.i;
                int oh = r.digits(2);
                // The colon is optional, so +0300 and +03:00 read the same.
                if (r.peek() == ':') ++r.i;
                int om = r.digits(2);
                int os = 0;
                if (r.peek() == ':') {
                    ++r.i;
                    os = r.digits(2);
                }
                if (oh > 23 || om > 59 || os > 59) throw fail();
                // The sign covers the whole offset: -03:30 is -(10800 + 1800) = -12600 seconds.
                offset_seconds = (oh * 3600LL + om * 60LL + os) * (sign == '-' ? -1 : 1);
                has_zone = true;
            } else {
                throw fail();
            }
        }
        // Leftover characters after a complete time or zone make the whole text invalid.
        if (!r.done()) throw fail();
    }
    year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    // ok() rejects days that the month lacks, such as 30 February. A seconds value of 60 is
    // refused as well, so leap seconds don't parse.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) throw fail();
    // The text holds local time, so the offset is subtracted: 12:00 at +03:00 is 09:00 UTC.
    Instant t = time_point_cast<microseconds>(sys_days{ymd}) + hours{hour} + minutes{minute} + seconds{second} +
                microseconds{micro} - seconds{offset_seconds};
    return ParsedInstant{t, has_zone, offset_seconds};
}

// Negative when to is earlier than from.
double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace quorvel
