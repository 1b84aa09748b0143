#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>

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
