/*
 * Keeps header fields as a plain list and finds them by scanning it with an ASCII case-insensitive
 * comparison, so order and repeated names survive.
 */
#include "backend/http/http_headers.hpp"

#include <algorithm>

namespace quorvel::backend {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Folds A to Z by hand, independent of the locale; bytes outside that range must match
        // exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The new field goes to the end, even if the replaced one stood earlier.
void HttpHeaders::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void HttpHeaders::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equals_ignoring_case(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        if (equals_ignoring_case(n, name)) return v;
    }
    return std::nullopt;
}

// A field with an empty value still counts as present.
bool HttpHeaders::contains(std::string_view name) const { return get(name).has_value(); }

}  // namespace quorvel::backend
