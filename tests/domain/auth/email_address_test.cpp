/*
 * Runs require_email_address over a table: it returns the trimmed, lower-cased address, or throws
 * ValueError with the caller's text for blank or for malformed input.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "domain/auth/email_address.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {
// Marker texts that prove the message is taken from the caller, with the blank case first and the
// malformed case second.
constexpr EmailAddressMessages kMessages{"empty!", "invalid!"};
}

TEST(EmailAddressRule, NormalisesAndJudgesThePartAfterTheLastAtSign) {
    struct Case {
        const char* input;
        const char* stored;  // nullptr: refused
        const char* message;
    } cases[] = {
        {"  Anna.Smith@Example.COM \t", "anna.smith@example.com", nullptr},
        {"ПОЧТА@Пример.РФ", "почта@пример.рф", nullptr},
        {"@example.com", "@example.com", nullptr},  // an empty local part passes
        {"a@.", "a@.", nullptr},                    // a dot at either end of the domain passes
        {"a@b@c.d", "a@b@c.d", nullptr},            // judged by the part after the last at sign
        {"first.last@localhost", nullptr, "invalid!"},
        {"a@b.c@localhost", nullptr, "invalid!"},
        {"no-at-sign.example.com", nullptr, "invalid!"},
        {" \t\u00a0 ", nullptr, "empty!"},
        {"", nullptr, "empty!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Accepted rows have a null message, so it may be read only in the refusing branch, where
        // StrEq makes a string from it.
        if (c.stored) {
            EXPECT_EQ(require_email_address(c.input, kMessages), c.stored);
        } else {
            EXPECT_THAT([&] { require_email_address(c.input, kMessages); },
                        ThrowsMessage<ValueError>(StrEq(c.message)));
        }
    }
}
