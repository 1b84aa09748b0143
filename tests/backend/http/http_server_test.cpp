/*
 * Sends real requests over loopback to a running server and checks routing, validation, size
 * limits, threads, connection reuse, timeouts and shutdown. The fixture starts a new server with
 * the sample routes for each test, and the shared counter shows whether a refused request got as
 * far as a handler. Timeout and lifecycle tests build their own application, because they need
 * other options or must control when the server starts and stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/thread_name.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"

#include <pthread.h>

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::HttpTestClient;
using quorvel::testing::RunningServer;

namespace {

// Linux limits a thread name to 16 bytes with its terminator, so the buffer is large enough. It
// starts zeroed, so a failed lookup gives an empty name.
std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// An app with the kinds of routes the server must carry: literal and parameter routes side by side,
// a validated body, a blocking route and one that runs on the event loop.
std::shared_ptr<HttpApp> sample_app(std::atomic<int>& handled) {
    // The handlers keep a reference to the caller's counter, so the counter has to outlive the
    // application and the server that runs it.
    auto app = std::make_shared<HttpApp>();
    auto& r = app->router();
    // This path also fits the parameter route below, so the pair shows which of the two wins.
    r.get("/api/users/me", [](HttpRequest&) { return HttpResponse::json({{"route", "me"}}); });
    r.get("/api/users/{user_id}", [](HttpRequest& request) {
        return HttpResponse::json({{"route", "one"}, {"user_id", request.path_param("user_id")}});
    });
    r.put("/api/users/{user_id}", [&handled](HttpRequest& request) {
        ++handled;
        struct Update {
            std::string name;
            std::string role;
        };
        // The validator's getters note a problem and carry on, which lets one answer list several
        // issues, such as a wrong name and a wrong role together.
        RequestValidator v(request);
        const Uuid user_id = v.path_uuid("user_id");
        auto& body = v.json_body();
        Update update{body.text("name", {.min_length = 2, .max_length = 120}),
                      body.choice("role", {"company_administrator", "supervisor", "operator"})};
        // Throws if any issue was noted. The values read above may be used only after this line,
        // since until then they may come from invalid input.
        v.finish();
        return HttpResponse::json({{"user_id", user_id.to_string()}, {"name", update.name}, {"role", update.role}});
    });
    // Leaves the blocking option at its default and reports its thread, so a test can see where
    // such handlers run.
    r.post("/api/echo", [&handled](HttpRequest& request) {
        ++handled;
        return HttpResponse::json({{"bytes", request.body.size()}, {"thread", current_thread_name()}});
    });
    r.post("/api/small", [&handled](HttpRequest& request) {
        ++handled;
        return HttpResponse::json({{"bytes", request.body.size()}});
    }, {.max_body_bytes = 16});
    // Runs on the event loop itself, so a handler like this must not wait for anything: it would
    // hold up other connections on that thread.
    r.get("/api/loop", [](HttpRequest&) { return HttpResponse::json({{"thread", current_thread_name()}}); },
          {.blocking = false});
    r.get("/api/query", [](HttpRequest& request) {
        return HttpResponse::json({{"q", request.query_param("q").value_or("<none>")},
                                   {"client", request.client_host},
                                   {"agent", request.header("x-test-agent").value_or("<none>")}});
    });
    r.delete_("/api/users/{user_id}", [](HttpRequest&) { return HttpResponse::no_content(); });
    return app;
}

class HttpServerTest : public ::testing::Test {
protected:
    // The order of these members matters. The server's application refers to the counter and the
    // client needs the server's port; on destruction the order is reversed, so the server is gone
    // before the counter is.
    std::atomic<int> handled{0};
    RunningServer server{sample_app(handled)};
    HttpTestClient client{server.port()};
};

}  // namespace

TEST_F(HttpServerTest, RoutesByLiteralFirstAndDecodesPathSegments) {
    EXPECT_EQ(client.get("/api/users/me").json()["route"], "me");
    // The path is split before it is decoded. "a%2Fb%20c" therefore stays one segment and becomes
    // "a/b c"; decoding first would give two segments and miss the route.
    const auto one = client.get("/api/users/a%2Fb%20c").json();
    EXPECT_EQ(one["route"], "one");
    EXPECT_EQ(one["user_id"], "a/b c");
    // %75 is "u", so literal segments are compared in decoded form too.
    EXPECT_EQ(client.get("/api/%75sers/me").json()["route"], "me");
    // In a query a plus sign means a space and %2B means a plus, so "a%20b%2Bc+d" reads "a b+c d".
    const auto query = client.get("/api/query?q=a%20b%2Bc+d", {{"X-Test-Agent", "gtest"}}).json();
    EXPECT_EQ(query["q"], "a b+c d");
    EXPECT_EQ(query["client"], "127.0.0.1");
    EXPECT_EQ(query["agent"], "gtest");
}

TEST_F(HttpServerTest, UnknownPathsAndMethodsAnswerInTheDetailForm) {
    const auto missing = client.get("/api/nothing/here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(missing.header("Content-Type"), "application/json");

    // The path fits two routes and the Allow list joins their methods: GET and HEAD from both, PUT
    // and DELETE from the parameter route.
    const auto wrong = client.request("POST", "/api/users/me", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(wrong.header("Allow"), "DELETE, GET, HEAD, PUT");

    // A method the server doesn't know at all gives 501; a known method that the path doesn't take
    // gives 405.
    const auto strange = client.request("BREW", "/api/users/me");
    EXPECT_EQ(strange.status, 501);
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerTest, ValidationFailuresAnswer422WithTheIssueList) {
    const std::string user = "/api/users/5c0f3c52-6f0b-4b8c-9a71-3b0c5d6a7e81";
    // The name is sent with spaces around it and comes back as "Ann": text is trimmed before it is
    // used.
    const auto good = client.request("PUT", user, R"({"name":"  Ann  ","role":"operator"})",
                                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.json()["name"], "Ann");

    struct Case {
        std::string target;
        std::string body;
        std::string detail;
    };
    // The first body lacks its closing brace. It is 31 characters long, so the error position 31
    // is the end of the text, where the brace was expected. The second body breaks two fields and
    // gets both issues, in the order in which the handler reads them.
    const std::vector<Case> cases = {
        {user, R"({"name":"Ann","role":"operator")", R"([{"loc":["body",31],"msg":"JSON decode error","type":"json_invalid"}])"},
        {user, R"({"name":5,"role":"admin"})",
         R"([{"loc":["body","name"],"msg":"Input should be a valid string","type":"string_type"},)"
         R"({"loc":["body","role"],"msg":"Input should be 'company_administrator', 'supervisor' or 'operator'","type":"enum"}])"},
        {user, R"({"name":"Ann","role":"operator","status":"active"})",
         R"([{"loc":["body","status"],"msg":"Extra inputs are not permitted","type":"extra_forbidden"}])"},
        {"/api/users/42", R"({"name":"Ann","role":"operator"})",
         R"([{"loc":["path","user_id"],"msg":"Input should be a valid UUID","type":"uuid_parsing"}])"},
    };
    for (const auto& c : cases) {
        const auto answer = client.request("PUT", c.target, c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(answer.status, 422) << c.body;
        EXPECT_EQ(answer.json()["detail"].dump(), c.detail) << c.body;
    }
}

// Covers the points at which a body can be found too large: from its declared length, while
// reading chunks, before sending it after Expect, and against a route's own limit.
TEST_F(HttpServerTest, OversizedBodiesAre413AndNeverReachTheHandler) {
    const std::string big(2 * 1024 * 1024, 'x');  // twice the default limit
    const std::vector<std::pair<std::string, quorvel::testing::HeaderList>> requests = {
        {"/api/echo", {}},                                          // declared length over the limit
        {"/api/echo", {{"Transfer-Encoding", "chunked"}}},          // discovered while reading
        {"/api/echo", {{"Expect", "100-continue"}}},                // refused before the body is sent
        {"/api/small", {}},                                         // a route's own, smaller limit
    };
    for (const auto& [target, headers] : requests) {
        // A new connection for each case, because the server closes it after refusing a body.
        HttpTestClient fresh(server.port());
        // 17 bytes is one more than the small route allows.
        const std::string body = target == "/api/small" ? std::string(17, 'x') : big;
        const auto answer = fresh.request("POST", target, body, headers);
        EXPECT_EQ(answer.status, 413) << target << " " << (headers.empty() ? "" : headers[0].first);
        EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with("Request body exceeds the limit of"));
        EXPECT_TRUE(answer.connection_closed);
    }
    // No handler ran for any of the four requests, so an oversized body is dropped before
    // application code sees it.
    EXPECT_EQ(handled.load(), 0);

    // Right at the limit is fine.
    EXPECT_EQ(client.request("POST", "/api/small", std::string(16, 'x')).json()["bytes"], 16);
    // 1024 * 1024 bytes is exactly the default limit, so the limit itself still counts as allowed.
    EXPECT_EQ(client.request("POST", "/api/echo", std::string(1024 * 1024, 'x')).json()["bytes"], 1024 * 1024);
}

// The thread name in the answer shows where the handler ran: the echo route uses a worker, and the
// route marked as not blocking uses an I/O thread.
TEST_F(HttpServerTest, BlockingRoutesRunOnWorkersAndOthersOnTheEventLoop) {
    EXPECT_TRUE(client.request("POST", "/api/echo", "x").json()["thread"].get<std::string>().starts_with("http-worker-"));
    EXPECT_TRUE(client.get("/api/loop").json()["thread"].get<std::string>().starts_with("http-io-"));
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutABody) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.get("/api/users/me").status, 200);
    const auto head = client.request("HEAD", "/api/users/me");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD reports the length that the GET body would have, 14 bytes for {"route":"me"}, while
    // sending none of it.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string(R"({"route":"me"})").size()));
    // A 204 has no body. If either side expected one, the next request on this connection would be
    // read wrongly, which the GET below would reveal.
    const auto deleted = client.request("DELETE", "/api/users/1");
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(client.get("/api/users/me").status, 200);
    // Eight requests so far, five in the loop and three after it, and they shared one connection.
    EXPECT_EQ(client.connections_opened(), 1);

    // The client asks for the close, so the request after it has to open a second connection.
    const auto closing = client.get("/api/users/me", {{"Connection", "close"}});
    EXPECT_TRUE(closing.connection_closed);
    EXPECT_EQ(client.get("/api/users/me").status, 200);
    EXPECT_EQ(client.connections_opened(), 2);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
    // Sent as raw bytes, because a proper client could not produce such a request line.
    const auto garbage = client.raw("GARBAGE\r\n\r\n");
    EXPECT_EQ(garbage.status, 400);
    EXPECT_TRUE(garbage.connection_closed);

    // A header of 32 KiB goes over the header limit and has a status of its own, 431 instead of
    // 400.
    const auto huge_header = client.raw("GET /api/users/me HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(32 * 1024, 'a') +
                                        "\r\n\r\n");
    EXPECT_EQ(huge_header.status, 431);

    // A length that isn't a number leaves the end of the body unknown, so the request is refused
    // rather than read as having no body.
    const auto bad_length = client.raw("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n");
    EXPECT_EQ(bad_length.status, 400);
    EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerTimeouts, AClientThatNeverFinishesItsHeaderIsDisconnected) {
    auto app = std::make_shared<HttpApp>();
    auto options = quorvel::testing::loopback_options();
    options.header_timeout = std::chrono::milliseconds(300);
    RunningServer server(app, options);
    // The client would wait for five seconds, the server for 300 ms. An end within four seconds
    // thus proves that the server closed the connection and the client didn't simply give up.
    HttpTestClient client(server.port(), std::chrono::seconds(5));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.raw("GET /health HTTP/1.1\r\nHost: x\r\n");  // no blank line: never complete
    // Status 0 means that no response arrived; the connection was just closed.
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(answer.connection_closed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(HttpServerLifecycle, StopLetsARequestInProgressAnswerThenRunsTheShutdownSteps) {
    auto app = std::make_shared<HttpApp>();
    // Fulfilled inside the handler, so the test knows that the request is in progress before it
    // stops the server. It can be set once, so the route may be entered once.
    std::promise<void> entered;
    std::atomic<bool> release{false};
    std::vector<std::string> steps;
    app->on_startup([&] { steps.push_back("start"); });
    app->on_shutdown([&] { steps.push_back("stop"); });
    app->router().get("/slow", [&](HttpRequest&) {
        entered.set_value();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return HttpResponse::json({{"done", true}});
    });
    auto server = std::make_unique<RunningServer>(app);
    // The startup step has already run when the server object is ready.
    EXPECT_EQ(steps, std::vector<std::string>{"start"});
    const auto port = server->port();

    // Runs on its own thread because the handler doesn't answer until the test releases it.
    auto answer = std::async(std::launch::async, [port] { return HttpTestClient(port).get("/slow"); });
    entered.get_future().wait();
    // Kept open on purpose: a kept-alive connection with no request must not hold up the stop, or
    // stopping.get() below would hang.
    HttpTestClient idle(port);
    EXPECT_EQ(idle.get("/missing").status, 404);  // an idle kept-alive connection

    // stop() waits for the request in progress, so calling it on this thread would block the
    // release that it is waiting for.
    auto stopping = std::async(std::launch::async, [&] { server->server().stop(); });
    // Gives stop() time to begin, so that the answer is sent while the server is stopping and not
    // before.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
    const auto result = answer.get();
    EXPECT_EQ(result.status, 200);
    // The request gets its full answer, but the connection isn't kept for another one.
    EXPECT_TRUE(result.connection_closed);
    stopping.get();
    EXPECT_EQ(steps, (std::vector<std::string>{"start", "stop"}));
    EXPECT_THROW(HttpTestClient(port).get("/slow"), std::runtime_error);  // nobody listens any more
}

TEST(HttpServerLifecycle, AFailingStartupStepKeepsTheServerFromServing) {
    auto app = std::make_shared<HttpApp>();
    bool stopped = false;
    app->on_startup([] { throw StateError("The call store cannot be read."); });
    app->on_shutdown([&] { stopped = true; });
    // Uses HttpServer directly, so that the test itself calls start() and can catch what it
    // throws.
    HttpServer server(app, quorvel::testing::loopback_options());
    EXPECT_THROW(server.start(), StateError);
    // The shutdown steps run although the startup failed, which gives earlier steps a chance to
    // release what they had opened.
    EXPECT_TRUE(stopped);
    server.stop();  // nothing more to do, and no second shutdown
}

TEST(HttpServerLifecycle, RefusesAnAddressThatCannotBeBound) {
    auto app = std::make_shared<HttpApp>();
    RunningServer first(app);
    auto options = quorvel::testing::loopback_options();
    // Takes the port on which the first server is already listening, so binding must fail. The
    // error comes from start() itself, so the caller learns of it at once.
    options.port = first.port();
    HttpServer second(app, options);
    EXPECT_THROW(second.start(), Error);
}
