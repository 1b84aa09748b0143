/*
 * Tests WebSocket sessions over real connections: frames, work on other threads, refusals, size
 * limits and endings. The route's factory makes one EchoHandler per accepted connection, whose
 * replies go back over the socket and whose close is written to the Journal. Handlers and the test
 * thread share that Journal, so its mutex guards the events. An accepted session sends
 * connection.ready first, so tests read that message before looking for replies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/http/http_error.hpp"
#include "common/json.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::HttpTestClient;
using quorvel::testing::RunningServer;
using quorvel::testing::WebSocketRefused;
using quorvel::testing::WebSocketTestClient;

namespace {

// What the handlers saw, for the test thread to wait on.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;

    void add(std::string event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        // Notifies after the lock is released, so a woken waiter does not block on it at once.
        changed.notify_all();
    }
    // Returns false if the event has not come within five seconds. Events are kept and the list is
    // checked before sleeping, so one added earlier counts too. The text must match exactly.
    bool wait_for(const std::string& event) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
};

// Echoes frames back; understands a few text commands that exercise the session's services.
class EchoHandler : public WebSocketHandler {
public:
    explicit EchoHandler(Journal& journal) : journal_(journal) {}

    void on_open(WebSocketSession& session) override {
        const auto& request = session.request();
        if (request.header("Authorization") != "Bearer good-token") {
            // Refusals are sent on an accepted connection: the reason, then the close code.
            session.send_text(R"({"type":"error","error":"authentication_failed"})");
            session.close(4003, "Bearer access token is required.");
            // Without this return, connection.ready would be sent after the close.
            return;
        }
        session.send_text(Json{{"type", "connection.ready"}, {"call_id", request.path_param("call_id")}}.dump());
    }

    void on_text(WebSocketSession& session, std::string text) override {
        if (text == "pair") {
            // The length is explicit because the data starts with a zero byte, at which a plain C
            // string would end. One call sends both frames, so no other frame can come between
            // them.
            session.send_text_then_binary(R"({"type":"translation.audio.chunk"})", std::string("\x00\x01", 2));
        } else if (text == "from-thread") {
            // The detached thread may outlive the session, so it holds a weak pointer and does
            // nothing once the session is gone. The posted task holds a strong one, which keeps
            // the session alive until the text is sent.
            auto weak = session.weak_from_this();
            std::thread([weak] {
                if (auto s = weak.lock()) {
                    s->post([s] { s->send_text("posted"); });
                }
            }).detach();
        } else if (text == "blocking") {
            // Both callbacks share the result, since it has to outlast this call. A null error
            // means the work succeeded, and then its text is sent. The raw pointer is valid only
            // while the session lives, so the completion must run within that time.
            auto result = std::make_shared<std::string>();
            auto* raw = &session;
            session.run_blocking([result] { *result = "worked on " + std::string(thread_prefix()); },
                                 [raw, result](std::exception_ptr error) { raw->send_text(error ? "failed" : *result); });
        } else if (text == "hold") {
            // Nothing further is read until the timer lets go.
            auto hold = std::make_shared<ReadingHold>(session.hold_reading());
            auto* raw = &session;
            session.post_after(std::chrono::milliseconds(200), [raw, hold] {
                // Sent before the release, so this text is queued ahead of any reply to the
                // messages that were held back.
                raw->send_text("released");
                hold->release();
            });
        } else if (text == "throw") {
            throw std::runtime_error("handler broke");
        } else if (text == "flood") {
            flood(session);
        } else if (text == "bye") {
            session.close(4009, "Call is not active.");
        } else {
            session.send_text(text);
        }
    }

    void on_binary(WebSocketSession& session, std::string bytes) override { session.send_binary(bytes); }

    void on_close(WebSocketSession&, const WebSocketCloseInfo& info) override {
        // An empty reason leaves a space at the end, as in "closed 1006 ", and tests have to wait
        // for exactly that text.
        journal_.add("closed " + std::to_string(info.code) + " " + info.reason);
    }

    // Keeps queueing frames as fast as the strand turns, for as long as the session is open.
    static void flood(WebSocketSession& session) {
        // Ends the chain once the session has closed. Posting the next round instead of looping
        // gives the strand back between frames, so other work, such as closing the session, gets
        // its turn. At 64 KiB a frame, 16 unsent frames reach the 1 MiB queue limit set in SetUp.
        if (!session.is_open()) return;
        session.send_binary(std::string(64 * 1024, 'f'));
        auto* raw = &session;
        session.post([raw] { flood(*raw); });
    }

    static const char* thread_prefix() {
        // One buffer per thread, so the returned pointer stays valid after the call and threads do
        // not overwrite each other's name. Names such as "http-worker-1" become "worker", because
        // a test cannot know which worker takes the job.
        thread_local char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string_view(name).starts_with("http-worker-") ? "worker" : name;
    }

private:
    Journal& journal_;
};

// The next message's text, or a marker that no real message equals.
std::string next(WebSocketTestClient& ws) {
    const auto message = ws.read();
    // A closed connection gives its code, as in "<closed 1009>". A read that fails while the
    // connection is not closed gives "<nothing>".
    if (!message) return ws.closed() ? "<closed " + std::to_string(ws.closed()->code) + ">" : "<nothing>";
    return message->data;
}

class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto app = std::make_shared<HttpApp>();
        app->router().websocket("/ws/calls/{call_id}/participants/{participant_id}/audio",
                                [this](const HttpRequest& request) -> std::shared_ptr<WebSocketHandler> {
                                    // The factory decides before the upgrade is answered, so
                                    // throwing here gives the client a plain HTTP error and no
                                    // WebSocket.
                                    if (request.path_param("participant_id") == "forbidden") {
                                        throw HttpError(403, "No audio for you.");
                                    }
                                    return std::make_shared<EchoHandler>(journal);
                                },
                                {.max_message_bytes = 64 * 1024,
                                 .max_text_message_bytes = 1024,
                                 .max_send_queue_bytes = 1024 * 1024});
        app->router().get("/health", [](HttpRequest&) { return HttpResponse::json({{"status", "ok"}}); });
        auto options = quorvel::testing::loopback_options();
        // Well below the five seconds of Journal::wait_for, so a write stuck on a client that has
        // stopped reading can time out before the test does.
        options.write_timeout = std::chrono::milliseconds(500);
        server.emplace(app, options);
    }

    // The token is the whole header value, scheme included. A refused upgrade throws
    // WebSocketRefused.
    std::unique_ptr<WebSocketTestClient> connect(std::string participant = "p1",
                                                 std::string token = "Bearer good-token") {
        return std::make_unique<WebSocketTestClient>(server->port(),
                                                     "/ws/calls/c%2D1/participants/" + participant + "/audio",
                                                     quorvel::testing::HeaderList{{"Authorization", token}});
    }

    // Handlers keep a reference to it, so it stands before the server and is destroyed after it.
    Journal journal;
    std::optional<RunningServer> server;
};

}  // namespace

TEST_F(WebSocketTest, EchoesTextAndBinaryAndSeesTheHandshake) {
    auto ws = connect();
    // The client asked for "c%2D1", so "c-1" shows that path parameters arrive decoded.
    EXPECT_EQ(ws->read_json().value(), (Json{{"type", "connection.ready"}, {"call_id", "c-1"}}));
    ws->send_text("ping");
    auto message = ws->read();
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->binary);
    EXPECT_EQ(message->data, "ping");
    // 32000 bytes are over the text limit of 1024 but under the binary limit of 65536, so this
    // also shows that the two are kept apart.
    const std::string pcm(32000, '\x7f');
    ws->send_binary(pcm);
    message = ws->read();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->binary);
    EXPECT_EQ(message->data, pcm);
    ws->close(1000, "done");
    EXPECT_TRUE(journal.wait_for("closed 1000 done"));
}

TEST_F(WebSocketTest, AHandlerRefusesAfterAcceptingWithItsOwnCloseCode) {
    auto ws = connect("p1", "Basic abc");
    EXPECT_EQ(ws->read_json().value()["error"], "authentication_failed");
    EXPECT_FALSE(ws->read());
    ASSERT_TRUE(ws->closed());
    EXPECT_EQ(ws->closed()->code, 4003);
    EXPECT_EQ(ws->closed()->reason, "Bearer access token is required.");
    EXPECT_TRUE(journal.wait_for("closed 4003 Bearer access token is required."));

    // Here the session is accepted first, and the handler closes it later with another code.
    auto other = connect();
    other->read();
    other->send_text("bye");
    EXPECT_FALSE(other->read());
    EXPECT_EQ(other->closed()->code, 4009);
    EXPECT_EQ(other->closed()->reason, "Call is not active.");
}

TEST_F(WebSocketTest, AFactoryCanRefuseTheUpgradeWithAnHttpAnswer) {
    // Caught by hand because the status and body are checked too, which EXPECT_THROW alone would
    // not allow.
    try {
        connect("forbidden");
        FAIL() << "the upgrade went through";
    } catch (const WebSocketRefused& refused) {
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, R"({"detail":"No audio for you."})");
    }
    HttpTestClient plain(server->port());
    const auto answer = plain.get("/ws/calls/c1/participants/p1/audio");
    // A plain GET on a WebSocket path is told to upgrade. The reverse, an upgrade on a plain or
    // unknown path, is refused.
    EXPECT_EQ(answer.status, 426);
    EXPECT_THROW(WebSocketTestClient(server->port(), "/health"), WebSocketRefused);
    EXPECT_THROW(WebSocketTestClient(server->port(), "/ws/unknown"), WebSocketRefused);
}

TEST_F(WebSocketTest, ATextFrameAndItsBinaryFrameStayTogether) {
    auto ws = connect();
    ws->read();
    // All 40 messages go out before any reply is read, so answers can pile up on the server. Each
    // round then has to give three messages in order: the text, its bytes and the echo.
    for (int i = 0; i < 20; ++i) {
        ws->send_text("pair");
        ws->send_text("echo-" + std::to_string(i));
    }
    for (int i = 0; i < 20; ++i) {
        auto text = ws->read();
        auto bytes = ws->read();
        auto echo = ws->read();
        ASSERT_TRUE(text && bytes && echo);
        EXPECT_EQ(text->data, R"({"type":"translation.audio.chunk"})");
        EXPECT_TRUE(bytes->binary);
        EXPECT_EQ(bytes->data, std::string("\x00\x01", 2));
        EXPECT_EQ(echo->data, "echo-" + std::to_string(i));
    }
}

TEST_F(WebSocketTest, OtherThreadsAndTheWorkerPoolHandResultsBackToTheSession) {
    auto ws = connect();
    ws->read();
    ws->send_text("from-thread");
    EXPECT_EQ(next(*ws), "posted");
    ws->send_text("blocking");
    EXPECT_EQ(next(*ws), "worked on worker");
}

TEST_F(WebSocketTest, AHoldKeepsLaterMessagesWaitingInOrder) {
    auto ws = connect();
    ws->read();
    // The three messages are sent back to back. Without the hold, both echoes would arrive before
    // the timer fires after 200 ms.
    ws->send_text("hold");
    ws->send_text("after-1");
    ws->send_text("after-2");
    EXPECT_EQ(next(*ws), "released");
    EXPECT_EQ(next(*ws), "after-1");
    EXPECT_EQ(next(*ws), "after-2");
}

TEST_F(WebSocketTest, AFailingHandlerOrAnOversizedMessageEndsOnlyThatConnection) {
    quorvel::testing::LogCapture log;
    auto ws = connect();
    ws->read();
    ws->send_text("throw");
    EXPECT_FALSE(ws->read());
    EXPECT_EQ(ws->closed()->code, 1011);

    // Text has a limit of its own, below the binary one; a message over its limit never reaches the
    // handler, which would echo it.
    const std::vector<std::pair<std::string, std::function<void(WebSocketTestClient&)>>> oversized = {
        {"binary", [](WebSocketTestClient& ws) { ws.send_binary(std::string(65 * 1024, 'x')); }},
        {"text", [](WebSocketTestClient& ws) { ws.send_text(std::string(1025, 't')); }},
    };
    // The binary message has 66560 bytes against a limit of 65536, and the text is one byte over
    // its 1024.
    for (const auto& [kind, send] : oversized) {
        SCOPED_TRACE(kind);
        auto big = connect();
        big->read();
        send(*big);
        EXPECT_FALSE(big->read());
        ASSERT_TRUE(big->closed());
        EXPECT_EQ(big->closed()->code, 1009);
    }
    // Exactly one, from "throw": an oversized message ends its connection without counting as a
    // handler failure.
    EXPECT_EQ(log.count("[http] ERROR WebSocket on_text failed"), 1u);

    auto fine = connect();
    fine->read();
    fine->send_text("still here");
    EXPECT_EQ(next(*fine), "still here");
    // A text of exactly 1024 bytes is still accepted, so the limit itself is allowed.
    const std::string largest_text(1024, 't');
    fine->send_text(largest_text);
    EXPECT_EQ(next(*fine), largest_text);
}

TEST_F(WebSocketTest, StoppingTheServerClosesSessionsWithGoingAway) {
    auto ws = connect();
    ws->read();
    // Stops on another thread so that this one can read the close while the stop is under way.
    // Called here, a stop that waits for its clients would hold up the very client it waits for.
    std::thread stopper([&] { server->server().stop(); });
    EXPECT_FALSE(ws->read());
    ASSERT_TRUE(ws->closed());
    EXPECT_EQ(ws->closed()->code, 1001);
    stopper.join();
    EXPECT_TRUE(journal.wait_for("closed 1001 Server is shutting down."));
}

TEST_F(WebSocketTest, AClientThatVanishesStillGetsItsCloseCallback) {
    {
        auto ws = connect();
        ws->read();
    }  // the socket goes without a close frame
    // 1006 stands for a connection lost without a close frame. No reason came with it, hence the
    // space at the end.
    EXPECT_TRUE(journal.wait_for("closed 1006 "));
}

TEST_F(WebSocketTest, AClientThatStopsReadingIsClosedWith1008InsteadOfGrowingTheQueue) {
    auto ws = connect();
    ws->read();
    ws->send_text("flood");  // and never read again
    // The client no longer reads, so the close is observed through the Journal and not on the
    // socket.
    EXPECT_TRUE(journal.wait_for("closed 1008 Client is not reading fast enough."));

    // A new connection still works, so the flood cost only the session that caused it.
    auto fine = connect();
    fine->read();
    fine->send_text("still here");
    EXPECT_EQ(next(*fine), "still here");
}
