#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The mail as it goes over the wire: RFC 5322 headers and one text/plain part in UTF-8 (RFC 2045),
// with CR LF line ends. Header values that are not plain printable ASCII, or that would not fit on
// one line, become RFC 2047 encoded words, which are pure ASCII.
namespace quorvel::infrastructure::mime {

struct MailFields {
    std::string from_name;
    std::string from_email;
    std::string to;
    std::string subject;
    std::string text_body;
    std::chrono::system_clock::time_point date;
    std::string message_id;  // with its angle brackets
};

std::string build_message(const MailFields& fields);

// "Date" value: "Thu, 17 Dec 2026 12:29:14 +0000" (always UTC).
std::string format_date(std::chrono::system_clock::time_point t);

// "<32 hex digits@domain>" with a random left part; the domain of the sender's address when it is
// plain ASCII, else "localhost".
std::string make_message_id(std::string_view sender_address);

// The value of an unstructured header (Subject) after "Name: ": unchanged when it is printable
// ASCII and the line stays within 78 characters, else encoded words folded onto several lines.
std::string encode_unstructured(std::string_view header_name, std::string_view value);

// The "From" value: display name (as an atom sequence, a quoted string or encoded words) and the
// address in angle brackets.
std::string format_mailbox(std::string_view display_name, std::string_view address);

}  // namespace quorvel::infrastructure::mime
