/*
 * Streams one speaker's PCM audio to a realtime translation service over a WebSocket and passes
 * translated audio and running transcripts back to the owner. The public class trims and checks
 * the options, then forwards its calls to a shared State that holds the flags, timers and
 * connection. Connecting takes three steps: open the socket, wait for "session.created", then send
 * the configuration and wait for "session.updated". Outgoing audio goes through the resampler into
 * append events, and incoming events are sorted by their type string. An orderly close waits for
 * confirmation, while an abort cuts the socket at once; both leave the session closed for good.
 */
#include "backend/realtime/realtime_translation_session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <vector>

#include "backend/realtime/audio_append_event.hpp"
#include "backend/realtime/streaming_pcm_resampler.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/exception_kind.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/openai_endpoint.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::backend {

namespace net = boost::asio;
namespace openai = infrastructure::openai;

namespace {

const Logger& logger() {
    static const Logger instance("[realtime-translation]");
    return instance;
}

constexpr const char* kClosed = "Realtime translation session is closed.";
constexpr const char* kClosing = "Realtime translation session is closing.";
constexpr const char* kNotConnected = "Realtime translation session is not connected.";

std::string required(const std::string& value, const char* name) {
    std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return trimmed;
}

// Compact JSON on one line. With the replace handler, invalid UTF-8 in a string becomes the
// replacement character, where the library's default would throw in the middle of a send.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The failure's trimmed text, or the name of its kind when the text is empty.
std::string failure_text(std::exception_ptr error) {
    // An exception_ptr can be inspected only by rethrowing it. The pointer must not be null, so
    // callers check it first.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string t = text::strip(e.what());
        return t.empty() ? exception_kind_name(e) : t;
    } catch (...) {
        return "unknown error";
    }
}

// Service texts may echo the key: every string of the event loses it before a handler sees it.
Json redacted(const Json& value, const std::string& key) {
    // Recursion rebuilds the whole value as a copy and leaves the caller's event untouched. Object
    // keys go through the same redaction as string values; numbers, booleans and null are returned
    // as they are.
    if (value.is_string()) return openai::redact_secrets(value.get<std::string>(), key);
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[openai::redact_secrets(it.key(), key)] = redacted(it.value(), key);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(redacted(item, key));
        return out;
    }
    return value;
}

// The first `max_chars` characters of a text, all of a shorter one.
std::string first_chars(const std::string& text, std::size_t max_chars) {
    if (text.size() <= max_chars) return text;  // fewer bytes than that are fewer characters too
    // Counting needs code points, because bytes overstate the length of non-ASCII text. With a
    // limit of 2000, a text of 1500 two-byte characters is 3000 bytes, gets past the byte test
    // above, and is still returned whole. Cutting code points also keeps a multi-byte character
    // from being split.
    std::u32string characters = text::to_code_points(text);
    if (characters.size() <= max_chars) return text;
    characters.resize(max_chars);
    return text::from_code_points(characters);
}

// Treats a missing key, a value that is not a string and a blank string alike as none, so callers
// can chain fallbacks with value_or. The text returned is trimmed.
std::optional<std::string> non_blank_text(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string t = text::strip(it->get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace

// Callbacks given to the socket, the timers and the loop capture a weak_ptr to this object, so
// pending work does not keep a discarded session alive. Each one locks the pointer and then checks
// dead, because a handler further up the stack may still hold a strong reference while the owner
// destroys the session.
struct RealtimeTranslationSession::State : std::enable_shared_from_this<RealtimeTranslationSession::State> {
    // The resampler takes its rate from the options member, not from the moved-from parameter.
    // Members initialise in declaration order, so options must stay declared above resampler.
    State(net::io_context& l, RealtimeTranslationSessionOptions o)
        : loop(l), options(std::move(o)), resampler(options.input_sample_rate, OPENAI_PCM_SAMPLE_RATE) {}

    // Held by reference: the io_context must outlive this object.
    net::io_context& loop;
    RealtimeTranslationSessionOptions options;
    StreamingPCMResampler resampler;
    std::shared_ptr<openai::WebSocketConnection> connection;
    // Reused frame after frame, so that streaming audio either way allocates next to nothing: the
    // converted input chunk, and the translated audio handed to on_audio_delta.
    Bytes converted;
    RealtimeTranslationAudioDelta audio_out;

    // These three are atomic because is_connected and is_closed may be read from other threads.
    // The remaining fields are plain and belong to the loop's thread.
    std::atomic<bool> connected{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
    bool closed_notified = false;
    bool ready = false;  // confirmed by the service and not yet disconnected
    // Records that a confirmation has arrived even if nobody is waiting for it yet; wait_for looks
    // at these flags before it starts a timer.
    bool created = false;
    bool updated = false;
    // Set once there is no close confirmation left to wait for: the service sent it, the
    // connection ended during a close, or the session was aborted.
    bool closed_event = false;
    bool opening = false;
    bool close_started = false;
    // Covers the time between finish_close letting the connection go and the socket reporting that
    // it has closed, so that a second trigger does nothing.
    bool finishing = false;
    bool dead = false;  // the owner is gone

    // The pending connect, with the waits it is in.
    std::vector<Completion> connect_waiters;
    enum class Waiting { none, created, updated } waiting = Waiting::none;
    std::unique_ptr<net::steady_timer> ready_timer;
    std::unique_ptr<net::steady_timer> close_timer;
    std::vector<std::function<void()>> close_waiters;

    // ---- connecting ----------------------------------------------------------------------------

    void connect(Completion done) {
        if (closed) {
            post_completion(std::move(done), std::make_exception_ptr(StateError(kClosed)));
            return;
        }
        // The answer is posted even when it is already known, so a completion does not run inside
        // the caller's own connect call.
        if (connected && !opening && waiting == Waiting::none) {
            post_completion(std::move(done), nullptr);
            return;
        }
        connect_waiters.push_back(std::move(done));
        if (opening || waiting != Waiting::none) return;  // joins the connect under way
        // A failed opening leaves closed unset, so a later connect can reach this point again and
        // must not see confirmations from an earlier attempt.
        created = updated = closed_event = false;
        closing = false;
        opening = true;

        openai::OpenAIHeaders headers{{"Authorization", "Bearer " + options.api_key}};
        if (options.safety_identifier) headers.emplace_back("OpenAI-Safety-Identifier", *options.safety_identifier);
        const std::string url = (options.url ? *options.url : OPENAI_REALTIME_TRANSLATION_URL()) + "?model=" +
                                openai::url_encode_component(options.model);
        std::weak_ptr<State> weak = shared_from_this();
        // A failure thrown by open itself takes the same route as one reported later: opening is
        // cleared so connect can be retried, and the waiters receive the exception.
        try {
            openai::WebSocketConnection::open(
                loop, url, headers, options.websocket, options.api_key,
                [weak](std::exception_ptr error, std::shared_ptr<openai::WebSocketConnection> conn) {
                    auto self = weak.lock();
                    if (!self || self->dead) {
                        // The socket finished opening after the owner had gone. No State will take
                        // it over, so it is cut here.
                        if (conn) conn->abort();
                        return;
                    }
                    self->opened(error, std::move(conn));
                });
        } catch (...) {
            opening = false;
            finish_connect(std::current_exception());
        }
    }

    void opened(std::exception_ptr error, std::shared_ptr<openai::WebSocketConnection> conn) {
        opening = false;
        if (error) {
            // The session stays new: connect may be tried again.
            finish_connect(error);
            return;
        }
        // close may run while the socket is still opening. It finds no connection, finishes at
        // once and fails the waiting connects itself, so the late socket only has to be dropped
        // here.
        if (closed || closing) {
            conn->abort();
            finish_connect(std::make_exception_ptr(StateError(kClosed)));
            return;
        }
        connection = conn;
        connected = true;
        std::weak_ptr<State> weak = shared_from_this();
        // Reading must start before the wait, since the awaited "session.created" arrives through
        // it.
        conn->start_reading(
            [weak](openai::WebSocketMessage message) {
                if (auto self = weak.lock(); self && !self->dead) self->handle_message(std::move(message));
            },
            // The connection holds this handler: a raw pointer (only compared) keeps it from owning itself.
            [weak, raw = conn.get()](std::exception_ptr end) {
                if (auto self = weak.lock(); self && !self->dead) self->reading_ended(raw, end);
            });
        wait_for(Waiting::created);
    }

    void wait_for(Waiting what) {
        // The confirmation may have come before this call, for example "session.updated" arriving
        // before the write completion of the update has run. Waiting for it then would end in a
        // timeout.
        if ((what == Waiting::created && created) || (what == Waiting::updated && updated)) {
            waited(what);
            return;
        }
        waiting = what;
        // Each stage gets the full ready_timeout. With the default of 10 seconds, the two waits
        // together can last up to 20 seconds, not counting the opening of the socket.
        ready_timer = std::make_unique<net::steady_timer>(loop, options.ready_timeout);
        std::weak_ptr<State> weak = shared_from_this();
        ready_timer->async_wait([weak, what](const boost::system::error_code& ec) {
            auto self = weak.lock();
            // Cancelling a timer does not recall an expiry that is already queued, and that one
            // arrives without an error code. Comparing the stage keeps it from aborting a session
            // that has moved on.
            if (ec || !self || self->dead || self->waiting != what) return;
            self->waiting = Waiting::none;
            // The service never confirmed: the session is of no further use.
            self->abort();
            self->finish_connect(std::make_exception_ptr(openai::OpenAITimeoutError("")));
        });
    }

    void waited(Waiting what) {
        waiting = Waiting::none;
        if (ready_timer) ready_timer->cancel();
        if (what == Waiting::created) {
            // For the target language "de" this gives {"output":{"language":"de"}}. The "input"
            // key is added only when a transcription model is set, so no source transcript is
            // requested otherwise.
            Json audio{{"output", {{"language", options.target_language_code}}}};
            if (options.input_transcription_model) {
                audio["input"] = Json{{"transcription", {{"model", *options.input_transcription_model}}}};
            }
            Json update{{"type", "session.update"}, {"session", {{"audio", std::move(audio)}}}};
            std::weak_ptr<State> weak = shared_from_this();
            try {
                // The wait for "session.updated" begins once the update has been written, so
                // writing time does not count against the limit. An empty waiter list means the
                // connect was settled meanwhile, for instance by a close, and there is nothing
                // left to continue.
                send(update, [weak](std::exception_ptr error) {
                    auto self = weak.lock();
                    if (!self || self->dead || self->connect_waiters.empty()) return;
                    if (error) {
                        self->abort();
                        self->finish_connect(error);
                        return;
                    }
                    self->wait_for(Waiting::updated);
                });
            } catch (...) {
                const auto error = std::current_exception();
                abort();
                finish_connect(error);
            }
            return;
        }
        // From here on a lost connection is announced through on_disconnected. Before this point a
        // loss is reported as the failure of connect instead.
        ready = true;
        finish_connect(nullptr);
    }

    void finish_connect(std::exception_ptr error) {
        waiting = Waiting::none;
        if (ready_timer) ready_timer->cancel();
        // The list is emptied before the completions are posted, so one outcome answers all joined
        // connects exactly once and a later connect starts with a list of its own.
        auto waiters = std::move(connect_waiters);
        connect_waiters.clear();
        for (auto& w : waiters) post_completion(std::move(w), error);
    }

    void post_completion(Completion done, std::exception_ptr error) {
        if (!done) return;
        net::post(loop, [done = std::move(done), error] { done(error); });
    }

    // ---- receiving -----------------------------------------------------------------------------

    void handle_message(openai::WebSocketMessage message) {
        // A binary frame holding valid UTF-8 is handled like a text frame; other binary data is
        // dropped without a report.
        if (message.binary && !text::is_valid_utf8(message.data)) return;
        Json event;
        try {
            event = json_parse_bulk(message.data);
        } catch (const Json::exception&) {
            report({"OpenAI returned invalid JSON.", std::nullopt, std::nullopt, std::nullopt});
            return;
        }
        if (!event.is_object()) return;
        const auto type_it = event.find("type");
        if (type_it == event.end() || !type_it->is_string()) return;
        const std::string type = type_it->get<std::string>();
        if (type == "session.created") {
            // The flag is set in any case, but the connect advances only if this is the stage it
            // is waiting for. A repeated "session.created" therefore does not send the
            // configuration again.
            created = true;
            if (waiting == Waiting::created) waited(Waiting::created);
        } else if (type == "session.updated") {
            updated = true;
            if (waiting == Waiting::updated) waited(Waiting::updated);
        } else if (type == "session.closed") {
            // With connected cleared, a later close skips both "session.close" and the wait. If a
            // close is already waiting, cancelling its timer makes the wait handler run and finish
            // it.
            closed_event = true;
            connected = false;
            if (close_timer) close_timer->cancel();
            notify_disconnected();
        } else if (type == "session.output_audio.delta") {
            handle_audio(event);
        } else if (type == "session.input_transcript.delta") {
            handle_transcript(event, &RealtimeTranslationSessionOptions::on_input_transcript_delta);
        } else if (type == "session.output_transcript.delta") {
            handle_transcript(event, &RealtimeTranslationSessionOptions::on_output_transcript_delta);
        } else if (type == "error") {
            handle_error_event(event);
        }
    }

    void handle_audio(const Json& event) {
        const auto delta = event.find("delta");
        if (delta == event.end() || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return;
        // Decodes straight into the shared buffer, so the bytes a handler receives last only for
        // that call; the next delta overwrites them. A handler that needs them longer must copy
        // them.
        Bytes& decoded = audio_out.audio_data;
        if (!base64_decode_into(delta->get_ref<const std::string&>(), decoded)) {
            report({"OpenAI returned invalid base64 translated audio.", "session.output_audio.delta", std::nullopt,
                    redacted(event, options.api_key)});
            return;
        }
        if (decoded.empty()) return;
        // A sample takes two bytes, so 4801 bytes would end in half a sample. The whole delta is
        // reported and dropped instead of being cut to 4800.
        if (decoded.size() % 2 != 0) {
            report({"Translated PCM16 audio is not sample-aligned.", "session.output_audio.delta", std::nullopt,
                    redacted(event, options.api_key)});
            return;
        }
        // Runs inside the read: the next message waits until the handler returns, so audio stays in
        // order and a slow handler holds the stream back. Its exception ends the reading.
        if (options.on_audio_delta) options.on_audio_delta(audio_out);
    }

    // The handler is named by its place in the options rather than copied into each posted task.
    using TranscriptHandlerField = RealtimeTranslationTranscriptHandler RealtimeTranslationSessionOptions::*;

    void handle_transcript(const Json& event, TranscriptHandlerField handler) {
        const auto delta = event.find("delta");
        if (delta == event.end() || !delta->is_string() || delta->get_ref<const std::string&>().empty()) return;
        // Checked before the text is copied and a task posted, so a transcript nobody listens to
        // costs neither.
        if (!(options.*handler)) return;
        // A task of its own that the reading does not wait for; tasks start in arrival order.
        RealtimeTranslationTranscriptDelta piece{first_chars(delta->get_ref<const std::string&>(),
                                                                    options.max_text_chars)};
        std::weak_ptr<State> weak = shared_from_this();
        // The piece is moved into the task because the event is gone by the time it runs.
        // Exceptions are caught and logged here; otherwise they would leave through the
        // io_context's run call.
        net::post(loop, [weak, handler, piece = std::move(piece)] {
            auto self = weak.lock();
            if (!self || self->dead) return;
            try {
                (self->options.*handler)(piece);
            } catch (const std::exception& e) {
                logger().info(std::string("transcript callback failed: ") + e.what());
            } catch (...) {
                logger().info("transcript callback failed: unknown error");
            }
        });
    }

    void handle_error_event(const Json& event) {
        // Redaction comes first, so the message, the code and the raw event handed to the owner
        // are all taken from the redacted copy.
        const Json safe = redacted(event, options.api_key);
        Json error_object = Json::object();
        if (const auto it = safe.find("error"); it != safe.end() && it->is_object()) error_object = *it;
        // Looks in the nested error object first, then at the top level, then falls back to a
        // fixed text. For {"error":{"message":" "},"message":"busy"} the blank inner text is
        // skipped and the result is "busy".
        std::string message = non_blank_text(error_object, "message")
                                  .value_or(non_blank_text(safe, "message").value_or("OpenAI Realtime translation error."));
        auto code = non_blank_text(error_object, "code");
        if (code) code = openai::printable_service_text(*code, options.max_text_chars);
        report({openai::printable_service_text(message, options.max_text_chars), "error", std::move(code), safe});
    }

    // Hands a report to the error handler; without one it is dropped. The handler's exception is
    // the caller's to deal with (inside the read it ends the reading).
    void report(const RealtimeTranslationError& error) {
        if (options.on_error) options.on_error(error);
    }

    void reading_ended(const openai::WebSocketConnection* conn, std::exception_ptr end) {
        // The pointer is compared, not dereferenced. When connection is already null the end
        // passes this test, but finish_close and abort have both set closing by then, so it is
        // neither reported nor announced as a disconnect.
        if (connection && conn != connection.get()) return;  // a connection this session already let go
        connected = false;
        // A null end means the stream finished without an error, which is not reported. An error
        // during a close is expected and also stays silent.
        if (end && !closing) {
            try {
                report({failure_text(end), std::nullopt, std::nullopt, std::nullopt});
            } catch (const std::exception& e) {
                logger().info(std::string("error handler failed: ") + e.what());
            } catch (...) {
                logger().info("error handler failed");
            }
        }
        if (closing) {
            // While closing, the end of the connection counts as the confirmation: cancelling the
            // timer lets the waiting close finish now instead of at its limit.
            closed_event = true;
            if (close_timer) close_timer->cancel();
        }
        notify_disconnected();
        if (!connect_waiters.empty() && !opening) {
            // The service went away before confirming: no point waiting out the limit.
            abort();
            finish_connect(end ? end
                               : std::make_exception_ptr(openai::OpenAIConnectionError(
                                     "WebSocket connection closed before the session was ready.")));
        }
    }

    // ---- sending -------------------------------------------------------------------------------

    void send(const Json& message, Completion done) {
        require_sendable();
        connection->send_text(dump(message), std::move(done));
    }

    // The closed test comes first because a closed session has also lost its connection, and the
    // more specific message should win.
    void require_sendable() const {
        if (closed) throw StateError(kClosed);
        if (!connection || !connected) throw StateError(kNotConnected);
    }

    void append(ByteView audio, Completion done) {
        // The refusals run from the most final state to the least. A closing session gets its own
        // message, since its socket may still be open while it no longer takes audio.
        if (closed) throw StateError(kClosed);
        if (closing) throw StateError(kClosing);
        if (!connected || !connection) throw StateError(kNotConnected);
        if (audio.empty()) {
            post_completion(std::move(done), nullptr);
            return;
        }
        // Must precede the conversion, so that a refused chunk leaves the resampler untouched. A
        // chunk of 321 bytes, which is 160 samples and half of another, is refused whole.
        if (audio.size() % 2 != 0) throw ValueError("PCM16 data is not sample-aligned.");
        resampler.process_into(audio, converted);
        // A short chunk may yield no output samples yet. That counts as success, and no empty
        // append event is sent.
        if (converted.empty()) {
            post_completion(std::move(done), nullptr);
            return;
        }
        require_sendable();
        // Built in a buffer of an earlier message: the same bytes as the JSON object's dump.
        std::string message = connection->take_send_buffer();
        write_audio_append_event(message, "session.input_audio_buffer.append", converted);
        connection->send_text(std::move(message), std::move(done));
    }

    // ---- closing -------------------------------------------------------------------------------

    void close(std::function<void()> done) {
        // Closed with no close in progress means that an earlier close has finished or the session
        // was aborted. The caller is answered through the loop and nothing is torn down twice.
        if (closed && !close_started) {
            if (done) net::post(loop, std::move(done));
            return;
        }
        if (done) close_waiters.push_back(std::move(done));
        if (close_started) return;
        // Both flags are set before anything is sent: later callers then only join the waiters,
        // append refuses new audio, and the resulting disconnect is not announced as unexpected.
        close_started = true;
        closing = true;
        if (connection && connected) {
            try {
                connection->send_text(dump(Json{{"type", "session.close"}}), {});
            } catch (...) {
                // The socket is going away anyway.
            }
        }
        if (connection && connected && !closed_event) {
            close_timer = std::make_unique<net::steady_timer>(loop, options.close_timeout);
            std::weak_ptr<State> weak = shared_from_this();
            // The error code is ignored on purpose, because cancelling this timer is how the other
            // events signal that the close can go on.
            close_timer->async_wait([weak](const boost::system::error_code&) {
                // Reached on "session.closed", the end of the reading, or the limit: all the same.
                if (auto self = weak.lock(); self && !self->dead) self->finish_close();
            });
            return;
        }
        finish_close();
    }

    void finish_close() {
        // Reached once per close: by the confirmation, the end of the reading or the limit.
        if (finishing || (closed && !close_started)) return;
        // Blocks re-entry until the finished callback below clears it. The guard above also
        // returns when the session is closed and no close call is waiting to be finished.
        finishing = true;
        close_timer.reset();
        auto conn = std::move(connection);
        connection.reset();
        connected = false;
        closed = true;
        // A connect still in progress would otherwise never be answered, as its timer and socket
        // events no longer lead anywhere once the session is closed.
        if (!connect_waiters.empty()) finish_connect(std::make_exception_ptr(StateError(kClosed)));
        std::weak_ptr<State> weak = shared_from_this();
        const auto finished = [weak] {
            auto self = weak.lock();
            if (!self || self->dead) return;
            self->resampler.reset();
            // Clearing this while closed stays true marks the close as complete, so later close
            // calls are answered directly. It happens before the handlers run, since they may call
            // close themselves.
            self->close_started = false;
            self->finishing = false;
            self->notify_closed();
            auto waiters = std::move(self->close_waiters);
            self->close_waiters.clear();
            for (auto& w : waiters) w();
        };
        if (conn) {
            // With a connection, the closing steps wait for the socket to report back. Without one
            // they run immediately, so on_closed and the waiters are then called inside the close
            // call.
            conn->close(finished);
        } else {
            finished();
        }
    }

    // Ends the session without a closing handshake and calls on_closed before returning. Callers
    // with a pending connect call finish_connect afterwards, so the connect's failure, which is
    // posted, reaches the owner after on_closed.
    void abort() {
        auto conn = std::move(connection);
        connection.reset();
        connected = false;
        // Set before the connection is cut, so an end of reading caused by the cut is not reported
        // as an error or announced as a disconnect.
        closing = true;
        closed = true;
        waiting = Waiting::none;
        if (ready_timer) ready_timer->cancel();
        if (conn) conn->abort();
        resampler.reset();
        closed_event = true;
        notify_closed();
    }

    // Posted, so that the owner may close or replace the session from the handler.
    void notify_disconnected() {
        if (!ready || closing) return;
        // Cleared before posting, so "session.closed" followed by the end of the same connection
        // produces one notification, not two.
        ready = false;
        if (!options.on_disconnected) return;
        std::weak_ptr<State> weak = shared_from_this();
        net::post(loop, [weak] {
            if (auto self = weak.lock(); self && !self->dead && self->options.on_disconnected) self->options.on_disconnected();
        });
    }

    void notify_closed() {
        // An abort can happen while a close is still waiting, and both paths end here. The flag
        // keeps on_closed to one call per session.
        if (closed_notified) return;
        closed_notified = true;
        if (options.on_closed) options.on_closed();
    }
};

std::string RealtimeTranslationSession::OPENAI_REALTIME_TRANSLATION_URL() {
    return openai::OpenAIEndpoint::from_environment().websocket_url("/realtime/translations");
}

// The checks run before State is created, so a refused option leaves nothing behind. The trimmed
// values replace the originals, and these are what the header, the URL and the configuration later
// use.
RealtimeTranslationSession::RealtimeTranslationSession(net::io_context& loop, RealtimeTranslationSessionOptions options) {
    options.api_key = required(options.api_key, "api_key");
    options.target_language_code = required(options.target_language_code, "target_language_code");
    options.model = required(options.model, "model");
    if (options.input_sample_rate <= 0) throw ValueError("input_sample_rate must be a positive integer.");
    if (options.safety_identifier) {
        std::string trimmed = text::strip(*options.safety_identifier);
        // Turning blank into none here lets connect decide by presence alone, so the header is
        // left out instead of being sent empty.
        options.safety_identifier = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    }
    if (options.input_transcription_model) {
        std::string trimmed = text::strip(*options.input_transcription_model);
        options.input_transcription_model =
            trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    }
    state_ = std::make_shared<State>(loop, std::move(options));
}

RealtimeTranslationSession::~RealtimeTranslationSession() {
    // Must come first: callbacks that still run check this flag and return without touching the
    // owner. Destroying the timers cancels their waits, and the connection is then cut without a
    // handshake.
    state_->dead = true;
    state_->ready_timer.reset();
    state_->close_timer.reset();
    if (state_->connection) state_->connection->abort();
    state_->connection.reset();
}

bool RealtimeTranslationSession::is_connected() const {
    // A session that is closing already counts as not connected, even though its socket may stay
    // open until the service confirms.
    return state_->connected && !state_->closing && !state_->closed;
}

bool RealtimeTranslationSession::is_closed() const { return state_->closed; }

void RealtimeTranslationSession::connect(Completion done) { state_->connect(std::move(done)); }

void RealtimeTranslationSession::append_pcm16(ByteView audio_data, Completion done) {
    state_->append(audio_data, std::move(done));
}

void RealtimeTranslationSession::close(std::function<void()> done) { state_->close(std::move(done)); }

}  // namespace quorvel::backend
