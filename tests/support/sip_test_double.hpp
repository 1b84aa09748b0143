/*
 * Binds loopback sockets in the constructor, then lets one background thread poll them and answer
 * one datagram or one stream connection at a time. Every complete message, whichever transport
 * carried it, goes through handle(), which records it and calls the test's handler; the returned
 * payloads go back on the same socket. The record is guarded by a mutex and the connection count
 * is atomic, because the test thread reads both while the double runs. The handler runs on the
 * double's thread, so anything it shares with the test needs its own synchronisation. Destruction
 * raises a stop flag, which the waits look at about every 20 ms, and joins the thread before
 * closing the sockets.
 */
#pragma once

// An in-process SIP peer on 127.0.0.1 for what a real registrar will not do on demand: scripted
// replies (any status, any number of provisional responses, odd framing, silence), over UDP, TCP
// and TLS. Each received request is recorded and handed to a handler that decides the reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// One message as it arrived, head and body together. The accessors parse raw afresh on each call,
// so odd input stays visible to the test.
struct SipDoubleRequest {
    std::string transport;  // "udp", "tcp" or "tls"
    std::string raw;
    int source_port = 0;  // the sender's port

    // Without a CRLF, find gives npos and the whole text counts as the start line.
    std::string start_line() const { return raw.substr(0, raw.find("\r\n")); }
    // "INVITE sip:a@b SIP/2.0" gives "INVITE"; a response would give "SIP/2.0", as only the first
    // space matters.
    std::string method() const { return start_line().substr(0, start_line().find(' ')); }

    // Values of a header (full name, any letter case), in order.
    std::vector<std::string> headers(const std::string& name) const {
        std::vector<std::string> out;
        std::size_t start = raw.find("\r\n") + 2;
        while (start < raw.size()) {
            std::size_t end = raw.find("\r\n", start);
            // An empty line ends the head, so body lines that look like headers are not matched. A
            // last line without its CRLF is not read either.
            if (end == std::string::npos || end == start) break;
            std::string line = raw.substr(start, end - start);
            auto colon = line.find(':');
            // The whole name must match: asking for "Via" does not find the compact form "v", and
            // a space before the colon prevents a match.
            if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
                std::size_t v = colon + 1;
                while (v < line.size() && line[v] == ' ') ++v;
                out.push_back(line.substr(v));
            }
            start = end + 2;
        }
        return out;
    }
    // A missing header and an empty one both come back as an empty string; headers() tells them
    // apart by its size.
    std::string header(const std::string& name) const {
        auto all = headers(name);
        return all.empty() ? std::string() : all.front();
    }

    static std::string lower(std::string s) {
        // tolower is undefined for negative values other than EOF, so a byte above 127 has to pass
        // through unsigned char.
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
};

// What the double does with one request: the payloads go out in order (one datagram each over UDP,
// written one after another on a stream); a stream may then be closed.
struct SipDoubleReply {
    // Sent byte for byte, with nothing added or checked; an empty list means silence.
    std::vector<std::string> payloads;
    // Looked at for TCP and TLS only; a UDP reply ignores it.
    bool close_after = false;
};

// A response echoing the request's Via, From, To, Call-ID and CSeq, with Content-Length.
inline std::string sip_reply(const SipDoubleRequest& request, int status, const std::string& reason,
                             const std::vector<std::string>& extra_headers = {}, const std::string& body = "") {
    // An empty reason drops its space as well: status 200 gives "SIP/2.0 200" and not "SIP/2.0 200
    // " with a trailing blank.
    std::string out = "SIP/2.0 " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "\r\n";
    // Repeated headers keep one line per value in their original order, which matters for a stack
    // of Via lines. To is copied unchanged, so no tag is added here.
    for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
        for (const auto& v : request.headers(name)) out += std::string(name) + ": " + v + "\r\n";
    }
    for (const auto& h : extra_headers) out += h + "\r\n";
    // The length counts bytes, and "Content-Length: 0" is written for an empty body too, so a
    // stream client can tell where the response ends.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
}

// A stream is served until it ends before the thread polls again. While one connection stays open,
// other connections and UDP datagrams wait in the kernel's queues.
class SipTestDouble {
public:
    using Handler = std::function<SipDoubleReply(const SipDoubleRequest& request, std::size_t index)>;

    struct Options {
        bool udp = true;
        bool tcp = false;  // on the same port number as UDP
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // certificate, key
    };

    SipTestDouble(Handler handler, Options options) : handler_(std::move(handler)) {
        if (options.udp || options.tcp) {
            // open_sockets leaves port_ at 0 when a number cannot be had for every wanted
            // transport, so each further attempt starts with a new number chosen by the kernel.
            for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) open_sockets(options);
            if (port_ == 0) throw std::runtime_error("cannot bind the SIP double");
        }
        if (options.tls) {
            tls_context_ = SSL_CTX_new(TLS_server_method());
            if (SSL_CTX_use_certificate_chain_file(tls_context_, options.tls->first.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(tls_context_, options.tls->second.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("the SIP double cannot load its TLS certificate");
            }
            // TLS listens on a number of its own, unrelated to port().
            tls_fd_ = listen_stream(0, tls_port_);
        }
        // Started last, once the descriptors and the TLS context have their final values; the
        // thread reads them without a lock.
        thread_ = std::thread([this] { serve(); });
    }

    ~SipTestDouble() {
        // The order matters: the thread may still be using the descriptors and the TLS context
        // until join returns, so they are released only afterwards.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {udp_fd_, tcp_fd_, tls_fd_})
            if (fd >= 0) ::close(fd);
        if (tls_context_) SSL_CTX_free(tls_context_);
    }

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }

    // A datagram from the double's UDP socket to 127.0.0.1:to_port, outside any reply: a far end that
    // repeats a provisional answer on its own schedule.
    void send_udp(int to_port, const std::string& payload) const {
        // Needs the UDP option, as the datagram leaves from udp_fd_. The receiver therefore sees
        // the same source port as for ordinary replies.
        const sockaddr_in to = loopback(to_port);
        ::sendto(udp_fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Returns a copy, which the caller can walk while the thread records more. A request appears
    // here before its handler runs, so its presence does not mean a reply has been sent.
    std::vector<SipDoubleRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    // Counts accepted TCP and TLS connections, including closed ones and those whose TLS handshake
    // fails later.
    std::size_t connection_count() const { return connections_.load(); }
    // Stream connections are accepted on the double's thread, possibly after the client has moved on.
    bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (connections_.load() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    // Sets port_ only on full success. A UDP socket is bound first even when only TCP is wanted:
    // if the kernel gives it 40112, TCP is then tried on 40112.
    void open_sockets(const Options& options) {
        int udp = -1;
        int bound = 0;
        if (options.udp || options.tcp) {
            udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(0);
            if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(udp);
                return;
            }
            bound = local_port(udp);
        }
        if (options.tcp) {
            int tcp = -1;
            try {
                int ignored = 0;
                tcp = listen_stream(bound, ignored);
            } catch (const std::exception&) {
                ::close(udp);
                return;  // that number is taken for TCP: try another
            }
            tcp_fd_ = tcp;
        }
        if (options.udp) {
            udp_fd_ = udp;
        } else if (udp >= 0) {
            ::close(udp);  // only held to find a number free for both; nothing answers UDP then
        }
        // Assigned last, as a nonzero port_ is what ends the constructor's loop.
        port_ = bound;
    }

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Asks the kernel which number a socket really has, which is needed after binding to port 0.
    static int local_port(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Port 0 lets the kernel choose; the number in use comes back through bound_port. Failure is
    // an exception, which open_sockets turns into another attempt.
    static int listen_stream(int port, int& bound_port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(port);
        // Up to about 16 clients can complete their connect while the thread is busy with another
        // stream, so a successful connect does not mean the double has accepted it.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot listen");
        }
        bound_port = local_port(fd);
        return fd;
    }

    // Gives 0 when the peer can no longer be named, for example after it has reset the connection.
    static int peer_port(int fd) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 ? port_of(peer) : 0;
    }

    static int port_of(const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        return 0;
    }

    // The index is the request's position among all requests, from 0, across every transport; a
    // retransmission gets a new index.
    SipDoubleReply handle(const std::string& transport, std::string raw, int source_port) {
        SipDoubleRequest request{transport, std::move(raw), source_port};
        std::size_t index;
        {
            // The lock ends before the handler is called. The mutex is not recursive, so a handler
            // that calls requests() or request_count() would otherwise deadlock.
            std::lock_guard lock(mutex_);
            index = requests_.size();
            requests_.push_back(request);
        }
        return handler_(request, index);
    }

    void serve() {
        // OpenSSL writes with write(): a client that has gone away must not kill the test process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // SIGPIPE from a write is delivered to the writing thread, so blocking it here is enough
        // and leaves the test's other threads as they were.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            std::vector<pollfd> fds;
            for (int fd : {udp_fd_, tcp_fd_, tls_fd_})
                if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
            // The timeout bounds how long an idle double takes to notice stop_. Timeouts and
            // interrupted polls both just go round again.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (const auto& p : fds) {
                if (!(p.revents & POLLIN)) continue;
                if (p.fd == udp_fd_) {
                    serve_datagram();
                } else {
                    int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client < 0) continue;
                    ++connections_;
                    serve_stream(client, p.fd == tls_fd_);
                    ::close(client);
                }
            }
        }
    }

    void serve_datagram() {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut
        // short.
        std::string buffer(65535, '\0');
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(udp_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) return;
        buffer.resize(static_cast<std::size_t>(n));
        SipDoubleReply reply = handle("udp", buffer, port_of(from));
        // Replies go to the address the datagram came from, whatever its Via says.
        for (const auto& payload : reply.payloads) {
            ::sendto(udp_fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        }
    }

    // Reads requests (head plus Content-Length body) until the client closes, the handler asks to
    // close, or the double stops. Reads wake every 20 ms to look at the stop flag.
    void serve_stream(int fd, bool tls) {
        timeval tv{0, 20000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(tls_context_);
            SSL_set_fd(ssl, fd);
            int rc;
            // Bounds a client that connects but never finishes its handshake, which would
            // otherwise hold up every other socket.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((rc = SSL_accept(ssl)) != 1) {
                int e = SSL_get_error(ssl, rc);
                bool again = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ||
                             (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
                if (!again || stop_ || std::chrono::steady_clock::now() > deadline) {
                    // OpenSSL's error queue belongs to the thread and SSL_get_error consults it;
                    // an entry left here could make a later connection's result look like a
                    // failure.
                    ERR_clear_error();
                    SSL_free(ssl);
                    return;
                }
            }
        }
        // Returns a positive byte count, or 0 for a close, an error or a stop. Receive timeouts
        // stay inside the loop, so callers never see them.
        auto read_some = [&](char* b, std::size_t n) -> ssize_t {
            while (!stop_) {
                ssize_t got;
                if (ssl) {
                    got = SSL_read(ssl, b, static_cast<int>(n));
                    if (got <= 0) {
                        int e = SSL_get_error(ssl, static_cast<int>(got));
                        if (e == SSL_ERROR_WANT_READ ||
                            (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)))
                            continue;
                        ERR_clear_error();
                        return 0;
                    }
                    return got;
                }
                got = ::recv(fd, b, n, 0);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                return got < 0 ? 0 : got;
            }
            return 0;
        };
        auto write_all = [&](const std::string& data) {
            if (ssl) {
                SSL_write(ssl, data.data(), static_cast<int>(data.size()));
                return;
            }
            std::size_t sent = 0;
            // send may take only part of the data, so the rest is offered again; a failure means
            // the client has gone and the remainder is dropped.
            while (sent < data.size()) {
                ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        };
        // Bytes received but not yet handled. It may hold part of a message or several at once, as
        // a stream keeps no message boundaries.
        std::string pending;
        char buffer[4096];
        bool open = true;
        while (open && !stop_) {
            // The buffer is searched before reading, so a second request that came in the same
            // read is answered without waiting for more bytes.
            auto sep = pending.find("\r\n\r\n");
            if (sep == std::string::npos) {
                ssize_t n = read_some(buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            std::size_t body = 0;
            // Two bytes past sep keep the CRLF of the last header line, without which headers()
            // would not see that line.
            SipDoubleRequest head{"", pending.substr(0, sep + 2)};
            std::string cl = head.header("Content-Length");
            if (!cl.empty()) body = std::stoul(cl);
            // With the separator at 300 and Content-Length 120, the message needs 424 bytes; at
            // 380 it reads again and re-examines the head. No Content-Length means no body.
            if (pending.size() < sep + 4 + body) {
                ssize_t n = read_some(buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            std::string message = pending.substr(0, sep + 4 + body);
            pending.erase(0, sep + 4 + body);
            SipDoubleReply reply = handle(tls ? "tls" : "tcp", message, peer_port(fd));
            for (const auto& payload : reply.payloads) write_all(payload);
            if (reply.close_after) open = false;
        }
        if (ssl) {
            // Sends the TLS close notification without waiting for the client's own; serve()
            // closes the descriptor afterwards.
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ERR_clear_error();
        }
    }

    Handler handler_;
    // -1 marks a transport that is not in use; serve() and the destructor skip it.
    int udp_fd_ = -1, tcp_fd_ = -1, tls_fd_ = -1;
    int port_ = 0, tls_port_ = 0;
    SSL_CTX* tls_context_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    // Guards requests_ alone; mutable so that the const accessors can lock it.
    mutable std::mutex mutex_;
    std::vector<SipDoubleRequest> requests_;
    std::thread thread_;
};

}  // namespace quorvel::testing
