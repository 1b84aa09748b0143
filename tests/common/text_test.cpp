/*
 * Checks the text helpers on UTF-8 input: quoting for messages, stripping, case conversion,
 * character classes, validity and hex digits. The string functions work on code points rather than
 * bytes, so the tables mix ASCII with Cyrillic, wide blanks, an emoji and broken sequences.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace quorvel;

TEST(TextQuoted, MatchesTheMessageForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\" it's", "'say \"hi\" it\\'s'"},
        {"back\\slash", "'back\\\\slash'"},
        {"line\nbreak\ttab\r", "'line\\nbreak\\ttab\\r'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"\x7f", "'\\x7f'"},
        {"Русский", "'Русский'"},
        {"\u00a0", "'\\xa0'"},
        {"\u200b", "'\\u200b'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(TextUnicode, StripLengthAndCase) {
    EXPECT_EQ(text::strip("\u3000 \t hello \u00a0\n"), "hello");
    // The separator controls 0x1c and 0x1f count as whitespace here.
    EXPECT_EQ(text::strip("\x1c x \x1f"), "x");
    // Six letters take twelve bytes in UTF-8, and the length counts the letters.
    EXPECT_EQ(text::length("Привет"), 6u);
    EXPECT_EQ(text::length("a\U0001F600"), 2u);
    // Case folding expands ß to ss, so the result can differ in length from what lower gives.
    EXPECT_EQ(text::casefold("Straße"), "strasse");
    EXPECT_EQ(text::lower("Straße"), "straße");
    EXPECT_EQ(text::lower("Ops@Example.COM"), "ops@example.com");
    EXPECT_EQ(text::rstrip("tail \u2003x"), "tail \u2003x");
    EXPECT_EQ(text::rstrip("Привет\u3000\u00a0 "), "Привет");  // wide blanks at the end, wide letters before
    EXPECT_EQ(text::rstrip("\U0001F600\u2003"), "\U0001F600");
    EXPECT_EQ(text::rstrip(" \u2003"), "");
    EXPECT_EQ(text::rstrip("bad\xff!"), "bad\ufffd!");  // invalid bytes are replaced whichever way the end looks
    EXPECT_EQ(text::casefold("ПРИВЕТ Ёж"), "привет ёж");
    EXPECT_TRUE(text::is_blank(" \u2003 "));
    EXPECT_EQ(text::split_whitespace("  a  b\u00a0c "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TextUnicode, CharacterClasses) {
    EXPECT_TRUE(text::is_letter(U'ж'));
    EXPECT_TRUE(text::is_lowercase(U'ж'));
    EXPECT_TRUE(text::is_uppercase(U'Ж'));
    EXPECT_TRUE(text::is_digit(U'\u0663'));  // Arabic-Indic three
    EXPECT_TRUE(text::is_digit(U'\u00b2'));  // superscript two: a digit, though not a decimal
    EXPECT_FALSE(text::is_decimal(U'\u00b2'));
    for (char32_t c : {U'7', U'\u00b2', U'\u00bd', U'\u216b'}) EXPECT_TRUE(text::is_numeric(c)) << unsigned(c);
    EXPECT_FALSE(text::is_digit(U'\u00bd'));  // one half: numeric, but no digit
    EXPECT_FALSE(text::is_numeric(U'x'));
    EXPECT_FALSE(text::is_numeric(U'!'));
    EXPECT_FALSE(text::is_letter(U'3'));
    EXPECT_FALSE(text::is_letter(U' '));
    EXPECT_TRUE(text::contains_control_characters("a\r\nb"));
    EXPECT_TRUE(text::contains_control_characters("a\u0085b"));
    EXPECT_FALSE(text::contains_control_characters("plain ascii and кириллица"));
}

TEST(TextUnicode, InvalidUtf8IsDetected) {
    EXPECT_FALSE(text::is_valid_utf8("\xff\xfe"));
    // 0xC3 opens a two-byte sequence whose second byte is absent.
    EXPECT_FALSE(text::is_valid_utf8("\xc3"));
    EXPECT_TRUE(text::is_valid_utf8("é"));
}

TEST(TextAscii, HexDigitValues) {
    EXPECT_EQ(text::hex_digit_value('0'), 0);
    EXPECT_EQ(text::hex_digit_value('9'), 9);
    EXPECT_EQ(text::hex_digit_value('a'), 10);
    EXPECT_EQ(text::hex_digit_value('F'), 15);
    // The first six are neighbours of the accepted ranges in ASCII: / and : enclose 0 to 9, @ and
    // G enclose A to F, and ` and g enclose a to f. The byte 0xC3 is negative where char is
    // signed, so it must not be used as a table index unconverted.
    for (const char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xC3'}) EXPECT_EQ(text::hex_digit_value(c), -1) << c;
}
