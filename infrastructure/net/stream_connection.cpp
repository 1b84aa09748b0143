/*
 * Connects to the first resolved address that accepts, then carries bytes over a non-blocking
 * socket, either plain or through TLS. A read or write fixes one deadline and hands it down to
 * loops that try the socket first and poll only when it would block. Under TLS, OpenSSL never sees
 * the socket: it works on two memory buffers, which flush_tls_output drains to the socket and
 * fill_tls_input feeds from it. Once start_tls has set tls_, reads and writes take that path;
 * before it they go straight to the socket.
 */
#include "infrastructure/net/stream_connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "infrastructure/net/resolver.hpp"
#include "infrastructure/net/tls_client.hpp"

namespace quorvel::infrastructure {

namespace {

using Clock = std::chrono::steady_clock;

// Longer waits than this are as good as none; the cap keeps the deadline arithmetic finite.
constexpr double kMaxTimeoutSeconds = 1.0e7;

std::string system_error_text(int error) { return std::strerror(error); }

// The first error on OpenSSL's queue of this thread, or the verification result when the
// certificate is what failed.
std::string openssl_failure(SSL* ssl) {
    // Only the handshake passes its session here. The other callers pass null, so a verification
    // result is not consulted for failures that have nothing to do with the certificate.
    if (ssl) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    // This takes the oldest entry off the queue. It belongs to the failed call only because
    // callers run ERR_clear_error first; a leftover entry would be reported in its place.
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

// Owns the context and the session. Freeing the session also frees the memory BIOs attached to it,
// so they have no members here. start_tls fills a local instance, and a throw half-way releases
// whatever exists by then, hence the null checks.
struct StreamConnection::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

StreamConnection::StreamConnection(const std::string& host, int port, double timeout_seconds)
    : peer_(host + ":" + std::to_string(port)) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(timeout_seconds > 0) || !std::isfinite(timeout_seconds)) {
        throw ValueError("timeout_seconds must be a finite number greater than zero.");
    }
    timeout_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(timeout_seconds, kMaxTimeoutSeconds)));

    // The lookup has a time-out of its own, apart from those of the connection attempts. With 5
    // seconds and three silent addresses the constructor can take about 5 + 3 * 5 = 20 seconds.
    std::vector<ResolvedAddress> addresses;
    try {
        addresses = resolve_addresses(host, port, ResolveQuery{}, std::min(timeout_seconds, kMaxTimeoutSeconds));
    } catch (const NetworkTimeoutError& e) {
        // A DNS server that does not answer in time is a name that cannot be resolved.
        throw ResolveError("cannot resolve " + peer_ + ": " + e.what(), EAI_AGAIN, "timed out");
    } catch (const ResolveError& e) {
        // The resolver's code and bare detail are carried over, so only the message gains the
        // peer. This handler must stand before the one for NetworkError, its base class, which
        // would otherwise catch it and lose the code.
        throw ResolveError("cannot resolve " + peer_ + ": " + e.what(), e.code(), e.detail());
    } catch (const NetworkError& e) {
        throw NetworkError("cannot resolve " + peer_ + ": " + e.what(), e.detail());
    }

    // These two texts are what gets thrown when the address list is empty and the loop never runs.
    std::string last_failure = "no address for " + peer_;
    std::string last_detail = "no address found";
    bool timed_out = false;
    for (const ResolvedAddress& a : addresses) {
        // Non-blocking from the start, so connect returns at once and the time-out is enforced by
        // poll instead of the kernel's own, much longer limit. Close-on-exec keeps the socket out
        // of programs this process starts.
        const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_detail = system_error_text(errno);
            last_failure = "cannot create a socket: " + last_detail;
            continue;
        }
        // wait_for polls fd_, not the local variable, so the member must be set before the wait
        // below.
        fd_ = fd;
        try {
            if (::connect(fd, a.address(), a.length) != 0) {
                if (errno != EINPROGRESS) throw NetworkError(system_error_text(errno));
                // deadline() is evaluated anew for each address, so a silent one does not use up
                // the time of the next.
                wait_for(POLLOUT, deadline(), "connecting");
                // A socket becomes writable when the connection fails as well as when it succeeds.
                // SO_ERROR tells them apart: 0 means connected, otherwise it holds the reason,
                // such as ECONNREFUSED.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) throw NetworkError(system_error_text(error));
            }
            return;
        } catch (const NetworkTimeoutError& e) {
            last_failure = e.what();
            last_detail = e.detail();
            // The flag follows the latest attempt: if the first address times out and the second
            // refuses, the caller gets a plain NetworkError.
            timed_out = true;
        } catch (const NetworkError& e) {
            last_failure = e.what();
            last_detail = e.detail();
            timed_out = false;
        }
        ::close(fd);
        // A constructor that throws never reaches its destructor, so each failed descriptor is
        // closed inside the loop, and fd_ goes back to meaning "no socket".
        fd_ = -1;
    }
    const std::string message = "cannot connect to " + peer_ + ": " + last_failure;
    if (timed_out) throw NetworkTimeoutError(message, last_detail);
    throw NetworkError(message, last_detail);
}

StreamConnection::~StreamConnection() {
    // A close_notify makes sense only after a completed handshake; OpenSSL treats a shutdown
    // during one as an error.
    if (tls_ && SSL_is_init_finished(tls_->ssl) == 1) {
        // One attempt at close_notify, not waited for: the peer may be gone already.
        SSL_shutdown(tls_->ssl);
        // SSL_shutdown has only put its record in the memory buffer, so it still has to be moved
        // to the socket. send_raw is not used because it may wait and throw, which a destructor
        // must not do; a short or refused send simply ends the attempt.
        char chunk[1024];
        BIO* out = SSL_get_wbio(tls_->ssl);
        while (BIO_ctrl_pending(out) > 0) {
            const int n = BIO_read(out, chunk, sizeof chunk);
            if (n <= 0 || ::send(fd_, chunk, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT) != n) break;
        }
        // The error queue belongs to the thread, not to this session, so anything left would
        // surface in the thread's next OpenSSL use.
        ERR_clear_error();
    }
    tls_.reset();
    if (fd_ >= 0) ::close(fd_);
}

// Falls back to "localhost" when the socket's address cannot be read or formatted, or is neither
// IPv4 nor IPv6, so callers get a usable text and no exception.
std::string StreamConnection::local_address_literal() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char text[INET6_ADDRSTRLEN] = {};
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET &&
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text)) {
            return std::string("[") + text + "]";
        }
        if (local.ss_family == AF_INET6 &&
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text, sizeof text)) {
            return std::string("[IPv6:") + text + "]";
        }
    }
    return "localhost";
}

namespace {

// One end of a connected socket as numeric host and port: `read` is getsockname or getpeername.
std::pair<std::string, int> socket_end(int fd, int (*read)(int, sockaddr*, socklen_t*), const char* which) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (read(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw NetworkError(std::string("cannot read the ") + which + " address: " + system_error_text(errno),
                           system_error_text(errno));
    }
    // The numeric flags keep this from becoming a reverse DNS lookup, which could block with no
    // deadline. They also make the service a string of digits, which the atoi below relies on.
    const int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                                 sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) {
        throw NetworkError(std::string("cannot read the ") + which + " address: " + ::gai_strerror(rc),
                           ::gai_strerror(rc));
    }
    return {host, std::atoi(service)};
}

}  // namespace

std::pair<std::string, int> StreamConnection::local_host_port() const { return socket_end(fd_, ::getsockname, "local"); }

std::pair<std::string, int> StreamConnection::remote_host_port() const {
    return socket_end(fd_, ::getpeername, "remote");
}

// Counts from the moment of the call. Operations call it once and pass the result on, so slow
// partial progress does not extend their time.
Clock::time_point StreamConnection::deadline() const { return Clock::now() + timeout_; }

// Returns once the socket is ready for `events` or has an error to report, and throws when the
// deadline passes first.
void StreamConnection::wait_for(short events, Clock::time_point deadline, std::string_view what) const {
    for (;;) {
        // Rounded up, so 0.3 ms left becomes a 1 ms poll; rounding down would give 0 and a
        // time-out before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw NetworkTimeoutError(std::string("timed out ") + std::string(what) + " (" + peer_ + ")", "timed out");
        }
        pollfd p{fd_, events, 0};
        // poll takes an int of milliseconds, about 24 days at most. A longer wait returns 0 at
        // that limit, and the loop goes on with what is left.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // An error or hang-up also counts as ready: the send, recv or SO_ERROR check that follows
        // reports the actual cause. An interrupted poll falls through and the remaining time is
        // computed again.
        if (rc > 0) return;
        if (rc < 0 && errno != EINTR) throw NetworkError("poll failed: " + system_error_text(errno), system_error_text(errno));
    }
}

// Sends everything or throws. The kernel may take only part: of 10000 bytes it may accept 6000,
// and the view then shrinks to the last 4000. The deadline is looked at only when the socket is
// full, and it covers the whole of `data`.
void StreamConnection::send_raw(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait_for(POLLOUT, deadline, "writing");
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            throw ConnectionClosedError("connection closed by " + peer_ + ": " + system_error_text(errno),
                                        system_error_text(errno));
        }
        // A send that returns 0 sets no errno, so EIO stands in for a stale value.
        const std::string detail = system_error_text(n < 0 ? errno : EIO);
        throw NetworkError("cannot write to " + peer_ + ": " + detail, detail);
    }
}

// Returns what one recv delivers, possibly less than `size`; 0 means the peer closed its side in
// an orderly way. Both callers hold read_mutex_.
std::size_t StreamConnection::receive_raw(char* buffer, std::size_t size, Clock::time_point deadline) {
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_for(POLLIN, deadline, "waiting for data");
            continue;
        }
        if (errno == ECONNRESET) {
            throw ConnectionClosedError("connection closed by " + peer_ + ": " + system_error_text(errno),
                                        system_error_text(errno));
        }
        throw NetworkError("cannot read from " + peer_ + ": " + system_error_text(errno), system_error_text(errno));
    }
}

// Called with write_mutex_ held: what the session has written goes out in order.
void StreamConnection::flush_tls_output(Clock::time_point deadline) {
    char chunk[16384];
    for (;;) {
        int n;
        {
            // The session is locked only while bytes are copied out, not during the send, so a
            // slow peer does not keep another thread from decrypting. An empty memory buffer gives
            // a result of zero or below, which ends the loop.
            std::lock_guard lock(tls_mutex_);
            n = BIO_read(SSL_get_wbio(tls_->ssl), chunk, sizeof chunk);
        }
        if (n <= 0) return;
        send_raw(std::string_view(chunk, static_cast<std::size_t>(n)), deadline);
    }
}

// Moves one chunk of encrypted bytes from the socket to the session; false means the peer closed
// the stream. One chunk may hold part of a record or several, so callers retry their OpenSSL call
// and come back if it still wants more.
bool StreamConnection::fill_tls_input(Clock::time_point deadline) {
    char chunk[16384];
    std::lock_guard read_lock(read_mutex_);
    const std::size_t n = receive_raw(chunk, sizeof chunk, deadline);
    if (n == 0) return false;
    std::lock_guard lock(tls_mutex_);
    BIO_write(SSL_get_rbio(tls_->ssl), chunk, static_cast<int>(n));
    return true;
}

// Until the session is moved into tls_, a failure leaves the connection plain and untouched. From
// then on the handshake alternates between letting OpenSSL advance, sending what it produced and
// feeding it the reply, all within one deadline.
void StreamConnection::start_tls(const std::string& host) {
    if (tls_) throw StateError("TLS is already active on this connection.");
    auto tls = std::make_unique<Tls>();
    ERR_clear_error();
    const char* failed_step = nullptr;
    tls->ctx = new_verifying_client_context(failed_step);
    if (!tls->ctx) {
        // Comparing through string_view compares the text; two char pointers would compare
        // addresses.
        throw TlsError((failed_step == std::string_view("create") ? "cannot set up TLS: "
                                                                  : "cannot load the trusted certificates: ") +
                       openssl_failure(nullptr));
    }
    tls->ssl = SSL_new(tls->ctx);
    if (!tls->ssl) throw TlsError("cannot set up TLS: " + openssl_failure(nullptr));
    // Memory BIOs: every byte goes through send_raw/receive_raw, so the time-outs and the
    // no-SIGPIPE rule hold inside TLS as well.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // BIO_free accepts null, so one call each covers whichever allocation failed. After
    // SSL_set_bio the session owns both and they must not be freed separately.
    if (!in || !out) {
        BIO_free(in);
        BIO_free(out);
        throw TlsError("cannot set up TLS: out of memory");
    }
    SSL_set_bio(tls->ssl, in, out);
    // A peer that drops the connection without close_notify has ended the stream, nothing worse.
    SSL_set_options(tls->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_connect_state(tls->ssl);
    // The expected name must be set before the handshake, since the certificate is checked during
    // it.
    if (!expect_peer_name(tls->ssl, host)) throw TlsError("cannot check the certificate against " + host);
    // The session moves into the member before the handshake because flush_tls_output and
    // fill_tls_input work on tls_.
    tls_ = std::move(tls);

    const auto until = deadline();
    // Held for the whole handshake, so a write from another thread cannot slip its records in
    // between.
    std::lock_guard write_lock(write_mutex_);
    try {
        for (;;) {
            int rc;
            int error;
            {
                std::lock_guard lock(tls_mutex_);
                ERR_clear_error();
                rc = SSL_do_handshake(tls_->ssl);
                error = SSL_get_error(tls_->ssl, rc);
                // Wanting input is the normal state between handshake messages. A memory buffer
                // grows as needed, so there is no matching wait for output, and other codes are
                // failures.
                if (rc != 1 && error != SSL_ERROR_WANT_READ) {
                    const std::string failure = openssl_failure(tls_->ssl);
                    throw TlsError("TLS handshake with " + peer_ + " failed: " + failure, failure);
                }
            }
            // Flushed before either exit is considered: the client's last message may still be in
            // the buffer when OpenSSL reports success, and the peer will not answer a message it
            // has not received.
            flush_tls_output(until);
            if (rc == 1) return;
            if (!fill_tls_input(until)) {
                throw ConnectionClosedError("connection closed by " + peer_ + " during the TLS handshake",
                                            "EOF occurred in violation of protocol");
            }
        }
    } catch (...) {
        // Drops the half-made session, so secure() is false again and the destructor attempts no
        // close_notify.
        tls_.reset();
        throw;
    }
}

void StreamConnection::write_all(std::string_view data) {
    // Fixed before the lock is taken, so time spent queueing behind another writer counts too.
    const auto until = deadline();
    std::lock_guard write_lock(write_mutex_);
    try {
        write_locked(data, until);
    } catch (...) {
        // Part of the message may be on the wire: anything written after it would be read as its
        // continuation, so the stream is ended instead.
        abandon();
        throw;
    }
}

void StreamConnection::abandon() { ::shutdown(fd_, SHUT_RDWR); }

// Called with write_mutex_ held.
void StreamConnection::write_locked(std::string_view data, Clock::time_point until) {
    if (!tls_) {
        send_raw(data, until);
        return;
    }
    // Encrypts into the memory buffer, then sends. Without OpenSSL's partial-write mode a success
    // covers all of `data`, so `written` normally empties the view in one pass. When OpenSSL wants
    // input first, `data` stays unchanged, because the retry must repeat the same write.
    while (!data.empty()) {
        std::size_t written = 0;
        int rc;
        {
            std::lock_guard lock(tls_mutex_);
            ERR_clear_error();
            rc = SSL_write_ex(tls_->ssl, data.data(), data.size(), &written);
            const int error = SSL_get_error(tls_->ssl, rc);
            if (rc != 1 && error != SSL_ERROR_WANT_READ) {
                const std::string failure = openssl_failure(nullptr);
                throw TlsError("TLS write to " + peer_ + " failed: " + failure, failure);
            }
        }
        flush_tls_output(until);
        if (rc == 1) {
            data.remove_prefix(written);
        } else if (!fill_tls_input(until)) {
            throw ConnectionClosedError("connection closed by " + peer_, "connection closed");
        }
    }
}

std::size_t StreamConnection::read_some(char* buffer, std::size_t size) { return read_until(buffer, size, deadline()); }

std::size_t StreamConnection::read_some(char* buffer, std::size_t size, double timeout_seconds) {
    if (!(timeout_seconds > 0) || !std::isfinite(timeout_seconds)) {
        throw ValueError("timeout_seconds must be a finite number greater than zero.");
    }
    return read_until(buffer, size,
                      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(std::min(timeout_seconds, kMaxTimeoutSeconds))));
}

// Both read_some overloads end here. Under TLS the session is asked before the socket, since it
// may already hold decrypted bytes: after a 16384-byte record is read with a 1000-byte buffer, the
// other 15384 are there, and waiting on the socket first could time out with data at hand.
std::size_t StreamConnection::read_until(char* buffer, std::size_t size, Clock::time_point until) {
    if (!tls_) {
        std::lock_guard read_lock(read_mutex_);
        return receive_raw(buffer, size, until);
    }
    for (;;) {
        std::size_t read = 0;
        int rc;
        int error = SSL_ERROR_NONE;
        bool output_waiting;
        {
            std::lock_guard lock(tls_mutex_);
            ERR_clear_error();
            rc = SSL_read_ex(tls_->ssl, buffer, size, &read);
            if (rc != 1) error = SSL_get_error(tls_->ssl, rc);
            // Sampled under the lock, then acted on after its release: taking write_mutex_ while
            // holding tls_mutex_ would reverse the lock order and could deadlock with a writer.
            output_waiting = BIO_ctrl_pending(SSL_get_wbio(tls_->ssl)) > 0;
            if (rc != 1 && error != SSL_ERROR_ZERO_RETURN && error != SSL_ERROR_WANT_READ) {
                const std::string failure = openssl_failure(nullptr);
                throw TlsError("TLS read from " + peer_ + " failed: " + failure, failure);
            }
        }
        // Reading may have produced records of our own to send (a key update, for one). They get a
        // writer's time, not the reader's (which may be a short poll): a record cut half-way would
        // break the stream for every later message.
        if (output_waiting) {
            std::lock_guard write_lock(write_mutex_);
            try {
                flush_tls_output(deadline());
            } catch (...) {
                abandon();
                throw;
            }
        }
        if (rc == 1) return read;
        // The two ends of a stream look alike to the caller: a close_notify here, or a bare TCP
        // close in the next line. What remains is a session that wants more input, so the loop
        // feeds it and tries again.
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (!fill_tls_input(until)) return 0;
    }
}

}  // namespace quorvel::infrastructure
