#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "infrastructure/openai/openai_endpoint.hpp"

// The HTTP side of the OpenAI client layer, on libcurl: one easy handle per request, so one client
// serves any number of threads at once. Every request carries "Authorization: Bearer <key>"; there
// are no retries. Failures are the errors of openai_errors.hpp.
namespace quorvel::infrastructure::openai {

struct OpenAIHttpLimits {
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole request; for a streamed body, the longest time without a byte arriving.
    std::chrono::milliseconds request_timeout{60'000};
    // A body read whole (not streamed) larger than this is refused.
    std::size_t max_response_bytes = 16 * 1024 * 1024;
};

using OpenAIHeaders = std::vector<std::pair<std::string, std::string>>;

// One field of a multipart/form-data body; a field with a file name is uploaded as a file.
struct MultipartField {
    std::string name;
    std::string value;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct OpenAIHttpRequest {
    std::string method = "POST";
    std::string path;                         // below the base URL: "/responses"
    std::optional<Json> json;                 // a JSON body, or
    std::vector<MultipartField> multipart;    // a multipart body (when not empty)
    OpenAIHeaders headers;                    // added to the defaults
    // Asked while the answer is awaited or read (at least about once a second, also when nothing
    // arrives); true stops the transfer as if the reader had declined a piece.
    std::function<bool()> abort_requested;
};

struct OpenAIHttpResponse {
    int status = 0;
    std::string content_type;
    std::string body;
    // The body as JSON; OpenAIResponseError when it is not.
    Json json() const;
};

class OpenAIHttpClient {
public:
    // The endpoint defaults to OPENAI_BASE_URL read now. An empty key is a ValueError.
    explicit OpenAIHttpClient(std::string api_key, OpenAIHttpLimits limits = {},
                              std::optional<OpenAIEndpoint> endpoint = std::nullopt);

    // Sends the request and reads the whole answer. An HTTP status of 400 or above is an
    // OpenAIStatusError whose body has lost the key.
    OpenAIHttpResponse send(const OpenAIHttpRequest& request) const;

    // POST of a JSON body to `path`, answer parsed as JSON.
    Json post_json(std::string_view path, const Json& body, const OpenAIHeaders& headers = {}) const;

    // Sends the request and hands the body to `on_chunk` piece by piece as it arrives, in pieces of
    // any length. `on_chunk` returning false stops the transfer at once; stream() then returns false
    // without an error. True when the whole body was read. An error status is thrown before any
    // chunk is handed out (its body is read whole for the message).
    bool stream(const OpenAIHttpRequest& request, const std::function<bool(std::string_view)>& on_chunk) const;

    const OpenAIEndpoint& endpoint() const { return endpoint_; }
    // For the client layer's other transports (realtime sockets) that speak for the same key.
    const std::string& api_key() const { return api_key_; }
    const OpenAIHttpLimits& limits() const { return limits_; }

    // Text from the service with the key and any "sk-" token replaced; for callers that report
    // what the service said.
    std::string redact(std::string_view text) const;

private:
    bool perform(const OpenAIHttpRequest& request, const std::function<bool(std::string_view)>* on_chunk,
                 OpenAIHttpResponse& response) const;

    std::string api_key_;
    OpenAIHttpLimits limits_;
    OpenAIEndpoint endpoint_;
};

}  // namespace quorvel::infrastructure::openai
