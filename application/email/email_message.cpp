/*
 * Checks the recipient, then the subject, then the body, so the first bad field decides which
 * ValueError the caller gets. Each value is normalised before it is stored, and a throw in the
 * constructor leaves no message behind. Printing works on the stored forms.
 */
#include "application/email/email_message.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "domain/shared/field_rules.hpp"

namespace quorvel::application {

namespace {

constexpr domain::EmailAddressMessages kRecipientMessages{"recipient cannot be empty.",
                                                          "recipient must be a valid email address."};

// White space alone counts as empty. The field name opens the error text: "subject" gives "subject
// cannot be empty."
std::string require_text(std::string_view value, std::string_view field_name) {
    std::string stripped = text::strip(value);
    if (stripped.empty()) throw ValueError(std::string(field_name) + " cannot be empty.");
    return stripped;
}

}  // namespace

EmailMessage::EmailMessage(std::string_view recipient, std::string_view subject, std::string_view text_body) {
    recipient_ = domain::require_email_address(recipient, kRecipientMessages);
    domain::rules::refuse_control_characters(recipient_, "recipient");
    subject_ = require_text(subject, "subject");
    // Works on the stripped subject, so only control characters left after trimming are refused.
    // The body gets no such check, since it may span lines.
    domain::rules::refuse_control_characters(subject_, "subject");
    text_body_ = require_text(text_body, "text_body");
}

std::ostream& operator<<(std::ostream& out, const EmailMessage& message) {
    // The body of an invitation carries its one-time link, so only its length is shown.
    return out << "EmailMessage(recipient=" << text::quoted(message.recipient())
               << ", subject=" << text::quoted(message.subject()) << ", text_body=<"
               << text::length(message.text_body()) << " characters>)";
}

}  // namespace quorvel::application
