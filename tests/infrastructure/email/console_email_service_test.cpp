/*
 * Tests the email service that prints messages to the console instead of sending them. A log
 * capture takes the place of standard output, and the captured entries are joined into one text
 * for comparison. The first test fixes the exact layout of a block; the second sends from several
 * threads through one service and checks that every block stays in one piece.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "application/email/email_message.hpp"
#include "infrastructure/email/console_email_service.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using quorvel::application::EmailMessage;
using quorvel::infrastructure::ConsoleEmailService;

// Standard output as the log sink receives it, one entry per write.
std::string printed(const quorvel::testing::LogCapture& capture) {
    std::string text;
    // The capture holds entries without their final line end, so one is put back after each.
    for (const auto& line : capture.lines()) text += line + "\n";
    return text;
}

TEST(ConsoleEmailService, PrintsTheBlockLineForLine) {
    quorvel::testing::LogCapture output;
    ConsoleEmailService service;
    // The recipient is given with blanks and capitals, and is printed trimmed and in lower case.
    // The body's own final newline adds no blank line before the closing rule.
    service.send(EmailMessage(" Ivan@Example.com ", "Приглашение в Quorvel",
                              "Здравствуйте!\n\nСсылка: http://127.0.0.1:8000/register?token=abc\n"));
    const std::string equals(72, '='), dashes(72, '-');
    EXPECT_EQ(printed(output), "\n" + equals + "\nEMAIL DELIVERY MODE: CONSOLE\n" + equals +
                                 "\nTo: ivan@example.com\nSubject: Приглашение в Quorvel\n" + dashes +
                                 "\nЗдравствуйте!\n\nСсылка: http://127.0.0.1:8000/register?token=abc\n" + equals +
                                 "\n\n");
}

TEST(ConsoleEmailService, BlocksFromSeveralThreadsDoNotInterleave) {
    quorvel::testing::LogCapture output;
    ConsoleEmailService service;
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&service, i] {
            for (int j = 0; j < 25; ++j) {
                service.send(EmailMessage("u" + std::to_string(i) + "@example.com", "s", "line one\nline two"));
            }
        });
    }
    // All senders must finish before the capture is read, or the block count would depend on
    // timing.
    for (auto& t : senders) t.join();
    const std::string text = printed(output);
    const std::string equals(72, '=');
    // Each block: its "To:" line is followed directly by its own subject, rule, body and closing rule.
    std::size_t blocks = 0;
    for (auto at = text.find("To: "); at != std::string::npos; at = text.find("To: ", at + 1)) {
        const auto end = text.find('\n', at);
        // Length of what must follow the "To:" line: 9 for "Subject: ", 2 for "s" and its newline,
        // 73 for a rule with its newline, 18 for the two body lines and 73 for the closing rule.
        const std::string rest = text.substr(end + 1, 9 + 2 + 73 + 18 + 73);
        EXPECT_EQ(rest, "Subject: s\n" + std::string(72, '-') + "\nline one\nline two\n" + equals + "\n");
        ++blocks;
    }
    // Four threads with 25 messages each.
    EXPECT_EQ(blocks, 100u);
}

}  // namespace
