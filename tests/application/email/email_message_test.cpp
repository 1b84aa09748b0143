/*
 * Checks the value that carries one e-mail and the error that reports a failed delivery. A message
 * is trimmed and validated while it is constructed, so an EmailMessage that exists has passed the
 * recipient, subject and body checks, in that order. Its printed form leaves the body out, and the
 * error can carry the exception that caused it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "application/email/email_service.hpp"
#include "common/errors.hpp"

using namespace quorvel;
using namespace quorvel::application;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(EmailMessage, NormalisesRecipientSubjectAndBody) {
    EmailMessage message("  New.Hire@Example.COM ", "  Invitation  ", "\n Hello,\n\nfollow the link.\n\n");
    EXPECT_EQ(message.recipient(), "new.hire@example.com");
    EXPECT_EQ(message.subject(), "Invitation");
    EXPECT_EQ(message.text_body(), "Hello,\n\nfollow the link.");
    // The address check is a loose one: a second at sign is accepted.
    EXPECT_EQ(EmailMessage("a@b@c.example", "s", "b").recipient(), "a@b@c.example");
}

TEST(EmailMessage, RefusesInTheDocumentedOrder) {
    // Rows leave later fields empty, so they also show that the earlier field is reported first.
    // The row with a NUL gives its length, 12, because a string built from the bare literal would
    // end after the "a".
    struct Case {
        std::string recipient, subject, text_body;
        const char* message;
    } cases[] = {
        {" \t ", "", "", "recipient cannot be empty."},
        {"first.last@localhost", "", "", "recipient must be a valid email address."},
        {"no-at-sign.example", "", "", "recipient must be a valid email address."},
        // A recipient that would smuggle a second SMTP command or header is refused outright.
        {"a@b.example\r\nRCPT TO:<x@evil.example>", "", "", "recipient cannot contain control characters."},
        {"a@b.example>\nBcc: x@evil.example", "", "", "recipient cannot contain control characters."},
        {std::string("a\0@b.example", 12), "", "", "recipient cannot contain control characters."},
        {"a@b.example", "  ", "", "subject cannot be empty."},
        {"a@b.example", "Hi\r\nBcc: x@evil.example", "", "subject cannot contain control characters."},
        {"a@b.example", "Hi", " \n\n ", "text_body cannot be empty."},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, as the rows share one expectation.
        SCOPED_TRACE(c.message);
        EXPECT_THAT([&] { EmailMessage(c.recipient, c.subject, c.text_body); },
                    ThrowsMessage<ValueError>(StrEq(c.message)));
    }
}

TEST(EmailMessage, PrintedFormLeavesTheBodyOut) {
    // An invitation's body carries its one-time registration link.
    std::ostringstream printed;
    printed << EmailMessage("a@b.example", "Invitation", "https://app.example/register?token=secret-token");
    EXPECT_THAT(printed.str(), HasSubstr("recipient='a@b.example'"));
    EXPECT_THAT(printed.str(), Not(HasSubstr("secret-token")));
}

TEST(EmailDeliveryError, KeepsItsCause) {
    // Keeps the exception alive after the catch block ends, so it can be rethrown later with its
    // original type.
    std::exception_ptr cause;
    try {
        throw std::runtime_error("connection refused");
    } catch (...) {
        cause = std::current_exception();
    }
    EmailDeliveryError error("Could not deliver the e-mail.", cause);
    EXPECT_STREQ(error.what(), "Could not deliver the e-mail.");
    EXPECT_THROW(std::rethrow_exception(error.cause()), std::runtime_error);
    // Without a cause the stored pointer is null and tests false. Check that before rethrowing,
    // since std::rethrow_exception must not be given a null pointer.
    EXPECT_FALSE(EmailDeliveryError("no cause").cause());
    // A delivery failure is a service error, not a malformed argument.
    const Error& as_error = error;
    EXPECT_EQ(dynamic_cast<const ValueError*>(&as_error), nullptr);
}
