#pragma once

#include <memory>
#include <string_view>

#include "application/email/email_service.hpp"

namespace quorvel::infrastructure {

enum class EmailDeliveryMode { console, smtp };

std::string_view to_string(EmailDeliveryMode mode);

// EMAIL_DELIVERY_MODE, trimmed and lower-cased, default "console". Throws StateError
// "EMAIL_DELIVERY_MODE must be 'console' or 'smtp'." for any other value, a blank one included.
EmailDeliveryMode email_delivery_mode_from_environment();

// ConsoleEmailService, or SMTPEmailService::from_environment (whose errors pass through).
std::unique_ptr<application::EmailService> create_email_service(EmailDeliveryMode mode);

}  // namespace quorvel::infrastructure
