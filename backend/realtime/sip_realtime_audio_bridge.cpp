#include "backend/realtime/sip_realtime_audio_bridge.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/call/sip_media_session_port.hpp"
#include "backend/realtime/audio_conditioning.hpp"
#include "backend/realtime/openai_translation_session_factory.hpp"
#include "backend/realtime/realtime_transcript.hpp"
#include "backend/realtime/translation_session_link.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "domain/call/call_session.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/net/event_loop_pool.hpp"

namespace quorvel::backend {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr double BYTES_PER_SECOND = 32000.0;
// The interruptions a call's metadata keeps, the newest.
constexpr std::size_t MAX_INTERRUPTIONS = 50;

asio::steady_timer::duration seconds_duration(double seconds) {
    return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds));
}

void log_bridge(const std::string& line) { log_line("[sip-ai-bridge] " + line); }
void log_translate(const std::string& line) { log_line("[sip-realtime-translate] " + line); }

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

std::string literal_or_none(const std::optional<std::string>& value) {
    return value ? text::quoted(*value) : std::string("None");
}

bool is_cancellation(const std::exception& e) {
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    return system != nullptr && system->code() == asio::error::operation_aborted;
}

template <typename Call>
void guarded(std::string_view what, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        log_bridge(std::string(what) + " failed: " + e.what());
    }
}

struct Party {
    std::string role;
    std::string language;
};

// The operator and the client of the call, in the participant manager's order; a role met twice
// keeps its later participant.
std::pair<Party, Party> bridged_parties(const domain::CallSession& call) {
    std::optional<Party> op, client;
    for (const auto& participant : call.participants()) {
        const std::string role = text::casefold(text::strip(participant->role_as_string()));
        if (role == "operator") op = Party{"operator", participant->language_code()};
        if (role == "client") client = Party{"client", participant->language_code()};
    }
    if (!op || !client) throw StateError("SIP AI bridge requires operator and client participants.");
    return {*op, *client};
}

}  // namespace

SipRealtimeAudioBridgeTimeoutError::SipRealtimeAudioBridgeTimeoutError()
    : Error("SIP realtime audio bridge startup timed out.") {}

struct SipRealtimeAudioBridge::Core : std::enable_shared_from_this<SipRealtimeAudioBridge::Core> {
    struct Direction {
        Direction(BridgeDirection d, std::string target, asio::io_context& loop)
            : direction(d),
              target_language(std::move(target)),
              queue_signal(loop, asio::steady_timer::time_point::max()),
              loss_signal(loop, asio::steady_timer::time_point::max()) {}

        const BridgeDirection direction;
        const std::string target_language;
        StreamingTtsResampler resampler{TTS_SAMPLE_RATE, INPUT_SAMPLE_RATE};
        TelephoneOutboundConditioner conditioner{INPUT_SAMPLE_RATE};
        // The output stages' buffers, kept from delta to delta; on the loop only.
        Bytes resampled;
        Bytes conditioned;
        Bytes limited;

        // Barge-in counters against this direction's translation, from the routines' threads.
        std::mutex mutex;
        int speech_frames = 0;
        double last_barge_in_at = 0.0;
        std::atomic<double> tts_output_until{0.0};
        std::atomic<std::uint64_t> audio_chunks_dropped{0};
        // A stalled session drops fifty chunks a second: the overflow is reported at most once a
        // second, with the audio dropped since the last report. On the loop only.
        std::optional<double> overflow_reported_at;
        double overflow_ms_unreported = 0.0;

        // Set on the loop while the session is lost; the routines read it to hand over the voice as
        // it came rather than as the silence gate leaves it.
        std::atomic<bool> direct{false};

        // The loop's own. The consumer holds the session it appends to, so that a replacement
        // during an append leaves the old one alive until the append completes.
        std::shared_ptr<TranslationSessionLink> session;
        std::uint64_t session_generation = 0;  // tells a replaced session's late notice apart
        std::deque<Bytes> queue;
        asio::steady_timer queue_signal;
        bool consumer_waiting = false;
        std::unique_ptr<asio::steady_timer> finalize_timer;
        asio::steady_timer loss_signal;  // wakes the direction's supervisor
        bool reconnect_wanted = false;
        bool gave_up = false;
        std::string last_error;
        std::uint64_t open_interruption = 0;  // its "number" in the interruptions list, 0 for none
    };

    Core(std::shared_ptr<domain::CallSession> call_session, std::shared_ptr<application::SipMediaSessionPort> media,
         std::string key, std::pair<Party, Party> parties, SipRealtimeAudioBridgeOptions opts)
        : loops(opts.event_loops ? *opts.event_loops : infrastructure::EventLoopPool::bridges()),
          loop(loops.next()),
          call(std::move(call_session)),
          media_session(std::move(media)),
          api_key(std::move(key)),
          id(call->call_id().as_string()),
          operator_party(std::move(parties.first)),
          client_party(std::move(parties.second)),
          monotonic(opts.monotonic ? *opts.monotonic : SteadyMonotonicClock::instance()),
          wall(opts.wall ? *opts.wall : SystemWallClock::instance()),
          close_wait_seconds(opts.close_wait_seconds),
          finalize_delay_seconds(opts.finalize_delay_seconds),
          reconnect_attempts(std::max(0, opts.reconnect_attempts)),
          reconnect_initial_delay_seconds(std::max(0.0, opts.reconnect_initial_delay_seconds)),
          reconnect_max_delay_seconds(std::max(opts.reconnect_max_delay_seconds, opts.reconnect_initial_delay_seconds)),
          factory(opts.session_factory ? opts.session_factory : make_openai_translation_session_factory()),
          recorder(call,
                   {operator_party.role, operator_party.language, client_party.language},
                   {client_party.role, client_party.language, operator_party.language}, monotonic, wall,
                   opts.transcript_publish_interval_seconds,
                   [this](double delay, std::function<void()> publish) {
                       schedule_transcript_publish(delay, std::move(publish));
                   }),
          stop_timer(loop, asio::steady_timer::time_point::max()) {
        directions[0] = std::make_unique<Direction>(BridgeDirection::operator_to_client, client_party.language, loop);
        directions[1] = std::make_unique<Direction>(BridgeDirection::client_to_operator, operator_party.language, loop);
    }

    Direction& dir(BridgeDirection d) { return *directions[direction_index(d)]; }

    // The bridge's loop, taken from the shared bridge loops for its whole life. It runs other calls'
    // work too: nothing here may block it, and nothing of this bridge may stop it.
    infrastructure::EventLoopPool& loops;
    asio::io_context& loop;

    // ---- fixed at construction
    const std::shared_ptr<domain::CallSession> call;
    const std::shared_ptr<application::SipMediaSessionPort> media_session;
    const std::string api_key;
    // Set once before the run starts: the sessions ask the service for the source transcript.
    std::string source_transcription_model;
    const std::string id;
    const Party operator_party;
    const Party client_party;
    const MonotonicClock& monotonic;
    const WallClock& wall;
    const double close_wait_seconds;
    const double finalize_delay_seconds;
    const int reconnect_attempts;
    const double reconnect_initial_delay_seconds;
    const double reconnect_max_delay_seconds;
    const std::shared_ptr<const TranslationSessionFactory> factory;

    RealtimeTranscriptRecorder recorder;
    std::array<std::unique_ptr<Direction>, 2> directions;
    std::atomic<double> suppress_until{0.0};
    asio::steady_timer stop_timer;
    std::atomic<bool> stop_requested{false};
    bool handlers_installed = false;  // loop only
    Json interruptions = Json::array();  // loop only
    std::uint64_t interruption_count = 0;              // loop only

    // ---- the bridge's re-entrant lock
    mutable std::recursive_mutex lock;
    bool started = false;
    bool closed = false;
    bool launched = false;
    // Shared, so that each translated chunk takes it with a reference count, not a copy.
    std::shared_ptr<const DesktopPlaybackHandler> desktop_handler;
    DesktopPlaybackToken desktop_token = 0;
    DesktopPlaybackToken next_desktop_token = 1;
    TranslationStateHandler state_handler;  // belongs to desktop_token's installation
    bool direct_told = false;               // what the desktop was last told, or would be at install
    std::atomic<bool> closed_flag{false};
    std::atomic<bool> accepting_desktop{false};

    // ---- start of the run and end of its final steps
    mutable std::mutex state_mutex;
    std::condition_variable state_changed;
    bool ready = false;
    std::exception_ptr startup_error;
    bool final_done = false;
    std::vector<std::function<void()>> final_handlers;

    // ------------------------------------------------------------------ the run, on the loop

    // The bridge's whole life on its loop. `keep` holds the core until the final steps are done,
    // whatever becomes of the bridge object meanwhile.
    asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Core> keep) {
        std::exception_ptr failure;
        bool connected = false;
        try {
            for (const BridgeDirection d : BRIDGE_DIRECTIONS) renew_session(d);
            if (!stop_requested.load()) {
                // `||` ends at the first branch that succeeds, so a failed connect comes back as a value.
                const auto winner = co_await (connect_both() || wait_for_stop());
                if (winner.index() == 0) {
                    failure = std::get<0>(winner);
                    connected = !failure;
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }

        if (!failure && connected && install_handlers()) {
            recorder.write_pipeline();
            signal_ready(nullptr);
            try {
                co_await (consume(BridgeDirection::operator_to_client) ||
                          consume(BridgeDirection::client_to_operator) ||
                          supervise(BridgeDirection::operator_to_client) ||
                          supervise(BridgeDirection::client_to_operator) || wait_for_stop());
            } catch (...) {
                log_bridge("fatal error: " + exception_text(std::current_exception(), "unknown error"));
            }
        } else if (failure) {
            log_bridge("fatal error: " + exception_text(failure, "unknown error"));
            signal_ready(failure);
        } else {
            signal_ready(std::make_exception_ptr(StateError("SIP realtime audio bridge is closed.")));
        }
        co_await final_steps();
    }

    // A new session for the direction in place of the current one, which must be closed already.
    void renew_session(BridgeDirection d) {
        Direction& state = dir(d);
        const std::uint64_t generation = ++state.session_generation;
        TranslationSessionConfig config{
            .api_key = text::strip(api_key),
            .target_language_code = state.target_language,
            .input_sample_rate = INPUT_SAMPLE_RATE,
            .model = REALTIME_TRANSLATION_MODEL,
            .safety_identifier = id,
            .input_transcription_model = source_transcription_model,
        };
        // A session's handlers may be reached after the bridge is gone (a late delta already
        // posted): they hold the core weakly.
        const std::weak_ptr<Core> weak = weak_from_this();
        TranslationSessionHandlers handlers{
            .on_audio_delta =
                [weak, d](ByteView delta) {
                    if (auto core = weak.lock()) core->on_translated_audio(d, delta);
                },
            .on_input_transcript_delta =
                [weak, d](std::string t) {
                    if (auto core = weak.lock()) core->recorder.on_input_transcript(d, t);
                },
            .on_output_transcript_delta =
                [weak, d](std::string t) {
                    if (auto core = weak.lock()) core->recorder.on_output_transcript(d, t);
                },
            .on_error =
                [weak, d](TranslationSessionError e) {
                    log_translate("error direction=" + std::string(direction_text(d)) +
                                  " code=" + literal_or_none(e.code) + " event_type=" + literal_or_none(e.event_type) +
                                  " message=" + e.message);
                    if (auto core = weak.lock()) core->dir(d).last_error = e.message;
                },
            .on_disconnected =
                [weak, d, generation] {
                    auto core = weak.lock();
                    if (core && core->dir(d).session_generation == generation) core->session_lost(d);
                },
        };
        state.session = factory->create(loop, std::move(config), std::move(handlers));
    }

    asio::awaitable<std::exception_ptr> connect_both() {
        std::exception_ptr failure;
        try {
            // The first failure cancels the other connect, whose cancellation is no cause of its own:
            // the failure that came first (a refused key, an unreachable service) is what start reports.
            const auto executor = co_await asio::this_coro::executor;
            auto [order, first, second] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, dir(BridgeDirection::operator_to_client).session->connect(), asio::deferred),
                    asio::co_spawn(executor, dir(BridgeDirection::client_to_operator).session->connect(), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
            const std::exception_ptr errors[] = {first, second};
            for (const std::size_t index : order) {
                if (errors[index]) {
                    failure = errors[index];
                    break;
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        co_return failure;
    }

    // Installs the routines with passthrough off, unless the bridge was closed meanwhile: a bridge
    // closed during its start must leave the parties hearing each other directly.
    bool install_handlers() {
        std::unique_lock guard(lock);
        if (closed) return false;
        guard.unlock();
        const std::weak_ptr<Core> weak = weak_from_this();
        media_session->set_local_microphone_handler(
            [weak](ByteView pcm16) {
                if (auto core = weak.lock()) core->operator_routine(pcm16);
            },
            false);
        media_session->set_remote_audio_handler(
            [weak](ByteView pcm16) {
                if (auto core = weak.lock()) core->phone_routine(pcm16);
            },
            false);
        handlers_installed = true;
        return true;
    }

    asio::awaitable<void> wait_for_stop() {
        while (!stop_requested.load()) {
            boost::system::error_code ignored;
            co_await stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            const auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

    asio::awaitable<void> consume(BridgeDirection d) {
        Direction& state = dir(d);
        for (;;) {
            while (state.queue.empty()) {
                boost::system::error_code ignored;
                state.queue_signal.expires_at(asio::steady_timer::time_point::max());
                state.consumer_waiting = true;
                co_await state.queue_signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                state.consumer_waiting = false;
                const auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) co_return;
            }
            Bytes chunk = std::move(state.queue.front());
            state.queue.pop_front();
            // A backlog (a loop that fell behind, a session that has just connected) goes out in
            // fewer, larger appends: the same audio in the same order, a fraction of the messages,
            // so a busy server catches up instead of falling further behind.
            for (std::size_t merged = 1; merged < MAX_CHUNKS_PER_APPEND && !state.queue.empty(); ++merged) {
                const Bytes& next = state.queue.front();
                chunk.insert(chunk.end(), next.begin(), next.end());
                state.queue.pop_front();
            }
            const auto session = state.session;
            if (!session || !session->is_connected()) continue;
            std::string failure;
            try {
                co_await session->append_pcm16(std::move(chunk));
            } catch (const std::exception& e) {
                if (is_cancellation(e)) throw;
                failure = e.what();
            }
            if (!failure.empty()) {
                log_translate("audio append failed direction=" + std::string(direction_text(d)) + " error=" + failure);
            }
        }
    }

    asio::awaitable<void> close_session(BridgeDirection d) {
        const auto session = dir(d).session;
        if (!session) co_return;
        try {
            co_await session->close();
        } catch (const std::exception&) {
            // A failed close changes nothing for the call: the socket is gone either way.
        }
    }

    // ------------------------------------------------------------------ a session lost mid-call, on the loop

    // The service or the network ended the direction's session: its speaker is heard directly from
    // now on, and the supervisor opens a new session.
    void session_lost(BridgeDirection d) {
        Direction& state = dir(d);
        if (stop_requested.load() || state.direct.load()) return;
        state.direct.store(true);
        // Speech queued for the lost session would reach the new one seconds late.
        state.queue.clear();
        state.reconnect_wanted = true;
        state.open_interruption = ++interruption_count;
        Json entry = Json::object();
        entry["number"] = state.open_interruption;
        entry["direction"] = direction_text(d);
        entry["state"] = "reconnecting";
        entry["lost_at"] = to_iso(wall.now());
        entry["error"] = state.last_error.empty() ? Json() : Json(state.last_error);
        entry["attempts"] = 0;
        entry["recovered_at"] = nullptr;
        interruptions.push_back(std::move(entry));
        if (interruptions.size() > MAX_INTERRUPTIONS) interruptions.erase(interruptions.begin());
        write_interruptions();
        log_bridge("translation lost call=" + id + " direction=" + std::string(direction_text(d)) +
                   " error=" + (state.last_error.empty() ? std::string("closed by the service") : state.last_error) +
                   " audio=direct");
        state.loss_signal.cancel();
    }

    // Reopens the direction's session after each loss, until the bridge stops.
    asio::awaitable<void> supervise(BridgeDirection d) {
        Direction& state = dir(d);
        for (;;) {
            while (!state.reconnect_wanted) {
                if (!co_await pause(state.loss_signal, asio::steady_timer::time_point::max())) co_return;
            }
            state.reconnect_wanted = false;
            if (!co_await reconnect(d)) co_return;
        }
    }

    // Tries with a growing delay; false when the bridge stops meanwhile.
    asio::awaitable<bool> reconnect(BridgeDirection d) {
        Direction& state = dir(d);
        asio::steady_timer backoff(loop);
        double delay = reconnect_initial_delay_seconds;
        for (int attempt = 1; attempt <= reconnect_attempts; ++attempt) {
            if (!co_await pause(backoff, asio::steady_timer::clock_type::now() + seconds_duration(delay))) {
                co_return false;
            }
            delay = std::min(delay * 2.0, reconnect_max_delay_seconds);
            co_await close_session(d);
            if (stop_requested.load()) co_return false;
            renew_session(d);
            const auto session = state.session;
            std::exception_ptr failure;
            try {
                co_await session->connect();
            } catch (...) {
                failure = std::current_exception();
            }
            const auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none || stop_requested.load()) co_return false;
            update_interruption(d, [&](Json& entry) { entry["attempts"] = attempt; });
            if (!failure) {
                recovered(d, attempt);
                co_return true;
            }
            log_bridge("reconnect failed call=" + id + " direction=" + std::string(direction_text(d)) + " attempt=" +
                       std::to_string(attempt) + "/" + std::to_string(reconnect_attempts) +
                       " error=" + exception_text(failure, "unknown error"));
        }
        state.gave_up = true;
        update_interruption(d, [](Json& entry) { entry["state"] = "untranslated"; });
        write_interruptions();
        log_bridge("translation given up call=" + id + " direction=" + std::string(direction_text(d)) +
                   " attempts=" + std::to_string(reconnect_attempts) + " audio=direct");
        co_return true;
    }

    void recovered(BridgeDirection d, int attempt) {
        Direction& state = dir(d);
        state.direct.store(false);
        state.last_error.clear();
        update_interruption(d, [&](Json& entry) {
            entry["state"] = "recovered";
            entry["recovered_at"] = to_iso(wall.now());
        });
        state.open_interruption = 0;
        write_interruptions();
        log_bridge("translation back call=" + id + " direction=" + std::string(direction_text(d)) +
                   " attempt=" + std::to_string(attempt));
    }

    template <typename Change>
    void update_interruption(BridgeDirection d, Change&& change) {
        const std::uint64_t number = dir(d).open_interruption;
        for (auto& entry : interruptions) {
            if (entry.value("number", std::uint64_t{0}) == number) change(entry);
        }
    }

    // The bridge's state in the call: "active" only while every session is live.
    void write_interruptions() {
        bool reconnecting = false, untranslated = false;
        for (const auto& state : directions) {
            if (!state->direct.load()) continue;
            (state->gave_up ? untranslated : reconnecting) = true;
        }
        const char* value = reconnecting ? "reconnecting" : untranslated ? "untranslated" : "active";
        guarded("writing the bridge state", [&] {
            call->set_metadata("sip_ai_bridge_interruptions", interruptions);
            call->set_metadata("sip_ai_bridge", value);
        });
        tell_desktop(reconnecting || untranslated);
    }

    void tell_desktop(bool direct) {
        TranslationStateHandler handler;
        {
            std::lock_guard guard(lock);
            if (direct_told == direct) return;
            direct_told = direct;
            handler = state_handler;
        }
        if (handler) guarded("desktop translation state", [&] { handler(direct); });
    }

    // Waits until `until` or a cancel of `timer`; false when the bridge's run is being cancelled.
    asio::awaitable<bool> pause(asio::steady_timer& timer, asio::steady_timer::time_point until) {
        timer.expires_at(until);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        const auto cs = co_await asio::this_coro::cancellation_state;
        co_return cs.cancelled() == asio::cancellation_type::none;
    }

    // While the direction's session is lost: the operator's voice to the phone, the phone party's to
    // the operator, as the translation would have gone.
    void route_direct(BridgeDirection d, const Bytes& pcm16) {
        if (d == BridgeDirection::operator_to_client) {
            if (media_session->is_held()) return;
            guarded("enqueue_outbound_pcm16", [&] { media_session->enqueue_outbound_pcm16(pcm16); });
            return;
        }
        deliver_to_operator(pcm16);
    }

    asio::awaitable<void> final_steps() {
        for (auto& state : directions) state->queue.clear();
        try {
            co_await (close_session(BridgeDirection::operator_to_client) &&
                      close_session(BridgeDirection::client_to_operator));
        } catch (const std::exception&) {
        }
        // Sessions live and die on their loop's thread.
        for (auto& state : directions) state->session.reset();
        for (const BridgeDirection d : BRIDGE_DIRECTIONS) {
            if (auto& timer = dir(d).finalize_timer) timer->cancel();
            recorder.finalize(d);
        }
        if (handlers_installed) {
            guarded("finalize_outbound_ai_audio", [&] { media_session->finalize_outbound_ai_audio(); });
            guarded("finalize_local_playback_audio", [&] { media_session->finalize_local_playback_audio(); });
            guarded("removing the microphone handler", [&] { media_session->set_local_microphone_handler({}, true); });
            guarded("removing the remote audio handler", [&] { media_session->set_remote_audio_handler({}, true); });
        }
    }

    void signal_ready(std::exception_ptr error) {
        {
            std::lock_guard guard(state_mutex);
            if (ready) return;
            ready = true;
            startup_error = std::move(error);
        }
        state_changed.notify_all();
    }

    // Once, on the loop when the run has ended, or in `close` when it never started.
    void steps_done() {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard guard(state_mutex);
            if (final_done) return;
            final_done = true;
            handlers.swap(final_handlers);
        }
        state_changed.notify_all();
        for (auto& handler : handlers) guarded("final steps handler", handler);
    }

    // ------------------------------------------------------------------ audio from the parties

    void operator_routine(ByteView pcm16) {
        if (pcm16.empty() || closed_flag.load()) return;
        const double threshold = monotonic.now() < suppress_until.load() ? LOCAL_BARGE_IN_DURING_PLAYBACK_RMS
                                                                          : LOCAL_BARGE_IN_RMS;
        barge_in_test(pcm16, BridgeDirection::client_to_operator, threshold);
        Bytes gated = prepare_realtime_input_pcm(pcm16, LOCAL_INPUT_SILENCE_RMS);
        const TurnEvent event = recorder.track_turn(BridgeDirection::operator_to_client, gated);
        queue_chunk(BridgeDirection::operator_to_client, chunk_to_send(BridgeDirection::operator_to_client, pcm16, gated),
                    event);
    }

    void phone_routine(ByteView pcm16) {
        if (pcm16.empty() || closed_flag.load()) return;
        barge_in_test(pcm16, BridgeDirection::operator_to_client, REMOTE_BARGE_IN_RMS);
        Bytes gated = prepare_realtime_input_pcm(pcm16, REMOTE_INPUT_SILENCE_RMS);
        const TurnEvent event = recorder.track_turn(BridgeDirection::client_to_operator, gated);
        queue_chunk(BridgeDirection::client_to_operator, chunk_to_send(BridgeDirection::client_to_operator, pcm16, gated),
                    event);
    }

    // The gated chunk for the service; the voice as it came while the listener hears it directly.
    Bytes chunk_to_send(BridgeDirection d, ByteView raw, Bytes& gated) {
        if (dir(d).direct.load()) return Bytes(raw.begin(), raw.end());
        return std::move(gated);
    }

    // One post carries the chunk and what it did to the turn, so the loop sees them in order.
    void queue_chunk(BridgeDirection d, Bytes chunk, TurnEvent event) {
        if (chunk.empty() || closed_flag.load()) return;
        asio::post(loop, [core = shared_from_this(), d, chunk = std::move(chunk), event]() mutable {
            core->put(d, std::move(chunk));
            if (event == TurnEvent::started) core->cancel_finalize(d);
            if (event == TurnEvent::ended) core->schedule_finalize(d);
        });
    }

    void put(BridgeDirection d, Bytes chunk) {
        Direction& state = dir(d);
        if (state.direct.load()) {
            route_direct(d, chunk);
            return;
        }
        if (state.queue.size() >= MAX_PENDING_AUDIO_CHUNKS) {
            state.queue.pop_front();
            const auto dropped = ++state.audio_chunks_dropped;
            state.overflow_ms_unreported += static_cast<double>(chunk.size()) / 32.0;
            const double now = monotonic.now();
            if (!state.overflow_reported_at || now - *state.overflow_reported_at >= 1.0) {
                log_line("[realtime-audio] queue overflow direction=" + std::string(direction_text(d)) +
                         " queue_depth=" + std::to_string(state.queue.size()) + " dropped_chunks=" +
                         std::to_string(dropped) + " approx_dropped_ms=" + one_decimal(state.overflow_ms_unreported));
                state.overflow_reported_at = now;
                state.overflow_ms_unreported = 0.0;
            }
        }
        state.queue.push_back(std::move(chunk));
        // Only a consumer that waits needs waking: one busy with an append finds the chunk itself.
        if (state.consumer_waiting) state.queue_signal.cancel();
    }

    void cancel_finalize(BridgeDirection d) {
        if (auto& timer = dir(d).finalize_timer) timer->cancel();
    }

    // The live transcript's pending publish, for when no further delta comes within its interval;
    // one timer, on the loop, made when first needed.
    std::unique_ptr<asio::steady_timer> transcript_timer;
    void schedule_transcript_publish(double delay_seconds, std::function<void()> publish) {
        if (!transcript_timer) transcript_timer = std::make_unique<asio::steady_timer>(loop);
        transcript_timer->expires_after(seconds_duration(delay_seconds));
        transcript_timer->async_wait(
            [weak = weak_from_this(), publish = std::move(publish)](const boost::system::error_code& ec) {
                if (auto core = weak.lock(); core && !ec) publish();
            });
    }

    void schedule_finalize(BridgeDirection d) {
        Direction& state = dir(d);
        if (state.finalize_timer) state.finalize_timer->cancel();
        state.finalize_timer = std::make_unique<asio::steady_timer>(loop);
        state.finalize_timer->expires_after(seconds_duration(finalize_delay_seconds));
        const std::uint64_t turn = recorder.turn_number(d);
        state.finalize_timer->async_wait([weak = weak_from_this(), d, turn](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto core = weak.lock()) core->recorder.finalize_if_current(d, turn);
        });
    }

    // A party speaking over the translation they hear drops what is still queued of it.
    void barge_in_test(ByteView chunk, BridgeDirection against, double threshold) {
        Direction& state = dir(against);
        const bool speech = has_speech_energy(chunk, threshold);
        const double now = monotonic.now();
        {
            std::lock_guard guard(state.mutex);
            if (!speech || now >= state.tts_output_until.load()) {
                state.speech_frames = 0;
                return;
            }
            if (++state.speech_frames < BARGE_IN_REQUIRED_FRAMES) return;
            state.speech_frames = 0;
            if (now - state.last_barge_in_at < BARGE_IN_COOLDOWN_SECONDS) return;
            state.last_barge_in_at = now;
        }
        log_bridge("barge-in interrupt_direction=" + std::string(direction_text(against)));
        if (closed_flag.load()) return;
        asio::post(loop, [core = shared_from_this(), against] { core->interrupt(against); });
    }

    void interrupt(BridgeDirection d) {
        dir(d).tts_output_until.store(0.0);
        if (d == BridgeDirection::operator_to_client) {
            guarded("clear_outbound_ai_audio", [&] { media_session->clear_outbound_ai_audio(); });
        } else {
            guarded("clear_local_playback_audio", [&] { media_session->clear_local_playback_audio(); });
            suppress_until.store(0.0);
        }
    }

    // ------------------------------------------------------------------ translated speech, on the loop

    void on_translated_audio(BridgeDirection d, ByteView delta) {
        if (closed_flag.load() || delta.empty()) return;
        Direction& state = dir(d);
        Bytes& pcm = state.resampled;
        state.resampler.process_into(delta, pcm);
        if (pcm.empty()) return;
        suppress_realtime_output_noise_in_place(pcm);
        recorder.on_first_audio(d);
        const double duration = static_cast<double>(pcm.size()) / BYTES_PER_SECOND;
        const double until = std::max(state.tts_output_until.load(), monotonic.now()) + duration;
        state.tts_output_until.store(until);

        Bytes& conditioned = state.conditioned;
        state.conditioner.process_into(pcm, conditioned);
        if (d == BridgeDirection::operator_to_client) {
            if (conditioned.empty()) return;
            // Held: the phone party must not get, at resume, what the operator said meanwhile.
            if (media_session->is_held()) return;
            guarded("enqueue_outbound_pcm16", [&] { media_session->enqueue_outbound_pcm16(conditioned); });
            return;
        }
        Bytes& limited = state.limited;
        apply_tts_headroom_into(conditioned, limited);
        if (limited.empty()) return;
        deliver_to_operator(limited);
        const double tail = until + OPERATOR_PLAYBACK_TAIL_SECONDS;
        double current = suppress_until.load();
        while (current < tail && !suppress_until.compare_exchange_weak(current, tail)) {
        }
    }

    void deliver_to_operator(const Bytes& pcm16) {
        std::shared_ptr<const DesktopPlaybackHandler> handler;
        {
            std::lock_guard guard(lock);
            handler = desktop_handler;
        }
        if (handler) {
            try {
                (*handler)(pcm16);
            } catch (const std::exception& e) {
                log_bridge(std::string("desktop playback error: ") + e.what());
            }
            return;
        }
        guarded("enqueue_local_playback_pcm16", [&] { media_session->enqueue_local_playback_pcm16(pcm16); });
    }
};

SipRealtimeAudioBridge::SipRealtimeAudioBridge(std::shared_ptr<domain::CallSession> call_session,
                                               std::shared_ptr<application::SipMediaSessionPort> media_session,
                                               const engine::AppSettings* settings,
                                               SipRealtimeAudioBridgeOptions options) {
    if (!call_session) throw TypeError("call_session must be an instance of CallSession.");
    if (!media_session) throw TypeError("media_session must be an instance of SipMediaSession.");
    std::optional<engine::AppSettings> from_environment;
    if (!settings) settings = &from_environment.emplace(engine::AppSettings::from_environment());
    auto parties = bridged_parties(*call_session);
    core_ = std::make_shared<Core>(std::move(call_session), std::move(media_session), settings->api_key(),
                                   std::move(parties), std::move(options));
    core_->source_transcription_model = settings->speech_recognition().realtime_model;
}

SipRealtimeAudioBridge::~SipRealtimeAudioBridge() {
    close();
    // Callers that drop a bridge expect the media session's own audio paths back. The steps are
    // bounded (the sessions' graceful close and its handshake); the limit only guards against a
    // loop that was stopped under the bridge.
    if (infrastructure::EventLoopPool::runs_on_any_pool_thread()) return;
    std::unique_lock guard(core_->state_mutex);
    core_->state_changed.wait_for(guard, std::chrono::seconds(30), [&] { return core_->final_done; });
}

void SipRealtimeAudioBridge::start(double timeout_seconds) {
    if (!(timeout_seconds > 0.0)) throw ValueError("timeout_seconds must be greater than zero.");
    Core& core = *core_;
    // The wait below would hold up every bridge of that loop, this one's run included.
    if (core.loops.runs_on_pool_thread()) {
        throw StateError("SIP realtime audio bridge cannot be started on a bridge event loop.");
    }
    {
        std::lock_guard guard(core.lock);
        if (core.closed) throw StateError("SIP realtime audio bridge is closed.");
        if (core.started) return;
        if (!core.launched) {
            core.launched = true;
            asio::co_spawn(core.loop, core.run(core_), [keep = core_](std::exception_ptr) { keep->steps_done(); });
        }
    }

    std::exception_ptr error;
    bool ready = false;
    {
        std::unique_lock guard(core.state_mutex);
        ready = core.state_changed.wait_for(guard, std::chrono::duration<double>(timeout_seconds),
                                            [&] { return core.ready; });
        error = core.startup_error;
    }
    if (!ready) {
        close();
        throw SipRealtimeAudioBridgeTimeoutError();
    }
    if (error) {
        close();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::throw_with_nested(StateError(std::string("SIP realtime audio bridge could not start: ") + e.what()));
        }
    }
    {
        std::lock_guard guard(core.lock);
        if (core.closed) throw StateError("SIP realtime audio bridge is closed.");
        core.started = true;
        core.accepting_desktop.store(true);
    }
    log_bridge("started call=" + core.id + " operator=" + core.operator_party.language +
               " client=" + core.client_party.language);
}

void SipRealtimeAudioBridge::close() {
    Core& core = *core_;
    bool launched = false;
    {
        std::lock_guard guard(core.lock);
        if (core.closed) return;
        core.closed = true;
        core.closed_flag.store(true);
        core.accepting_desktop.store(false);
        launched = core.launched;
    }
    core.recorder.mark_closed();
    core.stop_requested.store(true);
    try {
        asio::post(core.loop, [keep = core_] { keep->stop_timer.cancel(); });
    } catch (const std::exception&) {
    }

    if (!launched) {
        core.steps_done();  // nothing will run: the final steps are done as they are
    } else if (!infrastructure::EventLoopPool::runs_on_any_pool_thread()) {
        // On a loop (the bridge's own, ending the call from a session's handler, or another call's)
        // the steps complete after this handler returns: waiting there would wait on itself or hold
        // up other calls.
        std::unique_lock guard(core.state_mutex);
        core.state_changed.wait_for(guard, std::chrono::duration<double>(core.close_wait_seconds),
                                    [&] { return core.final_done; });
    }
    {
        std::lock_guard guard(core.lock);
        core.started = false;
    }
    log_bridge("stopped call=" + core.id);
}

void SipRealtimeAudioBridge::on_final_steps_done(std::function<void()> handler) {
    if (!handler) return;
    {
        std::lock_guard guard(core_->state_mutex);
        if (!core_->final_done) {
            core_->final_handlers.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

bool SipRealtimeAudioBridge::final_steps_done() const {
    std::lock_guard guard(core_->state_mutex);
    return core_->final_done;
}

void SipRealtimeAudioBridge::submit_operator_pcm16(ByteView pcm16) {
    if (pcm16.empty() || pcm16.size() % 2 != 0) return;
    if (pcm16.size() > MAX_OPERATOR_CHUNK_BYTES) throw ValueError("Operator audio chunk exceeds one second");
    if (!core_->accepting_desktop.load()) return;
    // Hold and mute silence the operator whatever device the voice comes from.
    if (core_->media_session->is_held() || core_->media_session->is_microphone_muted()) return;
    core_->operator_routine(pcm16);
}

SipRealtimeAudioBridge::DesktopPlaybackToken SipRealtimeAudioBridge::set_desktop_playback_handler(
    DesktopPlaybackHandler handler) {
    std::lock_guard guard(core_->lock);
    core_->desktop_handler = handler ? std::make_shared<const DesktopPlaybackHandler>(std::move(handler)) : nullptr;
    core_->desktop_token = core_->desktop_handler ? core_->next_desktop_token++ : 0;
    core_->state_handler = nullptr;
    return core_->desktop_token;
}

bool SipRealtimeAudioBridge::remove_desktop_playback_handler(DesktopPlaybackToken token) {
    std::lock_guard guard(core_->lock);
    if (token == 0 || token != core_->desktop_token) return false;
    core_->desktop_handler = nullptr;
    core_->desktop_token = 0;
    core_->state_handler = nullptr;
    return true;
}

void SipRealtimeAudioBridge::set_translation_state_handler(DesktopPlaybackToken token, TranslationStateHandler handler) {
    bool direct = false;
    {
        std::lock_guard guard(core_->lock);
        if (token == 0 || token != core_->desktop_token) return;
        core_->state_handler = handler;
        direct = core_->direct_told;
    }
    // A desktop that joins while the parties hear each other directly learns it at once.
    if (handler && direct) handler(direct);
}

bool SipRealtimeAudioBridge::is_running() const {
    std::lock_guard guard(core_->lock);
    return core_->started && !core_->closed;
}

const std::string& SipRealtimeAudioBridge::call_id() const { return core_->id; }

std::uint64_t SipRealtimeAudioBridge::audio_chunks_dropped(BridgeDirection direction) const {
    return core_->dir(direction).audio_chunks_dropped.load();
}

bool SipRealtimeAudioBridge::is_direct(BridgeDirection direction) const { return core_->dir(direction).direct.load(); }

}  // namespace quorvel::backend
