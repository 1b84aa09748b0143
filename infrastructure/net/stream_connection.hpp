#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"

// A TCP client connection that can be wrapped in TLS at any point (at once for implicit TLS, or
// after a plain-text upgrade command such as STARTTLS). Every step — connecting, the handshake, one
// read, one whole write — waits at most the connection's time-out (a read may name its own);
// nothing here raises SIGPIPE. One thread may read while others write, TLS included: the TLS
// session is only ever touched under a lock, never held while waiting on the socket.
namespace quorvel::infrastructure {

// A failure below the application protocol. The message describes it as the resolver, the
// operating system or the TLS library does; callers wrap it in sentences of their own.
class NetworkError : public Error {
public:
    explicit NetworkError(const std::string& message) : Error(message), detail_(message) {}
    NetworkError(const std::string& message, std::string detail) : Error(message), detail_(std::move(detail)) {}
    // The failure alone, without the peer or the step: "Connection refused", "timed out", ...
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};
class NetworkTimeoutError : public NetworkError {
public:
    using NetworkError::NetworkError;
};
// The peer ended the stream (orderly close, reset, or broken pipe).
class ConnectionClosedError : public NetworkError {
public:
    using NetworkError::NetworkError;
};
class TlsError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

class StreamConnection {
public:
    // Resolves host and tries each address in turn, each within the time-out; the last failure is
    // thrown. A time-out of zero or below, or not finite, is a ValueError.
    StreamConnection(const std::string& host, int port, double timeout_seconds);
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // TLS 1.2 or later over the open connection, with the system's trust store (OpenSSL's default
    // paths, so SSL_CERT_FILE and SSL_CERT_DIR are honoured) and a check that the certificate names
    // `host`: its DNS name, or its IP address when `host` is a literal address. Bytes already read
    // and not yet consumed must not exist at this point (the caller checks `has_pending_input`).
    void start_tls(const std::string& host);
    bool secure() const { return tls_ != nullptr; }
    // The socket, for an event loop that waits for it to become readable; reads still go through
    // read_some. Stays owned by the connection.
    int native_handle() const { return fd_; }

    // The whole of `data`, or an error after which the connection is shut down: a message is never
    // left cut on the stream for the next one to continue.
    void write_all(std::string_view data);
    // Up to `size` bytes (at least one); 0 when the peer has closed the stream. NetworkTimeoutError
    // when nothing came within the connection's time-out, or within `timeout_seconds` where given.
    std::size_t read_some(char* buffer, std::size_t size);
    std::size_t read_some(char* buffer, std::size_t size, double timeout_seconds);

    const std::string& peer() const { return peer_; }
    // The local end: numeric host (IPv6 without brackets) and port.
    std::pair<std::string, int> local_host_port() const;
    // The numeric address and port of the far end.
    std::pair<std::string, int> remote_host_port() const;
    // The local end as an SMTP-style address literal: "[127.0.0.1]" or "[IPv6:::1]".
    std::string local_address_literal() const;

private:
    struct Tls;
    std::chrono::steady_clock::time_point deadline() const;
    void wait_for(short events, std::chrono::steady_clock::time_point deadline, std::string_view what) const;
    void send_raw(std::string_view data, std::chrono::steady_clock::time_point deadline);
    void write_locked(std::string_view data, std::chrono::steady_clock::time_point deadline);
    // Ends the stream both ways; the descriptor stays open until destruction, so a reader blocked
    // on it wakes and sees the end.
    void abandon();
    std::size_t receive_raw(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline);
    std::size_t read_until(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline);
    void flush_tls_output(std::chrono::steady_clock::time_point deadline);
    bool fill_tls_input(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::chrono::steady_clock::duration timeout_;
    std::string peer_;
    std::unique_ptr<Tls> tls_;
    // Lock order: write, then read, then tls. `tls_mutex_` guards the TLS session and its buffers;
    // `write_mutex_` keeps the records of one write (and of a reader's flush) together and in order;
    // `read_mutex_` keeps each receive and its hand-over to the session together, so that bytes
    // reach the session in the order the stream delivered them.
    std::mutex tls_mutex_;
    std::mutex write_mutex_;
    std::mutex read_mutex_;
};

}  // namespace quorvel::infrastructure
