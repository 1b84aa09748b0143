/*
 * Runs an accept loop on one thread and gives each accepted connection a thread of its own, so a
 * held or silent connection does not delay the next. The loop picks a scripted action at accept
 * time; the connection's thread then reads the request, records it, lets a router replace the
 * action, waits at the action's gate if there is one, and finally writes, holds or closes. The
 * script, the router, the recorded requests and the connection count are shared under one mutex.
 * Stopping relies on a flag for gate waits and a pipe for socket waits, and all threads are joined
 * before what they use is released.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for the answers a real server never gives: each accepted
// connection has its request read and recorded, then gets the next scripted action (the last one
// repeats): raw answer bytes, silence until the peer stops, or an immediate close. A peer built with
// a router instead answers each request by what it asks for, whatever the order of arrival (a client
// that polls on a timer beside its other requests). With a certificate it speaks TLS first.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_tcp.hpp"
#include "tests/support/test_certificates.hpp"

namespace quorvel::testing {

struct RecordedHttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Names are compared in lower case, so "content-length" finds "Content-Length". With
    // duplicates the first one received wins; the later ones can be read from `headers`, which
    // keeps arrival order.
    std::optional<std::string> header(const std::string& name) const {
        auto lower = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        for (const auto& [key, value] : headers) {
            if (lower(key) == lower(name)) return value;
        }
        return std::nullopt;
    }
};

// Holds a gated answer until the test releases it (or the peer stops).
class PeerGate {
public:
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        // Wakes all waiters because several connections may share one gate. The gate never closes
        // again, so a wait that begins after the release returns true at once.
        changed_.notify_all();
    }
    // True once released; false when `stopping` said to give up first.
    template <typename Stop>
    bool wait(Stop stopping) {
        std::unique_lock lock(mutex_);
        while (!released_) {
            if (stopping()) return false;
            // The wait is cut into 50 ms slices because a stopping peer does not notify this
            // condition variable; each slice ends with another look at `stopping`.
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

struct PeerAction {
    enum class Kind { answer, silence, close, answer_then_hold } kind = Kind::answer;
    std::string bytes;
    // Copies of an action share the gate, so the test's release reaches the copy a connection's
    // thread is holding.
    std::shared_ptr<PeerGate> gate;  // when set, the answer waits for it

    // The answer once `gate` is released; the request is recorded on arrival.
    static PeerAction gated(std::shared_ptr<PeerGate> gate, int status, const std::string& body) {
        PeerAction action = answer(status, body);
        action.gate = std::move(gate);
        return action;
    }

    // The bytes go out exactly as given, with no length or headers added, which lets a test send
    // malformed or cut-off answers.
    static PeerAction answer_raw(std::string raw) { return {Kind::answer, std::move(raw)}; }
    // A complete answer with Content-Length and Connection: close.
    static PeerAction answer(int status, const std::string& body, const std::string& content_type = "application/json",
                             const std::vector<std::pair<std::string, std::string>>& extra_headers = {}) {
        std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        if (!content_type.empty()) raw += "Content-Type: " + content_type + "\r\n";
        for (const auto& [name, value] : extra_headers) raw += name + ": " + value + "\r\n";
        // The length counts bytes, not characters: a body of "{}" gives Content-Length: 2.
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        return {Kind::answer, raw};
    }
    static PeerAction json(int status, const std::string& body) { return answer(status, body); }
    // Sends the bytes (a head and part of a body, say), then holds the connection like silence.
    static PeerAction answer_then_hold(std::string raw) { return {Kind::answer_then_hold, std::move(raw)}; }
    static PeerAction silence() { return {Kind::silence, ""}; }
    static PeerAction close_connection() { return {Kind::close, ""}; }

    // A status not listed still yields a well-formed status line: 418 becomes "HTTP/1.1 418
    // Status".
    static std::string reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 201: return "Created";
            case 302: return "Found";
            case 307: return "Temporary Redirect";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 409: return "Conflict";
            case 422: return "Unprocessable Entity";
            case 500: return "Internal Server Error";
            case 502: return "Bad Gateway";
            case 503: return "Service Unavailable";
            default: return "Status";
        }
    }
};

class ScriptedHttpPeer {
public:
    // Called on the peer's threads with each request once it has been read whole.
    using Router = std::function<PeerAction(const RecordedHttpRequest&)>;

    // The delegated constructor has already started the accept thread, so the router is stored
    // under the lock. The single close action satisfies the non-empty script rule and stays in
    // force for a connection that never delivers a full request head.
    explicit ScriptedHttpPeer(Router router) : ScriptedHttpPeer(std::vector<PeerAction>{PeerAction::close_connection()}) {
        std::lock_guard lock(mutex_);
        router_ = std::move(router);
    }

    explicit ScriptedHttpPeer(std::vector<PeerAction> script, std::optional<ServerCertificate> tls = std::nullopt)
        : script_(script.begin(), script.end()) {
        // The accept loop takes the front of the script without checking, and it never removes the
        // last action, so one check here is enough.
        if (script_.empty()) throw std::invalid_argument("a scripted peer needs at least one action");
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (tls) {
            context_ = SSL_CTX_new(TLS_server_method());
            if (!context_ || SSL_CTX_use_certificate_chain_file(context_, tls->certificate.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(context_, tls->private_key.c_str(), SSL_FILETYPE_PEM) != 1) {
                throw std::runtime_error("cannot load the peer's certificate");
            }
        }
        // Started last, so that the script, the wake pipe and the TLS context are complete before
        // the thread can use them.
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedHttpPeer() {
        // The order matters: the flag is set before the byte is written, and the join, which
        // covers the connection threads too, comes before the pipe and the TLS context they use
        // are released.
        stopping_ = true;
        const char byte = 'x';
        [[maybe_unused]] auto written = ::write(wake_[1], &byte, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
        if (context_) SSL_CTX_free(context_);
    }
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

    int port() const { return listener_.port(); }
    std::string base_url(const std::string& path = "") const {
        return std::string(context_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
    }

    std::vector<RecordedHttpRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Last in the order the requests were fully read, which can differ from the order of
    // connecting when several run at once.
    RecordedHttpRequest last_request() const {
        std::lock_guard lock(mutex_);
        if (requests_.empty()) throw std::runtime_error("the peer received no request");
        return requests_.back();
    }
    int connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }

private:
    // Blocks until the socket is readable or the peer stops; false on stop.
    bool wait_readable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The wake byte is never read out of the pipe, so one write stays visible to every
            // thread that polls it, now or later. Stop is tested before the socket and wins when
            // both are ready.
            if (ready < 0 || (fds[1].revents & POLLIN)) return false;
            return true;
        }
    }

    void serve() {
        std::vector<std::thread> handlers;
        while (true) {
            // poll on the listener and the wake pipe
            pollfd fds[2] = {{listener_fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (fds[1].revents & POLLIN)) break;
            const int fd = listener_.accept_for(std::chrono::milliseconds(0));
            if (fd < 0) continue;
            PeerAction action;
            {
                std::lock_guard lock(mutex_);
                // Counted at accept, so a connection that fails its TLS handshake or sends nothing
                // still counts and still uses up its action.
                ++connections_;
                action = script_.front();
                // With a script of A and B, the first connection gets A, the second B, and the
                // third B again.
                if (script_.size() > 1) script_.pop_front();
            }
            handlers.emplace_back([this, fd, action] { handle(fd, action); });
        }
        // Handlers are collected until the peer stops, and joining them here means that the end of
        // this thread is the end of them all.
        for (auto& handler : handlers) handler.join();
    }

    int listener_fd() const { return listener_fd_; }

    void handle(int fd, PeerAction action) {
        SSL* ssl = nullptr;
        if (context_) {
            ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {  // the client refused our certificate, for one
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        auto receive = [&](char* buffer, int size) -> int {
            if (ssl) {
                // Bytes that OpenSSL has already decrypted and buffered no longer make the socket
                // readable, so polling while some are pending could block with data at hand.
                if (SSL_pending(ssl) == 0 && !wait_readable(fd)) return -1;
                return SSL_read(ssl, buffer, size);
            }
            if (!wait_readable(fd)) return -1;
            return static_cast<int>(::recv(fd, buffer, static_cast<size_t>(size), 0));
        };
        auto send_all = [&](const std::string& bytes) {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                // Either call may take only part of the bytes, hence the loop. On a plain socket
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE that would end the test process.
                const int n = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                  : static_cast<int>(::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL));
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        };

        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = receive(buffer, sizeof buffer);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        // If the client leaves or the peer stops before the blank line arrives, nothing is
        // recorded and the router is not asked; the scripted action still runs.
        if (header_end != std::string::npos) {
            RecordedHttpRequest request = parse_head(data.substr(0, header_end));
            std::size_t length = 0;
            if (const auto value = request.header("Content-Length")) length = std::stoul(*value);
            // Reads may run past the head, so the body starts with what is already in `data`,
            // after the four bytes of the blank line. Without a Content-Length no more is read.
            std::string body = data.substr(header_end + 4);
            while (body.size() < length) {
                const int n = receive(buffer, sizeof buffer);
                if (n <= 0) break;
                body.append(buffer, static_cast<std::size_t>(n));
            }
            request.body = body;
            Router router;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the gate and the answer, so a test can see the request while its
                // answer is still held back.
                requests_.push_back(request);
                router = router_;
            }
            // Called on a copy and outside the lock, so a router may query this peer without
            // deadlock. Connections can call it at the same time, so any state it captures needs
            // its own protection.
            if (router) action = router(request);
        }

        // A stop during the wait turns the action into a close, so the gated answer is not sent.
        if (action.gate && !action.gate->wait([this] { return stopping_.load(); })) action = PeerAction::close_connection();
        if (action.kind == PeerAction::Kind::answer) {
            send_all(action.bytes);
        } else if (action.kind == PeerAction::Kind::silence || action.kind == PeerAction::Kind::answer_then_hold) {
            // For silence the bytes are empty and this sends nothing.
            send_all(action.bytes);
            // Holds the connection until the client gives up or the peer stops.
            while (true) {
                const int n = receive(buffer, sizeof buffer);
                if (n <= 0) break;
            }
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }

    static RecordedHttpRequest parse_head(const std::string& head) {
        RecordedHttpRequest request;
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto space = first.find(' ');
        const auto second_space = first.find(' ', space + 1);
        request.method = first.substr(0, space);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from position 4: "/a".
        request.target = first.substr(space + 1, second_space - space - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            // The head arrives without its closing blank line, so the last header has no line end
            // after it; it is taken to the end of the text and the loop stops.
            const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        return request;
    }

    LoopbackTcpListener listener_;
    // Initialised from `listener_`, so it must stay declared after it.
    int listener_fd_ = listener_.native_handle();
    int wake_[2] = {-1, -1};
    SSL_CTX* context_ = nullptr;
    mutable std::mutex mutex_;
    std::deque<PeerAction> script_;
    Router router_;
    std::vector<RecordedHttpRequest> requests_;
    int connections_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quorvel::testing
