/*
 * Sends one text request to /responses and reduces the JSON reply to its plain text, with a
 * builder for the body and a reader for the reply that create_text_response chains without keeping
 * state.
 */
#include "infrastructure/openai/text_responses.hpp"

#include "infrastructure/openai/openai_errors.hpp"

namespace quorvel::infrastructure::openai {

namespace {

// A missing or non-string type gives false; without the is_string check, get would throw on such
// an item.
bool has_type(const Json& item, const char* type) {
    if (!item.is_object()) return false;
    const auto t = item.find("type");
    return t != item.end() && t->is_string() && t->get<std::string>() == type;
}

}  // namespace

// Unset options are left out of the body instead of being sent as null. The effort is wrapped in
// an object, so "low" becomes {"reasoning": {"effort": "low"}}.
Json text_response_body(const TextResponseRequest& request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["instructions"] = request.instructions;
    body["input"] = request.input;
    body["store"] = request.store;
    if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
    if (request.reasoning_effort) body["reasoning"] = Json{{"effort", *request.reasoning_effort}};
    return body;
}

// Joins the output_text parts of the message items in order, without a separator: "Hel" and "lo"
// give "Hello". Other items and parts are skipped, and a reply without text gives an empty string,
// so callers must expect one.
std::string response_output_text(const Json& response) {
    if (!response.is_object()) throw OpenAIResponseError("OpenAI returned a response that is not an object.");
    std::string text;
    const auto output = response.find("output");
    if (output == response.end() || !output->is_array()) return text;
    for (const auto& item : *output) {
        if (!has_type(item, "message")) continue;
        const auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (const auto& part : *content) {
            if (!has_type(part, "output_text")) continue;
            const auto t = part.find("text");
            if (t != part.end() && t->is_string()) text += t->get<std::string>();
        }
    }
    return text;
}

std::string create_text_response(const OpenAIHttpClient& client, const TextResponseRequest& request) {
    return response_output_text(client.post_json("/responses", text_response_body(request)));
}

}  // namespace quorvel::infrastructure::openai
