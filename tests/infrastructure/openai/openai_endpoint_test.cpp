#include "infrastructure/openai/openai_endpoint.hpp"

#include <gtest/gtest.h>

#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/scoped_env.hpp"

namespace quorvel::infrastructure::openai {
namespace {

TEST(OpenAIEndpointTest, DefaultsToThePublicApiAndDerivesEveryAddressFromTheBase) {
    testing::ScopedEnv env;
    env.unset("OPENAI_BASE_URL");
    const auto e = OpenAIEndpoint::from_environment();
    EXPECT_EQ(e.http_url("/responses"), "https://api.openai.com/v1/responses");
    EXPECT_EQ(e.websocket_url("/realtime/translations?model=gpt-realtime-translate"),
              "wss://api.openai.com/v1/realtime/translations?model=gpt-realtime-translate");
}

TEST(OpenAIEndpointTest, ReadsTheBaseFromTheEnvironment) {
    struct Case {
        const char* base;
        const char* http;
        const char* ws;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123/v1", "http://127.0.0.1:8123/v1/responses", "ws://127.0.0.1:8123/v1/responses"},
        {"http://localhost:9/v1/", "http://localhost:9/v1/responses", "ws://localhost:9/v1/responses"},
        {"http://[::1]:7/api", "http://[::1]:7/api/responses", "ws://[::1]:7/api/responses"},
        {"https://proxy.example.com:8443", "https://proxy.example.com:8443/responses", "wss://proxy.example.com:8443/responses"},
        {" https://api.example.org/v1 ", "https://api.example.org/v1/responses", "wss://api.example.org/v1/responses"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv env;
        env.set("OPENAI_BASE_URL", c.base);
        const auto e = OpenAIEndpoint::from_environment();
        EXPECT_EQ(e.http_url("/responses"), c.http) << c.base;
        EXPECT_EQ(e.websocket_url("/responses"), c.ws) << c.base;
    }
}

TEST(OpenAIEndpointTest, RefusesAddressesThatWouldLeakTheKeyOrCannotBeUsed) {
    // Plain http would carry the key in the clear across the network.
    for (const char* base : {"http://api.openai.com/v1", "http://10.0.0.5/v1", "http://128.0.0.1/v1", "ftp://127.0.0.1/",
                             "api.openai.com/v1", "https://user:secret@api.openai.com/v1", "https://:443/v1",
                             "https://api.openai.com:0/v1", "https://api.openai.com:99999/v1",
                             "https://api.openai.com/v1?x=1", "https://api.openai.com/v 1"}) {
        try {
            OpenAIEndpoint::parse(base);
            ADD_FAILURE() << base << " was accepted";
        } catch (const OpenAIConfigurationError& e) {
            EXPECT_NE(std::string(e.what()).find("OPENAI_BASE_URL"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
        }
    }
}

TEST(OpenAIEndpointTest, ParsesWebSocketAddresses) {
    const auto a = parse_websocket_url("ws://127.0.0.1:4000/v1/realtime/translations?model=m");
    EXPECT_FALSE(a.secure);
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 4000);
    EXPECT_EQ(a.target, "/v1/realtime/translations?model=m");
    EXPECT_EQ(a.authority, "127.0.0.1:4000");
    const auto b = parse_websocket_url("wss://api.openai.com/v1/realtime");
    EXPECT_TRUE(b.secure);
    EXPECT_EQ(b.port, 443);
    EXPECT_EQ(b.authority, "api.openai.com");
    EXPECT_THROW(parse_websocket_url("ws://api.openai.com/v1"), OpenAIConfigurationError);
    EXPECT_THROW(parse_websocket_url("https://api.openai.com/v1"), OpenAIConfigurationError);
}

TEST(OpenAIEndpointTest, EncodesQueryValues) {
    EXPECT_EQ(url_encode_component("gpt-realtime-translate"), "gpt-realtime-translate");
    EXPECT_EQ(url_encode_component("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace quorvel::infrastructure::openai
