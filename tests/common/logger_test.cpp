#include <gtest/gtest.h>

#include <string>

#include "common/logger.hpp"
#include "tests/support/log_capture.hpp"

namespace {

// What a peer writes into a reason phrase or realm reaches the log on one line, its control bytes
// visible as escapes, and other text (Cyrillic included) unchanged.
TEST(Logger, ControlBytesFromPeersAreEscapedOnOneLine) {
    const struct {
        std::string message, written;
    } cases[] = {
        {"401 Unauthorized", "[sip-registration] 401 Unauthorized"},
        {"realm=evil\r\n[server] forged line", "[sip-registration] realm=evil\\r\\n[server] forged line"},
        {"tab\there", "[sip-registration] tab\\there"},
        {std::string("bell\x07 esc\x1b[2J del\x7f nul") + '\0' + "!",
         "[sip-registration] bell\\x07 esc\\x1b[2J del\\x7f nul\\x00!"},
        {"Не удалось", "[sip-registration] Не удалось"},
    };
    for (const auto& c : cases) {
        quorvel::testing::LogCapture log;
        quorvel::Logger("[sip-registration]").info(c.message);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], c.written);
    }
}

}  // namespace
