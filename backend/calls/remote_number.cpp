/*
 * Reduces a typed phone number to the digits and optional leading plus that are dialled, or throws
 * ValueError. The order of the steps matters: outer blanks and a "tel:" prefix go first, SIP
 * addresses are refused before single characters are filtered, and lengths are checked only after
 * "00" has become "+".
 */
#include "backend/calls/remote_number.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

namespace {

constexpr const char* EMPTY = "remote_number cannot be empty.";

// Only the text is lowered, so the prefix must be passed in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text::ascii_lower(std::string(text.substr(0, prefix.size()))) == prefix;
}

}  // namespace

std::string normalize_remote_number(std::string_view remote_number) {
    std::string number = text::strip(remote_number);
    if (number.empty()) throw ValueError(EMPTY);
    if (starts_with_ignoring_case(number, "tel:")) {
        number = text::strip(std::string_view(number).substr(4));
        if (number.empty()) throw ValueError(EMPTY);
    }
    if (starts_with_ignoring_case(number, "sip:") || starts_with_ignoring_case(number, "sips:") ||
        number.find('@') != std::string::npos) {
        throw ValueError("remote_number must be a phone number or SIP extension, not a SIP URI.");
    }

    // Only ASCII digits are kept: the number goes into the INVITE's request URI as it is, and other
    // scripts' digits would not reach the far end as the same number.
    std::string kept;
    for (const char c : number) {
        if ((c >= '0' && c <= '9') || c == '+') {
            kept.push_back(c);
        } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') {
            continue;
        } else {
            throw ValueError("remote_number contains unsupported characters. Use digits and optional leading '+' only.");
        }
    }
    if (kept.empty()) throw ValueError(EMPTY);
    // Checked once the separators are gone, so "(+49) 30" passes here while "49+30" is refused.
    if (std::count(kept.begin(), kept.end(), '+') > 1 || kept.find('+', 1) != std::string::npos) {
        throw ValueError("'+' is allowed only once at the beginning of remote_number.");
    }
    // "0049 30 123456" arrives as "004930123456" and becomes "+4930123456", whose ten digits pass
    // the checks below. "00" alone becomes "+" and is refused for having no digits.
    if (kept.rfind("00", 0) == 0) kept = "+" + kept.substr(2);

    const bool international = kept.front() == '+';
    const std::string digits = international ? kept.substr(1) : kept;
    if (digits.empty()) throw ValueError("remote_number must contain digits after the optional leading '+'.");
    // Without a plus the number may be a short extension such as "101", so no length or
    // first-digit rule applies.
    if (international) {
        if (digits.size() < 7) throw ValueError("International remote_number is too short.");
        if (digits.size() > 15) throw ValueError("International remote_number exceeds the 15-digit E.164 limit.");
        if (digits.front() == '0') throw ValueError("International remote_number must start with a non-zero country code.");
    }
    return kept;
}

}  // namespace quorvel::backend
