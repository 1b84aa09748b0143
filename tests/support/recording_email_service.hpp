#pragma once

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "application/email/email_service.hpp"

namespace quorvel::testing {

// Keeps every message handed over, or refuses them with a delivery error while told to.
class RecordingEmailService final : public application::EmailService {
public:
    void send(const application::EmailMessage& message) override {
        std::lock_guard lock(mutex_);
        if (failing_) throw application::EmailDeliveryError("SMTP server refused the message.");
        sent_.push_back(message);
    }

    void set_failing(bool failing) {
        std::lock_guard lock(mutex_);
        failing_ = failing;
    }

    std::vector<application::EmailMessage> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    bool failing_ = false;
    std::vector<application::EmailMessage> sent_;
};

}  // namespace quorvel::testing
