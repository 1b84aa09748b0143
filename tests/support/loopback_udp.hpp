#pragma once

// A plain UDP socket on 127.0.0.1 for test peers, and helpers to find free loopback ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::testing {

class LoopbackUdpSocket {
public:
    struct Received {
        std::vector<std::uint8_t> data;
        int port;
    };

    // Binds host:port (0 picks an ephemeral port); another address of 127.0.0.0/8 stands for
    // another machine. Datagrams always go to 127.0.0.1.
    explicit LoopbackUdpSocket(int port = 0, const std::string& host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address = loopback(port);
        if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind to " + host + ":" + std::to_string(port) + " failed");
        }
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackUdpSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
    LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

    // Tries to bind; nullopt when the port is taken.
    static std::optional<int> try_bind(int port, std::vector<int>* keep) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (keep) {
            keep->push_back(fd);
        } else {
            ::close(fd);
        }
        return port;
    }

    int port() const { return port_; }
    int fd() const { return fd_; }

    void send_to(const std::vector<std::uint8_t>& data, int port) const {
        sockaddr_in address = loopback(port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }

    std::optional<Received> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        std::vector<std::uint8_t> buffer(65535);
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return Received{std::move(buffer), ntohs(sender.sin_port)};
    }

    // Wakes a thread blocked in receive() without closing the descriptor under it.
    void shutdown() const { ::shutdown(fd_, SHUT_RDWR); }

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The first port of `count` consecutive UDP ports that are free on every address right now, below
// the kernel's ephemeral range so that other tests' sockets do not wander into it. Even when asked.
inline int free_udp_port_block(int count, bool even = true) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(21000, 32000);
    for (int tries = 0; tries < 500; ++tries) {
        int start = pick(random);
        if (even) start &= ~1;
        bool free = true;
        for (int p = start; p < start + count && free; ++p) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(static_cast<std::uint16_t>(p));
            free = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0;
            ::close(fd);
        }
        if (free) return start;
    }
    throw std::runtime_error("no free block of UDP ports");
}

// A port free for both UDP and TCP on 127.0.0.1 (for servers that listen on both).
inline int free_udp_and_tcp_port() {
    for (int tries = 0; tries < 100; ++tries) {
        const int port = free_udp_port_block(1, false);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = LoopbackUdpSocket::loopback(port);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        if (ok) return port;
    }
    throw std::runtime_error("no free UDP+TCP port");
}

}  // namespace quorvel::testing
