#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/media/g711.hpp"

namespace quorvel::infrastructure {

// The G.711 codec a call negotiated: "PCMU" or "PCMA" with its RTP payload type.
class SipAudioCodec {
public:
    SipAudioCodec(std::string_view name, std::int64_t payload_type, int sample_rate = 8000, int channels = 1);

    const std::string& name() const { return name_; }
    int payload_type() const { return payload_type_; }
    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    // µ-law for PCMU, A-law for PCMA.
    g711::Law law() const { return name_ == "PCMU" ? g711::Law::mu_law : g711::Law::a_law; }

    friend bool operator==(const SipAudioCodec&, const SipAudioCodec&) = default;

private:
    std::string name_;
    int payload_type_;
    int sample_rate_;
    int channels_;
};

// What the remote SDP answer negotiated: where to send RTP, with which codec, and the payload
// type of telephone events when offered.
class SipRemoteMedia {
public:
    SipRemoteMedia(std::string_view host, std::int64_t port, SipAudioCodec codec,
                   std::optional<std::int64_t> telephone_event_payload_type = std::nullopt);

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const SipAudioCodec& codec() const { return codec_; }
    std::optional<std::int64_t> telephone_event_payload_type() const { return telephone_event_payload_type_; }

    friend bool operator==(const SipRemoteMedia&, const SipRemoteMedia&) = default;

private:
    std::string host_;
    int port_;
    SipAudioCodec codec_;
    std::optional<std::int64_t> telephone_event_payload_type_;
};

}  // namespace quorvel::infrastructure
