#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/api/backend_api_error.hpp"

namespace quorvel::testing {

// Runs `operation`, which must fail with a BackendApiError of exactly this message and status.
inline void expect_api_error(const std::function<void()>& operation, const std::string& message,
                             std::optional<int> status) {
    try {
        operation();
        ADD_FAILURE() << "no BackendApiError; expected \"" << message << "\"";
    } catch (const desktop::BackendApiError& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.status_code(), status) << message;
    }
}

}  // namespace quorvel::testing
