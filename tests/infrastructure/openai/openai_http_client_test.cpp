#include "infrastructure/openai/openai_http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <thread>
#include <vector>

#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/text_responses.hpp"
#include "tests/support/fake_openai_server.hpp"

namespace quorvel::infrastructure::openai {
namespace {

using testing::FakeHttpReply;
using testing::FakeOpenAIServer;
using namespace std::chrono_literals;

OpenAIHttpClient client_for(const FakeOpenAIServer& fake, std::string key, OpenAIHttpLimits limits = {}) {
    return OpenAIHttpClient(std::move(key), limits, OpenAIEndpoint::parse(fake.base_url()));
}

TEST(OpenAIHttpClientTest, PostsJsonWithTheKeyAndReadsTheAnswer) {
    FakeOpenAIServer fake;
    const auto client = client_for(fake, fake.api_key());
    const Json answer = client.post_json("/responses", Json{{"model", "m"}, {"input", "Привет"}},
                                         {{"OpenAI-Safety-Identifier", "call-1"}});
    EXPECT_EQ(response_output_text(answer), "Fake translation.");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/responses");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + fake.api_key());
    EXPECT_EQ(requests[0].header("OpenAI-Safety-Identifier"), "call-1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    // Non-ASCII text travels as UTF-8, not as escapes.
    EXPECT_NE(requests[0].body.find("Привет"), std::string::npos);
    EXPECT_EQ(requests[0].json(), (Json{{"model", "m"}, {"input", "Привет"}}));
}

TEST(OpenAIHttpClientTest, ErrorStatusesNameTheirKindAndNeverCarryTheKey) {
    struct Case {
        int status;
        const char* type;
    };
    const Case cases[] = {{400, "BadRequestError"},    {403, "PermissionDeniedError"}, {404, "NotFoundError"},
                          {409, "ConflictError"},      {422, "UnprocessableEntityError"}, {429, "RateLimitError"},
                          {500, "InternalServerError"}, {503, "InternalServerError"},  {418, "APIStatusError"}};
    FakeOpenAIServer fake;
    const auto client = client_for(fake, fake.api_key());
    for (const auto& c : cases) {
        fake.enqueue_reply("/responses", FakeHttpReply::error(c.status, "it failed with " + fake.api_key()));
        try {
            client.post_json("/responses", Json::object());
            ADD_FAILURE() << c.status << " did not fail";
        } catch (const OpenAIStatusError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.error_type(), c.type);
            EXPECT_EQ(std::string(e.what()).find(fake.api_key()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Error code: " + std::to_string(c.status)), std::string::npos);
            EXPECT_NE(std::string(e.what()).find("it failed with [redacted]"), std::string::npos) << e.what();
        }
    }
}

TEST(OpenAIHttpClientTest, AWrongKeyIsAnAuthenticationErrorWhoseEchoIsRedacted) {
    FakeOpenAIServer fake;
    const std::string wrong = "wrong-key-SENTINEL-1234567890";
    const auto client = client_for(fake, wrong);
    try {
        client.post_json("/responses", Json::object());
        FAIL() << "a wrong key was accepted";
    } catch (const OpenAIStatusError& e) {
        EXPECT_EQ(e.error_type(), "AuthenticationError");
        EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(wrong.substr(wrong.size() - 8)), std::string::npos) << e.what();
        EXPECT_EQ(e.body().find(wrong), std::string::npos);
    }
}

TEST(OpenAIHttpClientTest, TransportFailuresAreConnectionAndTimeoutErrors) {
    FakeOpenAIServer fake;
    // A stalled server: the request limit ends the wait.
    fake.enqueue_reply("/responses", FakeHttpReply{.stall = true});
    const auto stalled = client_for(fake, fake.api_key(), {.connect_timeout = 2s, .request_timeout = 300ms});
    try {
        stalled.post_json("/responses", Json::object());
        FAIL() << "a stalled request returned";
    } catch (const OpenAITimeoutError& e) {
        EXPECT_EQ(e.error_type(), "APITimeoutError");
    }

    // A port nobody listens on.
    std::uint16_t closed_port = 0;
    {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    const OpenAIHttpClient refused("k", {}, OpenAIEndpoint::parse("http://127.0.0.1:" + std::to_string(closed_port) + "/v1"));
    try {
        refused.post_json("/responses", Json::object());
        FAIL() << "a refused connection returned";
    } catch (const OpenAITimeoutError&) {
        FAIL() << "a refused connection is no time-out";
    } catch (const OpenAIConnectionError& e) {
        EXPECT_EQ(e.error_type(), "APIConnectionError");
    }
}

TEST(OpenAIHttpClientTest, UnreadableAnswersAreResponseErrors) {
    FakeOpenAIServer fake;
    const auto client = client_for(fake, fake.api_key(), {.max_response_bytes = 1024});
    fake.enqueue_reply("/responses", FakeHttpReply{.content_type = "text/html", .body = "<html>proxy</html>"});
    fake.enqueue_reply("/responses", FakeHttpReply{.body = std::string(4096, ' ')});
    for (int i = 0; i < 2; ++i) {
        try {
            client.post_json("/responses", Json::object());
            ADD_FAILURE() << "answer " << i << " was accepted";
        } catch (const OpenAIResponseError& e) {
            EXPECT_EQ(e.error_type(), "APIResponseValidationError");
        }
    }
}

TEST(OpenAIHttpClientTest, StreamsTheBodyInOrderAndStopsWhenTheCallerAborts) {
    FakeOpenAIServer fake;
    const auto client = client_for(fake, fake.api_key());
    fake.enqueue_reply("/audio/speech", FakeHttpReply{.content_type = "application/octet-stream",
                                                      .chunks = {"abc", "d", "efgh"},
                                                      .chunk_delay = 5ms});
    std::string received;
    OpenAIHttpRequest request{.path = "/audio/speech", .json = Json{{"input", "x"}}};
    EXPECT_TRUE(client.stream(request, [&](std::string_view piece) {
        received += piece;
        return true;
    }));
    EXPECT_EQ(received, "abcdefgh");

    // The body never ends: only the caller's abort can end the transfer.
    fake.enqueue_reply("/audio/speech", FakeHttpReply{.chunks = {"first"}, .stall_after_chunks = true});
    received.clear();
    EXPECT_FALSE(client.stream(request, [&](std::string_view piece) {
        received += piece;
        return false;
    }));
    EXPECT_EQ(received, "first");

    // An error status is thrown with its body; no chunk reaches the caller.
    fake.enqueue_reply("/audio/speech", FakeHttpReply::error(500, "synthesis broke"));
    bool called = false;
    try {
        client.stream(request, [&](std::string_view) { return called = true; });
        FAIL() << "an error status streamed";
    } catch (const OpenAIStatusError& e) {
        EXPECT_EQ(e.status(), 500);
        EXPECT_NE(std::string(e.what()).find("synthesis broke"), std::string::npos);
    }
    EXPECT_FALSE(called);
}

TEST(OpenAIHttpClientTest, UploadsMultipartFieldsWithTheirFileNames) {
    FakeOpenAIServer fake;
    fake.on("POST", "/audio/transcriptions", [](const testing::FakeHttpRequest&) { return FakeHttpReply::json(Json{{"text", "ok"}}); });
    const auto client = client_for(fake, fake.api_key());
    OpenAIHttpRequest request{.path = "/audio/transcriptions",
                              .multipart = {{"model", "gpt-4o-mini-transcribe"},
                                            {"file", std::string("RIFF\0\x01", 6), "turn.wav", "audio/wav"}}};
    EXPECT_EQ(client.send(request).json()["text"], "ok");
    const auto recorded = fake.requests().back();
    EXPECT_EQ(recorded.header("Content-Type")->rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_NE(recorded.body.find("name=\"file\"; filename=\"turn.wav\""), std::string::npos);
    EXPECT_NE(recorded.body.find(std::string("RIFF\0\x01", 6)), std::string::npos);
    EXPECT_NE(recorded.body.find("gpt-4o-mini-transcribe"), std::string::npos);
}

TEST(OpenAIHttpClientTest, RefusesHeaderInjectionAndAnEmptyKey) {
    FakeOpenAIServer fake;
    const auto client = client_for(fake, fake.api_key());
    EXPECT_THROW(client.post_json("/responses", Json::object(), {{"OpenAI-Safety-Identifier", "x\r\nEvil: 1"}}), ValueError);
    EXPECT_THROW(OpenAIHttpClient(" ", {}, OpenAIEndpoint::parse(fake.base_url())), ValueError);
    EXPECT_THROW(OpenAIHttpClient("a\nb", {}, OpenAIEndpoint::parse(fake.base_url())), ValueError);
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(OpenAIHttpClientTest, OneClientServesSeveralThreadsAtOnce) {
    FakeOpenAIServer fake;
    fake.on("POST", "/responses", [](const testing::FakeHttpRequest& r) {
        return FakeHttpReply::text_response("echo " + r.json()["input"].get<std::string>());
    });
    const auto client = client_for(fake, fake.api_key());
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            answers[i] = response_output_text(client.post_json("/responses", Json{{"input", std::to_string(i)}}));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], "echo " + std::to_string(i));
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
