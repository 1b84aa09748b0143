/*
 * Chooses how mail leaves the server: an environment variable is turned into a mode, and the mode
 * into a newly built service that the caller owns.
 */
#include "infrastructure/email/email_delivery.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/email/console_email_service.hpp"
#include "infrastructure/email/smtp_email_service.hpp"

namespace quorvel::infrastructure {

std::string_view to_string(EmailDeliveryMode mode) {
    return mode == EmailDeliveryMode::smtp ? "smtp" : "console";
}

EmailDeliveryMode email_delivery_mode_from_environment() {
    // Trimming and lower-casing come first, so " SMTP " selects smtp.
    const std::string value = text::lower(text::strip(get_env_or("EMAIL_DELIVERY_MODE", "console")));
    if (value == "console") return EmailDeliveryMode::console;
    if (value == "smtp") return EmailDeliveryMode::smtp;
    throw StateError("EMAIL_DELIVERY_MODE must be 'console' or 'smtp'.");
}

std::unique_ptr<application::EmailService> create_email_service(EmailDeliveryMode mode) {
    // The SMTP settings are read here, so a faulty one shows up when the service is created, not
    // at the first mail.
    if (mode == EmailDeliveryMode::smtp) {
        return std::make_unique<SMTPEmailService>(SMTPEmailService::from_environment());
    }
    return std::make_unique<ConsoleEmailService>();
}

}  // namespace quorvel::infrastructure
