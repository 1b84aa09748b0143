/*
 * Builds the complete text of a mail, headers and body, ready for an SMTP session. `build_message`
 * brings the body to CR LF line ends, decides from the result between 7bit and base64, and then
 * writes the headers through the formatting functions. Names and subjects that are not printable
 * ASCII, or are too long for their line, pass through `encoded_words`, which folds them. The
 * functions share no changing state, and the date and message id are supplied by the caller
 * through the fields.
 */
#include "infrastructure/email/mime_message.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::infrastructure::mime {

namespace {

// Counted without the CR LF, for header lines as well as for 7bit body lines.
constexpr std::size_t kPreferredLineLength = 78;
// 42 bytes of UTF-8 make 56 base64 characters, so "=?utf-8?b?" + 56 + "?=" is 68 characters and
// "Subject: " plus one encoded word stays within 78.
constexpr std::size_t kEncodedWordBytes = 42;
// A multiple of 4, so each full line holds whole base64 groups: 57 body bytes become 76
// characters.
constexpr std::size_t kBase64LineLength = 76;
// Shared by `build_message`, which writes it, and `format_mailbox`, which counts it, so the
// computed line length matches the real one.
constexpr std::string_view kFromPrefix = "From: ";

// Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above 0x7f).
// CR and LF fail as well, so a name or subject with a line break is encoded and cannot start a new
// header line.
bool is_printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Length of the UTF-8 sequence that starts with this byte (1 for a stray continuation byte, so
// malformed input still advances).
std::size_t sequence_length(unsigned char lead) {
    // Tested from the highest lead byte down, since 0xf0 also satisfies the later comparisons.
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

// Base64 encoded words of at most kEncodedWordBytes each, never splitting a character, joined by
// folding white space.
std::string encoded_words(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (start < value.size()) {
        std::size_t end = start;
        while (end < value.size()) {
            // The `min` keeps a sequence that is cut off at the end of the value from reaching
            // past it.
            const std::size_t next = std::min(value.size(), end + sequence_length(static_cast<unsigned char>(value[end])));
            // `end > start` guarantees at least one character per word, so the outer loop always
            // advances. With 43 ASCII letters the first word takes 42 and the second 1; with
            // four-byte characters a word stops at 40 bytes, because an eleventh character would
            // make 44.
            if (next - start > kEncodedWordBytes && end > start) break;
            end = next;
        }
        // Readers drop the white space between two adjacent encoded words, so the fold adds no
        // blank to the decoded text.
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64_encode(value.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

// RFC 5322 atext plus the blank between atoms: such a phrase needs no quoting.
bool is_plain_phrase(std::string_view s) {
    static constexpr std::string_view kAtextSpecials = "!#$%&'*+-/=?^_`{|}~";
    // Blanks at either end or in a row are not reliably kept outside quotes, so such names are
    // quoted. A full stop is not in the set either: "J. Doe" becomes a quoted string.
    if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.find("  ") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' ||
               kAtextSpecials.find(c) != std::string_view::npos;
    });
}

std::string quoted_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Inside quotes only the quote and the backslash need escaping: a"b becomes "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The body in canonical form: every line ended by CR LF, whatever line ends the text used.
std::string canonical_lines(std::string_view body) {
    std::string out;
    out.reserve(body.size() + body.size() / 32 + 2);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r') {
            out += "\r\n";
            // Skips the LF of a CR LF pair, which would otherwise count as a second line end.
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    // Closes an unfinished last line; an empty body becomes a single CR LF.
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

// 7bit when every line is short printable ASCII (tabs allowed), so that the mail stays readable
// as it is; base64 otherwise.
bool fits_seven_bit(std::string_view canonical) {
    std::size_t start = 0;
    while (start < canonical.size()) {
        // Relies on the output of `canonical_lines`, where each line, the last included, ends in
        // CR LF. On other text `find` could return npos, and `end + 2` would wrap around.
        const std::size_t end = canonical.find("\r\n", start);
        const std::string_view line = canonical.substr(start, end - start);
        if (line.size() > kPreferredLineLength) return false;
        if (!std::all_of(line.begin(), line.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) {
            return false;
        }
        start = end + 2;
    }
    return true;
}

// Encodes the CR LF pairs of the body along with its text; the line ends added here belong to the
// transfer encoding and vanish on decoding.
std::string base64_lines(std::string_view bytes) {
    const std::string encoded = base64_encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += kBase64LineLength) {
        out += encoded.substr(i, kBase64LineLength);
        out += "\r\n";
    }
    return out;
}

}  // namespace

std::string encode_unstructured(std::string_view header_name, std::string_view value) {
    // The 2 stands for the colon and blank after the name. "Subject" takes 9 characters in all,
    // which leaves 69 for an unencoded value.
    if (is_printable_ascii(value) && header_name.size() + 2 + value.size() <= kPreferredLineLength) {
        return std::string(value);
    }
    return encoded_words(value);
}

std::string format_mailbox(std::string_view display_name, std::string_view address) {
    std::string phrase;
    // The 3 counts the blank and the two angle brackets. With "From: " taking 6, name and address
    // may have 69 characters together before the name is encoded; quotes and escapes are not in
    // this sum, but the fold below does count them.
    if (!is_printable_ascii(display_name) || kFromPrefix.size() + display_name.size() + address.size() + 3 > kPreferredLineLength) {
        phrase = encoded_words(display_name);
    } else if (is_plain_phrase(display_name)) {
        phrase = std::string(display_name);
    } else {
        phrase = quoted_string(display_name);
    }
    // The address goes on a folded line of its own when it would push the last line past 78.
    const std::string mailbox = "<" + std::string(address) + ">";
    // Only the text after the last fold shares a line with the address. If that is "
    // =?utf-8?b?YQ==?=", `last_line` is 17 and a 30-character mailbox stays on it, since 17 + 1 +
    // 30 = 48.
    const auto last_break = phrase.rfind("\r\n");
    const std::size_t last_line =
        last_break == std::string::npos ? kFromPrefix.size() + phrase.size() : phrase.size() - last_break - 2;
    return phrase + (last_line + 1 + mailbox.size() > kPreferredLineLength ? "\r\n " : " ") + mailbox;
}

// Day and month names come from fixed tables because the mail format requires English ones
// whatever the locale.
std::string format_date(std::chrono::system_clock::time_point t) {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string make_message_id(std::string_view sender_address) {
    const std::string left = Uuid::random_v4().hex();
    // Searches from the right, because a quoted local part may itself contain an @. An address
    // without one, or with nothing after it, gives an empty domain and thus "localhost".
    const auto at = sender_address.rfind('@');
    std::string domain = at == std::string_view::npos ? "" : std::string(sender_address.substr(at + 1));
    const bool usable = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
    return "<" + left + "@" + (usable ? domain : std::string("localhost")) + ">";
}

// The address, recipient and message id are copied in unchanged, so they must already be
// single-line values; only the display name and the subject are encoded.
std::string build_message(const MailFields& fields) {
    const std::string body = canonical_lines(fields.text_body);
    const bool seven_bit = fits_seven_bit(body);
    std::string out;
    out += std::string(kFromPrefix) + format_mailbox(fields.from_name, fields.from_email) + "\r\n";
    out += "To: " + fields.to + "\r\n";
    out += "Subject: " + encode_unstructured("Subject", fields.subject) + "\r\n";
    out += "Date: " + format_date(fields.date) + "\r\n";
    out += "Message-ID: " + fields.message_id + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
    out += std::string("Content-Transfer-Encoding: ") + (seven_bit ? "7bit" : "base64") + "\r\n";
    // The empty line ends the headers; whatever follows it is body.
    out += "\r\n";
    out += seven_bit ? body : base64_lines(body);
    return out;
}

}  // namespace quorvel::infrastructure::mime
