/*
 * Tests the building of email text: address headers, encoded subjects, body transfer encoding,
 * dates and message ids. Header functions are called directly and their folded output is split
 * into lines, measured, and decoded back to the original text. Whole messages are built from a
 * MailFields value, once with an ASCII body and once with a Cyrillic one, to see which encoding is
 * chosen.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "infrastructure/email/mime_message.hpp"

namespace {

namespace mime = quorvel::infrastructure::mime;

std::vector<std::string> crlf_lines(const std::string& text) { return quorvel::text::split(text, "\r\n"); }

// Decodes a folded run of "=?utf-8?b?...?=" words, checking that each word alone is whole UTF-8
// (a word that splits a character is garbled by many readers).
std::string decode_words(const std::string& value) {
    std::string out;
    for (const auto& piece : quorvel::text::split_whitespace(value)) {
        // The prefix takes 10 characters and the "?=" at the end takes 2, hence the minimum of 12
        // here and the substr of size minus 12 below.
        EXPECT_TRUE(piece.rfind("=?utf-8?b?", 0) == 0 && piece.size() >= 12 &&
                    piece.compare(piece.size() - 2, 2, "?=") == 0)
            << piece;
        // 75 characters is the limit that the MIME header standard sets for one encoded word.
        EXPECT_LE(piece.size(), 75u);
        const auto bytes = quorvel::base64_decode(piece.substr(10, piece.size() - 12));
        EXPECT_TRUE(bytes.has_value()) << piece;
        EXPECT_TRUE(quorvel::text::is_valid_utf8(*bytes)) << piece;
        out += *bytes;
    }
    return out;
}

TEST(MimeMessage, DisplayNameForms) {
    struct Case {
        std::string name, expected;
    };
    // One case for each form: plain text stays bare, a comma forces quotes, quotes and backslashes
    // inside get a backslash, and non-ASCII text becomes an encoded word. The address itself stays
    // outside the quoting and encoding.
    const std::vector<Case> cases = {
        {"Quorvel Platform", "Quorvel Platform <noreply@q.test>"},
        {"Quorvel, Inc.", "\"Quorvel, Inc.\" <noreply@q.test>"},
        {"Say \"hi\" \\ bye", "\"Say \\\"hi\\\" \\\\ bye\" <noreply@q.test>"},
        {"Кворвел", "=?utf-8?b?0JrQstC+0YDQstC10Ls=?= <noreply@q.test>"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime::format_mailbox(c.name, "noreply@q.test"), c.expected);

    // A long name folds, and the address moves to a line of its own rather than overflow.
    const std::string long_name = "Платформа телефонного перевода «Кворвел»";
    const std::string mailbox = mime::format_mailbox(long_name, "no-reply-invitations@quorvel.example.com");
    // The header name is put in front because it uses up room on the first line; without it a line
    // could pass here and still be too long in the message.
    for (const auto& line : crlf_lines("From: " + mailbox)) EXPECT_LE(line.size(), 78u) << line;
    const auto angle = mailbox.rfind("\r\n <");
    ASSERT_NE(angle, std::string::npos);
    EXPECT_EQ(decode_words(mailbox.substr(0, angle)), long_name);
}

TEST(MimeMessage, LongCyrillicSubjectFoldsIntoWholeCharacterWords) {
    const std::string subject = "Приглашение в компанию «Кворвел» — подтвердите регистрацию сотрудника сегодня ✓";
    const std::string value = mime::encode_unstructured("Subject", subject);
    const auto lines = crlf_lines("Subject: " + value);
    EXPECT_GT(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_LE(line.size(), 78u) << line;
    // A continuation line has to begin with a blank, or a reader would take it for a new header.
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].front(), ' ');
    EXPECT_EQ(decode_words(value), subject);

    EXPECT_EQ(mime::encode_unstructured("Subject", "Invitation to Quorvel"), "Invitation to Quorvel");
    // Plain ASCII that would overflow the line is encoded too rather than left overlong.
    const std::string long_ascii(120, 'x');
    // decode_words also checks the form of each word, so this fails if the 120 characters are left
    // as they are.
    EXPECT_EQ(decode_words(mime::encode_unstructured("Subject", long_ascii)), long_ascii);
}

TEST(MimeMessage, BodyEncodingAndLineEnds) {
    // The body mixes all three line ends: LF, CR LF and a lone CR. Each must come out as CR LF,
    // and the last line gains one too. The leading dot stays single here, since doubling it
    // belongs to the SMTP transfer.
    mime::MailFields fields{"Quorvel Platform", "noreply@q.test", "ivan@example.com", "Hello",
                            "first\nsecond\r\nthird\r.dot line", std::chrono::system_clock::time_point{},
                            "<id@q.test>"};
    std::string mail = mime::build_message(fields);
    EXPECT_NE(mail.find("Content-Transfer-Encoding: 7bit\r\n\r\nfirst\r\nsecond\r\nthird\r\n.dot line\r\n"),
              std::string::npos);
    // No bare CR or LF anywhere: every line end is CR LF.
    for (std::size_t i = 0; i < mail.size(); ++i) {
        if (mail[i] == '\n') EXPECT_EQ(mail[i - 1], '\r') << i;
        if (mail[i] == '\r') EXPECT_EQ(mail[i + 1], '\n') << i;
    }

    fields.text_body = "Здравствуйте!\nСсылка: " + std::string(100, 'a');
    mail = mime::build_message(fields);
    // The first empty line ends the headers; adding 4 skips the two CR LF pairs.
    const auto body_at = mail.find("\r\n\r\n") + 4;
    EXPECT_NE(mail.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos);
    std::string joined;
    for (const auto& line : crlf_lines(mail.substr(body_at))) {
        // MIME allows at most 76 characters on a line of base64.
        EXPECT_LE(line.size(), 76u);
        joined += line;
    }
    // Line ends are made CR LF before encoding, not after, so the decoded bytes contain them,
    // including the one added at the end.
    EXPECT_EQ(quorvel::base64_decode(joined), "Здравствуйте!\r\nСсылка: " + std::string(100, 'a') + "\r\n");
}

TEST(MimeMessage, DateAndMessageId) {
    using namespace std::chrono;
    const auto t = sys_days{year{2026} / December / 17} + hours{12} + minutes{29} + seconds{14};
    EXPECT_EQ(mime::format_date(t), "Thu, 17 Dec 2026 12:29:14 +0000");
    const std::string id = mime::make_message_id("noreply@mail.example.com");
    // An opening bracket, 32 characters of id, the at sign, 16 characters of "mail.example.com"
    // and a closing bracket. Position 33 is therefore the at sign.
    EXPECT_EQ(id.size(), 1 + 32 + 1 + 16 + 1);
    EXPECT_EQ(id.substr(33), "@mail.example.com>");
    EXPECT_NE(id, mime::make_message_id("noreply@mail.example.com"));
    // A domain that is not ASCII cannot go into the header as it stands, so the id falls back to
    // localhost.
    EXPECT_EQ(mime::make_message_id("noreply@почта.рф").substr(33), "@localhost>");
}

}  // namespace
