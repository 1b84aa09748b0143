#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "backend/calls/phone_bridge.hpp"
#include "backend/realtime/bridge_direction.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"

namespace quorvel::application {
class SipMediaSessionPort;
}
namespace quorvel::domain {
class CallSession;
}
namespace quorvel::engine {
class AppSettings;
}
namespace quorvel::infrastructure {
class EventLoopPool;
}

namespace quorvel::backend {

class TranslationSessionFactory;

// The bridge's sessions were not up within `start`'s time limit.
class SipRealtimeAudioBridgeTimeoutError : public Error {
public:
    SipRealtimeAudioBridgeTimeoutError();
};

struct SipRealtimeAudioBridgeOptions {
    // Turn timing, barge-in and playback windows; the steady clock when null.
    const MonotonicClock* monotonic = nullptr;
    // The transcript's wall times; the system clock when null.
    const WallClock* wall = nullptr;
    // The event loops the bridge takes its loop from; the process-wide bridge loops when null. The
    // pool must outlive the bridge.
    infrastructure::EventLoopPool* event_loops = nullptr;
    // How long `close` waits for the final steps before it lets them finish on the loop.
    double close_wait_seconds = 3.0;
    double finalize_delay_seconds = 0.85;
    // The live transcript reaches the call's metadata at most this often, at once for each final
    // entry, and at the end: a delta then costs what it holds, however long the call.
    double transcript_publish_interval_seconds = 0.25;
    // The two translation sessions; the OpenAI realtime translation client when null.
    std::shared_ptr<const TranslationSessionFactory> session_factory;
    // A session that the service or the network ends mid-call is opened again: up to this many tries
    // per loss, the first after the initial delay, each next one after twice the previous delay, never
    // more than the largest delay. Meanwhile the parties hear each other untranslated.
    int reconnect_attempts = 10;
    double reconnect_initial_delay_seconds = 0.5;
    double reconnect_max_delay_seconds = 4.0;
};

// Interprets one answered phone call in both directions while it runs. It sits on the call's media
// session (which keeps the RTP socket, the codec, the pacing and the server machine's sound card)
// and streams each party's speech into a realtime translation session of its own: the operator's
// translation goes to the phone through the media session's paced outbound queue, the phone party's
// to the operator's desktop, or to the server machine's speaker when no desktop listens.
// Transcripts and latency figures go into the call's metadata.
//
// A session lost mid-call leaves the other direction as it is; its own direction carries the
// speaker's voice untranslated (the operator's to the phone, the phone party's to the operator's
// desktop or the server's speaker) until a new session is up. The call's metadata says so:
// "sip_ai_bridge" reads "reconnecting" while a session is being opened again, "untranslated" once
// the tries ran out, and "active" again when both sessions are live; "sip_ai_bridge_interruptions"
// lists each loss with its recovery.
//
// Each bridge takes one loop of the shared bridge loops ("sip-ai-bridge-<n>") for its whole life and
// starts no thread of its own: both sessions, the timers, the reconnects and all of the bridge's
// asynchronous work run there, in order, so the loop is the call's strand. Audio enters from the RTP
// receive loop, the audio device's thread and the server's event loop, and is handed to the bridge's
// loop by posts. Everything a handler on that loop touches is held by the handler itself, so the
// bridge object may go while its last steps still run there.
class SipRealtimeAudioBridge final : public CallPhoneBridge {
public:
    static constexpr int INPUT_SAMPLE_RATE = 16000;
    static constexpr int TTS_SAMPLE_RATE = 24000;
    static constexpr const char* REALTIME_TRANSLATION_MODEL = "gpt-realtime-translate";
    static constexpr std::size_t MAX_PENDING_AUDIO_CHUNKS = 250;
    // A backlog of queued chunks goes to the service in appends of up to this many (200 ms).
    static constexpr std::size_t MAX_CHUNKS_PER_APPEND = 10;
    static constexpr double LOCAL_BARGE_IN_RMS = 260.0;
    static constexpr double LOCAL_BARGE_IN_DURING_PLAYBACK_RMS = 2800.0;
    static constexpr double REMOTE_BARGE_IN_RMS = 320.0;
    static constexpr int BARGE_IN_REQUIRED_FRAMES = 5;
    static constexpr double BARGE_IN_COOLDOWN_SECONDS = 0.45;
    static constexpr double LOCAL_INPUT_SILENCE_RMS = 115.0;
    static constexpr double REMOTE_INPUT_SILENCE_RMS = 85.0;
    static constexpr double OPERATOR_PLAYBACK_TAIL_SECONDS = 0.12;
    static constexpr std::size_t MAX_OPERATOR_CHUNK_BYTES = 32000;  // one second

    // Without settings, the environment's (ConfigurationError without OPENAI_API_KEY). The call
    // needs an operator and a client participant: StateError
    // "SIP AI bridge requires operator and client participants." otherwise.
    SipRealtimeAudioBridge(std::shared_ptr<domain::CallSession> call_session,
                           std::shared_ptr<application::SipMediaSessionPort> media_session,
                           const engine::AppSettings* settings = nullptr, SipRealtimeAudioBridgeOptions options = {});
    // Closes, then waits for the final steps, unless it runs on an event loop (which must never
    // wait): they then complete on the bridge's loop on their own.
    ~SipRealtimeAudioBridge() override;

    SipRealtimeAudioBridge(const SipRealtimeAudioBridge&) = delete;
    SipRealtimeAudioBridge& operator=(const SipRealtimeAudioBridge&) = delete;

    // Returns once both sessions are up and the media handlers are installed. ValueError
    // "timeout_seconds must be greater than zero."; StateError "SIP realtime audio bridge is closed.";
    // on failure the bridge is closed and StateError "SIP realtime audio bridge could not start: ..."
    // (the cause nested) or TimeoutError "SIP realtime audio bridge startup timed out." is raised.
    // It blocks its caller, so a thread of the bridge loops must not call it (StateError).
    void start(double timeout_seconds);
    void start() override { start(15.0); }

    // Stops the bridge; idempotent, never throws. Waits a bounded time for the final steps: the
    // sessions' graceful close may take longer, and the final steps (the last transcript entries,
    // the media handlers given back with passthrough on) then complete later on the bridge's loop;
    // `on_final_steps_done` tells when. On an event loop's thread (a handler of the bridge's own
    // loop ending the call, say) it does not wait at all: the loop would wait on itself.
    void close() override;

    // Runs `handler` once the final steps are done (at once, on the calling thread, when they
    // already are; on the bridge's loop otherwise). A bridge that never started counts as done once
    // closed.
    void on_final_steps_done(std::function<void()> handler);
    bool final_steps_done() const;

    // The operator's desktop audio, 16 kHz mono PCM16 from the audio WebSocket. Ignored when empty,
    // odd-sized, before `start` returned, after `close`, and while the call is held or muted;
    // ValueError "Operator audio chunk exceeds one second" above 32000 bytes.
    void submit_operator_pcm16(ByteView pcm16) override;

    // Installs the sink for the phone party's translation (replacing the previous one); an empty
    // handler removes it. The token identifies this installation for a later conditional removal.
    DesktopPlaybackToken set_desktop_playback_handler(DesktopPlaybackHandler handler) override;
    // Removes the handler only when `token` is still the installed one, so that a newer connection's
    // handler survives an older connection's end. True when it removed.
    bool remove_desktop_playback_handler(DesktopPlaybackToken token) override;
    void set_translation_state_handler(DesktopPlaybackToken token, TranslationStateHandler handler) override;

    bool is_running() const;
    const std::string& call_id() const;

    // Chunks dropped by the direction's full input queue so far.
    std::uint64_t audio_chunks_dropped(BridgeDirection direction) const;
    // True while the direction's session is lost and its speaker is heard untranslated.
    bool is_direct(BridgeDirection direction) const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace quorvel::backend
