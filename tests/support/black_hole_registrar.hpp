#pragma once

// A UDP SIP registrar whose company's PBX is gone: it takes every request and answers none, until
// the test releases it. It counts the transactions that reached it, so that a test can tell which
// exchanges are under way, and once released answers each request (those it held included) with
// 200 OK, so that the exchanges end at once rather than at their time-outs.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_udp.hpp"
#include "tests/support/sip_test_double.hpp"

namespace quorvel::testing {

class BlackHoleRegistrar {
public:
    BlackHoleRegistrar() : thread_([this] { run(); }) {}
    ~BlackHoleRegistrar() {
        stop_ = true;
        thread_.join();
    }
    BlackHoleRegistrar(const BlackHoleRegistrar&) = delete;
    BlackHoleRegistrar& operator=(const BlackHoleRegistrar&) = delete;

    int port() const { return socket_.port(); }

    // Distinct transactions (Call-IDs) seen so far.
    std::size_t transactions() const {
        std::lock_guard lock(mutex_);
        return call_ids_.size();
    }

    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        for (const auto& request : held_) answer(request);
        held_.clear();
    }

private:
    void run() {
        while (!stop_) {
            const auto received = socket_.receive(20);
            if (!received) continue;
            SipDoubleRequest request{"udp", std::string(received->data.begin(), received->data.end()), received->port};
            std::lock_guard lock(mutex_);
            call_ids_.insert(request.header("Call-ID"));
            if (released_) {
                answer(request);
            } else {
                held_.push_back(std::move(request));
            }
        }
    }

    void answer(const SipDoubleRequest& request) const {
        const std::string ok = sip_reply(request, 200, "OK");
        socket_.send_to(std::vector<std::uint8_t>(ok.begin(), ok.end()), request.source_port);
    }

    LoopbackUdpSocket socket_;
    mutable std::mutex mutex_;
    std::set<std::string> call_ids_;
    std::vector<SipDoubleRequest> held_;
    bool released_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvel::testing
