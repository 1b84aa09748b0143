// The WebSocket client's limits against a peer that opens the connection and then stops reading:
// its pings go unanswered and it never completes a closing handshake.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/websocket_connection.hpp"
#include "tests/support/event_loop_thread.hpp"

namespace quorvel::infrastructure::openai {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Accepts one WebSocket and then never reads from it again (so it answers no ping and no close).
class MutePeer {
public:
    MutePeer() : acceptor_(loop_.context(), {net::ip::make_address("127.0.0.1"), 0}) {
        accepted_ = std::async(std::launch::async, [this] {
            tcp::socket socket(loop_.context());
            acceptor_.accept(socket);
            ws_ = std::make_unique<beast::websocket::stream<tcp::socket>>(std::move(socket));
            ws_->accept();
        });
    }
    ~MutePeer() {
        loop_.call([&] {
            if (ws_) {
                beast::error_code ignored;
                ws_->next_layer().close(ignored);
            }
        });
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/rt"; }
    void wait_accepted() { accepted_.get(); }

private:
    testing::EventLoopThread loop_;
    tcp::acceptor acceptor_;
    std::unique_ptr<beast::websocket::stream<tcp::socket>> ws_;
    std::future<void> accepted_;
};

std::shared_ptr<WebSocketConnection> open(testing::EventLoopThread& loop, const std::string& url, const WebSocketLimits& limits) {
    std::promise<std::shared_ptr<WebSocketConnection>> done;
    auto opened = done.get_future();
    loop.call([&] {
        WebSocketConnection::open(loop.context(), url, {}, limits, "k",
                                  [&](std::exception_ptr e, std::shared_ptr<WebSocketConnection> c) {
                                      if (e) {
                                          done.set_exception(e);
                                      } else {
                                          done.set_value(c);
                                      }
                                  });
    });
    return opened.get();
}

TEST(WebSocketLimitsTest, AnUnansweredPingEndsTheConnection) {
    MutePeer peer;
    testing::EventLoopThread loop;
    WebSocketLimits limits;
    limits.keepalive_interval = 100ms;
    auto conn = open(loop, peer.url(), limits);
    peer.wait_accepted();
    std::promise<std::exception_ptr> ended;
    auto end = ended.get_future();
    loop.call([&] { conn->start_reading([](WebSocketMessage) {}, [&](std::exception_ptr e) { ended.set_value(e); }); });
    ASSERT_EQ(end.wait_for(30s), std::future_status::ready);
    try {
        std::rethrow_exception(end.get());
    } catch (const OpenAITimeoutError& e) {
        EXPECT_STREQ(e.what(), "WebSocket keep-alive ping was not answered.");
    }
    loop.call([&] { conn.reset(); });
}

TEST(WebSocketLimitsTest, AClosingHandshakeThePeerNeverAnswersEndsAtItsLimit) {
    MutePeer peer;
    testing::EventLoopThread loop;
    WebSocketLimits limits;
    limits.close_timeout = 200ms;
    auto conn = open(loop, peer.url(), limits);
    peer.wait_accepted();
    std::promise<void> closed;
    auto done = closed.get_future();
    loop.call([&] { conn->close([&] { closed.set_value(); }); });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(loop.call([&] { return conn->is_open(); }));
    loop.call([&] { conn.reset(); });
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
