#pragma once

#include <string>
#include <string_view>
#include <vector>

// UTF-8 text helpers. Lengths are code points, white space is Unicode white space, and case
// operations go through ICU, so Cyrillic and other scripts behave like ASCII does.
namespace quorvel::text {

bool is_valid_utf8(std::string_view s);

// Decodes UTF-8; invalid sequences become U+FFFD.
std::u32string to_code_points(std::string_view s);
std::string from_code_points(std::u32string_view s);
std::string from_code_point(char32_t c);

std::size_t length(std::string_view s);  // code points

bool is_whitespace(char32_t c);
bool is_letter(char32_t c);          // general categories L*
bool is_digit(char32_t c);           // decimal and other digits, any script
bool is_decimal(char32_t c);         // general category Nd
bool is_numeric(char32_t c);         // any numeric value: digits, fractions, Roman numerals, ...
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_control(char32_t c);         // general category Cc
bool is_printable(char32_t c);

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
bool is_blank(std::string_view s);

std::string casefold(std::string_view s);  // full Unicode case folding
std::string lower(std::string_view s);     // root-locale lower case
std::string upper(std::string_view s);
std::string ascii_lower(std::string s);
// The value of an ASCII hexadecimal digit in either case (0 to 15), or -1 for any other byte.
int hex_digit_value(char c);

// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string s, std::string_view from, std::string_view to);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// True when the text holds a control character (C0, DEL, C1) or a line/paragraph separator:
// such text must never reach a protocol header or command line.
bool contains_control_characters(std::string_view s);

// The quoted form of a caller's value for messages: single quotes, or double quotes when the value
// holds a single quote and no double quote; backslashes, the enclosing quote and non-printable
// characters escaped; letters of any script kept as they are.
std::string quoted(std::string_view s);

}  // namespace quorvel::text
