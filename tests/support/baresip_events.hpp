#pragma once

// The events baresip's ctrl_tcp module pushes to every connected client (netstring-framed JSON: DTMF
// digits, call state), kept as text. The connection is made once baresip listens and read until
// baresip goes away; its thread is joined at destruction.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/eventually.hpp"
#include "tests/support/loopback_udp.hpp"

namespace quorvel::testing {

class BaresipEventReader {
public:
    explicit BaresipEventReader(int port) : port_(port), thread_([this] { run(); }) {}
    ~BaresipEventReader() {
        stop_ = true;
        thread_.join();
    }
    bool connected() const { return connected_.load(); }
    bool wait_connected(std::chrono::milliseconds timeout) const {
        return eventually([&] { return connected_.load(); }, timeout);
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void run() {
        int fd = -1;
        while (!stop_ && fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = LoopbackUdpSocket::loopback(port_);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (fd < 0) return;
        connected_ = true;
        char buffer[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    int port_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

}  // namespace quorvel::testing
