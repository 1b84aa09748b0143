/*
 * Sends each e-mail over an SMTP session opened for that message alone, using settings checked
 * once at construction. `from_environment` turns variables into an `SmtpSettings`, and the
 * constructor validates and normalises that struct, so both ways of building the service obey the
 * same rules. `send` composes the mail text and passes it to `deliver`, which runs the session in
 * protocol order: greeting, optional TLS upgrade, optional login, mail, quit. Delivery failures
 * leave as a single error type with the cause attached, while a bad goodbye after acceptance is
 * only logged.
 */
#include "infrastructure/email/smtp_email_service.hpp"

#include <openssl/crypto.h>

#include <cmath>
#include <exception>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/email/mime_message.hpp"
#include "infrastructure/email/smtp_client.hpp"

namespace quorvel::infrastructure {

namespace {

const Logger& logger() {
    static const Logger instance("[email]");
    return instance;
}

// Strips first and checks afterwards, so only a line break that survives stripping is refused.
// These values end up in mail headers and SMTP dialogue, where a line break ends the line and the
// rest would be read as a new one.
std::string required_line(std::string_view value, std::string_view field_name) {
    std::string stripped = text::strip(value);
    if (stripped.empty()) throw ValueError(std::string(field_name) + " cannot be empty.");
    if (stripped.find_first_of("\r\n") != std::string::npos) {
        throw ValueError(std::string(field_name) + " cannot contain line breaks.");
    }
    return stripped;
}

}  // namespace

SMTPEmailService::SMTPEmailService(SmtpSettings settings) {
    host_ = required_line(settings.host, "host");
    // The range is checked while the port is still a `long long`; narrowing to `int` first could
    // turn an oversized number into one that looks valid.
    if (settings.port < 1 || settings.port > 65535) throw ValueError("port must be between 1 and 65535.");
    port_ = static_cast<int>(settings.port);
    from_email_ = text::lower(required_line(settings.from_email, "from_email"));
    const auto at = from_email_.rfind('@');
    if (at == std::string::npos || from_email_.find('.', at + 1) == std::string::npos) {
        throw ValueError("from_email must be a valid email address.");
    }
    from_name_ = required_line(settings.from_name, "from_name");
    if (settings.username) {
        std::string name = text::strip(*settings.username);
        if (!name.empty()) username_ = std::move(name);
    }
    // Unlike the user name, the password is not stripped, since spaces may belong to it. An empty
    // one counts as absent.
    if (settings.password && !settings.password->empty()) password_ = std::move(settings.password);
    // Compares presence after blanks have been dropped, so a user name of only spaces with a real
    // password is refused. `deliver` relies on this pairing when it dereferences the password
    // after testing only the user name.
    if (username_.has_value() != password_.has_value()) {
        throw ValueError("username and password must both be configured or both be empty.");
    }
    if (settings.use_tls && settings.use_ssl) throw ValueError("use_tls and use_ssl cannot both be enabled.");
    use_tls_ = settings.use_tls;
    use_ssl_ = settings.use_ssl;
    // Written as a negation so that NaN, for which every comparison is false, is refused here too.
    // Only positive infinity gets as far as the next check.
    if (!(settings.timeout_seconds > 0)) throw ValueError("timeout_seconds must be greater than zero.");
    if (!std::isfinite(settings.timeout_seconds)) throw ValueError("timeout_seconds must be a finite number.");
    timeout_seconds_ = settings.timeout_seconds;
}

SMTPEmailService::~SMTPEmailService() {
    // Overwrites the password before its memory is released; a plain memset just before that could
    // be optimised away. Each copy of the service holds its own string and wipes it in its own
    // destructor.
    if (password_ && !password_->empty()) OPENSSL_cleanse(password_->data(), password_->size());
}

SMTPEmailService SMTPEmailService::from_environment() {
    const bool use_tls = flag_setting<StateError>("SMTP_USE_TLS", true, "SMTP_USE_TLS must be a boolean value.");
    const bool use_ssl = flag_setting<StateError>("SMTP_USE_SSL", false, "SMTP_USE_SSL must be a boolean value.");

    SmtpSettings settings;
    settings.host = text::strip(get_env_or("SMTP_HOST", ""));
    settings.from_email = text::strip(get_env_or("SMTP_FROM_EMAIL", ""));
    settings.from_name = text::strip(get_env_or("SMTP_FROM_NAME", DEFAULT_FROM_NAME));
    const std::string username = text::strip(get_env_or("SMTP_USERNAME", ""));
    std::string password = get_env_or("SMTP_PASSWORD", "");

    // Checked here so that a missing variable is reported by its name as a StateError, before the
    // constructor would report an empty field as a ValueError.
    if (settings.host.empty()) throw StateError("SMTP_HOST is not configured.");
    if (settings.from_email.empty()) throw StateError("SMTP_FROM_EMAIL is not configured.");
    // A port with more digits than fit is out of range, which the constructor's range check reports.
    settings.port = integer_setting<StateError>("SMTP_PORT", 587, "SMTP_PORT must be an integer.",
                                                {.saturate_whole_numbers = true});
    // Infinity and NaN are no time-out a connection can wait for.
    settings.timeout_seconds =
        number_setting<StateError>("SMTP_TIMEOUT_SECONDS", 15.0, "SMTP_TIMEOUT_SECONDS must be a number.");

    if (!username.empty()) settings.username = username;
    if (!password.empty()) settings.password = password;
    // `settings` holds its own copy by now, so this local one is wiped at once.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    settings.use_tls = use_tls;
    settings.use_ssl = use_ssl;
    SMTPEmailService service(std::move(settings));
    return service;
}

void SMTPEmailService::send(const application::EmailMessage& message) {
    mime::MailFields fields;
    fields.from_name = from_name_;
    fields.from_email = from_email_;
    fields.to = message.recipient();
    fields.subject = message.subject();
    fields.text_body = message.text_body();
    fields.date = std::chrono::system_clock::now();
    fields.message_id = mime::make_message_id(from_email_);
    // Composed outside the try block, so a failure to build the message keeps its own type and is
    // not reported as a delivery failure.
    const std::string mail = mime::build_message(fields);
    try {
        deliver(message.recipient(), mail);
    } catch (const std::exception&) {
        throw application::EmailDeliveryError(DELIVERY_FAILURE_MESSAGE, std::current_exception());
    }
}

void SMTPEmailService::deliver(const std::string& recipient, const std::string& mail) const {
    SmtpClient client(host_, port_, use_ssl_, timeout_seconds_);
    try {
        client.hello();
        if (use_tls_ && !use_ssl_) {
            client.start_tls();
            // STARTTLS discards what was learned before it, so the client must greet again on the
            // encrypted channel before it logs in or sends.
            client.hello();
        }
        // Comes after the TLS step so that, with either TLS mode on, the login travels encrypted.
        if (username_) client.authenticate(*username_, *password_);
        client.send_mail(from_email_, recipient, mail);
    } catch (...) {
        // Tries to end the session without hiding the first failure; the bare `throw` passes that
        // on with its type intact, for `send` to wrap.
        client.quit_quietly();
        throw;
    }
    // The server took responsibility for the message with its 250: a session that then ends badly
    // is worth a line in the log, but reporting it as a failed delivery would cancel an invitation
    // whose e-mail is already on its way.
    try {
        client.quit();
    } catch (const std::exception& e) {
        logger().warning(std::string("message accepted, but the session did not end cleanly: ") + e.what());
    }
}

}  // namespace quorvel::infrastructure
