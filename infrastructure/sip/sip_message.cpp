/*
 * Reads SIP messages from text, writes them, and cuts them out of a byte stream. Responses and
 * requests share one path: the head is split into lines, folded lines are joined, and values land
 * in a map keyed by lower-cased name; a request first gets a status line in place of its own first
 * line. Lookups try a header's full and compact names, and the framer uses the same lookup to
 * learn a body's length. The writer gathers text line by line and gives it up in its final step,
 * while the framer keeps bytes buffered until a whole message is there.
 */
#include "infrastructure/sip/sip_message.hpp"

#include <climits>
#include <cstdint>
#include <utility>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::infrastructure {

namespace {

constexpr std::string_view CRLF = "\r\n";

// Lines end at CR LF only: a lone LF stays inside its line.
std::vector<std::string> split_crlf(std::string_view head) {
    // At least one element results even for empty input, so callers may take the first line
    // without a check. A CR LF at the very end adds an empty last line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t at = head.find(CRLF, start);
        if (at == std::string_view::npos) {
            lines.emplace_back(head.substr(start));
            return lines;
        }
        lines.emplace_back(head.substr(start, at - start));
        start = at + 2;
    }
}

// The header lines after the start line; a line that begins with white space continues the one before.
SipHeaders parse_header_lines(const std::vector<std::string>& lines) {
    SipHeaders headers;
    // Points at the value list of the latest header. It stays valid while more headers are added,
    // because inserting into a std::map does not move existing elements.
    std::vector<std::string>* last = nullptr;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if ((line[0] == ' ' || line[0] == '\t') && last != nullptr) {
            last->back() += " " + text::strip(line);
            continue;
        }
        // Only the first colon separates, so `Contact: <sip:a@b>` keeps the colon inside its
        // value. Lines without one are skipped.
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto& values = headers[text::lower(text::strip(line.substr(0, colon)))];
        values.push_back(text::strip(line.substr(colon + 1)));
        last = &values;
    }
    return headers;
}

// Splits at single spaces into at most `max_parts` pieces; the last piece keeps the rest.
std::vector<std::string> split_spaces(const std::string& s, std::size_t max_parts) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() + 1 < max_parts) {
        std::size_t at = s.find(' ', start);
        if (at == std::string::npos) break;
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(s.substr(start));
    return parts;
}

std::string first_code_points(const std::string& s, std::size_t count) {
    // Counts code points, not bytes, so the cut does not fall inside a multi-byte character.
    std::u32string cps = text::to_code_points(s);
    if (cps.size() <= count) return s;
    return text::from_code_points(std::u32string_view(cps).substr(0, count));
}

std::string_view compact_form(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> forms[] = {
        {"via", "v"}, {"from", "f"}, {"to", "t"}, {"call-id", "i"}, {"contact", "m"},
        {"content-length", "l"}, {"content-type", "c"}, {"supported", "k"}, {"subject", "s"},
    };
    for (const auto& [full, compact] : forms) {
        if (full == name) return compact;
    }
    return {};
}

// Headers whose values may be combined on one line, separated by commas.
bool is_list_header(std::string_view name) {
    // Other headers stay whole because a comma can be part of their value, as between the
    // parameters of a Digest challenge.
    return name == "via" || name == "route" || name == "record-route" || name == "contact";
}

// Splits at commas that stand outside double quotes and angle brackets.
std::vector<std::string> split_list_value(std::string_view value) {
    // `"a, b" <sip:a@b>, <sip:c@d>` gives two values: the first comma stands inside quotes, the
    // second one splits.
    std::vector<std::string> out;
    bool in_quotes = false;
    int angle = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (in_quotes) {
            if (c == '\\') ++i;
            else if (c == '"') in_quotes = false;
        } else if (c == '"') {
            in_quotes = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == '>' && angle > 0) {
            --angle;
        } else if (c == ',' && angle == 0) {
            out.push_back(text::strip(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(text::strip(value.substr(start)));
    // Empty pieces go, so `a,,b` gives two values and a list header with an empty value gives
    // none.
    std::erase_if(out, [](const std::string& s) { return s.empty(); });
    return out;
}

bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The decimal body length: negative counts as 0, too large to hold as unbounded, anything else
// that is not a number as 0.
std::size_t body_length_value(std::string_view raw) {
    const std::string value = text::strip(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    if (i == value.size()) return 0;
    std::size_t result = 0;
    for (; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return 0;
        const std::size_t digit = static_cast<std::size_t>(value[i] - '0');
        // The bound is tested before multiplying, so the product cannot wrap: "42" goes 0, 4, 42,
        // while a number too large sticks at SIZE_MAX. The loop still runs on, so a later
        // non-digit makes the whole value 0.
        result = result > (SIZE_MAX - digit) / 10 ? SIZE_MAX : result * 10 + digit;
    }
    return negative ? 0 : result;
}

// The first line is a start line whatever it holds: it never declares a length.
std::size_t declared_body_length(std::string_view head) {
    const auto length = sip_first_header(parse_header_lines(split_crlf(head)), "content-length");
    return length ? body_length_value(*length) : 0;
}

}  // namespace

// --- reading ---------------------------------------------------------------------------------------

std::vector<std::string> sip_header_values(const SipHeaders& headers, std::string_view name) {
    const std::string full = text::lower(text::strip(name));
    std::vector<std::string> out;
    // The full name is looked up first, then the compact one, so values stored under the full name
    // lead the result and win in sip_first_header. The compact form is empty for names not in its
    // table.
    for (std::string_view key : {std::string_view(full), compact_form(full)}) {
        if (key.empty()) continue;
        auto it = headers.find(std::string(key));
        if (it == headers.end()) continue;
        for (const auto& value : it->second) {
            if (is_list_header(full)) {
                for (auto& part : split_list_value(value)) out.push_back(std::move(part));
            } else {
                out.push_back(value);
            }
        }
    }
    return out;
}

std::optional<std::string> sip_first_header(const SipHeaders& headers, std::string_view name) {
    auto values = sip_header_values(headers, name);
    if (values.empty()) return std::nullopt;
    return values.front();
}

SipResponse parse_sip_response(std::string_view payload) {
    if (payload.empty()) throw ValueError("SIP response is empty.");

    std::string_view raw_head = payload;
    std::string body;
    // The body is copied from the payload as received; only the head goes through the UTF-8 repair
    // below, so binary content keeps its bytes. Without an empty line the whole payload is head.
    if (auto sep = payload.find("\r\n\r\n"); sep != std::string_view::npos) {
        raw_head = payload.substr(0, sep);
        body = std::string(payload.substr(sep + 4));
    }
    // Invalid UTF-8 from a peer must not poison later text handling: each bad sequence becomes U+FFFD.
    const std::string head = text::from_code_points(text::to_code_points(raw_head));
    const std::vector<std::string> lines = split_crlf(head);

    const std::string status_line = text::strip(lines.front());
    // Three parts at most, so a reason such as "Not Found" keeps its space. A missing reason is
    // allowed and becomes empty.
    const std::vector<std::string> parts = split_spaces(status_line, 3);
    if (parts.size() < 2 || parts[0] != "SIP/2.0") {
        throw ValueError("Response is not a SIP/2.0 response: " + first_code_points(status_line, 160));
    }
    auto code = parse_integer(parts[1]);
    // The range is checked before the cast to int below, which could otherwise change the value.
    // Any integer that fits is accepted, and parse_sip_request relies on that with its code 0.
    if (!code || *code < INT_MIN || *code > INT_MAX) {
        throw ValueError("Invalid SIP status code: " + text::quoted(parts[1]) + ".");
    }
    std::string reason = parts.size() > 2 ? text::strip(parts[2]) : std::string();
    return SipResponse(static_cast<int>(*code), std::move(reason), parse_header_lines(lines), std::move(body));
}

bool is_sip_response(std::string_view payload) { return text::starts_with(payload, "SIP/2.0 "); }

SipIncomingRequest parse_sip_request(std::string_view payload) {
    const auto line_end = payload.find(CRLF);
    const std::string_view request_line = payload.substr(0, line_end);
    // The first and last spaces bound the URI: in `BYE sip:a@b SIP/2.0` they are at 3 and 11, so
    // the URI is the 7 characters from 4. Equal positions mean a part is missing.
    const auto first = request_line.find(' ');
    const auto last = request_line.rfind(' ');
    if (first == std::string_view::npos || first == last || request_line.substr(last + 1) != "SIP/2.0") {
        throw ValueError("Not a SIP/2.0 request.");
    }
    std::string method(request_line.substr(0, first));
    for (char c : method) {
        if (!is_token_character(c)) throw ValueError("Not a SIP/2.0 request.");
    }
    std::string uri(request_line.substr(first + 1, last - first - 1));
    // Any further space in the request line ends up inside the URI, since `last` was searched from
    // the end; such a request is refused here.
    if (uri.empty() || uri.find_first_of(" \t") != std::string::npos) throw ValueError("Not a SIP/2.0 request.");
    // Headers and body follow the same rules in requests and responses: the response parser reads
    // them once the request line is replaced by a status line.
    std::string as_response = "SIP/2.0 0 request";
    // The copied rest begins with the CR LF itself, which ends the substitute status line. Without
    // one there are no headers and no body.
    if (line_end != std::string_view::npos) as_response += payload.substr(line_end);
    SipResponse parsed = parse_sip_response(as_response);
    return SipIncomingRequest(std::move(method), std::move(uri), parsed.headers(), parsed.body());
}

std::optional<std::string> sip_header_parameter(std::string_view value, std::string_view parameter) {
    std::size_t params = 0;
    // After a bracketed address the search starts behind the `>`, so in `<sip:a@b;x=1>;tag=7` only
    // `tag` can be found. A missing `<` gives npos, which fails the comparison and leaves the
    // start at 0.
    if (auto close = value.find('>'); close != std::string_view::npos && value.find('<') < close) {
        params = close + 1;
    }
    const std::string wanted = text::lower(parameter);
    for (const auto& piece : text::split(value.substr(params), ";")) {
        const auto eq = piece.find('=');
        const std::string name = text::lower(text::strip(piece.substr(0, eq)));
        if (name != wanted) continue;
        // A parameter without '=', such as `lr`, yields an empty string, which differs from the
        // nullopt of an absent one.
        if (eq == std::string::npos) return std::string();
        std::string v = text::strip(piece.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

std::string sip_address_uri(std::string_view value) {
    const auto open = value.find('<');
    if (open != std::string_view::npos) {
        const auto close = value.find('>', open);
        if (close != std::string_view::npos) return text::strip(value.substr(open + 1, close - open - 1));
    }
    return text::strip(value.substr(0, value.find(';')));
}

std::optional<SipCSeq> parse_sip_cseq(std::string_view value) {
    const auto parts = text::split_whitespace(value);
    if (parts.size() != 2) return std::nullopt;
    auto number = parse_integer(parts[0]);
    if (!number || *number < 0) return std::nullopt;
    return SipCSeq{*number, upper_ascii(parts[1])};
}

// --- writing ---------------------------------------------------------------------------------------

void require_sip_header_safe(std::initializer_list<std::string_view> values) {
    for (auto v : values) {
        if (text::contains_control_characters(v)) {
            throw ValueError("SIP header values must not contain control characters.");
        }
    }
}

SipMessageWriter SipMessageWriter::request(std::string_view method, std::string_view request_uri) {
    require_sip_header_safe({method, request_uri});
    return SipMessageWriter(std::string(method) + " " + std::string(request_uri) + " SIP/2.0\r\n");
}

SipMessageWriter SipMessageWriter::response(int status_code, std::string_view reason) {
    require_sip_header_safe({reason});
    return SipMessageWriter("SIP/2.0 " + std::to_string(status_code) + " " + std::string(reason) + "\r\n");
}

SipMessageWriter& SipMessageWriter::header(std::string_view name, std::string_view value) {
    require_sip_header_safe({name, value});
    return echoed_header(name, value);
}

SipMessageWriter& SipMessageWriter::echoed_header(std::string_view name, std::string_view value) {
    text_.append(name).append(": ").append(value).append(CRLF);
    return *this;
}

std::string SipMessageWriter::finish(std::string_view body, const std::optional<std::string>& content_type) {
    if (content_type) header("Content-Type", *content_type);
    // Written even for an empty body, so a stream reader knows where the message ends. The number
    // counts bytes, not characters.
    text_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text_.append(body);
    // Moves the text out, so a writer is finished once and must not be used afterwards.
    return std::move(text_);
}

// --- stream framing --------------------------------------------------------------------------------

void SipStreamFramer::skip_keep_alives() {
    // Line ends must go before the search for a separator, because a leading CR LF CR LF would
    // otherwise look like the end of an empty head.
    const auto start = buffer_.find_first_not_of("\r\n");
    buffer_.erase(0, start == std::string::npos ? buffer_.size() : start);
}

std::optional<std::string> SipStreamFramer::take_message() {
    skip_keep_alives();
    const auto separator = buffer_.find("\r\n\r\n");
    if (separator == std::string::npos) return std::nullopt;
    const std::size_t head = separator + 4;
    const std::size_t body = declared_body_length(std::string_view(buffer_).substr(0, separator));
    // Compared by subtraction because `head + body` could overflow for an unbounded length; `head`
    // cannot exceed the buffer size here. With `Content-Length: 5` and only 3 body bytes buffered,
    // the message stays in place and the next call tries again.
    if (body > buffer_.size() - head) return std::nullopt;
    std::string message = buffer_.substr(0, head + body);
    buffer_.erase(0, head + body);
    return message;
}

std::size_t SipStreamFramer::buffered_bytes() {
    skip_keep_alives();
    return buffer_.size();
}

std::string SipStreamFramer::take_rest() {
    skip_keep_alives();
    // Leaves the buffer empty, so framing can start anew with the next append.
    return std::exchange(buffer_, {});
}

}  // namespace quorvel::infrastructure
