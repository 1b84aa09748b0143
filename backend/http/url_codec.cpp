/*
 * Splits and converts the path and query text of URLs. Splitting comes before decoding: split_path
 * leaves its segments encoded, and parse_query cuts at the separators first, so an escaped
 * separator stays data. split_path returns views into the caller's text, which must outlive them;
 * the other functions return their own strings.
 */
#include "backend/http/url_codec.hpp"

#include "common/text.hpp"

namespace quorvel::backend {

std::string percent_decode(std::string_view encoded, bool plus_as_space) {
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        // Both digits must exist, so a trailing %4 is copied unchanged.
        if (c == '%' && i + 2 < encoded.size()) {
            const int hi = text::hex_digit_value(encoded[i + 1]);
            const int lo = text::hex_digit_value(encoded[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For %2F this gives 2 * 16 + 15 = 47, the slash.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        // A broken escape gives up only its percent sign, and scanning resumes at the next
        // character: %%41 becomes %A. An escaped plus, %2B, was handled above and never turns into
        // a blank.
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string percent_encode_path(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 give a valid index into digits: 0xC3 becomes %C3.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xF]);
        }
    }
    return out;
}

std::vector<std::string_view> split_path(std::string_view raw_path) {
    std::vector<std::string_view> segments;
    if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
    while (true) {
        const auto slash = raw_path.find('/');
        // Pushed before the end test, so a trailing slash yields a final empty segment.
        segments.push_back(raw_path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        raw_path.remove_prefix(slash + 1);
    }
    return segments;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            // Only the first equals sign separates: a=b=c gives the name a and the value b=c.
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos) {
                pairs.emplace_back(percent_decode(pair, true), "");
            } else {
                pairs.emplace_back(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
            }
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return pairs;
}

}  // namespace quorvel::backend
