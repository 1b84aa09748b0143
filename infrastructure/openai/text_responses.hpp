#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

// The text response operation: one non-streamed POST to {base}/responses.
namespace quorvel::infrastructure::openai {

struct TextResponseRequest {
    std::string model;
    std::string instructions;
    std::string input;  // one plain text
    bool store = false;
    std::optional<int> max_output_tokens;
    // Sent as {"reasoning": {"effort": …}} when set; only reasoning models accept it.
    std::optional<std::string> reasoning_effort;
};

// The request body: exactly model, instructions, input, store and (when set) max_output_tokens and
// reasoning.
Json text_response_body(const TextResponseRequest& request);

// All "output_text" parts of the answer's "output" messages joined, in order; "" when there are
// none. An answer that is not an object is an OpenAIResponseError.
std::string response_output_text(const Json& response);

// Sends the request and returns the answer's output text (not trimmed).
std::string create_text_response(const OpenAIHttpClient& client, const TextResponseRequest& request);

}  // namespace quorvel::infrastructure::openai
