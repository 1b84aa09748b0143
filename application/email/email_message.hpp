#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace quorvel::application {

// One plain-text e-mail to one recipient, validated and normalised when it is built. The recipient
// and the subject travel in SMTP commands and headers, so neither may carry control characters.
class EmailMessage {
public:
    // Throws ValueError: "recipient cannot be empty.", "recipient must be a valid email address.",
    // "recipient cannot contain control characters.", "subject cannot be empty.",
    // "subject cannot contain control characters.", "text_body cannot be empty.".
    EmailMessage(std::string_view recipient, std::string_view subject, std::string_view text_body);

    // Stripped and lower-cased.
    const std::string& recipient() const { return recipient_; }
    const std::string& subject() const { return subject_; }
    // Stripped, so a trailing line feed of the caller is not part of the message.
    const std::string& text_body() const { return text_body_; }

    bool operator==(const EmailMessage&) const = default;

private:
    std::string recipient_;
    std::string subject_;
    std::string text_body_;
};

std::ostream& operator<<(std::ostream& out, const EmailMessage& message);

}  // namespace quorvel::application
