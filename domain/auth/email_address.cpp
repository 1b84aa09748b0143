/*
 * Brings an address into one comparable form, then applies a loose shape test to that form.
 */
#include "domain/auth/email_address.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

std::string normalize_email_address(std::string_view value) {
    return text::lower(text::strip(value));
}

bool is_valid_email_address(std::string_view normalized) {
    const auto at = normalized.rfind('@');
    if (at == std::string_view::npos) return false;
    return normalized.substr(at + 1).find('.') != std::string_view::npos;
}

std::string require_email_address(std::string_view value, const EmailAddressMessages& messages) {
    std::string normalized = normalize_email_address(value);
    // Tested before the shape, so blank input gets its own message.
    if (normalized.empty()) throw ValueError(std::string(messages.empty));
    if (!is_valid_email_address(normalized)) throw ValueError(std::string(messages.invalid));
    return normalized;
}

}  // namespace quorvel::domain
