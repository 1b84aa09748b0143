#pragma once

// A listening TCP socket on 127.0.0.1 for test peers, and a free loopback TCP port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

class LoopbackTcpListener {
public:
    // Binds 127.0.0.1 on an ephemeral port and listens. Connections complete in the kernel's
    // backlog even when nobody accepts them, which makes a server that says nothing.
    LoopbackTcpListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackTcpListener() { close(); }
    LoopbackTcpListener(const LoopbackTcpListener&) = delete;
    LoopbackTcpListener& operator=(const LoopbackTcpListener&) = delete;

    int port() const { return port_; }
    int native_handle() const { return fd_; }

    // The next connection, or -1 when none arrives within `wait`.
    int accept_for(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback TCP port that was free a moment ago, for peers that must be told their port.
inline int free_loopback_tcp_port() {
    LoopbackTcpListener probe;
    return probe.port();
}

}  // namespace quorvel::testing
