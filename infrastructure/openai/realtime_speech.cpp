/*
 * Speaks one text over a realtime WebSocket session and blocks the calling thread until the
 * session is over. SpeechSession owns its own event loop; the socket events, the idle timer and
 * the abort poll are handlers on it, so they share the session's flags without a lock. Once the
 * socket is open, three events go out, and incoming messages lead either to on_piece or to an
 * ending. end() records the outcome and stops the loop, and run() turns that outcome into a return
 * value or an exception.
 */
#include "infrastructure/openai/realtime_speech.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::infrastructure::openai {

namespace net = boost::asio;

namespace {

// How often a caller's abort request is looked at while nothing else happens.
constexpr std::chrono::milliseconds kAbortPollInterval{200};

// A realtime model answers what it is told; the reading rule comes before the voice instructions so
// that the text is spoken, not replied to.
constexpr std::string_view kReadingRule =
    "You are a text-to-speech voice. Say the user's message aloud word for word, exactly as written, and "
    "nothing else: do not answer it, translate it, comment on it, or add any word.";

// A missing field, a wrong type and a non-object all come back as the empty string, so callers
// need one check and odd events do not throw here.
std::string text_field(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? text::strip(it->get<std::string>()) : std::string();
}

// One session speaking one text, driven on the calling thread's own event loop.
class SpeechSession {
public:
    SpeechSession(const std::string& api_key, const SpeechRequest& request,
                  const std::function<bool(std::string_view)>& on_piece, std::size_t max_piece_bytes,
                  std::function<bool()> abort_requested, const RealtimeSpeechLimits& limits)
        : api_key_(api_key),
          request_(request),
          on_piece_(on_piece),
          max_piece_bytes_(max_piece_bytes),
          abort_requested_(std::move(abort_requested)),
          limits_(limits),
          idle_timer_(loop_),
          abort_timer_(loop_) {}

    // The work happens inside loop_.run(), which returns once end() has stopped the loop. The
    // abort poll is armed before that, so the caller can also give up while the socket is still
    // opening. A session given up has no failure_ and returns false.
    bool run(const std::string& url) {
        WebSocketConnection::open(loop_, url, {{"Authorization", "Bearer " + api_key_}}, limits_.websocket, api_key_,
                                  [this](std::exception_ptr error, std::shared_ptr<WebSocketConnection> connection) {
                                      opened(error, std::move(connection));
                                  });
        poll_abort();
        loop_.run();
        if (failure_) std::rethrow_exception(failure_);
        return done_ && !given_up_;
    }

private:
    void opened(std::exception_ptr error, std::shared_ptr<WebSocketConnection> connection) {
        if (error) return finish(error);
        connection_ = std::move(connection);
        // If the session ended during the opening, end() had no connection to cut, so one that
        // arrives late is cut here.
        if (finished_) return connection_->abort();
        // The response request goes last because it asks for an answer to the settings and the
        // message sent before it. dump() is told to replace invalid UTF-8; by default it would
        // throw on such a request text.
        for (const Json& event : {realtime_speech_session_update(request_), realtime_speech_item(request_),
                                  realtime_speech_response_create()}) {
            connection_->send_text(event.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        arm_idle_timer();
        connection_->start_reading([this](WebSocketMessage message) { on_message(std::move(message)); },
                                   [this](std::exception_ptr end) { on_end(end); });
    }

    void on_message(WebSocketMessage message) {
        if (finished_) return;
        // Rearmed before the content is looked at, so a binary, unparsable or unknown message also
        // counts as a sign of life.
        arm_idle_timer();
        if (message.binary) return;
        Json event;
        try {
            event = json_parse_bulk(message.data);
        } catch (const Json::exception&) {
            return;
        }
        const std::string type = text_field(event, "type");
        if (type == "response.output_audio.delta") {
            hand_on(event);
        } else if (type == "response.done") {
            response_done(event);
        } else if (type == "error") {
            // The conditional yields a temporary, which the const reference keeps alive. Without
            // an "error" field it is null, so text_field gives an empty string and the fallback
            // text is used.
            const Json& error = event.contains("error") ? event["error"] : Json();
            std::string reported = text_field(error, "message");
            if (reported.empty()) reported = "Unknown Realtime API error.";
            const std::string code = text_field(error, "code");
            fail(std::make_exception_ptr(OpenAIRealtimeError(
                code.empty() ? "Realtime API error: " + service_text(reported)
                             : "Realtime API error (" + service_text(code) + "): " + service_text(reported))));
        }
    }

    // Decodes one delta and passes it on in slices of the decoded buffer, which is gone after this
    // call, so on_piece must use or copy its piece at once. With a limit of 4, 10 decoded bytes go
    // out as 4, 4 and 2. An empty or missing delta is ignored.
    void hand_on(const Json& event) {
        const std::string delta = event.contains("delta") && event["delta"].is_string() ? event["delta"].get<std::string>()
                                                                                        : std::string();
        if (delta.empty()) return;
        const auto audio = base64_decode(delta);
        if (!audio) {
            return fail(std::make_exception_ptr(OpenAIResponseError("OpenAI returned invalid base64 speech audio.")));
        }
        std::string_view rest(*audio);
        while (!rest.empty() && !finished_) {
            const std::size_t n = std::min(rest.size(), max_piece_bytes_);
            // Blocks as long as the caller plays: the next delta waits in the socket meanwhile.
            if (!on_piece_(rest.substr(0, n))) return give_up();
            rest.remove_prefix(n);
        }
        // The abort poll cannot run while on_piece blocks the loop's thread, so the question is
        // asked again once the delta is handed on.
        if (abort_requested_ && abort_requested_()) give_up();
    }

    // The status decides between success and failure. A missing status counts as completed; a
    // value other than "completed", such as "incomplete", ends in an error even when audio has
    // already been handed on.
    void response_done(const Json& event) {
        const Json& response = event.contains("response") ? event["response"] : Json();
        const std::string status = text_field(response, "status");
        if (!status.empty() && status != "completed") {
            std::string message = "Realtime response ended with status " + text::quoted(service_text(status)) + ".";
            // A failed response says why in its status details.
            if (response.is_object() && response.contains("status_details")) {
                // The detail is error.message when an "error" entry exists and "reason" otherwise;
                // if that gives no text, the message stops after the status.
                const Json& details = response["status_details"];
                const std::string reason = details.is_object() && details.contains("error")
                                               ? text_field(details["error"], "message")
                                               : text_field(details, "reason");
                if (!reason.empty()) message += " " + service_text(reason);
            }
            return fail(std::make_exception_ptr(OpenAIRealtimeError(message)));
        }
        done_ = true;
        finish(nullptr);
    }

    // An end without an error is still a failure here: response.done has not been seen, so the
    // audio may be incomplete.
    void on_end(std::exception_ptr end) {
        if (finished_) return;
        if (end) return finish(end);
        finish(std::make_exception_ptr(
            OpenAIConnectionError("The realtime speech session ended before its response was done.")));
    }

    // expires_after cancels the pending wait, whose handler then gets an error code and returns,
    // so a new call moves the deadline. With a limit of 60 s, a message at second 50 moves it from
    // second 60 to second 110.
    void arm_idle_timer() {
        idle_timer_.expires_after(limits_.idle_timeout);
        idle_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || finished_) return;
            fail(std::make_exception_ptr(OpenAITimeoutError("The realtime speech session sent nothing for too long.")));
        });
    }

    // Rearms itself after a negative answer, so the first question comes 200 ms after the start,
    // not at once. Without a callback no timer is started.
    void poll_abort() {
        if (finished_ || !abort_requested_) return;
        abort_timer_.expires_after(kAbortPollInterval);
        abort_timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || finished_) return;
            if (abort_requested_()) return give_up();
            poll_abort();
        });
    }

    // Leaves failure_ null: giving up is the caller's choice, reported as false and not as an
    // exception.
    void give_up() {
        given_up_ = true;
        end(nullptr, false);
    }

    void fail(std::exception_ptr error) { end(error, false); }

    // After a done response, or once the connection has ended.
    void finish(std::exception_ptr error) { end(error, true); }

    // Ends the session once: a session given up or failed is cut at once, one that finished has its
    // closing handshake (bounded by the limits). The loop stops then: what the socket layer still
    // has pending (its keep-alive timer) is dropped with the loop instead of being waited for.
    void end(std::exception_ptr error, bool handshake) {
        // The first ending wins. A later call, for instance while the closing handshake is still
        // running, must not overwrite failure_ or stop the loop early.
        if (finished_) return;
        finished_ = true;
        failure_ = error;
        idle_timer_.cancel();
        abort_timer_.cancel();
        if (handshake && connection_ && connection_->is_open()) {
            // The handshake needs the running loop, so the loop is stopped only in the callback,
            // and run() returns after that.
            connection_->close([this] { loop_.stop(); });
            return;
        }
        if (connection_) connection_->abort();
        loop_.stop();
    }

    std::string service_text(std::string_view text) const {
        return printable_service_text(redact_secrets(text, api_key_));
    }

    const std::string& api_key_;
    const SpeechRequest& request_;
    const std::function<bool(std::string_view)>& on_piece_;
    const std::size_t max_piece_bytes_;
    const std::function<bool()> abort_requested_;
    const RealtimeSpeechLimits limits_;
    // Declared before the timers and the connection, which are built on it: it must be constructed
    // first and destroyed last.
    net::io_context loop_;
    net::steady_timer idle_timer_;
    net::steady_timer abort_timer_;
    std::shared_ptr<WebSocketConnection> connection_;
    std::exception_ptr failure_;
    bool finished_ = false;
    bool done_ = false;
    bool given_up_ = false;
};

}  // namespace

// Case and surrounding blanks do not count, but the name must begin with the prefix:
// "GPT-Realtime-mini" matches, "my-gpt-realtime" does not.
bool is_realtime_model(std::string_view model) {
    return text::ascii_lower(text::strip(model)).starts_with("gpt-realtime");
}

// The reading rule is sent in every case; the request's own instructions follow it after an empty
// line, and blank ones are left out.
Json realtime_speech_session_update(const SpeechRequest& request) {
    std::string instructions(kReadingRule);
    if (request.instructions && !text::is_blank(*request.instructions)) instructions += "\n\n" + *request.instructions;
    return Json{{"type", "session.update"},
                {"session",
                 {{"type", "realtime"},
                  {"model", request.model},
                  {"instructions", instructions},
                  {"output_modalities", Json::array({"audio"})},
                  // No microphone: nothing may start a response but the request itself.
                  {"audio",
                   {{"input", {{"turn_detection", nullptr}}},
                    {"output",
                     {{"format", {{"type", "audio/pcm"}, {"rate", REALTIME_SPEECH_SAMPLE_RATE}}},
                      {"voice", request.voice}}}}}}}};
}

Json realtime_speech_item(const SpeechRequest& request) {
    return Json{{"type", "conversation.item.create"},
                {"item",
                 {{"type", "message"},
                  {"role", "user"},
                  {"content", Json::array({Json{{"type", "input_text"}, {"text", request.input}}})}}}};
}

Json realtime_speech_response_create() {
    return Json{{"type", "response.create"}, {"response", {{"output_modalities", Json::array({"audio"})}}}};
}

// Bad arguments throw before a connection is opened; a piece size of zero would keep the slicing
// loop from ever advancing. The session holds references to the key, the request and on_piece,
// which stay valid because run() blocks until the session is over.
bool stream_realtime_speech(const std::string& api_key, const OpenAIEndpoint& endpoint, const SpeechRequest& request,
                            const std::function<bool(std::string_view)>& on_piece, std::size_t max_piece_bytes,
                            std::function<bool()> abort_requested, RealtimeSpeechLimits limits) {
    if (max_piece_bytes == 0) throw ValueError("Speech piece size must be greater than zero.");
    if (request.response_format != "pcm") {
        throw ValueError("A realtime session speaks raw PCM only, not " + text::quoted(request.response_format) + ".");
    }
    const std::string url = endpoint.websocket_url("/realtime?model=" + url_encode_component(request.model));
    SpeechSession session(api_key, request, on_piece, max_piece_bytes, std::move(abort_requested), limits);
    return session.run(url);
}

}  // namespace quorvel::infrastructure::openai
