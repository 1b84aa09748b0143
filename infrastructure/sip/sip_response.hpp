#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::infrastructure {

// One SIP response as read from the wire. Header names are stripped and lower-cased but otherwise
// kept as sent (a compact "l" stays "l"); a repeated header keeps its values in order of appearance.
class SipResponse {
public:
    using Headers = std::map<std::string, std::vector<std::string>>;

    SipResponse(int status_code, std::string reason, Headers headers, std::string body)
        : status_code_(status_code), reason_(std::move(reason)), headers_(std::move(headers)), body_(std::move(body)) {}

    int status_code() const { return status_code_; }
    const std::string& reason() const { return reason_; }
    const Headers& headers() const { return headers_; }
    const std::string& body() const { return body_; }  // bytes after the first empty line, as received

    // The first value of a header; the name is stripped and lower-cased first.
    std::optional<std::string> first_header(std::string_view name) const;

private:
    int status_code_;
    std::string reason_;
    Headers headers_;
    std::string body_;
};

// Parses one response. Content-Length is not consulted: stream framing is the transport's business.
// Throws ValueError for an empty payload, a status line other than SIP/2.0 or a non-numeric code.
SipResponse parse_sip_response(std::string_view payload);

}  // namespace quorvel::infrastructure
