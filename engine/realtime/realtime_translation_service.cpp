/*
 * Carries spoken translation turns over a Realtime WebSocket, from the microphone to the speaker.
 * Callers' threads check the arguments, post work to a private loop thread and block on futures,
 * while the connection, the current turn and the queued events are handled on that loop. A turn
 * passes through translate, run_turn, open and begin, after which handle reacts to server events
 * until finish or fail settles the turn's promise. The connection outlives a successful turn and
 * is dropped after a failed one. shutdown is final: it closes the socket, stops the loop and joins
 * the thread.
 */
#include "engine/realtime/realtime_translation_service.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/interruption.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "domain/languages/language_registry.hpp"
#include "infrastructure/media/portaudio_device.hpp"
#include "infrastructure/openai/openai_endpoint.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::engine {

namespace net = boost::asio;
namespace openai = infrastructure::openai;
using infrastructure::AudioInputStream;
using infrastructure::AudioOutputStream;
using infrastructure::AudioStreamFormat;

namespace {

constexpr const char* kClosedConnect = "Нельзя подключить закрытый RealtimeTranslationService.";
constexpr const char* kClosedSubmit = "RealtimeTranslationService уже закрыт.";
constexpr const char* kNotConnected = "Realtime-соединение не установлено.";
constexpr const char* kNoAudio = "Realtime API не вернул аудиоперевод.";
constexpr double kOutputBytesPerSecond = 48000.0;  // 24000 samples of 2 bytes, one channel

// Rounds as printf does, so fixed(1.236, 2) gives "1.24"; a result longer than 63 characters would
// be cut by the buffer.
std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string turn_timeout_message(double seconds) {
    return "Realtime-перевод не завершился за " + fixed(seconds, 0) + " секунд.";
}

// The cast drops whatever is finer than one tick of the steady clock.
std::chrono::steady_clock::duration seconds_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// A non-object, a missing key and a value of another type all give an empty string, so callers
// treat a malformed field like an absent one.
std::string string_field(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A null or non-string id counts as no id at all, which Turn::owns then accepts as the turn's own.
std::optional<std::string> item_id_of(const Json& event) {
    const auto it = event.find("item_id");
    if (it == event.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Prefers `key` and falls back when it is missing or blank: with "original" set to spaces and
// "original_text" set to "Hi ", the answer is "Hi". Empty means that neither key held text.
std::string record_text(const ContextRecord& record, const char* key, const char* fallback) {
    auto it = record.find(key);
    if (it != record.end() && !text::is_blank(it->second)) return text::strip(it->second);
    it = record.find(fallback);
    if (it != record.end()) return text::strip(it->second);
    return {};
}

// The process-exit hook reaches every service that is still open through this registry. It is
// never destroyed, so the hook may run after other static objects are gone.
struct OpenServices {
    std::mutex mutex;
    // Weak pointers, so the registry does not keep a service alive; expired entries are removed
    // when the next service is constructed.
    std::vector<std::weak_ptr<RealtimeTranslationService::Impl>> services;
};

OpenServices& open_services() {
    static auto* instance = new OpenServices();
    return *instance;
}

void exit_hook() { RealtimeTranslationService::close_open_services(); }

}  // namespace

// One turn's state. It lives on the loop: only the loop thread touches it, except that the
// microphone callback posts blocks to it.
struct Turn : std::enable_shared_from_this<Turn> {
    // Counted from run_turn, so it also covers a connection that has to be reopened there.
    double timeout_seconds = 0.0;
    std::string source_code;
    std::string instructions;
    // Settled once, by finish or fail. A second set would throw std::future_error, which is why
    // both look at `settled` first.
    std::promise<TranslationResult> promise;
    // Set by clean_up. Timers and microphone blocks that reach the loop late check it and do
    // nothing.
    bool settled = false;

    // Goes false when the service reports the end of speech and is not set back, so a turn carries
    // one utterance.
    bool microphone_open = true;
    bool response_done = false;
    // Kept apart from recognized_text because a transcription may arrive and still be empty; the
    // turn must not go on waiting for it then.
    bool own_transcription = false;
    // Taken from the speech_started, speech_stopped and committed events; the latest id wins.
    std::optional<std::string> own_item;
    std::string recognized_text;
    std::string translated_text;
    double start = 0.0;
    std::optional<double> speech_start;
    std::optional<double> speech_stop;
    double first_audio_delay = 0.0;
    // Stays 0.0 when audio arrives before the end of speech was reported.
    double post_speech_latency = 0.0;
    std::size_t output_bytes = 0;
    bool any_audio = false;

    std::unique_ptr<AudioInputStream> microphone;
    std::unique_ptr<AudioOutputStream> speaker;
    std::unique_ptr<net::steady_timer> deadline;
    std::unique_ptr<net::steady_timer> transcription_wait;

    // A transcription event belongs to this turn when it names this turn's input item; one without
    // an item id is taken as the turn's own, one naming an item while the turn knows none is not.
    bool owns(const Json& event) const {
        // With own_item "a", an event naming "a" or naming nothing belongs to the turn and one
        // naming "b" does not. With own_item unset, one naming "b" does not either.
        const auto item = item_id_of(event);
        if (!item) return true;
        return own_item && *own_item == *item;
    }
};

// Handlers on the loop capture a bare `this`, so the loop thread has to be done with this object
// before it is destroyed. Methods are either loop-only or meant for callers' threads, as the
// section headings say; calling a loop-only method from elsewhere would race with the socket and
// the turn.
struct RealtimeTranslationService::Impl {
    Impl(std::string key, std::string m, std::string v, std::shared_ptr<infrastructure::AudioDevice> device,
         RealtimeTranslationServiceLimits l, std::string transcription)
        : api_key(std::move(key)), model(std::move(m)), voice(std::move(v)),
          transcription_model(std::move(transcription)), audio_device(std::move(device)), limits(l),
          work(net::make_work_guard(loop)) {
        // The socket gives up at the same limit that connect() waits for, so the two waits cannot
        // disagree about how long an opening may take.
        limits.websocket.open_timeout = limits.connection_timeout;
    }

    const std::string api_key;
    const std::string model;
    const std::string voice;
    const std::string transcription_model;
    const std::shared_ptr<infrastructure::AudioDevice> audio_device;
    RealtimeTranslationServiceLimits limits;
    const MonotonicClock& clock = SteadyMonotonicClock::instance();

    // The state lock guards only the closed flag; the turn lock makes turns sequential.
    mutable std::mutex state_mutex;
    // Goes from false to true once, in shutdown, and never back: a closed service cannot be
    // reopened.
    bool closed = false;
    std::mutex turn_mutex;

    // Must be declared before `work`: members are initialised in declaration order and the guard
    // is made from the loop.
    net::io_context loop;
    // Keeps loop.run() from returning while nothing is queued, as between turns; shutdown releases
    // it.
    net::executor_work_guard<net::io_context::executor_type> work;
    std::thread thread;
    // Stored separately because std::thread forgets its id once it is joined or detached.
    std::thread::id thread_id;
    // Lets shutdown wait for the thread with a time limit, which std::thread::join does not offer.
    std::promise<void> thread_ended;
    std::shared_future<void> thread_ended_future = thread_ended.get_future().share();

    // Loop-only state. Opening and closing are ordered by running on the one loop thread: a close
    // that overlaps an opening bumps the generation, and the late opening throws its socket away.
    std::shared_ptr<openai::WebSocketConnection> connection;
    // Model, voice and audio formats are set once per connection: the service refuses a voice
    // change once the session has spoken, so later turns change only what a turn may change.
    bool session_configured = false;
    // Written on the loop and read by is_connected from callers' threads, hence atomic.
    std::atomic<bool> connected{false};
    // True during one opening attempt; further callers of open queue up behind it instead of
    // starting a second socket.
    bool opening = false;
    // Numbers the opening attempts. If an opening starts as 1 and a close raises the count to 2,
    // opened(1, ...) sees the mismatch and aborts its late socket.
    std::uint64_t generation = 0;
    // Callbacks of everyone waiting for the present opening; finish_open calls each once, with the
    // error or with null.
    std::vector<std::function<void(std::exception_ptr)>> open_waiters;
    // Set in begin rather than in run_turn, so events that arrive before the turn's session update
    // has been sent go to `pending`.
    std::shared_ptr<Turn> current;
    // Events read while no turn runs; the next turn reads them first, as the Part of the socket it
    // would have read itself.
    std::deque<Json> pending;

    // ---- the loop thread ------------------------------------------------------------------------

    void start_thread() {
        thread = std::thread([this] {
            set_current_thread_name("realtime-translation-loop");
            // An exception that leaves a handler ends run(). It is caught here because one
            // escaping the thread function would terminate the process.
            try {
                loop.run();
            } catch (const std::exception& e) {
                log_line(std::string("Realtime loop stopped by an error: ") + e.what());
            }
            // Comes last, so whoever waits on the future knows that no more handlers will run.
            thread_ended.set_value();
        });
        // Stored before the constructor returns, so it is in place before a caller can post work
        // that compares against it.
        thread_id = thread.get_id();
    }

    bool on_loop_thread() const { return std::this_thread::get_id() == thread_id; }

    // Runs `work` on the loop and hands back a future of what it completes with. `work` receives a
    // completion it must call exactly once.
    template <typename T>
    std::future<T> submit_raw(std::function<void(std::shared_ptr<std::promise<T>>)> work_fn) {
        // Shared because std::function must be copyable and because the work may complete the
        // promise from a later handler, long after this one has returned.
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // post never runs the handler inline, so the caller has its future before the work begins.
        net::post(loop, [promise, work_fn = std::move(work_fn)] {
            try {
                work_fn(promise);
            } catch (...) {
                // Turns a throw before completion into the future's error. Work that throws after
                // completing its promise would make this line throw as well.
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }

    template <typename T>
    std::future<T> submit(std::function<void(std::shared_ptr<std::promise<T>>)> work_fn) {
        {
            // Refuses work once shutdown has begun. shutdown itself has to use submit_raw, since
            // it has already set the flag when it posts the closing.
            std::lock_guard lock(state_mutex);
            if (closed) throw StateError(kClosedSubmit);
        }
        return submit_raw<T>(std::move(work_fn));
    }

    // ---- the connection (loop only) -------------------------------------------------------------

    void open(std::function<void(std::exception_ptr)> done) {
        // On a live connection `done` runs at once, inside this call; otherwise it runs when the
        // opening ends. Callers must be ready for both.
        if (connection && connection->is_open()) {
            done(nullptr);
            return;
        }
        open_waiters.push_back(std::move(done));
        if (opening) return;
        opening = true;
        // Drops a connection that is still held but no longer open.
        connection.reset();
        connected = false;
        log_line("");
        log_line("Connecting to OpenAI Realtime API...");
        const std::uint64_t my_generation = ++generation;
        // Building the URL or starting the socket may throw straight away; the waiters then get
        // that error through the same path as a later failure.
        try {
            // The model name becomes a query parameter, so it is encoded: an unescaped & in it
            // would end the parameter early.
            const std::string url = openai::OpenAIEndpoint::from_environment().websocket_url(
                "/realtime?model=" + openai::url_encode_component(model));
            openai::WebSocketConnection::open(
                loop, url, {{"Authorization", "Bearer " + api_key}}, limits.websocket, api_key,
                [this, my_generation](std::exception_ptr error, std::shared_ptr<openai::WebSocketConnection> conn) {
                    opened(my_generation, error, std::move(conn));
                });
        } catch (...) {
            // Cleared before the waiters run, so one that calls open again starts a fresh attempt
            // rather than queueing behind a dead one.
            opening = false;
            finish_open(std::current_exception());
        }
    }

    void opened(std::uint64_t my_generation, std::exception_ptr error, std::shared_ptr<openai::WebSocketConnection> conn) {
        if (my_generation != generation) {
            // Closed or given up while opening: nobody waits for this socket any more.
            if (conn) conn->abort();
            return;
        }
        opening = false;
        if (error) {
            // The socket's own opening limit is the connection limit: the caller sees one message
            // for it, whichever of the two waits runs out first.
            try {
                // Rethrowing is the way to learn the type behind an exception_ptr. A timeout is
                // replaced by the service's own timeout error; any other error goes on unchanged.
                std::rethrow_exception(error);
            } catch (const openai::OpenAITimeoutError&) {
                error = std::make_exception_ptr(RealtimeTranslationTimeoutError(connection_timeout_message()));
            } catch (...) {
            }
            finish_open(error);
            return;
        }
        // Has to be in place before finish_open, because a waiting turn begins sending on it right
        // there, and before reading starts, because reading_ended compares against it.
        connection = conn;
        connected = true;
        // A new socket knows nothing of the earlier session, so the next turn sends the whole
        // configuration again.
        session_configured = false;
        // The end callback keeps a raw pointer that serves for comparison alone and is never
        // dereferenced; it tells this socket from one that has since replaced it.
        conn->start_reading([this](openai::WebSocketMessage message) { received(std::move(message)); },
                            [this, raw = conn.get()](std::exception_ptr end) { reading_ended(raw, end); });
        log_line("Realtime connection established.");
        finish_open(nullptr);
    }

    void finish_open(std::exception_ptr error) {
        // The list is moved out first because a waiter may call open and add to open_waiters,
        // which would invalidate a loop running over it.
        auto waiters = std::move(open_waiters);
        open_waiters.clear();
        for (auto& w : waiters) w(error);
    }

    // Forgets the connection and closes its socket; `done` runs when the closing handshake is over
    // (bounded by the socket's own close limit). An opening under way is given up.
    void close_connection(std::function<void()> done) {
        // Raising the generation makes opened() discard the socket if it still arrives, and the
        // waiters are told now instead of being left hanging.
        if (opening) {
            ++generation;
            opening = false;
            finish_open(std::make_exception_ptr(StateError(kNotConnected)));
        }
        // Queued events belong to the socket being dropped; if they stayed, the next turn would
        // read them as its own.
        pending.clear();
        connected = false;
        // With the member emptied first, the end of reading that follows the close no longer
        // matches in reading_ended. Closing therefore does not settle a running turn; the caller
        // has to fail it, as shutdown does.
        auto conn = std::move(connection);
        connection.reset();
        if (!conn) {
            done();
            return;
        }
        conn->close(std::move(done));
    }

    void received(openai::WebSocketMessage message) {
        if (message.binary) return;
        Json event;
        try {
            event = Json::parse(message.data);
        } catch (const std::exception&) {
            return;  // not an event of the service
        }
        // The handlers look up fields by key, so arrays and bare values are dropped here.
        if (!event.is_object()) return;
        if (current) {
            handle(current, event);
        } else {
            pending.push_back(std::move(event));
        }
    }

    void reading_ended(openai::WebSocketConnection* raw, std::exception_ptr error) {
        // A late report from a socket that was closed or replaced must not disturb the present
        // connection or its turn.
        if (connection.get() != raw) return;
        connection.reset();
        connected = false;
        if (current) {
            // The turn stops reading where the connection ended: a failure of the socket fails it,
            // a clean end lets it finish with what it has.
            if (error) {
                fail(current, error);
            } else {
                // If no audio had arrived by then, finish still reports an error.
                finish(current);
            }
        }
    }

    // ---- a turn (loop only) ---------------------------------------------------------------------

    void run_turn(const std::shared_ptr<Turn>& turn) {
        // Taken before open, so the first-audio delay and the total include any reconnecting done
        // here.
        turn->start = clock.now();
        turn->deadline = std::make_unique<net::steady_timer>(loop, seconds_duration(turn->timeout_seconds));
        // The turn owns this timer, so a strong pointer in the handler would keep the turn alive
        // until the timer fired or was cancelled.
        turn->deadline->async_wait([this, weak = std::weak_ptr<Turn>(turn)](const boost::system::error_code& ec) {
            auto t = weak.lock();
            // A cancelled timer arrives with an error code, but one that had already expired when
            // it was cancelled arrives without it; the settled check covers that case.
            if (ec || !t || t->settled) return;
            fail(t, std::make_exception_ptr(RealtimeTranslationTimeoutError(turn_timeout_message(t->timeout_seconds))));
        });
        open([this, turn](std::exception_ptr error) {
            // The deadline may have expired while the socket was opening.
            if (turn->settled) return;
            if (error) {
                fail(turn, error);
                return;
            }
            if (!connection) {
                fail(turn, std::make_exception_ptr(RealtimeTranslationError(kNotConnected)));
                return;
            }
            try {
                // If a device cannot be opened or started, fail releases whichever stream already
                // exists.
                begin(turn);
            } catch (...) {
                fail(turn, std::current_exception());
            }
        });
    }

    void begin(const std::shared_ptr<Turn>& turn) {
        // Sent before the microphone is opened, so the turn's instructions go out ahead of its
        // first audio. The replace handler turns invalid UTF-8 in the context into a substitution
        // character, where the default would throw.
        connection->send_text(session_update(*turn, !session_configured).dump(-1, ' ', false, Json::error_handler_t::replace));
        session_configured = true;
        const AudioStreamFormat format{SAMPLE_RATE, CHANNELS, CHUNK_FRAME_COUNT};
        // Set before the microphone starts, because send_block drops blocks whose turn is not the
        // current one. If a later step throws, clean_up takes it back.
        current = turn;
        std::weak_ptr<Turn> weak = turn;
        // The turn owns the stream and the stream holds this callback, so the callback keeps a
        // weak pointer to avoid a cycle.
        turn->microphone = audio_device->open_input(format, [this, weak](std::span<const std::uint8_t> block, std::size_t) {
            // A span does not own its bytes and the loop reads them later, so they are copied
            // before posting.
            std::string copy(reinterpret_cast<const char*>(block.data()), block.size());
            net::post(loop, [this, weak, copy = std::move(copy)]() mutable {
                if (auto t = weak.lock()) send_block(t, std::move(copy));
            });
        });
        turn->speaker = audio_device->open_output(format);
        // Both devices are open by now, so a speaker that cannot be opened fails the turn before
        // recording starts.
        turn->microphone->start();
        turn->speaker->start();
        log_line("Start speaking...");
        // What arrived while no turn ran is read first, in order.
        auto earlier = std::move(pending);
        pending.clear();
        for (auto& event : earlier) {
            if (turn->settled || turn->response_done) break;
            handle(turn, event);
        }
    }

    // The whole session on a new connection; on later turns only the instructions and the
    // transcription (whose language follows the turn's speaker).
    Json session_update(const Turn& turn, bool whole_session) const {
        // The language is set for each turn because the speaker, and so the source language, may
        // change from one turn to the next.
        Json transcription{{"model", transcription_model},
                           {"language", turn.source_code},
                           {"prompt", "Transcribe only the current speaker accurately in the specified language."}};
        if (!whole_session) {
            return Json{{"type", "session.update"},
                        {"session",
                         {{"type", "realtime"},
                          {"instructions", turn.instructions},
                          {"audio", {{"input", {{"transcription", std::move(transcription)}}}}}}}};
        }
        // With server_vad and create_response the service decides when speech has ended and starts
        // the response by itself, which is why this code sends neither a commit nor a response
        // request.
        return Json{
            {"type", "session.update"},
            {"session",
             {{"type", "realtime"},
              {"model", model},
              {"instructions", turn.instructions},
              {"output_modalities", Json::array({"audio"})},
              {"audio",
               {{"input",
                 {{"format", {{"type", "audio/pcm"}, {"rate", SAMPLE_RATE}}},
                  {"noise_reduction", {{"type", "far_field"}}},
                  {"transcription", std::move(transcription)},
                  {"turn_detection",
                   {{"type", "server_vad"},
                    {"threshold", 0.55},
                    {"prefix_padding_ms", 300},
                    {"silence_duration_ms", 550},
                    {"create_response", true},
                    {"interrupt_response", true}}}}},
                {"output", {{"format", {{"type", "audio/pcm"}, {"rate", SAMPLE_RATE}}}, {"voice", voice}}}}}}}};
    }

    // Blocks are posted and may run after their turn was settled or its connection lost, so one
    // that comes too late is dropped without an error.
    void send_block(const std::shared_ptr<Turn>& turn, std::string block) {
        // After the end of speech every block of the turn is read and dropped, so nothing the
        // speaker plays reaches the session.
        if (turn->settled || turn->response_done || !turn->microphone_open || current != turn || !connection) return;
        // Plain concatenation gives valid JSON here because the base64 alphabet holds no character
        // that needs escaping.
        std::string message = R"({"type":"input_audio_buffer.append","audio":")";
        message += base64_encode(block);
        message += "\"}";
        connection->send_text(std::move(message));
    }

    // The turn is taken by value on purpose: received passes `current` itself, and clean_up resets
    // that member while this method is still using the turn.
    void handle(std::shared_ptr<Turn> turn, const Json& event) {
        const std::string type = string_field(event, "type");
        // The translation is complete at this stage, so other events, an error included, no longer
        // change the outcome.
        if (turn->response_done) {
            // Only the turn's own transcription is still awaited.
            if (type == "conversation.item.input_audio_transcription.completed" && turn->owns(event)) {
                take_transcription(*turn, event);
                finish(turn);
            }
            return;
        }
        // Whatever a branch throws, be it a service error, bad audio or a failed device write,
        // ends this turn instead of escaping into the loop and stopping it.
        try {
            if (type == "error") {
                raise_error(event);
            } else if (type == "input_audio_buffer.speech_started") {
                // Times are taken when the event is handled here, on the local monotonic clock, so
                // they can be subtracted from the turn's other times.
                turn->speech_start = clock.now();
                // Remembered early, so that a transcription naming this item is recognised as the
                // turn's own even if it arrives before the response.
                if (auto item = item_id_of(event)) turn->own_item = *item;
                log_line("Speech detected.");
            } else if (type == "input_audio_buffer.speech_stopped") {
                turn->speech_stop = clock.now();
                if (auto item = item_id_of(event)) turn->own_item = *item;
                log_line("Silence detected. Generating translation...");
                // From now on send_block drops the blocks; the stream itself keeps running until
                // clean_up.
                turn->microphone_open = false;
            } else if (type == "input_audio_buffer.committed") {
                if (auto item = item_id_of(event)) turn->own_item = *item;
            } else if (type == "conversation.item.input_audio_transcription.completed") {
                // A late transcription of an earlier turn's speech is not this turn's text.
                if (turn->owns(event)) take_transcription(*turn, event);
            } else if (type == "response.output_audio.delta") {
                play_delta(*turn, event);
            } else if (type == "response.output_audio_transcript.done") {
                turn->translated_text = text::strip(string_field(event, "transcript"));
                if (!turn->translated_text.empty()) log_line("Translated text: " + turn->translated_text);
            } else if (type == "response.done") {
                // The contains check matters: operator[] on a const Json must not be used with a
                // missing key.
                const std::string status = string_field(event.contains("response") ? event["response"] : Json(), "status");
                // A missing status is accepted like "completed"; another one, such as "failed",
                // goes through the catch below to fail.
                if (!status.empty() && status != "completed") {
                    throw RealtimeTranslationError("Realtime response ended with status '" + status + "'.");
                }
                turn->response_done = true;
                // The transcription and the response may end in either order. If the text came
                // first the turn is over; otherwise it waits a limited time for it.
                if (turn->own_transcription) {
                    finish(turn);
                } else {
                    wait_for_own_transcription(turn);
                }
            }
        } catch (...) {
            fail(turn, std::current_exception());
        }
    }

    void take_transcription(Turn& turn, const Json& event) {
        // Set even when the transcript is empty, since nothing more will come for this item.
        turn.own_transcription = true;
        turn.recognized_text = text::strip(string_field(event, "transcript"));
        if (!turn.recognized_text.empty()) log_line("Recognized text: " + turn.recognized_text);
    }

    void play_delta(Turn& turn, const Json& event) {
        const std::string delta = string_field(event, "delta");
        // An empty delta must not count as the first audio.
        if (delta.empty()) return;
        // Latencies are fixed at the first audio. With the start at 10.0, the end of speech at
        // 14.5 and this delta at 15.25, the first-audio delay is 5.25 and the post-speech latency
        // 0.75 seconds.
        if (!turn.any_audio) {
            turn.any_audio = true;
            const double now = clock.now();
            turn.first_audio_delay = now - turn.start;
            if (turn.speech_stop) turn.post_speech_latency = now - *turn.speech_stop;
            log_line("First translated audio received after " + fixed(turn.first_audio_delay, 2) + " seconds.");
            if (turn.post_speech_latency > 0) {
                log_line("Post-speech latency: " + fixed(turn.post_speech_latency, 2) + " seconds.");
            }
        }
        const auto pcm = base64_decode(delta);
        if (!pcm) throw RealtimeTranslationError("Realtime API sent audio that is not base64.");
        turn.output_bytes += pcm->size();
        // A blocking write on the loop thread: reading the next event waits for playback.
        turn.speaker->write(std::span(reinterpret_cast<const std::uint8_t*>(pcm->data()), pcm->size()));
    }

    void wait_for_own_transcription(const std::shared_ptr<Turn>& turn) {
        // Running out of time here is not a failure: finish returns the translation with an empty
        // recognised text and logs a warning.
        turn->transcription_wait = std::make_unique<net::steady_timer>(loop, limits.own_transcription_wait);
        turn->transcription_wait->async_wait([this, weak = std::weak_ptr<Turn>(turn)](const boost::system::error_code& ec) {
            auto t = weak.lock();
            if (ec || !t || t->settled) return;
            finish(t);
        });
    }

    // Reads nothing but the event and the constant key, so raise_realtime_error may call it off
    // the loop. Secrets are removed before the text is shortened, because a key cut in two might
    // no longer be recognised.
    [[noreturn]] void raise_error(const Json& event) const {
        // A missing or oddly typed "error" becomes an empty object, which leads to the generic
        // message below.
        const Json error = event.contains("error") && event["error"].is_object() ? event["error"] : Json::object();
        std::string message = string_field(error, "message");
        if (message.empty()) message = "Unknown Realtime API error.";
        // The service's own words reach the console: one line, of bounded length, without the key.
        message = openai::printable_service_text(openai::redact_secrets(message, api_key));
        std::string code;
        // The code may be a string or another JSON value: the number 429 becomes "429", while null
        // counts as no code.
        if (error.contains("code") && !error["code"].is_null()) {
            code = error["code"].is_string() ? error["code"].get<std::string>() : error["code"].dump();
        }
        if (!code.empty()) {
            throw RealtimeTranslationError(
                "Realtime API error (" + openai::printable_service_text(openai::redact_secrets(code, api_key)) + "): " + message);
        }
        throw RealtimeTranslationError("Realtime API error: " + message);
    }

    // Ends the turn's reading and releases its devices, whatever the outcome.
    void clean_up(Turn& turn) {
        // Comes first, so that anything triggered by releasing the timers and devices already
        // finds the turn settled.
        turn.settled = true;
        // A turn that failed before begin was never the current one, hence the comparison.
        if (current.get() == &turn) current.reset();
        if (turn.deadline) turn.deadline->cancel();
        if (turn.transcription_wait) turn.transcription_wait->cancel();
        release_stream(turn.microphone, "Microphone");
        release_stream(turn.speaker, "Speaker");
    }

    // A device that fails to stop is only worth a warning: the turn's outcome is already decided.
    template <typename Stream>
    void release_stream(std::unique_ptr<Stream>& stream, const char* device_name) {
        // Empty when the turn ended before this device was opened.
        if (!stream) return;
        try {
            stream->stop();
            stream->close();
        } catch (const std::exception& e) {
            log_line(std::string(device_name) + " warning: " + e.what());
        }
        // Destroys the stream even if stop or close threw.
        stream.reset();
    }

    void fail(std::shared_ptr<Turn> turn, std::exception_ptr error) {
        if (turn->settled) return;
        // The devices are released before the promise is set, because the waiting caller may start
        // the next turn at once and open them again.
        clean_up(*turn);
        turn->promise.set_exception(error);
    }

    void finish(std::shared_ptr<Turn> turn) {
        if (turn->settled) return;
        // As in fail, the devices are free before the caller wakes. The total duration is taken
        // afterwards and so includes the time they needed to stop.
        clean_up(*turn);
        TranslationResult result;
        result.recognized_text = turn->recognized_text;
        result.translated_text = turn->translated_text;
        result.total_duration_seconds = clock.now() - turn->start;
        result.first_audio_delay_seconds = turn->first_audio_delay;
        // Needs both marks. Should another start be reported after the stop, say a stop at 14.5
        // and a start at 15.0, the difference of -0.5 is raised to 0.
        if (turn->speech_start && turn->speech_stop) {
            result.speech_duration_seconds = std::max(0.0, *turn->speech_stop - *turn->speech_start);
        }
        result.post_speech_latency_seconds = turn->post_speech_latency;
        // Derived from the amount of audio and not measured: 120000 bytes / 48000 = 2.5 seconds.
        result.audio_playback_duration_seconds = static_cast<double>(turn->output_bytes) / kOutputBytesPerSecond;
        // A turn without audio is an error even when its texts arrived, whereas a missing text
        // merely earns a warning below.
        if (!turn->any_audio) {
            turn->promise.set_exception(std::make_exception_ptr(RealtimeTranslationError(kNoAudio)));
            return;
        }
        if (result.recognized_text.empty()) log_line("Warning: Realtime API did not return the recognized text.");
        if (result.translated_text.empty()) log_line("Warning: Realtime API did not return the translated transcript.");
        log_line("");
        log_line("Realtime performance:");
        log_line("First translated audio: " + fixed(result.first_audio_delay_seconds, 2) + " seconds");
        log_line("Speech duration:          " + fixed(result.speech_duration_seconds, 2) + " seconds");
        log_line("Post-speech latency:      " + fixed(result.post_speech_latency_seconds, 2) + " seconds");
        log_line("Audio playback duration: " + fixed(result.audio_playback_duration_seconds, 2) + " seconds");
        log_line("Total realtime turn:     " + fixed(result.total_duration_seconds, 2) + " seconds");
        log_line("");
        turn->promise.set_value(std::move(result));
    }

    // ---- life cycle (callers' threads) ------------------------------------------------------------

    std::string connection_timeout_message() const {
        const double seconds = std::chrono::duration<double>(limits.connection_timeout).count();
        return "Не удалось подключиться к OpenAI Realtime API за " + fixed(seconds, 0) + " секунд.";
    }

    bool is_closed() const {
        std::lock_guard lock(state_mutex);
        return closed;
    }

    void connect() {
        {
            // Checked here for a message about connecting; submit checks again and reports a close
            // that slips in between.
            std::lock_guard lock(state_mutex);
            if (closed) throw StateError(kClosedConnect);
        }
        // The promise may be completed inside this handler, if the socket is already open, or
        // later by finish_open.
        auto future = submit<void>([this](std::shared_ptr<std::promise<void>> done) {
            open([done](std::exception_ptr error) {
                if (error) {
                    done->set_exception(error);
                } else {
                    done->set_value();
                }
            });
        });
        // Waited in short steps: the user's Ctrl+C ends the wait at once, not after the time limit.
        const auto deadline = std::chrono::steady_clock::now() + limits.connection_timeout;
        bool interrupted = false;
        while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            interrupted = interruption_requested();
            if (interrupted || std::chrono::steady_clock::now() >= deadline) break;
        }
        // Asked once more, since the opening may have ended just as the loop above gave up; its
        // own result then counts.
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // Give the opening up; a socket that opens later is thrown away.
            try {
                // The close runs on the loop, where it cancels the attempt and drops it. If it
                // cannot be submitted or takes too long, the interrupt or timeout below is still
                // what the caller sees.
                submit<void>([this](std::shared_ptr<std::promise<void>> done) {
                    close_connection([done] { done->set_value(); });
                }).wait_for(limits.shutdown_timeout);
            } catch (const std::exception&) {
            }
            if (interrupted) throw OperationInterrupted();
            throw RealtimeTranslationTimeoutError(connection_timeout_message());
        }
        // Rethrows the error with which the opening failed, if it did.
        future.get();
    }

    // After a failed turn: the next turn opens a new connection. Failures and expiry are ignored.
    void reset_connection() {
        if (is_closed()) return;
        try {
            // Abandoning this future after the wait is harmless: a future obtained from a promise
            // does not block when it is destroyed.
            submit<void>([this](std::shared_ptr<std::promise<void>> done) {
                close_connection([done] { done->set_value(); });
            }).wait_for(limits.shutdown_timeout);
        } catch (const std::exception&) {
        }
    }

    TranslationResult translate(const std::string& source, const std::string& target, const TranslationContext& context,
                                double timeout_seconds) {
        // Written as a negated comparison so that NaN is refused too: NaN > 0 is false.
        if (!(timeout_seconds > 0)) throw ValueError("Время ожидания должно быть больше нуля.");
        const auto source_language = domain::LanguageRegistry::resolve(source);
        const auto target_language = domain::LanguageRegistry::resolve(target);
        // Compares the resolved codes and not the strings passed in, so two names for one language
        // count as the same.
        if (source_language->code() == target_language->code()) {
            throw ValueError("Source and target languages must be different.");
        }
        // The turn is prepared before the lock is taken, so bad arguments fail at once instead of
        // waiting behind a running turn.
        auto turn = std::make_shared<Turn>();
        turn->timeout_seconds = timeout_seconds;
        turn->source_code = source_language->transcription_code();
        turn->instructions = build_instructions(source, target, context);

        // Held until the result is in. Time spent waiting for another caller's turn does not count
        // towards this turn's limit.
        std::lock_guard turn_lock(turn_mutex);
        // Done ahead of the turn, so a failed connection is reported as such and does not use up
        // the turn's time. run_turn calls open again in case the socket was lost in between.
        connect();
        auto result = turn->promise.get_future();
        // The future returned here is ignored on purpose: the outcome, good or bad, comes through
        // the turn's own promise.
        submit<void>([this, turn](std::shared_ptr<std::promise<void>> accepted) {
            run_turn(turn);
            accepted->set_value();
        });
        // The loop's deadline should fire first. With a limit of 30 seconds and a shutdown limit
        // of 5, the caller steps in after 35.
        const auto outer = seconds_duration(timeout_seconds) + limits.shutdown_timeout;
        if (result.wait_for(outer) != std::future_status::ready) {
            // The loop did not end the turn in time (a stalled device write, say): end it from here.
            net::post(loop, [this, turn, timeout_seconds] {
                // Runs when the loop is free again and does nothing if the turn was settled
                // meanwhile. It is posted ahead of the close, so the turn is failed before its
                // socket goes.
                fail(turn, std::make_exception_ptr(RealtimeTranslationTimeoutError(turn_timeout_message(timeout_seconds))));
            });
            reset_connection();
            throw RealtimeTranslationTimeoutError(turn_timeout_message(timeout_seconds));
        }
        try {
            return result.get();
        } catch (...) {
            // Events still on their way for the failed turn must not reach the next one, so the
            // socket is given up before the original error is rethrown.
            reset_connection();
            throw;
        }
    }

    void shutdown() {
        {
            std::lock_guard lock(state_mutex);
            if (closed) return;
            // From here on submit refuses new work, and a repeated call returns without doing
            // anything.
            closed = true;
        }
        if (!thread.joinable()) return;
        // On the loop thread this wait could never succeed, since the posted closing would need
        // the very thread that is waiting.
        if (!on_loop_thread()) {
            auto done = submit_raw<void>([this](std::shared_ptr<std::promise<void>> finished) {
                // Wakes a caller blocked in translate. A turn still waiting for its socket is not
                // current yet; it gets its error from close_connection through the open waiters.
                if (current) fail(current, std::make_exception_ptr(StateError(kClosedSubmit)));
                close_connection([finished] { finished->set_value(); });
            });
            if (done.wait_for(limits.shutdown_timeout) != std::future_status::ready) {
                log_line("Realtime connection did not close in time; closing the loop anyway.");
            }
        }
        // Releasing the guard and stopping the loop makes run() return; handlers still queued are
        // not run.
        work.reset();
        loop.stop();
        if (on_loop_thread()) return;  // the owner's destructor joins it
        if (thread_ended_future.wait_for(limits.shutdown_timeout) != std::future_status::ready) {
            // A blocking device write still holds the loop; the thread is joined all the same, never
            // left behind.
            log_line("Realtime loop thread is still busy; waiting for it to end.");
        }
        thread.join();
    }
};

RealtimeTranslationService::RealtimeTranslationService(std::string api_key, std::string model, std::string voice,
                                                       std::shared_ptr<infrastructure::AudioDevice> audio_device,
                                                       RealtimeTranslationServiceLimits limits,
                                                       std::string transcription_model) {
    std::string key = text::strip(api_key);
    // Thrown before the loop thread exists, so there is nothing to undo.
    if (key.empty()) throw ValueError("API-ключ OpenAI не передан в RealtimeTranslationService.");
    // A null device selects the PortAudio one.
    if (!audio_device) audio_device = std::make_shared<infrastructure::PortAudioDevice>();
    impl_ = std::make_shared<Impl>(std::move(key), std::move(model), std::move(voice), std::move(audio_device), limits,
                                   std::move(transcription_model));
    impl_->start_thread();
    static std::once_flag hook_registered;
    // Registered once per process, however many services are built; the hook finds them through
    // the registry.
    std::call_once(hook_registered, [] { std::atexit(exit_hook); });
    auto& registry = open_services();
    std::lock_guard lock(registry.mutex);
    std::erase_if(registry.services, [](const auto& w) { return w.expired(); });
    registry.services.push_back(impl_);
}

RealtimeTranslationService::~RealtimeTranslationService() {
    impl_->shutdown();
    // Still joinable when shutdown ran on the loop thread, because a thread cannot join itself.
    if (impl_->thread.joinable()) {
        if (impl_->on_loop_thread()) {
            impl_->thread.detach();  // only when the loop itself drops its last owner
        } else {
            impl_->thread.join();
        }
    }
}

void RealtimeTranslationService::close_open_services() {
    // Strong pointers are collected under the lock and shut down after it is released, so a slow
    // shutdown does not block the construction of other services, and none of them can vanish in
    // between.
    std::vector<std::shared_ptr<Impl>> open;
    {
        auto& registry = open_services();
        std::lock_guard lock(registry.mutex);
        for (const auto& w : registry.services) {
            if (auto s = w.lock()) open.push_back(std::move(s));
        }
    }
    for (const auto& s : open) s->shutdown();
}

void RealtimeTranslationService::connect() { impl_->connect(); }
// As final as close: a later connect or translation throws StateError, and a new service is
// needed.
void RealtimeTranslationService::disconnect() { impl_->shutdown(); }
void RealtimeTranslationService::close() { impl_->shutdown(); }

// Does not record for a fixed time: the recording duration serves as the limit for the whole turn,
// and the two optional strings are ignored. A duration of zero or less is refused in translate.
TranslationResult RealtimeTranslationService::translate_voice(const std::string& source_language,
                                                              const std::string& target_language,
                                                              const TranslationContext& context,
                                                              const std::optional<std::string>&,
                                                              const std::optional<std::string>&,
                                                              int recording_duration_seconds) {
    return translate_once(source_language, target_language, context, static_cast<double>(recording_duration_seconds));
}

TranslationResult RealtimeTranslationService::translate_once(const std::string& source_language,
                                                             const std::string& target_language,
                                                             const TranslationContext& context, double timeout_seconds) {
    return impl_->translate(source_language, target_language, context, timeout_seconds);
}

// Builds one piece per context item and joins them with a blank line between; blank strings add
// nothing. A record with original "Hi" and translated "Ahoj" becomes two lines, "Original: Hi" and
// "Translation: Ahoj".
std::string RealtimeTranslationService::format_context(const TranslationContext& context) {
    std::vector<std::string> pieces;
    for (const auto& item : context) {
        std::string piece;
        if (const auto* textual = std::get_if<std::string>(&item)) {
            piece = text::strip(*textual);
        } else {
            const auto& record = std::get<ContextRecord>(item);
            const std::string original = record_text(record, "original", "original_text");
            const std::string translated = record_text(record, "translated", "translated_text");
            if (!original.empty() && !translated.empty()) {
                piece = "Original: " + original + "\nTranslation: " + translated;
            } else {
                // A record short of one text stands as its plain rendering.
                Json plain = Json::object();
                for (const auto& [key, value] : record) plain[key] = value;
                piece = text::strip(json_dumps(plain, std::nullopt, false));
            }
        }
        if (!piece.empty()) pieces.push_back(std::move(piece));
    }
    return text::join(pieces, "\n\n");
}

// Uses the English language names, whatever form the arguments have, and throws the registry's
// error for an unknown language.
std::string RealtimeTranslationService::build_instructions(const std::string& source_language,
                                                           const std::string& target_language,
                                                           const TranslationContext& context) {
    const auto source = domain::LanguageRegistry::resolve(source_language);
    const auto target = domain::LanguageRegistry::resolve(target_language);
    std::string instructions = "You are a professional real-time interpreter for a call center. The speaker talks in " +
                               source->english_name() + ". Translate everything into " + target->english_name() +
                               ". Do not answer questions addressed by the speaker. Do not continue the conversation "
                               "yourself. Do not add explanations, introductions, comments, or quotation marks. "
                               "Preserve names, numbers, dates, meaning, and tone. Your spoken response must contain "
                               "only the accurate translation of the current utterance.";
    const std::string formatted = format_context(context);
    // The heading and the closing sentence are left out together with an empty context, so the
    // first turn of a call carries just the basic instructions.
    if (!formatted.empty()) {
        instructions += "\n\nPrevious conversation context:\n" + formatted +
                        "\nUse this context only to improve translation accuracy and terminology consistency.";
    }
    return instructions;
}

std::string RealtimeTranslationService::get_language_code(const std::string& language) {
    return domain::LanguageRegistry::get_transcription_code(language);
}

void RealtimeTranslationService::raise_realtime_error(const Json& event) const { impl_->raise_error(event); }

// Checks the closed flag as well, because shutdown sets it before the loop has dropped the socket.
bool RealtimeTranslationService::is_connected() const { return impl_->connected.load() && !impl_->is_closed(); }
bool RealtimeTranslationService::is_closed() const { return impl_->is_closed(); }
const std::string& RealtimeTranslationService::model() const { return impl_->model; }
const std::string& RealtimeTranslationService::voice() const { return impl_->voice; }
const std::string& RealtimeTranslationService::transcription_model() const { return impl_->transcription_model; }

}  // namespace quorvel::engine
