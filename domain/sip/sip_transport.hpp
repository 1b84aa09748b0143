/*
 * Lists the SIP transports and pairs each with the lower-case text that also serves as the
 * transport parameter in a provider's URI.
 */
#pragma once

#include <array>
#include <string_view>

#include "domain/shared/text_enum.hpp"

namespace quorvel::domain {

enum class SipTransport { UDP, TCP, TLS, WS, WSS };

template <>
struct EnumTraits<SipTransport> {
    static constexpr std::string_view type_name = "SipTransport";
    static constexpr std::array<EnumText<SipTransport>, 5> entries{{
        {SipTransport::UDP, "udp"},
        {SipTransport::TCP, "tcp"},
        {SipTransport::TLS, "tls"},
        {SipTransport::WS, "ws"},
        {SipTransport::WSS, "wss"},
    }};
};

}  // namespace quorvel::domain
