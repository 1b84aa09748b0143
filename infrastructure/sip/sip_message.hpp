#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// SIP messages as every exchange reads and writes them: registration, OPTIONS and the calls' dialogs
// share this parser, this header lookup, this writer and this stream framer.
namespace quorvel::infrastructure {

// Header names stripped and lower-cased but otherwise kept as sent (a compact "l" stays "l"); a
// repeated header keeps its values in order of appearance.
using SipHeaders = std::map<std::string, std::vector<std::string>>;

// Every value of a header under its full name or its compact form (e.g. "via"/"v"), in order. A
// header line that lists several comma-separated values ("Record-Route: <a>, <b>") is split.
std::vector<std::string> sip_header_values(const SipHeaders& headers, std::string_view name);
std::optional<std::string> sip_first_header(const SipHeaders& headers, std::string_view name);

// One SIP response as read from the wire.
class SipResponse {
public:
    using Headers = SipHeaders;

    SipResponse(int status_code, std::string reason, Headers headers, std::string body)
        : status_code_(status_code), reason_(std::move(reason)), headers_(std::move(headers)), body_(std::move(body)) {}

    int status_code() const { return status_code_; }
    const std::string& reason() const { return reason_; }
    const Headers& headers() const { return headers_; }
    const std::string& body() const { return body_; }  // bytes after the first empty line, as received

    // The first value of a header, found under its full name or its compact form.
    std::optional<std::string> first_header(std::string_view name) const { return sip_first_header(headers_, name); }

private:
    int status_code_;
    std::string reason_;
    Headers headers_;
    std::string body_;
};

// Parses one response. Content-Length is not consulted: stream framing is the transport's business.
// Throws ValueError for an empty payload, a status line other than SIP/2.0 or a non-numeric code.
SipResponse parse_sip_response(std::string_view payload);

// A request that reached a call's signalling socket: the far end's BYE, a re-INVITE, an OPTIONS ...
class SipIncomingRequest {
public:
    SipIncomingRequest(std::string method, std::string request_uri, SipHeaders headers, std::string body)
        : method_(std::move(method)), request_uri_(std::move(request_uri)), headers_(std::move(headers)),
          body_(std::move(body)) {}

    const std::string& method() const { return method_; }
    const std::string& request_uri() const { return request_uri_; }
    const SipHeaders& headers() const { return headers_; }
    const std::string& body() const { return body_; }

private:
    std::string method_;
    std::string request_uri_;
    SipHeaders headers_;
    std::string body_;
};

// True when the payload starts like a response ("SIP/2.0 ...") rather than a request.
bool is_sip_response(std::string_view payload);

// Parses a request; throws ValueError when the request line is not "METHOD URI SIP/2.0".
SipIncomingRequest parse_sip_request(std::string_view payload);

// A parameter of a header value such as "<sip:a@b>;tag=x" or "SIP/2.0/UDP h:p;branch=y"; only the
// parameters after the address count (those inside <...> belong to the URI).
std::optional<std::string> sip_header_parameter(std::string_view value, std::string_view parameter);

// The URI of a name-addr or addr-spec: what stands inside <...>, or else the text up to ';'.
std::string sip_address_uri(std::string_view value);

struct SipCSeq {
    long long number = 0;
    std::string method;
};
// "12 INVITE"; nullopt when the value does not read so.
std::optional<SipCSeq> parse_sip_cseq(std::string_view value);

// Refuses (ValueError) a value holding a CR, an LF or another control character: written into a
// start line or a header it could add lines of its own.
void require_sip_header_safe(std::initializer_list<std::string_view> values);

// One message written line by line. What goes into the start line and into `header` is checked
// with require_sip_header_safe as it is written.
class SipMessageWriter {
public:
    static SipMessageWriter request(std::string_view method, std::string_view request_uri);
    static SipMessageWriter response(int status_code, std::string_view reason);

    SipMessageWriter& header(std::string_view name, std::string_view value);
    // A value the far end sent, written back as it came (a response repeats the request's Via, From,
    // To, Call-ID and CSeq).
    SipMessageWriter& echoed_header(std::string_view name, std::string_view value);
    // Content-Type when given, then Content-Length, the empty line and the body.
    std::string finish(std::string_view body = {}, const std::optional<std::string>& content_type = std::nullopt);

private:
    explicit SipMessageWriter(std::string start_line) : text_(std::move(start_line)) {}
    std::string text_;
};

// Cuts messages out of a byte stream: the head up to CR LF CR LF and as many body bytes as its
// Content-Length (or compact "l") declares; a length that is negative or not a number counts as
// 0, one too large to hold as unbounded. Line ends before a message (keep-alives) are skipped.
class SipStreamFramer {
public:
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    // The next whole message, when the buffer holds one.
    std::optional<std::string> take_message();
    // What is buffered and not yet a whole message (keep-alive line ends not counted).
    std::size_t buffered_bytes();
    std::string take_rest();

private:
    void skip_keep_alives();
    std::string buffer_;
};

}  // namespace quorvel::infrastructure
