#include "infrastructure/sip/sip_network.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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

#include "infrastructure/net/tls_client.hpp"
#include "infrastructure/sip/sip_message.hpp"
#include "infrastructure/sip/sip_registration_errors.hpp"

namespace quorvel::infrastructure {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

SteadyClock::time_point deadline_after(double seconds) {
    return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out. Errors and
// hang-ups count as ready: the call that follows reports them.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    while (true) {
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
    int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw SipSocketError(errno_text(errno));
    return fd;
}

std::string timeout_text() { return "timed out"; }

// --- TLS plumbing -------------------------------------------------------------------------------

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the peer has
// dropped. This BIO sends with MSG_NOSIGNAL instead; the descriptor stays non-blocking.
int bio_write(BIO* bio, const char* data, int length) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd, data, static_cast<std::size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* nosignal_socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel-sip-socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

std::string openssl_error_text(const char* fallback) {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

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

SipDatagramSocket::SipDatagramSocket(const SipSocketAddress& remote, double timeout_seconds)
    : timeout_seconds_(timeout_seconds) {
    fd_ = open_nonblocking_socket(remote.family(), SOCK_DGRAM);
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

void SipDatagramSocket::send(std::string_view datagram) {
    auto deadline = deadline_after(timeout_seconds_);
    while (true) {
        ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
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
        if (!wait_ready(fd_, POLLIN, deadline)) throw SipTimeoutError(timeout_text());
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw SipSocketError(errno_text(errno));
    }
}

// --- TCP and TLS -----------------------------------------------------------------------------------

struct SipStreamConnection::Tls {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (context) SSL_CTX_free(context);
    }
};

SipStreamConnection::SipStreamConnection(int fd, double timeout_seconds) : fd_(fd), timeout_seconds_(timeout_seconds) {}

SipStreamConnection::~SipStreamConnection() {
    if (tls_ && tls_->ssl && SSL_is_init_finished(tls_->ssl)) {
        SSL_shutdown(tls_->ssl);  // one non-blocking attempt at close_notify; the answer is not awaited
        ERR_clear_error();
    }
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SipStreamConnection> SipStreamConnection::open(const std::string& host, long long port,
                                                               double timeout_seconds, bool use_tls) {
    std::vector<SipSocketAddress> addresses = resolve_sip_addresses(host, port, SOCK_STREAM, timeout_seconds);
    if (addresses.empty()) throw SipSocketError("getaddrinfo returns an empty list");
    std::exception_ptr last_failure;
    std::unique_ptr<SipStreamConnection> connection;
    for (const auto& address : addresses) {
        int fd = -1;
        try {
            fd = open_nonblocking_socket(address.family(), SOCK_STREAM);
            auto deadline = deadline_after(timeout_seconds);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
                if (errno != EINPROGRESS && errno != EINTR) throw SipSocketError(errno_text(errno));
                if (!wait_ready(fd, POLLOUT, deadline)) throw SipTimeoutError(timeout_text());
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                if (error != 0) throw SipSocketError(errno_text(error));
            }
            connection.reset(new SipStreamConnection(fd, timeout_seconds));
            break;
        } catch (const SipNetworkError&) {
            if (fd >= 0) ::close(fd);
            last_failure = std::current_exception();
        }
    }
    if (!connection) std::rethrow_exception(last_failure);
    if (use_tls) connection->start_tls(host);
    return connection;
}

void SipStreamConnection::probe(const std::string& host, long long port, double timeout_seconds, bool use_tls) {
    open(host, port, timeout_seconds, use_tls);
}

void SipStreamConnection::start_tls(const std::string& host) {
    ERR_clear_error();
    tls_ = std::make_unique<Tls>();
    const char* failed_step = nullptr;
    tls_->context = new_verifying_client_context(failed_step);
    if (!tls_->context) {
        throw SipTlsError(openssl_error_text(failed_step == std::string_view("create") ? "cannot create TLS context"
                                                                                        : "cannot load the trusted certificates"));
    }
    SSL_CTX_set_options(tls_->context, SSL_OP_IGNORE_UNEXPECTED_EOF);

    SSL* ssl = tls_->ssl = SSL_new(tls_->context);
    if (!ssl) throw SipTlsError(openssl_error_text("cannot create TLS session"));
    if (!expect_peer_name(ssl, host)) {
        throw SipTlsError(openssl_error_text(is_ip_literal(host) ? "cannot set the expected IP address"
                                                                 : "cannot set the expected host name"));
    }
    BIO* bio = BIO_new(nosignal_socket_method());
    if (!bio) throw SipTlsError(openssl_error_text("cannot create TLS transport"));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl, bio, bio);

    auto deadline = deadline_after(timeout_seconds_);
    while (true) {
        ERR_clear_error();
        errno = 0;
        int rc = SSL_connect(ssl);
        if (rc == 1) return;
        int error = SSL_get_error(ssl, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait_ready(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                throw SipTimeoutError("The handshake operation timed out");
            }
            continue;
        }
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
            ERR_clear_error();
            throw SipTlsError(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
        }
        if (error == SSL_ERROR_SYSCALL && errno != 0) throw SipTlsError(errno_text(errno));
        throw SipTlsError(openssl_error_text("EOF occurred in violation of protocol"));
    }
}

SipHostPort SipStreamConnection::local_address() const { return local_address_of(fd_); }

void SipStreamConnection::send_all(std::string_view data) {
    auto deadline = deadline_after(timeout_seconds_);
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (tls_) {
            std::size_t written = 0;
            int rc;
            int error = SSL_ERROR_NONE;
            {
                std::lock_guard lock(tls_mutex_);
                ERR_clear_error();
                rc = SSL_write_ex(tls_->ssl, data.data() + sent, data.size() - sent, &written);
                if (rc != 1) error = SSL_get_error(tls_->ssl, rc);
            }
            if (rc == 1) {
                sent += written;
                continue;
            }
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!wait_ready(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                    throw SipTimeoutError(timeout_text());
                }
                continue;
            }
            if (error == SSL_ERROR_SYSCALL && errno != 0) throw SipSocketError(errno_text(errno));
            throw SipTlsError(openssl_error_text("TLS write failed"));
        }
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SipSocketError(errno_text(errno));
        if (!wait_ready(fd_, POLLOUT, deadline)) throw SipTimeoutError(timeout_text());
    }
}

std::size_t SipStreamConnection::read_some(char* buffer, std::size_t size, double timeout_seconds) {
    auto deadline = deadline_after(timeout_seconds);
    while (true) {
        if (tls_) {
            std::size_t got = 0;
            int rc;
            int error = SSL_ERROR_NONE;
            {
                std::lock_guard lock(tls_mutex_);
                ERR_clear_error();
                errno = 0;
                rc = SSL_read_ex(tls_->ssl, buffer, size, &got);
                if (rc != 1) error = SSL_get_error(tls_->ssl, rc);
            }
            if (rc == 1) return got;
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!wait_ready(fd_, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
                    throw SipTimeoutError(timeout_text());
                }
                continue;
            }
            if (error == SSL_ERROR_SYSCALL && errno != 0) throw SipSocketError(errno_text(errno));
            if (error == SSL_ERROR_SYSCALL) return 0;
            throw SipTlsError(openssl_error_text("TLS read failed"));
        }
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SipSocketError(errno_text(errno));
        if (!wait_ready(fd_, POLLIN, deadline)) throw SipTimeoutError(timeout_text());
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
        const std::size_t n = read_some(buffer, std::min(piece, max_bytes - read));
        if (n == 0) break;
        read += n;
        framer.append(buffer, n);
        if (auto message = framer.take_message()) return *message;
    }
    std::string data = framer.take_rest();
    if (data.empty()) throw SipConnectivityError("SIP endpoint returned an empty response.");
    return data;
}

}  // namespace quorvel::infrastructure
