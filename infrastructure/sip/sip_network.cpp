/*
 * Carries SIP traffic over the network: a connected, non-blocking UDP socket, and a TCP or TLS
 * connection that wraps the shared stream class. UDP calls wait with poll against one deadline per
 * call. Failures come out as SIP's own error kinds, made from errno values for UDP and by
 * translating the wrapped class's exceptions for streams. A separate function reads one message by
 * feeding a caller's read callback into the stream framer until a message is whole, the stream
 * ends or a byte limit is reached.
 */
#include "infrastructure/sip/sip_network.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "infrastructure/sip/sip_message.hpp"
#include "infrastructure/sip/sip_registration_errors.hpp"

namespace quorvel::infrastructure {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

SteadyClock::time_point deadline_after(double seconds) {
    // Uses a steady clock, so changes to the system time do not stretch or shorten a wait.
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out. Errors and
// hang-ups count as ready: the call that follows reports them.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    while (true) {
        // Recomputed on each pass, so a wait interrupted by a signal goes on with the time left
        // instead of starting over. A deadline already passed gives 0, and poll then looks once
        // without blocking.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) throw SipSocketError(errno_text(errno));
    }
}

SipHostPort numeric_host_port(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags avoid name lookups and make the service plain digits for atoi. Failures
    // come back as a return code with its own texts, hence gai_strerror.
    int rc = ::getnameinfo(address, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) throw SipSocketError(gai_strerror(rc));
    return SipHostPort{host, std::atoi(service)};
}

SipHostPort local_address_of(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) throw SipSocketError(errno_text(errno));
    return numeric_host_port(reinterpret_cast<sockaddr*>(&storage), length);
}

int open_nonblocking_socket(int family, int type) {
    // Non-blocking, so time-outs are kept by wait_ready and not by a blocking system call;
    // close-on-exec keeps the descriptor out of programs this process starts. The caller must
    // close it.
    int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw SipSocketError(errno_text(errno));
    return fd;
}

std::string timeout_text() { return "timed out"; }

}  // namespace

// --- resolution ------------------------------------------------------------------------------------

std::vector<SipSocketAddress> resolve_sip_addresses(const std::string& host, long long port, int socktype,
                                                    double timeout_seconds) {
    try {
        return resolve_addresses(host, port, ResolveQuery{AF_UNSPEC, socktype, false}, timeout_seconds);
    } catch (const ResolveError& e) {
        throw SipResolveError(e.what());
    } catch (const NetworkTimeoutError&) {
        throw SipResolveError(timeout_text());
    } catch (const NetworkError& e) {
        throw SipSocketError(e.what());
    }
}

// --- UDP -------------------------------------------------------------------------------------------

SipDatagramSocket::SipDatagramSocket(const SipSocketAddress& remote, double timeout_seconds,
                                     const std::optional<SipHostPort>& local)
    : timeout_seconds_(timeout_seconds) {
    // The destructor does not run when a constructor throws, so the failure paths below close the
    // socket themselves.
    fd_ = open_nonblocking_socket(remote.family(), SOCK_DGRAM);
    if (local) {
        std::vector<ResolvedAddress> found;
        try {
            // Resolved in the remote's address family, because the socket was opened for that
            // family and must bind to a matching address.
            found = resolve_addresses(local->host, local->port, ResolveQuery{remote.family(), SOCK_DGRAM, true},
                                      timeout_seconds);
        } catch (const NetworkError& e) {
            ::close(fd_);
            throw SipSocketError(e.what());
        }
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // An empty result sets no errno, so EADDRNOTAVAIL is reported for it. The error is saved
        // before close, which may overwrite errno. Only the first address is tried.
        if (found.empty() || ::bind(fd_, found.front().address(), found.front().length) != 0) {
            const int error = found.empty() ? EADDRNOTAVAIL : errno;
            ::close(fd_);
            throw SipSocketError(errno_text(error));
        }
    }
    // For UDP this sends nothing: it fixes the peer, so send needs no address and recv delivers
    // only that peer's datagrams. It also makes the kernel pick a local address when none was
    // bound, which local_address then reports.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) != 0) {
        int error = errno;
        ::close(fd_);
        throw SipSocketError(errno_text(error));
    }
}

SipDatagramSocket::~SipDatagramSocket() {
    if (fd_ >= 0) ::close(fd_);
}

SipHostPort SipDatagramSocket::local_address() const { return local_address_of(fd_); }

SipHostPort SipDatagramSocket::remote_address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) throw SipSocketError(errno_text(errno));
    return numeric_host_port(reinterpret_cast<sockaddr*>(&storage), length);
}

void SipDatagramSocket::send(std::string_view datagram) {
    auto deadline = deadline_after(timeout_seconds_);
    while (true) {
        ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        // A datagram is handed over whole or not at all, so there is no remainder to send.
        if (n >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SipSocketError(errno_text(errno));
        if (!wait_ready(fd_, POLLOUT, deadline)) throw SipTimeoutError(timeout_text());
    }
}

std::string SipDatagramSocket::receive(std::size_t max_bytes, double timeout_seconds) {
    auto deadline = deadline_after(timeout_seconds);
    std::string buffer(max_bytes, '\0');
    while (true) {
        // Readiness is only a hint: recv may still find nothing, and the loop then waits again
        // until the same deadline.
        if (!wait_ready(fd_, POLLIN, deadline)) throw SipTimeoutError(timeout_text());
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // Zero is an empty datagram, not the end of a stream. A datagram longer than `max_bytes`
        // is cut and its rest is lost.
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw SipSocketError(errno_text(errno));
    }
}

// --- TCP and TLS -----------------------------------------------------------------------------------

namespace {

// The stream connection's failures in SIP's kinds, with the bare description as the message;
// `handshake` says whether TLS was being set up. Called inside a handler of NetworkError.
[[noreturn]] void rethrow_as_sip(bool handshake) {
    try {
        // Rethrows the exception the caller is handling, so one set of handlers serves all the
        // methods below. Outside a handler this would end the program.
        throw;
    } catch (const ResolveError& e) {
        throw SipResolveError(e.detail());
    } catch (const NetworkTimeoutError&) {
        throw SipTimeoutError(handshake ? "The handshake operation timed out" : timeout_text());
    } catch (const TlsError& e) {
        throw SipTlsError(e.detail());
    } catch (const NetworkError& e) {
        if (handshake) throw SipTlsError(e.detail());
        throw SipSocketError(e.detail());
    }
}

}  // namespace

SipStreamConnection::SipStreamConnection(std::unique_ptr<StreamConnection> connection, double timeout_seconds)
    : connection_(std::move(connection)), timeout_seconds_(timeout_seconds) {}

SipStreamConnection::~SipStreamConnection() = default;

std::unique_ptr<SipStreamConnection> SipStreamConnection::open(const std::string& host, long long port,
                                                               double timeout_seconds, bool use_tls) {
    // Tested as long long, before the cast to int could change the value; 0 passes.
    if (port < 0 || port > 65535) throw SipSocketError("port out of range");
    std::unique_ptr<StreamConnection> connection;
    try {
        connection = std::make_unique<StreamConnection>(host, static_cast<int>(port), timeout_seconds);
    } catch (const NetworkError&) {
        rethrow_as_sip(false);
    }
    if (use_tls) {
        try {
            connection->start_tls(host);
        } catch (const NetworkError&) {
            rethrow_as_sip(true);
        }
    }
    return std::unique_ptr<SipStreamConnection>(new SipStreamConnection(std::move(connection), timeout_seconds));
}

void SipStreamConnection::probe(const std::string& host, long long port, double timeout_seconds, bool use_tls) {
    // The returned connection is destroyed at the end of this statement. A caller learns the
    // outcome only from whether an exception arrives.
    open(host, port, timeout_seconds, use_tls);
}

SipHostPort SipStreamConnection::remote_address() const {
    try {
        auto [host, port] = connection_->remote_host_port();
        return SipHostPort{std::move(host), port};
    } catch (const NetworkError&) {
        rethrow_as_sip(false);
    }
}

SipHostPort SipStreamConnection::local_address() const {
    try {
        auto [host, port] = connection_->local_host_port();
        return SipHostPort{std::move(host), port};
    } catch (const NetworkError&) {
        rethrow_as_sip(false);
    }
}

void SipStreamConnection::send_all(std::string_view data) {
    try {
        connection_->write_all(data);
    } catch (const NetworkError&) {
        rethrow_as_sip(false);
    }
}

int SipStreamConnection::native_handle() const { return connection_->native_handle(); }

std::size_t SipStreamConnection::read_some(char* buffer, std::size_t size, double timeout_seconds) {
    try {
        return connection_->read_some(buffer, size, timeout_seconds);
    } catch (const NetworkError&) {
        rethrow_as_sip(false);
    }
}

// --- stream framing --------------------------------------------------------------------------------

std::string read_framed_sip_message(const std::function<std::size_t(char*, std::size_t)>& read_some,
                                    std::size_t max_bytes) {
    constexpr std::size_t piece = 4096;
    SipStreamFramer framer;
    char buffer[piece];
    std::size_t read = 0;
    while (read < max_bytes) {
        // The request shrinks to the remaining allowance: with a limit of 10000 and full reads,
        // the pieces are 4096, 4096 and 1808 bytes.
        const std::size_t n = read_some(buffer, std::min(piece, max_bytes - read));
        if (n == 0) break;
        read += n;
        framer.append(buffer, n);
        // Tried after each piece, so the call returns as soon as a message is whole instead of
        // waiting for the peer to close.
        if (auto message = framer.take_message()) return *message;
    }
    // Reached when the stream ends or the limit is hit: an incomplete message is handed back as it
    // is. Leading line ends are dropped first, so a peer that sent only those counts as having
    // sent nothing.
    std::string data = framer.take_rest();
    if (data.empty()) throw SipConnectivityError("SIP endpoint returned an empty response.");
    return data;
}

}  // namespace quorvel::infrastructure
