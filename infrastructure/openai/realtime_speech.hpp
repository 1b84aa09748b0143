#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/openai/openai_endpoint.hpp"
#include "infrastructure/openai/speech_synthesis.hpp"
#include "infrastructure/openai/websocket_connection.hpp"

// Speech through a Realtime API session: the way to speak once the /audio/speech models are shut
// down. One session per text, on {base}/realtime?model=…: the session is told to answer in audio
// only (raw PCM at 24000 Hz, the same format /audio/speech gives), the text goes in as a user
// message, one response is asked for, and its audio deltas are handed on as they arrive until
// "response.done".
namespace quorvel::infrastructure::openai {

// PCM rate of the session's output; the only rate the service offers for raw PCM.
inline constexpr int REALTIME_SPEECH_SAMPLE_RATE = 24000;

// True when the model is a Realtime API model ("gpt-realtime…"): speech then goes through a
// realtime session instead of /audio/speech.
bool is_realtime_model(std::string_view model);

// The three client events that make the session speak the request's text, in the order sent:
// "session.update", "conversation.item.create", "response.create".
Json realtime_speech_session_update(const SpeechRequest& request);
Json realtime_speech_item(const SpeechRequest& request);
Json realtime_speech_response_create();

struct RealtimeSpeechLimits {
    // Opening the socket, keep-alive, closing handshake, largest message.
    WebSocketLimits websocket;
    // The longest time without a message from the service once the socket is open.
    std::chrono::milliseconds idle_timeout{60'000};
};

// Speaks the request's text through a realtime session and hands the audio to `on_piece` in
// non-empty pieces of at most `max_piece_bytes`, in order, as the deltas arrive, on the calling
// thread. `on_piece` returning false, or `abort_requested` answering true (asked at least every
// 200 ms), gives the session up and returns false. True once the response is done. A refused
// handshake is an OpenAIStatusError, an "error" event or a response that did not complete an
// OpenAIRealtimeError, silence beyond the idle limit an OpenAITimeoutError, a lost connection an
// OpenAIConnectionError; texts from the service have lost the key and their control characters.
bool stream_realtime_speech(const std::string& api_key, const OpenAIEndpoint& endpoint, const SpeechRequest& request,
                            const std::function<bool(std::string_view)>& on_piece,
                            std::size_t max_piece_bytes = DEFAULT_SPEECH_PIECE_BYTES,
                            std::function<bool()> abort_requested = {}, RealtimeSpeechLimits limits = {});

}  // namespace quorvel::infrastructure::openai
