/*
 * Prepares text from the service for messages and logs: redact_secrets takes keys out, then
 * printable_service_text escapes and shortens what is left, and callers have to keep this order
 * because a key cut short would no longer match.
 */
#include "infrastructure/openai/secret_redaction.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"

namespace quorvel::infrastructure::openai {

namespace {

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '*' || c == '.';
}

// "sk-" starts a token only when no token character stands before it, so "risk-free" is kept,
// while "key sk-ab12. Next" becomes "key [redacted]. Next".
std::string redact_sk_tokens(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool at_token = text.compare(i, 3, "sk-") == 0 && (i == 0 || !is_token_char(text[i - 1]));
        if (!at_token) {
            out += text[i++];
            continue;
        }
        std::size_t end = i + 3;
        while (end < text.size() && is_token_char(text[end])) ++end;
        // A sentence may end right after the token: keep its full stop.
        while (end > i + 3 && text[end - 1] == '.') --end;
        out += kRedacted;
        i = end;
    }
    return out;
}

}  // namespace

// The whole key is replaced before its tail; the other way round, the key would no longer match.
// With a key ending in 12345678, "sk-****12345678" first becomes "sk-****[redacted]", and the
// token pass then replaces the "sk-****" too.
std::string redact_secrets(std::string_view text, std::string_view api_key) {
    std::string out(text);
    if (!api_key.empty()) {
        out = text::replace_all(std::move(out), api_key, kRedacted);
        // Providers echo a masked key as its first and last few characters; the tail alone would
        // still identify it.
        if (api_key.size() >= 8) out = text::replace_all(std::move(out), api_key.substr(api_key.size() - 8), kRedacted);
    }
    return redact_sk_tokens(out);
}

// An escape counts as one of max_chars, and the dots appear only when something is cut: with a
// limit of 3, "abc" stays and "abcd" becomes "abc...".
std::string printable_service_text(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars + 8));
    std::size_t kept = 0;
    char escape[16];
    for (const char32_t c : text::to_code_points(text)) {
        if (kept == max_chars) {
            out += "...";
            break;
        }
        ++kept;
        if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (text::is_control(c) || c == 0x2028 || c == 0x2029) {
            std::snprintf(escape, sizeof escape, c <= 0xFF ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += text::from_code_point(c);
        }
    }
    return out;
}

}  // namespace quorvel::infrastructure::openai
