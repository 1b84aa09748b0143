/*
 * Checks Base64 in both directions, for the standard and URL-safe alphabets, with and without
 * padding, and through both the returning and the buffer-reusing functions. Known pairs must
 * convert exactly each way. Texts that differ from the one canonical encoding must be refused by
 * both decoders.
 */
#include <gtest/gtest.h>

#include "common/base64.hpp"

using namespace quorvel;

TEST(Base64, Rfc4648VectorsInBothAlphabetsAndPaddings) {
    // The lengths from 0 to 6 cover each remainder by 3 twice or more: remainder 1 ends in two
    // padding signs, 2 in one, 0 in none.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(plain), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
        // Without a padding sign find() returns npos, and substr() then keeps the whole text.
        std::string bare = encoded.substr(0, encoded.find('='));
        EXPECT_EQ(base64_encode(plain, Base64Alphabet::url_safe, Base64Padding::without_padding), bare);
        EXPECT_EQ(base64_decode(bare, Base64Alphabet::url_safe, Base64Padding::without_padding), plain);
    }
    // The reusable forms: encoding appends after what the buffer holds, decoding replaces all of a
    // buffer that held a longer earlier result.
    std::string message = "{";
    // Longer than any result below, so a decoder that overwrote without shrinking would leave 0xAA
    // bytes at the end.
    std::vector<std::uint8_t> bytes(64, 0xAA);
    for (const auto& [plain, encoded] : vectors) {
        // Cuts back to the opening brace, so each round shows that appending keeps what was there.
        message.resize(1);
        base64_encode_append(message, plain);
        EXPECT_EQ(message, "{" + encoded);
        ASSERT_TRUE(base64_decode_into(encoded, bytes)) << encoded;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plain);
    }
    // These bits split into the values 62, 63, 62, 63, the only two positions where the alphabets
    // differ: + and / against - and _.
    const std::string high("\xfb\xff\xbf", 3);
    EXPECT_EQ(base64_encode(high), "+/+/");
    EXPECT_EQ(base64_encode(high, Base64Alphabet::url_safe), "-_-_");
    EXPECT_EQ(base64_decode("-_-_", Base64Alphabet::url_safe), high);
}

TEST(Base64, RefusesEverythingButTheOneCanonicalForm) {
    // Stray low bits are those the last character carries beyond the final byte. "Zg==" ends in g,
    // 32 or 100000, whose four spare bits are zero; h is 33 or 100001, so "Zh==" would be a second
    // spelling of the same byte.
    struct Case {
        std::string text;
        Base64Alphabet alphabet;
        Base64Padding padding;
    } cases[] = {
        {"Zg", Base64Alphabet::standard, Base64Padding::with_padding},         // padding missing
        {"Zg==", Base64Alphabet::standard, Base64Padding::without_padding},    // padding present
        {"Zh==", Base64Alphabet::standard, Base64Padding::with_padding},       // stray low bits
        {"Zm9=", Base64Alphabet::standard, Base64Padding::with_padding},       // stray low bits
        {"Z===", Base64Alphabet::standard, Base64Padding::with_padding},       // one character is no byte
        {"Zm9vY", Base64Alphabet::url_safe, Base64Padding::without_padding},   // one character is no byte
        {"Zg=a", Base64Alphabet::standard, Base64Padding::with_padding},       // data after padding
        {"-_-_", Base64Alphabet::standard, Base64Padding::with_padding},       // wrong alphabet
        {"+/+/", Base64Alphabet::url_safe, Base64Padding::with_padding},       // wrong alphabet
        {"Zm9v\n", Base64Alphabet::standard, Base64Padding::without_padding},  // white space
        {"Zm 9v", Base64Alphabet::standard, Base64Padding::without_padding},
        {"Zm9\xc3\xa9", Base64Alphabet::standard, Base64Padding::without_padding},
    };
    std::vector<std::uint8_t> bytes;
    for (const auto& c : cases) {
        EXPECT_FALSE(base64_decode(c.text, c.alphabet, c.padding).has_value()) << c.text;
        // The buffer is shared by all cases, and only the refusal is checked, not what the buffer
        // holds afterwards.
        EXPECT_FALSE(base64_decode_into(c.text, bytes, c.alphabet, c.padding)) << c.text;
    }
}
