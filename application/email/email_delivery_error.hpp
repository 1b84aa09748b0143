#pragma once

#include <exception>
#include <string>

#include "common/errors.hpp"

namespace quorvel::application {

// A technical failure to deliver an e-mail (network, server refusal, time-out). Carries the
// underlying error when there is one.
class EmailDeliveryError : public Error {
public:
    explicit EmailDeliveryError(const std::string& message, std::exception_ptr cause = nullptr)
        : Error(message), cause_(std::move(cause)) {}

    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

}  // namespace quorvel::application
