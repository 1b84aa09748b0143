#pragma once

#include <optional>
#include <string>

#include "common/errors.hpp"

namespace quorvel::desktop {

// The one error of a failed exchange with the server. Its message is the text the pages show;
// `status_code` is the HTTP status of a refusing answer, nothing when no answer was usable.
class BackendApiError : public Error {
public:
    explicit BackendApiError(const std::string& message, std::optional<int> status_code = std::nullopt)
        : Error(message), status_code_(status_code) {}

    std::optional<int> status_code() const { return status_code_; }

private:
    std::optional<int> status_code_;
};

}  // namespace quorvel::desktop
