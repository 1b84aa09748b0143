/*
 * Streams PCM16 audio to a realtime transcription WebSocket and hands the finished transcripts
 * back in the order the audio was committed. Appended audio is resampled, sent, and cut into
 * numbered windows by commits; service events then tie each item id to a window number and fill in
 * its transcript. Delivery walks the numbers upwards and stops at the first window still being
 * transcribed, so results that arrive out of order wait for their turn. The shared state has no
 * lock: socket and timer callbacks only post steps to the owner's task loop, where the state is
 * read and changed. A session must be connected before a turn, audio or a flush is accepted, and
 * closing is final.
 */
#include "backend/realtime/realtime_transcription_session.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <set>

#include "backend/realtime/audio_append_event.hpp"
#include "backend/realtime/streaming_pcm_resampler.hpp"
#include "common/base64.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/exception_kind.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/openai_endpoint.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"
#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::backend {

namespace openai = infrastructure::openai;

namespace {

constexpr const char* kClosed = "Realtime transcription session is closed.";
constexpr const char* kNotConnected = "Realtime transcription session is not connected.";
constexpr const char* kSocketNotConnected = "Realtime transcription WebSocket is not connected.";
// Mono PCM16 at 24 kHz is 24000 samples of 2 bytes a second. Byte counts are divided by this to
// get seconds, so 5760 bytes are 0.12 s.
constexpr double kBytesPerSecond = 48000.0;

const Logger& logger() {
    static const Logger instance("[realtime-stt]");
    return instance;
}

std::string seconds6(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", t);
    return buf;
}

// The shortest text that reads back as the same double.
std::string full_precision(double v) {
    // Whole numbers come out of to_chars without a point, so 12 becomes "12" and is given ".0" to
    // still read as a floating value. The search for "e" leaves exponents such as "1e+20" alone,
    // and "n" does the same for "inf" and "nan".
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The failure's text, or the name of its kind when the text is empty.
std::pair<std::string, std::string> describe(std::exception_ptr error) {
    // Rethrowing is the only way to look inside an exception_ptr. The pair is the text first and
    // the kind second; callers that only log take the first, while reading_ended passes both on.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string t = text::strip(e.what());
        const std::string kind = exception_kind_name(e);
        return {t.empty() ? kind : t, kind};
    } catch (...) {
        return {"unknown error", "unknown"};
    }
}

// Returns the stripped text, which the constructor stores back, so surrounding blanks never reach
// the service. A value of blanks only counts as empty and throws.
std::string required_text(const std::string& value, const char* name) {
    std::string t = text::strip(value);
    if (t.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return t;
}

double bounded(double value, const char* name, double minimum, double maximum, const char* min_text,
               const char* max_text) {
    // NaN compares false with both limits and would pass the two range checks, so non-finite
    // values are refused first. The limits come as text as well, so that the message shows "10.0"
    // rather than a formatted double.
    if (!std::isfinite(value)) throw TypeError(std::string(name) + " must be a number.");
    if (value < minimum) throw ValueError(std::string(name) + " must be at least " + min_text + ".");
    if (value > maximum) throw ValueError(std::string(name) + " cannot exceed " + max_text + ".");
    return value;
}

// A missing key, a value of another type and a non-object all give nullopt, so a malformed event
// is treated like one without the field instead of throwing.
std::optional<std::string> text_field(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Differs from text_field in stripping the value and treating blank text as absent, which lets
// callers fall back with value_or for ids and messages.
std::optional<std::string> non_blank(const Json& object, const char* key) {
    auto t = text_field(object, key);
    if (!t) return std::nullopt;
    std::string s = text::strip(*t);
    if (s.empty()) return std::nullopt;
    return s;
}

// Malformed entries are dropped one by one rather than failing the transcript, so the statistics
// over the result cover only the entries that had both a token and a number.
std::vector<RealtimeTranscriptionLogprob> parse_logprobs(const Json& event) {
    std::vector<RealtimeTranscriptionLogprob> out;
    const auto it = event.find("logprobs");
    if (it == event.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (!element.is_object()) continue;
        const auto token = element.find("token");
        const auto logprob = element.find("logprob");
        if (token == element.end() || !token->is_string()) continue;
        if (logprob == element.end() || !logprob->is_number() || logprob->is_boolean()) continue;
        RealtimeTranscriptionLogprob p;
        p.token = token->get<std::string>();
        p.logprob = logprob->get<double>();
        if (const auto bytes = element.find("bytes"); bytes != element.end() && bytes->is_array()) {
            for (const auto& b : *bytes) {
                if (b.is_number_integer() && !b.is_boolean()) {
                    // A value outside 0 to 255 cannot be a byte and is left out, while the token
                    // itself is kept.
                    const auto v = b.get<std::int64_t>();
                    if (v >= 0 && v <= 255) p.bytes_values.push_back(static_cast<int>(v));
                }
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

std::optional<double> RealtimeTranscriptionCompleted::average_logprob() const {
    // No logprobs means no statement about confidence, so nullopt is returned instead of dividing
    // by zero.
    if (logprobs.empty()) return std::nullopt;
    double sum = 0.0;
    for (const auto& p : logprobs) sum += p.logprob;
    return sum / static_cast<double>(logprobs.size());
}

std::optional<double> RealtimeTranscriptionCompleted::minimum_logprob() const {
    if (logprobs.empty()) return std::nullopt;
    double m = logprobs.front().logprob;
    for (const auto& p : logprobs) m = std::min(m, p.logprob);
    return m;
}

std::optional<double> RealtimeTranscriptionCompleted::low_confidence_ratio(double threshold) const {
    if (logprobs.empty()) return std::nullopt;
    std::size_t low = 0;
    // The threshold itself counts as low. With a threshold of -1.0 and logprobs -0.5, -1.0 and
    // -2.0, two of three are low and the ratio is about 0.67.
    for (const auto& p : logprobs) low += p.logprob <= threshold ? 1 : 0;
    return static_cast<double>(low) / static_cast<double>(logprobs.size());
}

// Held by shared_ptr so that callbacks can carry a weak_ptr to it. A callback that arrives after
// the session has gone finds nothing to lock and does nothing.
struct RealtimeTranscriptionSession::State : std::enable_shared_from_this<State> {
    // One committed stretch of audio from its commit until it is delivered or skipped. Delivery
    // can pass it once completed, failed or abandoned is set; until then it holds back the windows
    // after it.
    struct Window {
        std::optional<double> speech_end_at;
        double commit_sent_at = 0.0;
        double committed_seconds = 0.0;
        std::optional<RealtimeTranscriptionCompleted> completed;
        bool failed = false;
        bool abandoned = false;  // of an earlier turn: skipped, its late transcript dropped
    };
    // A pending flush. remaining shrinks as windows are delivered or skipped, while sequences
    // keeps the full list for the answer. The id lets the timer find its waiter again, or notice
    // that it has already been answered.
    struct FlushWaiter {
        std::set<int> remaining;
        std::vector<int> sequences;
        FlushCompletion done;
        std::function<void()> cancel_timer;
        std::uint64_t id = 0;
    };

    State(std::shared_ptr<TaskLoop> e, std::shared_ptr<openai::RealtimeSocketLoop> l,
          RealtimeTranscriptionSessionOptions o)
        : executor(std::move(e)), socket_loop(std::move(l)), options(std::move(o)),
          resampler(options.input_sample_rate, OPENAI_PCM_SAMPLE_RATE) {}

    std::shared_ptr<TaskLoop> executor;
    std::shared_ptr<openai::RealtimeSocketLoop> socket_loop;
    RealtimeTranscriptionSessionOptions options;
    StreamingPCMResampler resampler;
    Bytes converted;  // the last appended chunk at 24 kHz, reused from chunk to chunk
    std::shared_ptr<openai::RealtimeSocket> socket;
    bool connected = false;
    bool connecting = false;
    bool closed = false;
    bool dead = false;  // the owner is gone: nothing more is reported

    // Bytes in the service's input buffer since the last commit or clear. appended_bytes is the
    // sum of the other two: unique_bytes is new audio, and reseeded_bytes is overlap sent again
    // from the previous window.
    std::size_t appended_bytes = 0;
    std::size_t unique_bytes = 0;
    std::size_t reseeded_bytes = 0;
    std::size_t max_overlap = 0;
    // The newest audio sent, at most max_overlap bytes, kept so that it can be sent again at the
    // start of the next window.
    Bytes overlap_tail;

    // Numbers start at 1 and rise by one with each commit. Numbers below next_to_deliver have been
    // dealt with; those from there up to last_sequence are still out.
    int last_sequence = 0;
    int next_to_deliver = 1;
    std::deque<int> unbound;  // committed, no item yet, oldest first
    std::map<std::string, int> item_sequence;
    // Deltas gathered per item, used as the transcript when the completed event brings none. The
    // entry is dropped when the item completes or fails.
    std::map<std::string, std::string> item_text;
    std::map<int, Window> windows;  // committed and not yet delivered
    std::list<FlushWaiter> waiters;
    bool delivery_posted = false;
    std::uint64_t last_waiter_id = 0;

    // ---- sending ----------------------------------------------------------------------------

    void send(const Json& event) { send_text(event.dump()); }

    void send_text(std::string text) {
        // Throws at once when there is no connection. A write that fails later cannot throw to the
        // caller and is only logged, by way of the callback below.
        if (!socket || !connected) throw StateError(kSocketNotConnected);
        std::weak_ptr<State> weak = shared_from_this();
        // Callbacks on the socket loop never hold this state strongly: its last owner must not be
        // a thread of that loop, which the state's share of the loop would then have to join.
        socket->send_text(std::move(text), [weak, loop = std::weak_ptr<TaskLoop>(executor)](std::exception_ptr error) {
            if (!error) return;
            const auto owner = loop.lock();
            if (!owner) return;
            // A write that fails means the connection is going; its end is reported by the reader.
            owner->post([weak, error] {
                if (auto s = weak.lock(); s && !s->dead && !s->closed) {
                    logger().warning("send failed: " + describe(error).first);
                }
            });
        });
    }

    void send_audio(const Bytes& pcm) {
        std::string message;
        write_audio_append_event(message, "input_audio_buffer.append", pcm);
        send_text(std::move(message));
    }

    void require_usable() const {
        // Closed is tested first because closing also clears connected, and the caller should hear
        // the more final reason.
        if (closed) throw StateError(kClosed);
        if (!connected || !socket) throw StateError(kNotConnected);
    }

    void reset_buffering() {
        // The resampler is reset together with the counters, so that no samples carried over from
        // the old audio leak into the next.
        appended_bytes = unique_bytes = reseeded_bytes = 0;
        overlap_tail.clear();
        resampler.reset();
    }

    // ---- connecting -------------------------------------------------------------------------

    void connect(Completion done) {
        // Every outcome reaches done through the task loop, never from inside this call, so a
        // caller can finish its own setup before the answer arrives.
        if (closed) {
            executor->post([done, e = std::make_exception_ptr(StateError(kClosed))] { done(e); });
            return;
        }
        if (connected || connecting) {
            executor->post([done] { done(nullptr); });
            return;
        }
        connecting = true;
        std::weak_ptr<State> weak = shared_from_this();
        // Nor the owner's loop: a socket of this loop may outlive the event loop that the owner's
        // loop runs on, and must not be the one to let that loop go.
        const auto route = [weak, loop = std::weak_ptr<TaskLoop>(executor)](std::function<void(State&)> step) {
            const auto owner = loop.lock();
            if (!owner) return;
            // The step is dropped if the state has gone, or if the owner was destroyed while
            // another step still held the state.
            owner->post([weak, step = std::move(step)] {
                if (auto s = weak.lock(); s && !s->dead) step(*s);
            });
        };
        std::string url;
        try {
            url = options.url ? *options.url : openai::realtime_transcription_url(openai::OpenAIEndpoint::from_environment());
        } catch (...) {
            // Reading the endpoint from the environment may throw. Clearing the flag allows
            // another attempt, and the error goes to done like any other connection failure.
            connecting = false;
            executor->post([done, e = std::current_exception()] { done(e); });
            return;
        }
        // The callbacks only post to the owner's loop, so opened runs as a later step, after the
        // new socket has been stored here.
        socket = openai::RealtimeSocket::open(
            socket_loop, url, options.api_key, options.websocket,
            [route](openai::WebSocketMessage message) {
                route([m = std::move(message)](State& s) { s.handle_message(m); });
            },
            [route](std::exception_ptr end) { route([end](State& s) { s.reading_ended(end); }); },
            [route, done](std::exception_ptr error) { route([error, done](State& s) { s.opened(error, done); }); });
    }

    // Finishes the connection attempt. Success is reported to done only after the session settings
    // have been written, so a caller that waits for done sends its audio after them.
    void opened(std::exception_ptr error, Completion done) {
        connecting = false;
        // The session may have been closed during the handshake. That counts as a failure even
        // without a socket error; close_now has then already closed the socket, so it is closed
        // here only in the other case.
        if (error || closed) {
            if (!error) error = std::make_exception_ptr(StateError(kClosed));
            if (socket && !closed) socket->close();
            socket.reset();
            done(error);
            return;
        }
        connected = true;
        Json input = Json::object();
        input["format"] = Json{{"type", "audio/pcm"}, {"rate", OPENAI_PCM_SAMPLE_RATE}};
        input["transcription"] = Json{{"model", options.transcription_model}, {"language", options.language_code}};
        // With the service's own turn detection off, it does not cut the audio by itself: windows
        // begin and end only where this code sends a commit.
        input["turn_detection"] = nullptr;
        if (options.noise_reduction) input["noise_reduction"] = Json{{"type", *options.noise_reduction}};
        // Logprobs must be asked for through include, or the completed events carry none and the
        // confidence figures stay empty.
        const Json update{{"type", "session.update"},
                          {"session",
                           {{"type", "transcription"},
                            {"include", Json::array({"item.input_audio_transcription.logprobs"})},
                            {"audio", {{"input", input}}}}}};
        std::weak_ptr<State> weak = shared_from_this();
        socket->send_text(update.dump(), [weak, done, loop = std::weak_ptr<TaskLoop>(executor)](std::exception_ptr sent) {
            const auto owner = loop.lock();
            if (!owner) return;
            owner->post([weak, sent, done] {
                auto s = weak.lock();
                if (!s || s->dead) return;
                // Without its settings the connection is of no use, so a failed write closes the
                // session for good before done hears the error.
                if (sent) s->close_now();
                done(sent);
            });
        });
    }

    // ---- turns and audio --------------------------------------------------------------------

    void begin_turn() {
        // The service's buffer and the local counters must be cleared together, since the counters
        // decide when a commit is due and whether it is long enough.
        require_usable();
        send(Json{{"type", "input_audio_buffer.clear"}});
        reset_buffering();
        // Windows of earlier turns that are still out would otherwise hold back every window of
        // this turn behind them and be spoken as part of it when they come.
        for (auto& [seq, w] : windows) w.abandoned = true;
        // Each window is abandoned by now, so this pass erases them and lets a flush waiting on
        // them finish. unbound is deliberately not cleared: the service may still announce items
        // for the old commits, and these must use up the old numbers rather than take those of the
        // new turn.
        if (!windows.empty()) deliver();
    }

    void append(ByteView audio) {
        require_usable();
        if (audio.empty()) return;
        // A sample is two bytes, so an odd length would shift the rest of the stream by one byte
        // and turn it into noise.
        if (audio.size() % 2 != 0) throw ValueError("PCM16 data is not sample-aligned.");
        Bytes& pcm = converted;
        resampler.process_into(audio, pcm);
        // A very short chunk may yield no output yet; then there is nothing to send or count.
        if (pcm.empty()) return;
        send_audio(pcm);
        appended_bytes += pcm.size();
        unique_bytes += pcm.size();
        if (max_overlap > 0) {
            overlap_tail.insert(overlap_tail.end(), pcm.begin(), pcm.end());
            // Only the newest max_overlap bytes stay. With a limit of 9600 and a full tail, a
            // chunk of 960 bytes pushes out the oldest 960.
            if (overlap_tail.size() > max_overlap) {
                overlap_tail.erase(overlap_tail.begin(),
                                   overlap_tail.end() - static_cast<std::ptrdiff_t>(max_overlap));
            }
        }
        // Only new audio counts towards the interval, so the repeated overlap does not make
        // commits come sooner. At an interval of 1.0 s the commit falls once 48000 new bytes have
        // been sent.
        if (static_cast<double>(unique_bytes) / kBytesPerSecond >= options.commit_interval_seconds) {
            commit(false, true);
        }
    }

    std::optional<int> commit(bool force, bool reseed) {
        // Closes the current window and returns its number, or nullopt when no window was made.
        // With reseed the overlap is sent again to open the next window, so that words on the cut
        // are heard whole in one of the two.
        if (appended_bytes == 0) return std::nullopt;
        // The length test includes the overlap, because the service holds that audio too. When it
        // is too short, a forced commit discards the audio at the end of an utterance, while an
        // unforced one leaves it to grow with later chunks.
        if (static_cast<double>(appended_bytes) / kBytesPerSecond < MINIMUM_COMMIT_AUDIO_SECONDS) {
            if (force) {
                send(Json{{"type", "input_audio_buffer.clear"}});
                appended_bytes = unique_bytes = reseeded_bytes = 0;
                overlap_tail.clear();
            }
            return std::nullopt;
        }
        const int seq = ++last_sequence;
        Window w;
        w.commit_sent_at = monotonic_seconds();
        // Counts only new audio, so the durations of successive windows add up without counting
        // the overlap twice.
        w.committed_seconds = static_cast<double>(unique_bytes) / kBytesPerSecond;
        try {
            send(Json{{"type", "input_audio_buffer.commit"}});
        } catch (...) {
            // The number is given back when the commit could not be sent, since no transcript
            // would ever come for it.
            --last_sequence;
            throw;
        }
        windows.emplace(seq, std::move(w));
        // Joins the queue in commit order, which is what lets an item id, unknown until the
        // service names it, be matched to its number.
        unbound.push_back(seq);
        appended_bytes = unique_bytes = reseeded_bytes = 0;
        // The repeated audio counts as appended but not as unique. With 12000 bytes of overlap the
        // next window starts at appended 12000, unique 0, and after one more second of audio
        // stands at 60000 and 48000.
        if (reseed && !overlap_tail.empty()) {
            send_audio(overlap_tail);
            appended_bytes += overlap_tail.size();
            reseeded_bytes += overlap_tail.size();
        } else if (!reseed) {
            overlap_tail.clear();
        }
        return seq;
    }

    // Ends the stretch of speech and returns the number of its last window, or nullopt if nothing
    // was left to commit or the rest was too short. No overlap is sent, because the next utterance
    // does not continue this one.
    std::optional<int> end_utterance(std::optional<double> speech_end_at) {
        std::optional<int> seq;
        if (unique_bytes > 0) {
            seq = commit(true, false);
            // commit has just stored the window under this number, so the lookup finds it and adds
            // the time to be handed out with the transcript.
            if (seq && speech_end_at) windows[*seq].speech_end_at = speech_end_at;
        } else if (appended_bytes > 0) {
            // Only the reseeded overlap is in the service's buffer: it must not become a window.
            send(Json{{"type", "input_audio_buffer.clear"}});
            appended_bytes = unique_bytes = reseeded_bytes = 0;
        }
        overlap_tail.clear();
        resampler.reset();
        return seq;
    }

    void flush(FlushCompletion done, std::chrono::milliseconds timeout) {
        // Commits what is left, then waits for every window still out, including those from
        // earlier interval commits. done gets their numbers once each has been delivered or
        // skipped, or an error on timeout or loss of the connection.
        require_usable();
        end_utterance(std::nullopt);
        std::vector<int> sequences;
        for (const auto& [seq, w] : windows) sequences.push_back(seq);
        // Nothing is outstanding, so the answer is ready; it is posted to keep done from running
        // inside this call.
        if (sequences.empty()) {
            reset_buffering();
            executor->post([done] { done(nullptr, {}); });
            return;
        }
        const std::uint64_t id = ++last_waiter_id;
        waiters.push_back(FlushWaiter{std::set<int>(sequences.begin(), sequences.end()), sequences, std::move(done), {}, id});
        std::weak_ptr<State> weak = shared_from_this();
        // The timer runs on the socket loop, which hands its expiry to this task loop.
        waiters.back().cancel_timer = socket_loop->post_after(timeout, [weak, id, loop = std::weak_ptr<TaskLoop>(executor)] {
            const auto owner = loop.lock();
            if (!owner) return;
            owner->post([weak, id] {
                auto s = weak.lock();
                if (!s || s->dead) return;
                // The waiter is looked up by id because it may have been answered between the
                // expiry and this step; then nothing matches and done is not called twice. A
                // timeout removes only the waiter: its windows stay and can still be delivered.
                for (auto w = s->waiters.begin(); w != s->waiters.end(); ++w) {
                    if (w->id != id) continue;
                    auto done = std::move(w->done);
                    s->waiters.erase(w);
                    done(std::make_exception_ptr(openai::OpenAITimeoutError("Realtime transcription flush timed out.")), {});
                    return;
                }
            });
        });
    }

    // ---- service events ---------------------------------------------------------------------

    void handle_message(const openai::WebSocketMessage& message) {
        // Messages already posted when the session closed still arrive here and must not reach the
        // owner.
        if (closed) return;
        Json event;
        try {
            // Binary messages are read as UTF-8 text too; invalid bytes become replacement characters.
            event = text::is_valid_utf8(message.data)
                        ? Json::parse(message.data)
                        : Json::parse(text::from_code_points(text::to_code_points(message.data)));
        } catch (const std::exception&) {
            // Text that is not JSON is ignored; one unreadable message does not end the session.
            return;
        }
        if (!event.is_object()) return;
        const std::string type = text::strip(text_field(event, "type").value_or(""));
        if (type == "error" || type == "session.created" || type == "session.updated" ||
            type == "transcription_session.created" || type == "transcription_session.updated") {
            // The event is logged as the service sent it, so the key is removed first in case it
            // is echoed back. The replace mode keeps dump from throwing on invalid UTF-8.
            logger().info("server event: " +
                          openai::redact_secrets(event.dump(-1, ' ', false, Json::error_handler_t::replace), options.api_key));
        }
        if (type == "error") {
            const Json error = event.contains("error") && event["error"].is_object() ? event["error"] : Json::object();
            RealtimeTranscriptionError e;
            e.message = non_blank(error, "message").value_or("OpenAI Realtime error.");
            e.code = text_field(error, "code");
            e.error_type = text_field(error, "type");
            report(e);
        } else if (type == "input_audio_buffer.committed") {
            log_line("[latency] ts=" + seconds6(monotonic_seconds()) + " stage=stt_server_committed");
            // An earlier delta may already have bound this item through sequence_of. Taking
            // another number here would shift the later items: with 1 and 2 waiting, a delta binds
            // item A to 1, A's committed event is passed over, and item B gets 2.
            if (auto item = non_blank(event, "item_id"); item && !item_sequence.count(*item) && !unbound.empty()) {
                item_sequence[*item] = unbound.front();
                unbound.pop_front();
            }
        } else if (type == "conversation.item.input_audio_transcription.delta") {
            const auto item = non_blank(event, "item_id");
            const auto delta = text_field(event, "delta");
            if (!item || !delta || delta->empty()) return;
            const auto seq = sequence_of(*item);
            if (!seq) return;
            // The text is gathered before the live check, but only deltas of windows still wanted
            // are passed to the owner.
            item_text[*item] += *delta;
            if (!live(*seq)) return;
            if (options.on_delta) {
                try {
                    options.on_delta(RealtimeTranscriptionDelta{*seq, *item, *delta});
                } catch (const std::exception& x) {
                    logger().warning(std::string("delta handler failed: ") + x.what());
                }
            }
        } else if (type == "conversation.item.input_audio_transcription.completed") {
            const auto item = non_blank(event, "item_id");
            if (!item) return;
            const auto seq = sequence_of(*item);
            if (!seq) return;
            // The service's final text wins; the gathered deltas stand in when it is missing or
            // blank. They must be read before the entry is erased on the next line.
            std::string transcript = non_blank(event, "transcript").value_or(text::strip(item_text[*item]));
            item_text.erase(*item);
            item_sequence.erase(*item);
            const double now = monotonic_seconds();
            auto w = windows.find(*seq);
            if (w == windows.end()) return;  // already skipped: a late transcript
            const double ms = std::max(0.0, (now - w->second.commit_sent_at) * 1000.0);
            log_line("[latency] ts=" + seconds6(now) + " stage=stt_completed_received sequence=" + std::to_string(*seq) +
                     " item_id=" + *item + " commit_to_completed_ms=" + full_precision(ms));
            if (w->second.abandoned) return;
            if (transcript.empty()) {
                // Silence or noise may give an empty transcript. The window is marked failed so
                // that delivery steps over it, with no completed callback and no error.
                w->second.failed = true;
            } else {
                RealtimeTranscriptionCompleted c;
                c.sequence_number = *seq;
                c.item_id = *item;
                c.transcript = std::move(transcript);
                c.logprobs = parse_logprobs(event);
                c.speech_end_at = w->second.speech_end_at;
                c.commit_sent_at = w->second.commit_sent_at;
                c.completed_received_at = now;
                c.committed_audio_seconds = w->second.committed_seconds;
                w->second.completed = std::move(c);
            }
            // Other windows may still be ahead of this one, so the result is stored and delivery
            // decides whether it can go out.
            wake_delivery();
        } else if (type == "conversation.item.input_audio_transcription.failed") {
            const auto item = non_blank(event, "item_id");
            std::optional<int> seq;
            if (item) {
                // Looking up the number also binds an item not seen before, so a failure that is
                // the first news of an item still uses up its own number and not that of the next.
                seq = sequence_of(*item);
                item_text.erase(*item);
                item_sequence.erase(*item);
            }
            auto w = seq ? windows.find(*seq) : windows.end();
            // Without a number the failure cannot be tied to a window, but it is still reported
            // below; only failures of windows known to be given up are dropped.
            if (seq && (w == windows.end() || w->second.abandoned)) return;  // a window already given up
            const Json error = event.contains("error") && event["error"].is_object() ? event["error"] : Json::object();
            RealtimeTranscriptionError e;
            e.message = non_blank(error, "message").value_or("OpenAI input audio transcription failed.");
            e.code = text_field(error, "code");
            e.error_type = text_field(error, "type");
            e.sequence_number = seq;
            e.item_id = item;
            report(e);
            if (w != windows.end()) {
                // Marking the window lets delivery pass it; otherwise the failed window would hold
                // back every later one.
                w->second.failed = true;
                wake_delivery();
            }
        }
    }

    // The window an item belongs to, binding a new item to the oldest commit without one.
    std::optional<int> sequence_of(const std::string& item) {
        if (auto it = item_sequence.find(item); it != item_sequence.end()) return it->second;
        // No commit is waiting for an item, so the item is unknown and its events are ignored by
        // the callers.
        if (unbound.empty()) return std::nullopt;
        const int seq = unbound.front();
        unbound.pop_front();
        item_sequence[item] = seq;
        return seq;
    }

    bool live(int seq) const {
        const auto w = windows.find(seq);
        return w != windows.end() && !w->second.abandoned;
    }

    void report(RealtimeTranscriptionError e) {
        // One log line of bounded length, without the key, whatever the service wrote.
        e.message = openai::printable_service_text(openai::redact_secrets(e.message, options.api_key));
        // The handler is optional, and a standard exception it throws is logged here so that it
        // does not break off the handling of the event.
        if (!options.on_error) return;
        try {
            options.on_error(e);
        } catch (const std::exception& x) {
            logger().warning(std::string("error handler failed: ") + x.what());
        }
    }

    void reading_ended(std::exception_ptr end) {
        // After a deliberate close the end of reading is expected and is not reported.
        if (closed) return;
        // An end without an exception is an orderly one: no error is reported, but the session
        // still counts as disconnected and waiting flushes still fail.
        if (end) {
            const auto [message, kind] = describe(end);
            RealtimeTranscriptionError e;
            e.message = message;
            e.error_type = kind;
            report(e);
        }
        connected = false;
        socket.reset();
        // The outstanding windows can no longer come: a flush waiting for them learns it now
        // rather than after its whole time limit.
        auto waiting = std::move(waiters);
        // The waiters are moved out before any is called, so a callback that touches the list does
        // not disturb the loop below. A moved-from list has no guaranteed content, hence the
        // clear.
        waiters.clear();
        for (auto& w : waiting) {
            if (w.cancel_timer) w.cancel_timer();
            w.done(std::make_exception_ptr(StateError(kSocketNotConnected)), {});
        }
    }

    // ---- ordered delivery -------------------------------------------------------------------

    void wake_delivery() {
        // One posted step delivers whatever is ready when it runs, so several events arriving
        // before it need no more than one.
        if (delivery_posted) return;
        delivery_posted = true;
        std::weak_ptr<State> weak = shared_from_this();
        // Delivery runs as a step of its own, so that reading the next service event never waits
        // for the owner's work on a window.
        executor->post([weak] {
            auto s = weak.lock();
            if (!s || s->dead) return;
            // Cleared before delivering, so that a result arriving from here on can post a step of
            // its own.
            s->delivery_posted = false;
            s->deliver();
        });
    }

    void deliver() {
        for (;;) {
            // Only the window with the next number may go out. If 2 completes while 1 is still
            // out, the pass stops at 1; when 1 completes, a single pass delivers 1 and then 2.
            auto w = windows.find(next_to_deliver);
            if (w == windows.end()) {
                if (next_to_deliver > last_sequence) return;
                ++next_to_deliver;  // never committed (cannot happen) — keep going
                continue;
            }
            const int seq = next_to_deliver;
            if (w->second.abandoned || w->second.failed) {
                windows.erase(w);
            } else if (w->second.completed) {
                // The result is moved out and its window erased before the callback runs, because
                // the callback may call back into the session and change the map.
                auto completed = std::move(*w->second.completed);
                windows.erase(w);
                log_line("[latency] ts=" + seconds6(monotonic_seconds()) + " stage=stt_completed_delivering sequence=" +
                         std::to_string(seq));
                if (options.on_completed) {
                    try {
                        options.on_completed(completed);
                    } catch (const std::exception& x) {
                        const std::string t = text::strip(x.what());
                        // A failing callback is reported as an error of its window, and the window
                        // still counts as delivered, so later windows and waiting flushes go on.
                        RealtimeTranscriptionError e;
                        e.message = "Realtime transcription completed callback failed: " + (t.empty() ? exception_kind_name(x) : t);
                        e.error_type = exception_kind_name(x);
                        e.sequence_number = seq;
                        e.item_id = completed.item_id;
                        report(e);
                    }
                    // The callback may have closed or destroyed the session, and then nothing more
                    // may be handed out.
                    if (dead || closed) return;
                }
            } else {
                return;  // still being transcribed: holds back every later window
            }
            ++next_to_deliver;
            // Skipped windows are announced too, or a flush waiting on a failed one would run into
            // its time limit.
            delivered(seq);
        }
    }

    void delivered(int seq) {
        for (auto it = waiters.begin(); it != waiters.end();) {
            // Erasing a number that this waiter does not hold has no effect, so the call is made
            // for every waiter.
            it->remaining.erase(seq);
            if (!it->remaining.empty()) {
                ++it;
                continue;
            }
            auto waiter = std::move(*it);
            it = waiters.erase(it);
            // The timer is cancelled before done is called, so an answered flush does not leave it
            // running.
            if (waiter.cancel_timer) waiter.cancel_timer();
            reset_buffering();
            waiter.done(nullptr, waiter.sequences);
        }
    }

    // ---- closing ----------------------------------------------------------------------------

    void close_now() {
        if (closed) return;
        // Set before the callbacks below run, so that any call they make into the session sees it
        // closed, and the end of reading that follows is ignored.
        closed = true;
        connected = false;
        if (socket) socket->close();
        socket.reset();
        auto waiting = std::move(waiters);
        waiters.clear();
        for (auto& w : waiting) {
            if (w.cancel_timer) w.cancel_timer();
            // A flush cut short by closing is answered without an error and with its full list of
            // numbers, unlike one cut short by a lost connection. The list names what it waited
            // for, not what was delivered.
            w.done(nullptr, w.sequences);
        }
        reset_buffering();
    }
};

RealtimeTranscriptionSession::RealtimeTranscriptionSession(std::shared_ptr<TaskLoop> executor,
                                                           std::shared_ptr<openai::RealtimeSocketLoop> socket_loop,
                                                           RealtimeTranscriptionSessionOptions options) {
    // Both loops and all options are checked before the state is built, so a session that exists
    // has usable settings. Text options are stored in their cleaned form.
    if (!executor) throw TypeError("loop must be an instance of TaskLoop.");
    if (!socket_loop) throw TypeError("socket_loop must be a RealtimeSocketLoop.");
    options.api_key = required_text(options.api_key, "api_key");
    options.language_code = text::casefold(required_text(options.language_code, "language_code"));
    if (options.input_sample_rate <= 0) throw ValueError("input_sample_rate must be a positive integer.");
    options.transcription_model = required_text(options.transcription_model, "transcription_model");
    bounded(options.commit_interval_seconds, "commit_interval_seconds", MINIMUM_COMMIT_AUDIO_SECONDS, 10.0, "0.12", "10.0");
    bounded(options.overlap_seconds, "overlap_seconds", 0.0, 1.0, "0.0", "1.0");
    // An overlap as long as the interval would make each window repeat at least as much audio as
    // it adds.
    if (options.overlap_seconds >= options.commit_interval_seconds) {
        throw ValueError("overlap_seconds must be smaller than commit_interval_seconds.");
    }
    if (options.noise_reduction && *options.noise_reduction != "far_field" && *options.noise_reduction != "near_field") {
        throw ValueError("noise_reduction must be \"far_field\", \"near_field\" or none.");
    }
    state_ = std::make_shared<State>(std::move(executor), std::move(socket_loop), std::move(options));
    // Rounded down to an even count so that the tail starts on a sample: 0.0007 s gives 33.6
    // bytes, cut to 33 and then to 32.
    auto bytes = static_cast<std::size_t>(kBytesPerSecond * state_->options.overlap_seconds);
    state_->max_overlap = bytes - bytes % 2;
}

RealtimeTranscriptionSession::~RealtimeTranscriptionSession() {
    // A step already running may keep the state alive beyond this point, so the flag silences it.
    // Pending flushes are not answered here; their callbacks are dropped with the state.
    state_->dead = true;
    state_->closed = true;
    if (state_->socket) state_->socket->close();
}

void RealtimeTranscriptionSession::connect(Completion done) { state_->connect(std::move(done)); }

bool RealtimeTranscriptionSession::is_connected() const {
    return state_->connected && state_->socket && !state_->closed;
}

void RealtimeTranscriptionSession::begin_turn() { state_->begin_turn(); }

void RealtimeTranscriptionSession::append_pcm16(ByteView audio_data) { state_->append(audio_data); }

std::optional<int> RealtimeTranscriptionSession::end_utterance(std::optional<double> speech_end_at) {
    // The check sits here and not in the inner method, because flush makes the same check before
    // it calls that method.
    state_->require_usable();
    return state_->end_utterance(speech_end_at);
}

void RealtimeTranscriptionSession::flush(FlushCompletion done, std::chrono::milliseconds timeout) {
    state_->flush(std::move(done), timeout);
}

void RealtimeTranscriptionSession::close(std::function<void()> done) {
    // Waiting flushes are answered inside this call, while done is posted and so runs after them.
    state_->close_now();
    if (done) state_->executor->post(std::move(done));
}

// Includes overlap sent again after a commit, so it can be above zero while buffered_unique_bytes
// is zero.
std::size_t RealtimeTranscriptionSession::buffered_bytes() const { return state_->appended_bytes; }
std::size_t RealtimeTranscriptionSession::buffered_unique_bytes() const { return state_->unique_bytes; }
std::size_t RealtimeTranscriptionSession::maximum_overlap_bytes() const { return state_->max_overlap; }

}  // namespace quorvel::backend
