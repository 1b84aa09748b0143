/*
 * Builds the validated result of an SDP negotiation: both constructors normalise their text first
 * and throw ValueError on bad input, so an object that exists has passed these checks.
 */
#include "infrastructure/media/sip_remote_media.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/media/rtp_endpoint.hpp"

namespace quorvel::infrastructure {

SipAudioCodec::SipAudioCodec(std::string_view name, std::int64_t payload_type, int sample_rate, int channels)
    : name_(text::upper(text::strip(name))), sample_rate_(sample_rate), channels_(channels) {
    // The check runs on the stripped, upper-cased name: " pcmu " is accepted and stored as "PCMU",
    // the exact spelling law() compares against.
    if (name_ != "PCMU" && name_ != "PCMA") throw ValueError("Only PCMU and PCMA are supported.");
    if (payload_type < 0 || payload_type > 127) throw ValueError("payload_type must be between 0 and 127.");
    payload_type_ = static_cast<int>(payload_type);
}

SipRemoteMedia::SipRemoteMedia(std::string_view host, std::int64_t port, SipAudioCodec codec,
                               std::optional<std::int64_t> telephone_event_payload_type)
    : host_(text::strip(host)), codec_(std::move(codec)), telephone_event_payload_type_(telephone_event_payload_type) {
    // Stripping comes first, so a host of only whitespace is rejected too.
    if (host_.empty()) throw ValueError("host cannot be empty.");
    port_ = checked_port(port);
}

}  // namespace quorvel::infrastructure
