/*
 * Decodes, classifies, trims, splits and escapes UTF-8 text, going through ICU for character
 * properties and for case changes beyond ASCII. Most functions walk the bytes with
 * next_code_point, so malformed input turns into U+FFFD instead of raising an error; is_valid_utf8
 * is the one that reports it. Case mapping takes a longer path: icu_transform converts to UTF-16,
 * runs the ICU call and converts back through from_code_points. No function keeps state between
 * calls, so they may be called in any order. Offsets pass through int32_t because ICU's macros
 * index with that type.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

namespace quorvel::text {

namespace {

// Reads one code point at i; invalid input yields U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The caller guarantees i < s.size(), since U8_NEXT reads a byte before it checks anything. It
    // moves index past what it consumed and leaves c negative for an ill-formed sequence, which is
    // the only sign of an error.
    UChar32 c = 0;
    int32_t index = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(index);
    if (c < 0) return 0xFFFD;
    return static_cast<char32_t>(c);
}

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    // The byte count is an upper bound for the UTF-16 units: sequences of one to three bytes give
    // one unit and four bytes give two, so the loop doesn't reallocate.
    out.reserve(s.size());
    for (char32_t c : to_code_points(s)) {
        if (c >= 0x10000) {
            // Code points above U+FFFF become a surrogate pair carrying ten bits each. U+1F600
            // less 0x10000 is 0xF600; its high bits 0x3D give 0xD83D and its low bits 0x200 give
            // 0xDE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string from_utf16(const std::u16string& s) {
    std::u32string cps;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // The bound on i + 1 comes before the reads of s[i + 1], so a high surrogate in the last
        // position isn't paired with anything.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Undoes the split in to_utf16: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600. The extra ++i then skips the low half, which would otherwise be emitted a
            // second time.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        cps.push_back(c);
    }
    return from_code_points(cps);
}

// Runs an ICU string function of the form (dest, capacity, source, length, status) over UTF-8
// text. If ICU still reports a failure after the retry, the caller gets the input back unchanged,
// so a case operation doesn't throw for it.
template <typename Fn>
std::string icu_transform(std::string_view s, Fn fn) {
    std::u16string src = to_utf16(s);
    // Case mapping can lengthen text, so the first buffer is generous, and the + 4 keeps it
    // non-empty for empty input.
    std::u16string dst(src.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU returns the length it needed, so the second call gets exactly that plus
        // room for the terminator.
        dst.assign(static_cast<std::size_t>(n) + 1, u'\0');
        // ICU functions return at once when status already holds a failure, so it must be reset
        // before the retry.
        status = U_ZERO_ERROR;
        n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
               reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &status);
    }
    if (U_FAILURE(status)) return std::string(s);
    // n is the length really written; without the resize the zero padding would end up in the
    // result as NUL characters.
    dst.resize(static_cast<std::size_t>(n));
    return from_utf16(dst);
}

}  // namespace

// Stops at the first ill-formed sequence. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        UChar32 c = 0;
        int32_t index = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, static_cast<int32_t>(s.size()), c);
        if (c < 0) return false;
        i = static_cast<std::size_t>(index);
    }
    return true;
}

std::u32string to_code_points(std::string_view s) {
    std::u32string out;
    // There are never more code points than bytes, so this reserve suffices.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) out.push_back(next_code_point(s, i));
    return out;
}

// Encodes by range into one to four bytes: the lead byte holds the top bits and each following
// byte holds six. U+0416 gives D0 96, U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98 80.
std::string from_code_point(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string from_code_points(std::u32string_view s) {
    std::string out;
    // Only a lower bound, one byte per code point; text outside ASCII grows the string further.
    out.reserve(s.size());
    for (char32_t c : s) out += from_code_point(c);
    return out;
}

// Counts without building the decoded string. Each malformed piece counts as one, so the result
// equals to_code_points(s).size().
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        next_code_point(s, i);
        ++n;
    }
    return n;
}

bool is_whitespace(char32_t c) {
    // The same set that the original's text stripping used: ASCII separators, the information
    // separators U+001C..U+001F, and every Unicode space and line/paragraph separator.
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The run of typographic spaces U+2000 to U+200A. The zero-width space U+200B lies
            // just outside it and is not white space here.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Combining marks, digits and letter-like numbers such as Roman numeral characters belong to other
// categories and give false.
bool is_letter(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER: case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

bool is_decimal(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Wider than is_decimal and narrower than is_numeric: superscript two passes here but not in
// is_decimal, while the fraction one half passes only in is_numeric.
bool is_digit(char32_t c) {
    int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_numeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_control(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }

bool is_printable(char32_t c) {
    // The plain space is itself a space separator, so it has to be accepted before the switch
    // refuses that category. The no-break space U+00A0 stays non-printable, and quoted escapes it.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

std::string lstrip(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Decoding advances a trial index, so i still points at the first byte of the character
        // that ends the loop. Text made only of blanks leaves i at s.size(), and substr then gives
        // an empty string.
        std::size_t next = i;
        if (!is_whitespace(next_code_point(s, next))) break;
        i = next;
    }
    return std::string(s.substr(i));
}

std::string rstrip(std::string_view s) {
    if (is_valid_utf8(s)) {
        // Valid text is cut from its end one code point at a time: a long transcript costs what its
        // trailing blanks cost, not a decoding of all of it.
        const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
        auto end = static_cast<int32_t>(s.size());
        while (end > 0) {
            int32_t at = end;
            UChar32 c = 0;
            // U8_PREV steps at back to the start of the preceding character. end follows only once
            // that character proves to be white space, so the cut falls on a character boundary.
            U8_PREV(bytes, 0, at, c);
            if (c < 0 || !is_whitespace(static_cast<char32_t>(c))) break;
            end = at;
        }
        return std::string(s.substr(0, static_cast<std::size_t>(end)));
    }
    // Invalid sequences come back as U+FFFD, as from every other decoding here.
    std::u32string cps = to_code_points(s);
    std::size_t end = cps.size();
    while (end > 0 && is_whitespace(cps[end - 1])) --end;
    // This path re-encodes the whole text, so its result can differ from the input in more than
    // the trimmed tail.
    return from_code_points(std::u32string_view(cps).substr(0, end));
}

// The temporary string from lstrip lives until the full expression ends, which is long enough for
// the view that rstrip takes of it.
std::string strip(std::string_view s) { return rstrip(lstrip(s)); }

bool is_blank(std::string_view s) { return strip(s).empty(); }

// Meant for comparing text, not for showing it: folding can change the length, as when the German
// sharp s becomes "ss".
std::string casefold(std::string_view s) {
    return icu_transform(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* st) {
        return u_strFoldCase(d, dn, src, sn, U_FOLD_CASE_DEFAULT, st);
    });
}

std::string lower(std::string_view s) {
    // Plain ASCII lower-cases the same in every locale; no need for a round trip through ICU.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return ascii_lower(std::string(s));
    }
    return icu_transform(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* st) {
        return u_strToLower(d, dn, src, sn, "", st);
    });
}

// The result may be longer than the input, since the sharp s becomes "SS". Unlike lower, this has
// no shortcut for ASCII.
std::string upper(std::string_view s) {
    return icu_transform(s, [](UChar* d, int32_t dn, const UChar* src, int32_t sn, UErrorCode* st) {
        return u_strToUpper(d, dn, src, sn, "", st);
    });
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes of 0x80 and above are left alone, so multi-byte UTF-8 sequences pass through intact.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> parts;
    std::string current;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t c = next_code_point(s, i);
        if (is_whitespace(c)) {
            if (!current.empty()) parts.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is collected.
            current.clear();
        } else {
            // Copies the original bytes instead of re-encoding c, so malformed bytes inside a word
            // are kept as they came.
            current.append(s.substr(start, i - start));
        }
    }
    // The last word has no white space after it to push it out.
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view separator) {
    std::vector<std::string> parts;
    // An empty separator would match at every start without moving it, and the loop below would
    // never end; the whole text is returned as one piece.
    if (separator.empty()) {
        parts.emplace_back(s);
        return parts;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(separator, start);
        if (pos == std::string_view::npos) {
            // The remainder is added even when empty, so "a,,b" gives "a", "", "b", "a," gives
            // "a", "" and empty text gives one empty piece.
            parts.emplace_back(s.substr(start));
            break;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + separator.size();
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern matches everywhere, so the text is returned as it is.
    if (from.empty()) return s;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // The search resumes after the inserted text. Otherwise replacing "a" with "aa" would find
        // its own output for ever.
        pos += to.size();
    }
    return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool contains_control_characters(std::string_view s) {
    // The test needs decoded code points: bytes 0x80 to 0x9F also occur inside ordinary UTF-8
    // letters, so a check by byte would refuse normal Cyrillic text.
    for (char32_t c : to_code_points(s)) {
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    }
    return false;
}

std::string quoted(std::string_view s) {
    std::u32string cps = to_code_points(s);
    bool has_single = false, has_double = false;
    for (char32_t c : cps) {
        if (c == U'\'') has_single = true;
        if (c == U'"') has_double = true;
    }
    // Text with both kinds of quote falls back to single quotes, and only the single quotes inside
    // are escaped then.
    char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
    std::string out;
    out.push_back(static_cast<char>(quote));
    // The longest escape, \U with eight digits, takes ten characters and a terminator, so it fits.
    char buf[16];
    for (char32_t c : cps) {
        if (c == quote || c == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (!is_printable(c)) {
            if (c <= 0xFF)
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c <= 0xFFFF)
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out += from_code_point(c);
        }
    }
    out.push_back(static_cast<char>(quote));
    return out;
}

}  // namespace quorvel::text
