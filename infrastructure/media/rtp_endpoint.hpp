#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::infrastructure {

// A UDP endpoint of an RTP stream: a trimmed, non-blank host and a port in 1..65535.
// Two distinct types so that the address a STUN server reports is never mistaken for the peer's.
template <typename Tag>
class RtpEndpoint {
public:
    RtpEndpoint(std::string_view host, std::int64_t port);

    const std::string& host() const { return host_; }
    int port() const { return port_; }

    friend bool operator==(const RtpEndpoint&, const RtpEndpoint&) = default;

private:
    std::string host_;
    int port_;
};

struct RtpPublicEndpointTag;
struct RtpRemoteEndpointTag;

// The RTP socket's address as the STUN server sees it.
using RtpPublicEndpoint = RtpEndpoint<RtpPublicEndpointTag>;
// The peer's RTP address.
using RtpRemoteEndpoint = RtpEndpoint<RtpRemoteEndpointTag>;

extern template class RtpEndpoint<RtpPublicEndpointTag>;
extern template class RtpEndpoint<RtpRemoteEndpointTag>;

// Checks a port the way both endpoint types do; `field` names it in the message.
int checked_port(std::int64_t port, std::string_view field = "port");

}  // namespace quorvel::infrastructure
