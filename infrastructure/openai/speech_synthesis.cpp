/*
 * Speaks a text either through a realtime session or through a streamed POST to /audio/speech,
 * chosen by the model name, with both routes feeding the same on_piece callback and taking the
 * same abort callback.
 */
#include "infrastructure/openai/speech_synthesis.hpp"

#include "common/errors.hpp"
#include "infrastructure/openai/realtime_speech.hpp"

namespace quorvel::infrastructure::openai {

Json speech_body(const SpeechRequest& request) {
    Json body = Json::object();
    body["model"] = request.model;
    body["voice"] = request.voice;
    body["input"] = request.input;
    if (request.instructions) body["instructions"] = *request.instructions;
    body["response_format"] = request.response_format;
    return body;
}

bool stream_speech(const OpenAIHttpClient& client, const SpeechRequest& request,
                   const std::function<bool(std::string_view)>& on_piece, std::size_t max_piece_bytes,
                   std::function<bool()> abort_requested) {
    // Zero would keep the slicing loop below from ever advancing.
    if (max_piece_bytes == 0) throw ValueError("Speech piece size must be greater than zero.");
    if (is_realtime_model(request.model)) {
        // The client's connect timeout bounds the opening of the socket, and its request timeout
        // becomes the longest silence allowed, not a limit on the whole session; the other limits
        // keep their defaults.
        RealtimeSpeechLimits limits;
        limits.websocket.open_timeout = client.limits().connect_timeout;
        limits.idle_timeout = client.limits().request_timeout;
        return stream_realtime_speech(client.api_key(), client.endpoint(), request, on_piece, max_piece_bytes,
                                      std::move(abort_requested), limits);
    }
    OpenAIHttpRequest http;
    http.path = "/audio/speech";
    http.json = speech_body(request);
    http.headers.emplace_back("Accept", "*/*");
    http.abort_requested = std::move(abort_requested);
    return client.stream(http, [&](std::string_view data) {
        // With a limit of 4096, 10000 bytes go out as 4096, 4096 and 1808.
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), max_piece_bytes);
            if (!on_piece(data.substr(0, n))) return false;
            data.remove_prefix(n);
        }
        return true;
    });
}

}  // namespace quorvel::infrastructure::openai
