#include "infrastructure/openai/secret_redaction.hpp"

#include "common/text.hpp"

namespace quorvel::infrastructure::openai {

namespace {

bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '*' || c == '.';
}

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

}  // namespace quorvel::infrastructure::openai
