#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

// The speech operation: one POST to {base}/audio/speech whose body is read as a stream of raw audio,
// or, for a realtime model, one realtime session that speaks the text.
namespace quorvel::infrastructure::openai {

struct SpeechRequest {
    std::string model;
    std::string voice;
    std::string input;  // sent exactly as given
    std::optional<std::string> instructions;
    std::string response_format = "pcm";
};

// The request body: model, voice, input, instructions (when set) and response_format.
Json speech_body(const SpeechRequest& request);

// Largest piece handed to a reader of the speech stream at a time.
inline constexpr std::size_t DEFAULT_SPEECH_PIECE_BYTES = 4096;

// Sends the request and hands the body to `on_piece` as it arrives, in non-empty pieces of at most
// `max_piece_bytes`. A realtime model (is_realtime_model) speaks through a realtime session instead
// of /audio/speech (realtime_speech.hpp): the same 24 kHz PCM, the same reader. `on_piece`
// returning false aborts the transfer before the next piece; the call then returns false, as does
// `abort_requested` answering true (asked also while nothing arrives).
// True when the whole body was read. Errors are those of the client layer.
bool stream_speech(const OpenAIHttpClient& client, const SpeechRequest& request,
                   const std::function<bool(std::string_view)>& on_piece,
                   std::size_t max_piece_bytes = DEFAULT_SPEECH_PIECE_BYTES,
                   std::function<bool()> abort_requested = {});

}  // namespace quorvel::infrastructure::openai
