#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "domain/sip/sip_transport.hpp"
#include "infrastructure/sip/sip_network.hpp"

namespace quorvel::infrastructure {

// The signalling path of one call: a socket of its own towards the provider (or its outbound proxy)
// that carries the INVITE transaction and every later request of the dialog in both directions.
// One thread receives; any thread may send.
class SipCallChannel {
public:
    // How often a waiting receive looks at its stop flag.
    static constexpr double POLL_SECONDS = 0.1;

    virtual ~SipCallChannel() = default;

    // Opens the socket (UDP) or the connection (TCP, TLS) to `target`; `timeout_seconds` bounds the
    // connect and the TLS handshake. Errors are SipNetworkError and its kinds. WS and WSS are refused
    // with a ValueError before anything is opened.
    static std::unique_ptr<SipCallChannel> open(const SipHostPort& target, domain::SipTransport transport,
                                                double timeout_seconds);

    // "udp", "tcp" or "tls", as written in Via and Contact.
    virtual const std::string& transport() const = 0;
    // On a reliable transport nothing is retransmitted.
    virtual bool reliable() const = 0;
    virtual SipHostPort local_address() const = 0;

    // One whole message. Throws SipNetworkError.
    virtual void send(std::string_view message) = 0;
    // The next message; nullopt once `stop` is set or the peer has closed the connection. Datagrams
    // that are empty or keep-alive line ends are skipped. Throws SipNetworkError.
    virtual std::optional<std::string> receive(const std::atomic<bool>& stop) = 0;
};

}  // namespace quorvel::infrastructure
