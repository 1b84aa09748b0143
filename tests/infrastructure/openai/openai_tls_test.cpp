// Both transports of the OpenAI client layer over TLS against the fake service, trusting only the
// test certificate authority: the certificate chain and the host name are both checked.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/ip/tcp.hpp>

#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/openai_http_client.hpp"
#include "infrastructure/openai/text_responses.hpp"
#include "infrastructure/openai/websocket_connection.hpp"
#include "tests/support/event_loop_thread.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certificates.hpp"

namespace quorvel::infrastructure::openai {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAIServer;
using testing::TestCertificateAuthority;

testing::FakeOpenAIOptions tls_options(const testing::ServerCertificate& cert) {
    testing::FakeOpenAIOptions o;
    o.certificate_file = cert.certificate.string();
    o.private_key_file = cert.private_key.string();
    return o;
}

// Opens a WebSocket and gives the outcome: nothing when it opened, else the error's text.
std::optional<std::string> open_websocket(const std::string& url, const std::string& key) {
    testing::EventLoopThread loop;
    std::promise<std::exception_ptr> done;
    auto outcome = done.get_future();
    std::shared_ptr<WebSocketConnection> kept;
    loop.call([&] {
        WebSocketConnection::open(loop.context(), url, {{"Authorization", "Bearer " + key}}, {}, key,
                                  [&](std::exception_ptr e, std::shared_ptr<WebSocketConnection> c) {
                                      kept = std::move(c);
                                      done.set_value(e);
                                  });
    });
    if (outcome.wait_for(30s) != std::future_status::ready) return "never completed";
    const auto error = outcome.get();
    loop.call([&] {
        if (kept) kept->abort();
        kept.reset();
    });
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const OpenAIConnectionError& e) {
        return std::string(e.what());
    } catch (const std::exception& e) {
        return std::string("unexpected kind: ") + e.what();
    }
}

class OpenAITlsTest : public ::testing::Test {
protected:
    OpenAITlsTest() { env_.set("SSL_CERT_FILE", TestCertificateAuthority::instance().ca_file().string()).unset("SSL_CERT_DIR"); }
    testing::ScopedEnv env_;
};

TEST_F(OpenAITlsTest, HttpsAndWssWorkWithATrustedCertificateForTheHost) {
    FakeOpenAIServer fake(tls_options(TestCertificateAuthority::instance().server_certificate("DNS:localhost,IP:127.0.0.1")));
    ASSERT_EQ(fake.base_url().rfind("https://localhost:", 0), 0u);
    const OpenAIHttpClient client(fake.api_key(), {}, OpenAIEndpoint::parse(fake.base_url()));
    EXPECT_EQ(response_output_text(client.post_json("/responses", Json::object())), "Fake translation.");

    const auto endpoint = OpenAIEndpoint::parse(fake.base_url());
    EXPECT_EQ(open_websocket(endpoint.websocket_url("/realtime/translations?model=m"), fake.api_key()), std::nullopt);
    EXPECT_EQ(fake.realtime_session(0).model, "m");
    // The same server reached by its IP address: the certificate names that too.
    const auto by_ip = "wss://127.0.0.1:" + std::to_string(fake.port()) + "/v1/realtime/translations?model=m";
    EXPECT_EQ(open_websocket(by_ip, fake.api_key()), std::nullopt);
}

TEST_F(OpenAITlsTest, ACertificateForAnotherHostOrFromNoTrustedAuthorityIsRefused) {
    struct Case {
        const char* name;
        testing::ServerCertificate cert;
    };
    const Case cases[] = {
        {"another host", TestCertificateAuthority::instance().server_certificate("DNS:elsewhere.example")},
        {"self-signed", TestCertificateAuthority::instance().self_signed_certificate()},
    };
    for (const auto& c : cases) {
        FakeOpenAIServer fake(tls_options(c.cert));
        const OpenAIHttpClient client(fake.api_key(), {}, OpenAIEndpoint::parse(fake.base_url()));
        try {
            client.post_json("/responses", Json::object());
            ADD_FAILURE() << c.name << ": https accepted the certificate";
        } catch (const OpenAIConnectionError& e) {
            EXPECT_EQ(e.error_type(), "APIConnectionError") << c.name;
        }
        const auto ws = open_websocket(OpenAIEndpoint::parse(fake.base_url()).websocket_url("/realtime/translations"),
                                       fake.api_key());
        ASSERT_TRUE(ws.has_value()) << c.name << ": wss accepted the certificate";
        EXPECT_NE(ws->find("TLS handshake"), std::string::npos) << *ws;
        EXPECT_EQ(fake.request_count(), 0u) << c.name;
        EXPECT_EQ(fake.realtime_session_count(), 0u) << c.name;
    }
}

TEST(WebSocketConnectionTest, AnOpeningThatHangsEndsAtItsLimit) {
    // A listener that accepts and never answers the handshake.
    testing::EventLoopThread server_loop;
    boost::asio::ip::tcp::acceptor silent(server_loop.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/v1/realtime/translations";
    testing::EventLoopThread loop;
    std::promise<std::exception_ptr> done;
    auto outcome = done.get_future();
    WebSocketLimits limits;
    limits.open_timeout = 200ms;
    loop.call([&] {
        WebSocketConnection::open(loop.context(), url, {}, limits, "k",
                                  [&](std::exception_ptr e, std::shared_ptr<WebSocketConnection>) { done.set_value(e); });
    });
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    EXPECT_THROW(std::rethrow_exception(outcome.get()), OpenAITimeoutError);
}

TEST(WebSocketConnectionTest, RefusesPlainWebSocketsOffLoopbackAndInjectedHeaders) {
    testing::EventLoopThread loop;
    const auto never = [](std::exception_ptr, std::shared_ptr<WebSocketConnection>) { FAIL() << "opened"; };
    EXPECT_THROW(loop.call([&] { WebSocketConnection::open(loop.context(), "ws://api.openai.com/v1", {}, {}, "k", never); }),
                 OpenAIConfigurationError);
    EXPECT_THROW(loop.call([&] {
                     WebSocketConnection::open(loop.context(), "ws://127.0.0.1:1/v1", {{"X", "a\r\nB: c"}}, {}, "k", never);
                 }),
                 ValueError);
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
