/*
 * Normalizes the base address and checks the time-out, throwing ValueError for values that cannot
 * be used.
 */
#pragma once

#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::desktop {

// The base address trimmed, every trailing "/" dropped; empty is refused.
inline std::string normalize_base_url(const std::string& base_url) {
    std::string normalized = text::strip(base_url);
    while (!normalized.empty() && normalized.back() == '/') normalized.pop_back();
    // Text made only of slashes, such as "//", ends up here too.
    if (normalized.empty()) throw ValueError("base_url cannot be empty.");
    return normalized;
}

inline double checked_timeout(double timeout_seconds) {
    // The negated comparison also catches NaN, which compares false with everything; infinity
    // needs the second test.
    if (!(timeout_seconds > 0.0) || !std::isfinite(timeout_seconds)) {
        throw ValueError("timeout_seconds must be greater than zero.");
    }
    return timeout_seconds;
}

}  // namespace quorvel::desktop
