#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/sip/sip_transport.hpp"
#include "infrastructure/sip/sip_network.hpp"

namespace quorvel::infrastructure {

// One signalling path towards a provider (or its outbound proxy): a connected datagram socket or a
// TCP/TLS connection. Registration and OPTIONS exchange a request and its responses on one; a call
// carries its INVITE transaction and every later request of the dialog in both directions on one.
// One thread (or one event loop) receives; any thread may send.
class SipChannel {
public:
    // The largest message read; a stream that runs longer without completing one is refused.
    static constexpr std::size_t MAX_MESSAGE_BYTES = 65535;

    virtual ~SipChannel() = default;

    // Opens the socket (UDP, towards the first address found) or the connection (TCP, TLS) to
    // `target`; `timeout_seconds` bounds the connect, the TLS handshake, every send and every
    // receive(). Errors are SipNetworkError and its kinds. WS and WSS are refused with a ValueError
    // before anything is opened.
    static std::unique_ptr<SipChannel> open(const SipHostPort& target, domain::SipTransport transport,
                                            double timeout_seconds);
    // A datagram channel to one resolved address, sent from `local` when given (SipSocketError when
    // that address cannot be had), else from a port the kernel picks.
    static std::unique_ptr<SipChannel> datagram(const SipSocketAddress& remote, double timeout_seconds,
                                                const std::optional<SipHostPort>& local = std::nullopt);
    // A stream channel over TCP, or TLS when `tls`.
    static std::unique_ptr<SipChannel> stream(const SipHostPort& target, bool tls, double timeout_seconds);

    // "udp", "tcp" or "tls", as written in Via and Contact.
    virtual const std::string& transport() const = 0;
    // On a reliable transport nothing is retransmitted.
    virtual bool reliable() const = 0;
    virtual SipHostPort local_address() const = 0;
    // The far end's numeric address, as the socket reached it.
    virtual SipHostPort remote_address() const = 0;

    // One whole message. Throws SipNetworkError.
    virtual void send(std::string_view message) = 0;
    // The next message, the whole wait bounded by the channel's time-out (SipTimeoutError): the next
    // datagram as it came, or the next message on the stream. A stream the peer closes first gives
    // what it sent of a message; nothing at all is SipConnectivityError "SIP endpoint returned an
    // empty response.".
    std::string receive() { return receive_until(deadline()); }
    // The same with the wait ending at `deadline`, however the bytes trickle in: a peer that sends
    // a byte now and then must not hold the caller past it.
    virtual std::string receive_until(std::chrono::steady_clock::time_point deadline) = 0;
    // Now plus the channel's time-out: the end of a wait for an answer.
    std::chrono::steady_clock::time_point deadline() const {
        return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(timeout_seconds()));
    }
    virtual double timeout_seconds() const = 0;
    // What is already there, without waiting: the next whole message, or nothing yet. Empty
    // datagrams and bare line ends (keep-alives) are skipped. For an event loop that calls it each
    // time the socket becomes readable, until it answers nothing. Throws SipNetworkError.
    struct Ready {
        std::optional<std::string> message;
        bool closed = false;  // the peer has closed the connection; nothing more will come
    };
    virtual Ready receive_ready() = 0;
    // The socket to wait on for readability; stays owned by the channel.
    virtual int native_handle() const = 0;
};

}  // namespace quorvel::infrastructure
