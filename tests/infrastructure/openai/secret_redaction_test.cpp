#include "infrastructure/openai/secret_redaction.hpp"

#include <gtest/gtest.h>

namespace quorvel::infrastructure::openai {
namespace {

TEST(SecretRedactionTest, RemovesTheKeyItsTailAndEveryKeyShapedToken) {
    const std::string key = "sentinel-KEY-0123456789abcdef";
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Incorrect API key provided: " + key + ". See docs.", "Incorrect API key provided: [redacted]. See docs."},
        {"key ending ...89abcdef was refused", "key ending ...[redacted] was refused"},
        {"Incorrect API key provided: sk-proj-abc***************wxyz.", "Incorrect API key provided: [redacted]."},
        {"tokens sk-live_1 and sk-2 here", "tokens [redacted] and [redacted] here"},
        {"desk-top is not a key", "desk-top is not a key"},
        {"nothing secret", "nothing secret"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in, key), c.out) << c.in;
}

TEST(SecretRedactionTest, AShortKeyIsStillRemovedWhole) {
    EXPECT_EQ(redact_secrets("got abc!", "abc"), "got [redacted]!");
    EXPECT_EQ(redact_secrets("no key at all", ""), "no key at all");
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
