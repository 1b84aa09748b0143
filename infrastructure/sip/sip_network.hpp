#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/net/resolver.hpp"

// Blocking-with-time-out sockets for the SIP request/response clients: every connect, handshake and
// read waits at most the time-out given at construction (poll() on a non-blocking descriptor), and
// nothing here ever raises SIGPIPE.
namespace quorvel::infrastructure {

// What went wrong below SIP. The message is the description of the underlying failure as the
// resolver, the operating system or the TLS library gives it; callers wrap it in their own sentences.
class SipNetworkError : public Error {
public:
    using Error::Error;
};
class SipResolveError : public SipNetworkError {
public:
    using SipNetworkError::SipNetworkError;
};
class SipTimeoutError : public SipNetworkError {
public:
    using SipNetworkError::SipNetworkError;
};
class SipTlsError : public SipNetworkError {
public:
    using SipNetworkError::SipNetworkError;
};
class SipSocketError : public SipNetworkError {
public:
    using SipNetworkError::SipNetworkError;
};

using SipSocketAddress = ResolvedAddress;

// The local or remote end of a socket: numeric host (IPv6 without brackets) and port.
struct SipHostPort {
    std::string host;
    int port = 0;
};

// Every address the resolver gives for host and port, in its order; `socktype` is SOCK_DGRAM or
// SOCK_STREAM. Throws SipResolveError when resolution fails or takes longer than `timeout_seconds`;
// an empty result is returned as such.
std::vector<SipSocketAddress> resolve_sip_addresses(const std::string& host, long long port, int socktype,
                                                    double timeout_seconds);

// A UDP socket connected to one address: the kernel picks the local address by routing, so it can
// be written into Via and Contact before anything is sent.
class SipDatagramSocket {
public:
    // `local`: the numeric address and port to send from (shared with other sockets that ask for it
    // the same way); SipSocketError when it cannot be bound.
    SipDatagramSocket(const SipSocketAddress& remote, double timeout_seconds,
                      const std::optional<SipHostPort>& local = std::nullopt);
    ~SipDatagramSocket();
    SipDatagramSocket(const SipDatagramSocket&) = delete;
    SipDatagramSocket& operator=(const SipDatagramSocket&) = delete;

    SipHostPort local_address() const;
    SipHostPort remote_address() const;
    // The descriptor, for an event loop that waits for it to become readable; stays owned here.
    int native_handle() const { return fd_; }
    void send(std::string_view datagram);
    // One datagram of at most `max_bytes`; throws SipTimeoutError when none arrives within the
    // socket's time-out, or within `timeout_seconds` where given.
    std::string receive(std::size_t max_bytes) { return receive(max_bytes, timeout_seconds_); }
    std::string receive(std::size_t max_bytes, double timeout_seconds);

private:
    int fd_ = -1;
    double timeout_seconds_;
};

// A TCP connection, optionally inside TLS: the system's one stream connection, with its failures in
// the kinds and words SIP reports. TLS verifies the peer's certificate against OpenSSL's default
// trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and checks that it names the host we
// dialled: the DNS name, or the IP address when the host is a literal address. A call's reader
// thread and its senders may use one connection at once.
class SipStreamConnection {
public:
    // Tries each resolved address in turn until one accepts; the last failure is thrown.
    static std::unique_ptr<SipStreamConnection> open(const std::string& host, long long port, double timeout_seconds,
                                                     bool use_tls);
    // TCP then (for `use_tls`) a TLS handshake, closed again at once: a reachability check.
    static void probe(const std::string& host, long long port, double timeout_seconds, bool use_tls);

    ~SipStreamConnection();
    SipStreamConnection(const SipStreamConnection&) = delete;
    SipStreamConnection& operator=(const SipStreamConnection&) = delete;

    SipHostPort local_address() const;
    SipHostPort remote_address() const;
    int native_handle() const;
    void send_all(std::string_view data);
    // Up to `size` bytes; 0 when the peer has closed the stream. Throws SipTimeoutError when nothing
    // came within the connection's time-out, or within `timeout_seconds` where given (a reader that
    // looks at a stop flag between reads, while senders keep the longer time-out).
    std::size_t read_some(char* buffer, std::size_t size) { return read_some(buffer, size, timeout_seconds_); }
    std::size_t read_some(char* buffer, std::size_t size, double timeout_seconds);

private:
    SipStreamConnection(std::unique_ptr<StreamConnection> connection, double timeout_seconds);

    std::unique_ptr<StreamConnection> connection_;
    double timeout_seconds_;
};

// Reads one SIP message from a stream: the head up to CR LF CR LF and as many body bytes as its
// Content-Length (or compact "l") says; bytes beyond are dropped. Reads at most 4096 bytes at a time
// and `max_bytes` in all. A stream that ends (or reaches `max_bytes`) first gives what was read;
// nothing at all is a SipConnectivityError "SIP endpoint returned an empty response.".
std::string read_framed_sip_message(const std::function<std::size_t(char*, std::size_t)>& read_some,
                                    std::size_t max_bytes);

}  // namespace quorvel::infrastructure
