#pragma once

#include <optional>
#include <string>

#include "application/email/email_service.hpp"

namespace quorvel::infrastructure {

struct SmtpSettings {
    std::string host;
    long long port = 0;
    std::string from_email;
    std::string from_name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool use_tls = true;
    bool use_ssl = false;
    double timeout_seconds = 15.0;
};

// Hands each message to an SMTP server on a connection of its own: plain, upgraded with STARTTLS,
// or TLS from the first byte; with a login when a user name is configured. TLS always verifies the
// server's certificate and host name against the system's trust store. The password stays in this
// object's memory and is written to no output, message or error text.
class SMTPEmailService : public application::EmailService {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 15.0;
    static constexpr long long DEFAULT_PORT = 587;
    static constexpr const char* DEFAULT_FROM_NAME = "Quorvel Platform";
    static constexpr const char* DELIVERY_FAILURE_MESSAGE = "Не удалось отправить электронное письмо.";

    // Throws ValueError: "host cannot be empty.", "host cannot contain line breaks.",
    // "port must be between 1 and 65535.", the same two text checks for from_email and from_name,
    // "from_email must be a valid email address.", "username and password must both be configured
    // or both be empty.", "use_tls and use_ssl cannot both be enabled.",
    // "timeout_seconds must be greater than zero.", "timeout_seconds must be a finite number.".
    explicit SMTPEmailService(SmtpSettings settings);
    ~SMTPEmailService() override;
    SMTPEmailService(const SMTPEmailService&) = default;
    SMTPEmailService& operator=(const SMTPEmailService&) = default;

    // Reads SMTP_HOST, SMTP_PORT (587), SMTP_FROM_EMAIL, SMTP_FROM_NAME ("Quorvel Platform"),
    // SMTP_USERNAME, SMTP_PASSWORD (taken exactly as set), SMTP_USE_TLS (true), SMTP_USE_SSL (false)
    // and SMTP_TIMEOUT_SECONDS (15.0). Throws StateError: "{variable} must be a boolean value.",
    // "SMTP_HOST is not configured.", "SMTP_FROM_EMAIL is not configured.",
    // "SMTP_PORT must be an integer.", "SMTP_TIMEOUT_SECONDS must be a number."; then the
    // constructor's ValueErrors.
    static SMTPEmailService from_environment();

    // Throws EmailDeliveryError with DELIVERY_FAILURE_MESSAGE, the underlying failure as its cause.
    void send(const application::EmailMessage& message) override;

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& from_email() const { return from_email_; }
    const std::string& from_name() const { return from_name_; }
    const std::optional<std::string>& username() const { return username_; }
    bool has_password() const { return password_.has_value(); }
    bool use_tls() const { return use_tls_; }
    bool use_ssl() const { return use_ssl_; }
    double timeout_seconds() const { return timeout_seconds_; }

private:
    void deliver(const std::string& recipient, const std::string& mail) const;

    std::string host_;
    int port_ = 0;
    std::string from_email_;
    std::string from_name_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    bool use_tls_ = true;
    bool use_ssl_ = false;
    double timeout_seconds_ = DEFAULT_TIMEOUT_SECONDS;
};

}  // namespace quorvel::infrastructure
