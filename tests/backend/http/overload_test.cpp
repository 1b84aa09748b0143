#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_test_client.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::HttpTestClient;
using quorvel::testing::HttpTestResponse;
using quorvel::testing::RunningServer;

namespace {

// A gate that handlers wait at until the test opens it; the test can wait for a number of arrivals.
class Gate {
public:
    void arrive_and_wait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool wait_for_arrivals(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    ~Gate() { open(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// "/slow" and "/login" wait at their gates; "/me" is a cheap blocking route.
std::shared_ptr<HttpApp> gated_app(Gate& slow, Gate& login) {
    auto app = std::make_shared<HttpApp>();
    app->router().get("/slow", [&slow](HttpRequest&) {
        slow.arrive_and_wait();
        return HttpResponse::json({{"route", "slow"}});
    });
    app->router().post("/login", [&login](HttpRequest&) {
        login.arrive_and_wait();
        return HttpResponse::json({{"route", "login"}});
    }, {.password_work = true});
    app->router().get("/me", [](HttpRequest&) { return HttpResponse::json({{"route", "me"}}); });
    return app;
}

HttpServerOptions small_server() {
    auto options = quorvel::testing::loopback_options();
    options.worker_threads = 1;
    options.max_queued_requests = 1;
    options.password_threads = 1;
    return options;
}

// A plain TCP connection to the server from a chosen loopback address, for clients that send
// nothing at all or send a request by hand.
class RawConnection {
public:
    RawConnection(std::uint16_t port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            throw std::runtime_error(std::string("cannot connect from ") + from);
        }
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Everything the server sends until it closes the connection (or the wait runs out).
    std::string read_until_closed(std::chrono::milliseconds wait = quorvel::testing::EVENT_WAIT) {
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return received;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    bool closed() const { return closed_; }

    // The status line of the answer to one GET, the connection then closed.
    std::string get_status_line(const std::string& path) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string answer = read_until_closed();
        return answer.substr(0, answer.find("\r\n"));
    }

private:
    int fd_ = -1;
    bool closed_ = false;
};

std::future<HttpTestResponse> request_async(std::uint16_t port, std::string method, std::string target) {
    return std::async(std::launch::async, [port, method, target] {
        HttpTestClient client(port);
        return client.request(method, target);
    });
}

}  // namespace

TEST(HttpServerOverload, PasswordRoutesWaitOnTheirOwnPoolSoCheapRoutesStayServed) {
    Gate slow, login;
    RunningServer server(gated_app(slow, login), small_server());
    // The one password thread is busy and one more login waits for it.
    auto first = request_async(server.port(), "POST", "/login");
    ASSERT_TRUE(login.wait_for_arrivals(1));
    auto second = request_async(server.port(), "POST", "/login");

    HttpTestClient client(server.port());
    EXPECT_EQ(client.get("/me").json()["route"], "me");

    login.open();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
}

TEST(HttpServerOverload, AFullWorkerQueueIsAnswered503WithRetryAfter) {
    Gate slow, login;
    RunningServer server(gated_app(slow, login), small_server());
    auto running = request_async(server.port(), "GET", "/slow");
    ASSERT_TRUE(slow.wait_for_arrivals(1));
    // One of these two takes the single place in the queue; the other is refused at once.
    auto a = request_async(server.port(), "GET", "/me");
    auto b = request_async(server.port(), "GET", "/me");
    std::optional<HttpTestResponse> refused;
    while (!refused) {
        for (auto* f : {&a, &b}) {
            if (f->valid() && f->wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
                refused = f->get();
                break;
            }
        }
    }
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("Retry-After"), "1");
    EXPECT_EQ(refused->json()["detail"], "Server is busy; try again shortly.");

    slow.open();
    EXPECT_EQ(running.get().status, 200);
    EXPECT_EQ((a.valid() ? a : b).get().status, 200);
    // The queue has room again.
    HttpTestClient client(server.port());
    EXPECT_EQ(client.get("/me").status, 200);
}

TEST(HttpServerOverload, ConnectionsBeyondTheLimitAreAnswered503AndClosed) {
    Gate slow, login;
    auto options = small_server();
    options.max_connections = 2;
    RunningServer server(gated_app(slow, login), options);
    auto first = std::make_unique<HttpTestClient>(server.port());
    HttpTestClient second(server.port());
    ASSERT_EQ(first->get("/me").status, 200);
    ASSERT_EQ(second.get("/me").status, 200);

    HttpTestClient third(server.port());
    const auto refused = third.get("/me");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(refused.json()["detail"], "Too many open connections.");
    EXPECT_TRUE(refused.connection_closed);

    // A place comes free once a client goes; the server notices the close on its own time.
    first.reset();
    EXPECT_TRUE(quorvel::testing::eventually([&] { return third.get("/me").status == 200; },
                                             std::chrono::seconds(10)));
    EXPECT_EQ(second.get("/me").status, 200);
}

// Sockets that connect and say nothing: a few of one address are all it may hold, and each is cut at
// its first header's deadline, so that they cannot fill the connection cap.
TEST(HttpServerOverload, SilentConnectionsAreCappedPerAddressAndCutAtTheFirstHeaderDeadline) {
    Gate slow, login;
    auto options = small_server();
    options.max_half_open_per_address = 2;
    options.half_open_grace = std::chrono::milliseconds(10);
    RunningServer server(gated_app(slow, login), options);
    RawConnection silent_1(server.port());
    RawConnection silent_2(server.port());

    // Once they have stayed silent past the grace, a third connection of the address is refused...
    std::string refused;
    EXPECT_TRUE(quorvel::testing::eventually(
        [&] {
            // One that is taken instead stays open, silent too: give it up after a moment.
            refused = RawConnection(server.port()).read_until_closed(std::chrono::milliseconds(500));
            return refused.starts_with("HTTP/1.1 503");
        },
        quorvel::testing::EVENT_WAIT));
    EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Too many unfinished connections from this address."), std::string::npos) << refused;
    // ...while another address, and a client that sends its request, are served.
    EXPECT_EQ(RawConnection(server.port(), "127.0.0.2").get_status_line("/me"), "HTTP/1.1 200 OK");

    // The first header's deadline is shorter than the wait between requests of a kept-alive client.
    auto short_deadline = small_server();
    short_deadline.first_header_timeout = std::chrono::milliseconds(200);
    RunningServer strict(gated_app(slow, login), short_deadline);
    HttpTestClient kept(strict.port());
    ASSERT_EQ(kept.get("/me").status, 200);
    RawConnection silent(strict.port());
    EXPECT_EQ(silent.read_until_closed(), "");
    EXPECT_TRUE(silent.closed());
    EXPECT_EQ(kept.get("/me").status, 200);
    EXPECT_EQ(kept.connections_opened(), 1);
}
