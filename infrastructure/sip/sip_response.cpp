/*
 * Turns the raw bytes of one SIP reply into a SipResponse. The payload is cut at the first empty
 * line; the head is repaired to valid UTF-8 and split into lines, while the body keeps its
 * original bytes. The first line must yield a version and a numeric code, and the rest fill the
 * header map. Header names are normalised in the same way on storing and on lookup, so
 * first_header matches regardless of case.
 */
#include "infrastructure/sip/sip_response.hpp"

#include <climits>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::infrastructure {

namespace {

// Lines end at CR LF only: a lone LF stays inside its line.
std::vector<std::string> split_crlf(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The text after the last CR LF is added even when empty, so the result has at least one
    // element and parse_sip_response can call lines.front() without a check.
    while (true) {
        std::size_t at = head.find("\r\n", start);
        if (at == std::string::npos) {
            lines.push_back(head.substr(start));
            return lines;
        }
        lines.push_back(head.substr(start, at - start));
        start = at + 2;
    }
}

// Splits at single spaces into at most `max_parts` pieces; the last piece keeps the rest.
std::vector<std::string> split_spaces(const std::string& s, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // With a limit of 3, "SIP/2.0 404 Not Found" is cut twice and "Not Found" stays whole.
    while (parts.size() + 1 < max_parts) {
        std::size_t at = s.find(' ', start);
        if (at == std::string::npos) break;
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

// Counts code points rather than bytes, so the cut cannot fall inside a multi-byte UTF-8
// character.
std::string first_code_points(const std::string& s, std::size_t count) {
    std::u32string cps = text::to_code_points(s);
    if (cps.size() <= count) return s;
    return text::from_code_points(std::u32string_view(cps).substr(0, count));
}

}  // namespace

std::optional<std::string> SipResponse::first_header(std::string_view name) const {
    auto it = headers_.find(text::lower(text::strip(name)));
    if (it == headers_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

SipResponse parse_sip_response(std::string_view payload) {
    if (payload.empty()) throw ValueError("SIP response is empty.");

    std::string_view raw_head = payload;
    std::string body;
    // Without an empty line the whole payload is head and the body stays empty.
    if (auto sep = payload.find("\r\n\r\n"); sep != std::string_view::npos) {
        raw_head = payload.substr(0, sep);
        body = std::string(payload.substr(sep + 4));
    }
    // Invalid UTF-8 from a peer must not poison later text handling: each bad sequence becomes U+FFFD.
    const std::string head = text::from_code_points(text::to_code_points(raw_head));
    const std::vector<std::string> lines = split_crlf(head);

    const std::string status_line = text::strip(lines.front());
    const std::vector<std::string> parts = split_spaces(status_line, 3);
    if (parts.size() < 2 || parts[0] != "SIP/2.0") {
        throw ValueError("Response is not a SIP/2.0 response: " + first_code_points(status_line, 160));
    }
    auto code = parse_integer(parts[1]);
    // This range check keeps the later cast to int from changing the value.
    if (!code || *code < INT_MIN || *code > INT_MAX) {
        throw ValueError("Invalid SIP status code: " + text::quoted(parts[1]) + ".");
    }
    std::string reason = parts.size() > 2 ? text::strip(parts[2]) : std::string();

    SipResponse::Headers headers;
    // Points at the values of the latest header for folded lines to extend. It stays valid as more
    // headers are added, because std::map does not move its elements on insertion.
    std::vector<std::string>* last = nullptr;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        // A folded line joins the latest value with one space: "Contact: <sip:a@b>" followed by "
        // ;expires=60" gives "<sip:a@b> ;expires=60". Before the first header there is nothing to
        // extend, so such a line is read as a header itself.
        if ((line[0] == ' ' || line[0] == '\t') && last != nullptr) {
            last->back() += " " + text::strip(line);
            continue;
        }
        // Only the first colon separates name from value, so colons inside a URI stay in the
        // value.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto& values = headers[text::lower(text::strip(line.substr(0, colon)))];
        values.push_back(text::strip(line.substr(colon + 1)));
        last = &values;
    }
    return SipResponse(static_cast<int>(*code), std::move(reason), std::move(headers), std::move(body));
}

}  // namespace quorvel::infrastructure
