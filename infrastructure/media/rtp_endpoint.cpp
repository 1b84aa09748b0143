/*
 * Validates the host and port of both endpoint types.
 */
#include "infrastructure/media/rtp_endpoint.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::infrastructure {

int checked_port(std::int64_t port, std::string_view field) {
    if (port < 1 || port > 65535) throw ValueError(std::string(field) + " must be between 1 and 65535.");
    return static_cast<int>(port);
}

template <typename Tag>
RtpEndpoint<Tag>::RtpEndpoint(std::string_view host, std::int64_t port) {
    host_ = text::strip(host);
    if (host_.empty()) throw ValueError("host cannot be empty.");
    port_ = checked_port(port);
}

// The header declares both instantiations extern, so other translation units link to these; a new
// tag needs its own line here and there.
template class RtpEndpoint<RtpPublicEndpointTag>;
template class RtpEndpoint<RtpRemoteEndpointTag>;

}  // namespace quorvel::infrastructure
