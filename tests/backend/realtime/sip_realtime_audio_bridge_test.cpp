/*
 * Drives a SipRealtimeAudioBridge through its life with scripted translation sessions and a fake
 * media session in place of the network and the phone line. Most tests share one fixture: they
 * script a session's behaviour, start the bridge, push PCM or transcript deltas in at one end and
 * look at what comes out at the other, in the call's metadata or in the log. The bridge works on
 * an event loop of its own, so a test either waits for a condition or flushes the loop before it
 * asserts that something did not happen. Scripts and options have to be set before the bridge is
 * built or started. Audio timing mostly follows a hand-moved clock, while start, close and
 * reconnect waits run in real time.
 */
#include "backend/realtime/sip_realtime_audio_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/clock.hpp"
#include "domain/call/call_session.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/net/event_loop_pool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_translation_sessions.hpp"
#include "tests/support/test_media_session.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using domain::CallParticipant;
using domain::CallSession;
using testing::ScriptedTranslationSessions;
using testing::TestMediaSession;

// The operator speaks Russian, the phone party German: the operator's session translates into
// German ("de"), the phone party's into Russian ("ru").
const std::string TO_PHONE = "de";
// The target language is also the key of a session in the scripted factory. Audio appended under
// TO_OPERATOR is therefore the phone party's speech, and audio delivered under it is what the
// operator should hear; TO_PHONE is the mirror image.
const std::string TO_OPERATOR = "ru";

// A constant signal has an RMS equal to its absolute value, so a test can sit exactly on either
// side of a gate. The default 320 samples are 20 ms at 16 kHz, or 640 bytes, which is where the
// byte counts in the assertions come from.
Bytes level(std::int16_t value, std::size_t samples = 320) {
    return infrastructure::pcm16::from_samples(std::vector<std::int16_t>(samples, value));
}
// 20 ms at 24 kHz of a 400 Hz tone: loud enough to pass every output gate.
Bytes translated_speech(double amplitude = 8000.0) {
    // 480 samples at 24 kHz hold eight whole periods of 60 samples each. With amplitude 8000 the
    // RMS is about 8000 / 1.414 = 5657.
    std::vector<double> s(480);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = amplitude * std::sin(2.0 * M_PI * 400.0 * double(i) / 24000.0);
    return infrastructure::pcm16::from_samples(infrastructure::pcm16::from_reals(s));
}
// RMS 1000 with every sample under 11200.
const Bytes RMS_1000 = level(1000);
// Digital silence: it breaks a run of loud chunks in the barge-in tests and ends a turn in the
// transcript test.
const Bytes QUIET = level(0);

// Builds a phone call between a Russian-speaking operator and a German-speaking client. Passing
// false leaves the client out, which gives a call the bridge has to refuse.
std::shared_ptr<CallSession> phone_call(bool with_client = true) {
    auto call = std::make_shared<CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Olga", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC),
        .origin = domain::CallOrigin::phone});
    call->participant_manager()->register_participant(CallParticipant::create("operator", "Olga", "ru"));
    if (with_client) call->participant_manager()->register_participant(CallParticipant::create("client", "Klaus", "de"));
    return call;
}

// Shared state for the bridge tests. The bridge is declared after the clock, call, media,
// sessions, settings and log, so it is destroyed before them; it holds raw pointers to the clock
// and the settings, and its shutdown may still use them.
struct BridgeFixture : ::testing::Test {
    ManualMonotonicClock mono{1000.0};
    std::shared_ptr<CallSession> call = phone_call();
    std::shared_ptr<TestMediaSession> media = std::make_shared<TestMediaSession>();
    std::shared_ptr<ScriptedTranslationSessions> sessions = std::make_shared<ScriptedTranslationSessions>();
    // The spaces around the key are deliberate input: the start test expects the sessions to
    // receive it trimmed, as "sk-test-key".
    engine::AppSettings settings{"  sk-test-key  "};
    testing::LogCapture log;
    std::unique_ptr<SipRealtimeAudioBridge> bridge;

    // Both reconnect values are read by options() when the bridge is built, so a test that wants
    // others has to assign them before build() or start().
    int reconnect_attempts = 8;
    double reconnect_initial_delay_seconds = 0.01;

    // The short finalize and reconnect delays keep the tests quick, since those waits elapse in
    // real time even though the fixture's clock stands still.
    SipRealtimeAudioBridgeOptions options() {
        return {.monotonic = &mono,
                .finalize_delay_seconds = 0.01,
                .session_factory = sessions,
                .reconnect_attempts = reconnect_attempts,
                .reconnect_initial_delay_seconds = reconnect_initial_delay_seconds};
    }
    // Kept apart from start() for tests that need a bridge that is not running yet, or that expect
    // its start to fail or to block.
    void build() { bridge = std::make_unique<SipRealtimeAudioBridge>(call, media, &settings, options()); }
    void start() {
        build();
        bridge->start(10.0);
    }
    // Everything posted to the bridge loop so far has run.
    void settle() {
        // Both directions run on the same loop, so an empty job sent through the phone-bound
        // session also flushes work for the other one. That session must already exist, which
        // makes settle() usable only once the bridge has started.
        sessions->run_on_loop(TO_PHONE, [] {});
    }
    // Meant for conditions on media or call state. Conditions on what a session received go
    // through the sessions' own wait_until instead.
    bool wait(const std::function<bool()>& condition) { return media->wait_until(condition); }
    std::size_t appended(const std::string& target) { return sessions->appended(target).size(); }
};

// The constructor validates its input before it touches anything: a missing participant is a
// StateError, a null call or media a TypeError, a missing API key a ValueError. The media's
// handlers stay as they were in each case.
TEST(SipRealtimeAudioBridgeConstruction, RefusesWhatCannotBeBridged) {
    auto media = std::make_shared<TestMediaSession>();
    engine::AppSettings settings{"sk-test"};
    try {
        SipRealtimeAudioBridge bridge(phone_call(false), media, &settings);
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "SIP AI bridge requires operator and client participants.");
    }
    EXPECT_THROW(SipRealtimeAudioBridge(nullptr, media, &settings), TypeError);
    EXPECT_THROW(SipRealtimeAudioBridge(phone_call(), nullptr, &settings), TypeError);

    testing::ScopedEnv env;
    env.unset("OPENAI_API_KEY");
    try {
        // With no settings passed, the key has to come from the environment, where it has just
        // been unset.
        SipRealtimeAudioBridge bridge(phone_call(), media);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "OPENAI_API_KEY was not found in the environment.");
    }
    EXPECT_TRUE(media->handler_changes().empty());
}

TEST_F(BridgeFixture, StartBringsBothSessionsUpAndTakesOverTheMediaHandlers) {
    start();
    ASSERT_TRUE(bridge->is_running());
    // Pairs each target language with the party whose speech that session takes in; the name only
    // labels a failure.
    for (const auto& [target, name] : {std::pair{TO_PHONE, "operator"}, std::pair{TO_OPERATOR, "client"}}) {
        const auto config = sessions->config(target);
        EXPECT_EQ(config.api_key, "sk-test-key") << name;
        EXPECT_EQ(config.model, "gpt-realtime-translate");
        EXPECT_EQ(config.input_sample_rate, 16000);
        // Both sessions carry the same identifier, taken from the call rather than from either
        // party.
        EXPECT_EQ(config.safety_identifier, call->call_id().as_string());
        EXPECT_TRUE(sessions->is_connected(target));
    }
    // The comparison is on order as well as content: the microphone handler is installed first,
    // then the remote one. The close test expects them to be removed in that same order.
    EXPECT_EQ(media->handler_changes(), (std::vector<TestMediaSession::HandlerChange>{
                                            {"microphone", true, false}, {"remote", true, false}}));
    EXPECT_EQ(call->get_metadata_value("translation_pipeline"), "gpt-realtime-translate");
    EXPECT_EQ(log.count("[sip-ai-bridge] started call=" + call->call_id().as_string() + " operator=ru client=de"), 1u);
    bridge->start(1.0);  // a started bridge returns at once
    EXPECT_EQ(media->handler_changes().size(), 2u);
}

// The gate replaces quiet audio with silence of the same length instead of dropping it, so the
// session's input keeps its timing. One passing and one gated chunk of 640 bytes make 1280 bytes
// either way. The thresholds differ by party: 85 for the phone, 115 for the operator, and a level
// of exactly 115 still passes.
TEST_F(BridgeFixture, EachPartysSpeechReachesItsOwnSessionThroughTheInputGate) {
    start();
    ASSERT_TRUE(media->push_phone_frame(RMS_1000));
    ASSERT_TRUE(media->push_phone_frame(level(84)));  // under the phone party's gate of 85
    ASSERT_TRUE(media->push_microphone_frame(level(115)));
    ASSERT_TRUE(media->push_microphone_frame(level(114)));  // under the operator's gate of 115
    ASSERT_TRUE(sessions->wait_until([&] { return appended(TO_OPERATOR) == 1280 && appended(TO_PHONE) == 1280; }));
    Bytes phone_expected = RMS_1000;
    // Growing the buffer from 640 to 1280 bytes appends the zeros expected in place of the gated
    // chunk.
    phone_expected.resize(1280, 0);
    EXPECT_EQ(sessions->appended(TO_OPERATOR), phone_expected);
    Bytes operator_expected = level(115);
    operator_expected.resize(1280, 0);
    EXPECT_EQ(sessions->appended(TO_PHONE), operator_expected);
}

// Translations into German go out to the phone. Translations into Russian go to the operator's
// speaker unless a desktop handler is set, in which case the handler gets them instead of the
// speaker.
TEST_F(BridgeFixture, TranslationsGoToThePhoneTheDesktopOrTheSpeaker) {
    start();
    sessions->deliver_audio(TO_PHONE, translated_speech());
    ASSERT_TRUE(wait([&] { return media->outbound().size() == 640; }));  // 480 samples at 24 kHz give 320

    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    ASSERT_TRUE(wait([&] { return media->local_playback().size() == 640; }));

    // The playback handler runs on the bridge's loop while the test thread reads the buffer, hence
    // the lock on both sides.
    std::mutex got_mutex;
    Bytes got;
    // The returned token identifies this particular registration. Setting another handler replaces
    // it and makes the token stale, so a late removal with it returns false and leaves the newer
    // handler in place.
    const auto first = bridge->set_desktop_playback_handler([&](ByteView pcm) {
        std::lock_guard lock(got_mutex);
        got.insert(got.end(), pcm.begin(), pcm.end());
    });
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    settle();
    {
        std::lock_guard lock(got_mutex);
        EXPECT_EQ(got.size(), 640u);
    }
    // Still the 640 bytes of the earlier delivery: the desktop took the new audio and the speaker
    // got no copy.
    EXPECT_EQ(media->local_playback().size(), 640u);

    // A newer desktop connection's handler survives the older one's removal.
    const auto second = bridge->set_desktop_playback_handler([](ByteView) { throw std::runtime_error("socket gone"); });
    EXPECT_FALSE(bridge->remove_desktop_playback_handler(first));
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    settle();
    EXPECT_EQ(log.count("[sip-ai-bridge] desktop playback error: socket gone"), 1u);
    EXPECT_EQ(media->local_playback().size(), 640u);  // lost, not sent to the speaker
    EXPECT_TRUE(bridge->remove_desktop_playback_handler(second));
    // With no desktop handler left, playback falls back to the speaker, which now holds two chunks
    // of 640 bytes.
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    ASSERT_TRUE(wait([&] { return media->local_playback().size() == 1280; }));
}

TEST_F(BridgeFixture, DesktopAudioIsTakenOnlyWhileRunningAndAudible) {
    build();
    bridge->submit_operator_pcm16(level(1000, 16000));  // before start: ignored
    bridge->start(10.0);
    struct Case {
        std::size_t bytes;
        bool taken;
    };
    std::size_t expected = 0;
    // The limit is one second of 16-bit audio at 16 kHz, 32000 bytes. An odd length cannot be
    // whole samples and is ignored without an error, as is an empty chunk, so the expected total
    // is 32000 + 2 = 32002. Bytes of 0x10 make samples of 4112, well above the operator's gate.
    for (const Case c : {Case{32000, true}, Case{31999, false}, Case{0, false}, Case{2, true}}) {
        Bytes chunk(c.bytes, 0x10);
        bridge->submit_operator_pcm16(chunk);
        if (c.taken) expected += c.bytes;
    }
    try {
        // One sample over the limit. Unlike an odd or empty chunk, an oversized one is reported to
        // the caller as an exception.
        bridge->submit_operator_pcm16(Bytes(32002, 0x10));
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Operator audio chunk exceeds one second");
    }
    ASSERT_TRUE(sessions->wait_until([&] { return appended(TO_PHONE) == expected; }));

    // Hold and mute hold the desktop back as they hold the server's microphone back.
    media->set_held(true);
    bridge->submit_operator_pcm16(RMS_1000);
    // The media session itself turns the microphone frame away while held. Desktop audio does not
    // pass through it, so the bridge has to check hold and mute on its own.
    EXPECT_FALSE(media->push_microphone_frame(RMS_1000));
    media->set_held(false);
    media->set_microphone_muted(true);
    bridge->submit_operator_pcm16(RMS_1000);
    media->set_microphone_muted(false);
    // Flushing first gives the meaning to the unchanged count: had either chunk been queued, it
    // would have reached the session by now.
    settle();
    EXPECT_EQ(appended(TO_PHONE), expected);
    bridge->submit_operator_pcm16(RMS_1000);
    ASSERT_TRUE(sessions->wait_until([&] { return appended(TO_PHONE) == expected + 640; }));

    bridge->close();
    bridge->submit_operator_pcm16(RMS_1000);  // after close: ignored, no error
}

// Speech translated during a hold is discarded, not saved up. After the hold one chunk is
// expected, the one delivered afterwards.
TEST_F(BridgeFixture, TranslatedSpeechForThePhoneIsNotQueuedWhileHeld) {
    start();
    media->set_held(true);
    sessions->deliver_audio(TO_PHONE, translated_speech());
    settle();
    EXPECT_EQ(media->outbound_chunks(), 0u);
    media->set_held(false);
    sessions->deliver_audio(TO_PHONE, translated_speech());
    ASSERT_TRUE(wait([&] { return media->outbound_chunks() == 1; }));
}

// A barge-in needs five loud chunks in a row while translated speech is playing to the phone, and
// at least 0.45 s since the last one. The clock moves only where the test advances it, so playback
// does not run out in between.
TEST_F(BridgeFixture, FiveLoudPhoneChunksOverThePhonesTranslationMakeOneBargeIn) {
    start();
    auto phone = [&](const Bytes& chunk, int times) {
        for (int i = 0; i < times; ++i) media->push_phone_frame(chunk);
        settle();
    };
    // Nothing plays yet: loud speech counts for nothing.
    phone(RMS_1000, 5);
    EXPECT_EQ(media->outbound_clears(), 0);

    sessions->deliver_audio(TO_PHONE, translated_speech());
    settle();
    // Four loud chunks, a quiet one and four more are eight loud chunks but no run of five, so
    // nothing is cleared. The next loud chunk completes the run.
    phone(RMS_1000, 4);
    phone(QUIET, 1);  // starts the count again
    phone(RMS_1000, 4);
    EXPECT_EQ(media->outbound_clears(), 0);
    phone(RMS_1000, 1);
    EXPECT_EQ(media->outbound_clears(), 1);
    EXPECT_EQ(log.count("[sip-ai-bridge] barge-in interrupt_direction=operator_to_client"), 1u);

    // The interrupt ended what was playing: nothing counts until translated speech plays again.
    phone(RMS_1000, 5);
    EXPECT_EQ(media->outbound_clears(), 1);

    // Playing again, but within 0.45 s of the last barge-in: none.
    mono.advance(0.3);
    sessions->deliver_audio(TO_PHONE, translated_speech());
    settle();
    phone(RMS_1000, 5);
    EXPECT_EQ(media->outbound_clears(), 1);

    // Together with the 0.3 s before, 0.5 s have now passed since the barge-in, which is beyond
    // the 0.45 s limit.
    mono.advance(0.2);
    sessions->deliver_audio(TO_PHONE, translated_speech());
    settle();
    phone(RMS_1000, 5);
    EXPECT_EQ(media->outbound_clears(), 2);
}

// The operator's microphone may pick up the translation from the speaker, so the bar is higher
// than for the phone: RMS 1000, enough to interrupt there, does nothing here. Either a peak of
// 11200 or an RMS of 2800 is enough.
TEST_F(BridgeFixture, TheOperatorBargesInOnlyLoudlyWhileHearingTheTranslation) {
    start();
    auto operator_says = [&](const Bytes& chunk, int times) {
        for (int i = 0; i < times; ++i) media->push_microphone_frame(chunk);
        settle();
    };
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    settle();
    operator_says(RMS_1000, 5);
    EXPECT_EQ(media->local_playback_clears(), 0);

    std::vector<std::int16_t> one_peak(320, 0);
    // A single sample of 11200 among 320 gives an RMS of about 626, lower than the chunks that
    // just failed, so it is the peak alone that triggers here.
    one_peak[3] = 11200;
    operator_says(infrastructure::pcm16::from_samples(one_peak), 5);
    EXPECT_EQ(media->local_playback_clears(), 1);

    // After the speech has played and its 0.12 s tail passed, nothing counts whatever its level.
    mono.advance(1.0);
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    settle();
    // The chunk plays for 0.02 s and its tail lasts 0.12 s, so the window closes after 0.14 s; the
    // clock is moved to 0.141 s.
    mono.advance(0.02 + 0.121);
    operator_says(level(2800), 5);
    EXPECT_EQ(media->local_playback_clears(), 1);
    // Within the window, RMS 2800 is enough.
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    settle();
    operator_says(level(2800), 5);
    EXPECT_EQ(media->local_playback_clears(), 2);
}

// The queue holds 250 chunks. When one more arrives, the oldest goes, so a slow session loses old
// speech and not the newest, and the delay stays bounded at 250 times 20 ms, or 5 s.
TEST_F(BridgeFixture, AFullInputQueueDropsItsOldestChunk) {
    sessions->script(TO_OPERATOR, {.append_stalls = true});
    start();
    media->push_phone_frame(RMS_1000);
    // The first chunk must have left the queue before it is filled. Otherwise it would take one of
    // the 250 places and the first drop would come one chunk early.
    ASSERT_TRUE(sessions->wait_until([&] { return sessions->appends(TO_OPERATOR) == 1; }));  // stalled on it
    for (int i = 0; i < 250; ++i) media->push_phone_frame(RMS_1000);
    settle();
    EXPECT_EQ(bridge->audio_chunks_dropped(BridgeDirection::client_to_operator), 0u);
    media->push_phone_frame(RMS_1000);
    settle();
    EXPECT_EQ(bridge->audio_chunks_dropped(BridgeDirection::client_to_operator), 1u);
    // The depth is taken after the oldest chunk is removed and before the new one is added, hence
    // 249 and not 250.
    EXPECT_EQ(log.count("[realtime-audio] queue overflow direction=client_to_operator queue_depth=249 "
                        "dropped_chunks=1 approx_dropped_ms=20.0"),
              1u);
    media->push_phone_frame(RMS_1000);
    media->push_phone_frame(RMS_1000);
    settle();
    EXPECT_EQ(bridge->audio_chunks_dropped(BridgeDirection::client_to_operator), 3u);
    EXPECT_EQ(bridge->audio_chunks_dropped(BridgeDirection::operator_to_client), 0u);
    // Reported once a second, with what was dropped since the last line, not once per chunk.
    EXPECT_EQ(log.starting_with("[realtime-audio] queue overflow").size(), 1u);
    mono.advance(1.0);
    media->push_phone_frame(RMS_1000);
    settle();
    // The second line carries the running total of 4 chunks, but its duration covers the 3 dropped
    // since the first line: 3 times 20 ms is 60 ms.
    EXPECT_EQ(log.starting_with("[realtime-audio] queue overflow"),
              (std::vector<std::string>{"[realtime-audio] queue overflow direction=client_to_operator queue_depth=249 "
                                        "dropped_chunks=1 approx_dropped_ms=20.0",
                                        "[realtime-audio] queue overflow direction=client_to_operator queue_depth=249 "
                                        "dropped_chunks=4 approx_dropped_ms=60.0"}));
    bridge->close();  // the stalled append is cancelled, not waited out
    EXPECT_TRUE(bridge->final_steps_done());
}

// When one session fails, the bridge shuts the other one down and ends for good. The media
// handlers are untouched, because they are installed only after both sessions are up.
TEST_F(BridgeFixture, ASessionThatCannotConnectFailsStartWithNothingInstalled) {
    sessions->script(TO_OPERATOR, {.connect_fails = true});
    build();
    try {
        bridge->start(10.0);
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "SIP realtime audio bridge could not start: handshake refused");
        try {
            // The original exception travels nested in the StateError. If nothing were nested,
            // rethrow_if_nested would simply return and the failure line after it would run.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause attached";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "handshake refused");
        }
    }
    EXPECT_FALSE(bridge->is_running());
    // Start reports the failure without waiting for the clean-up, so the other session's closed
    // state can be checked only once the final steps are done.
    ASSERT_TRUE(sessions->wait_until([&] { return bridge->final_steps_done(); }));
    EXPECT_TRUE(sessions->is_closed(TO_PHONE));
    EXPECT_TRUE(media->handler_changes().empty());
    EXPECT_EQ(log.count("[sip-ai-bridge] fatal error: handshake refused"), 1u);
    try {
        bridge->start(1.0);
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "SIP realtime audio bridge is closed.");
    }
}

TEST_F(BridgeFixture, ACloseDuringStartLeavesThePartiesHearingEachOther) {
    sessions->script(TO_OPERATOR, {.connect_hangs = true});
    build();
    // Start blocks on the hanging connection, so it runs on a thread of its own; get() later
    // rethrows its exception here.
    auto starting = std::async(std::launch::async, [&] { bridge->start(30.0); });
    // Waiting for one connected session and one still connecting makes sure that close lands in
    // the middle of start-up.
    ASSERT_TRUE(sessions->wait_until([&] { return sessions->created(TO_OPERATOR) && sessions->is_connected(TO_PHONE); }));
    bridge->close();
    try {
        starting.get();
        ADD_FAILURE();
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "SIP realtime audio bridge could not start: SIP realtime audio bridge is closed.");
    }
    ASSERT_TRUE(sessions->wait_until([&] { return bridge->final_steps_done(); }));
    EXPECT_TRUE(media->handler_changes().empty());
    EXPECT_TRUE(sessions->is_closed(TO_PHONE));
    EXPECT_TRUE(sessions->is_closed(TO_OPERATOR));
}

// Which of the two threads wins is left open, so start may return normally or throw. What has to
// hold in either case is that the final steps run, the bridge is stopped and no handler stays
// behind on the media.
TEST_F(BridgeFixture, ACloseBeforeTheRunStartsIsNotLost) {
    // Many rounds: close lands at every point of the run's start-up on the loop.
    for (int round = 0; round < 50; ++round) {
        auto media_round = std::make_shared<TestMediaSession>();
        auto sessions_round = std::make_shared<ScriptedTranslationSessions>();
        SipRealtimeAudioBridge b(call, media_round, &settings,
                                 {.monotonic = &mono, .session_factory = sessions_round});
        std::thread closer([&] { b.close(); });
        try {
            b.start(30.0);
        } catch (const StateError&) {
        }
        closer.join();
        std::promise<void> done;
        // If the bridge has already finished, the callback runs straight away, so registering it
        // this late does not miss the event.
        b.on_final_steps_done([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready) << round;
        EXPECT_FALSE(b.is_running());
        EXPECT_FALSE(media_round->has_remote_handler());
        EXPECT_FALSE(media_round->has_microphone_handler());
    }
}

TEST_F(BridgeFixture, StartThatTimesOutClosesTheBridge) {
    sessions->script(TO_PHONE, {.connect_hangs = true});
    build();
    // The fixture's clock is not advanced here, so the start timeout is measured in real time.
    EXPECT_THROW(bridge->start(0.05), SipRealtimeAudioBridgeTimeoutError);
    EXPECT_FALSE(bridge->is_running());
    ASSERT_TRUE(sessions->wait_until([&] { return bridge->final_steps_done(); }));
    EXPECT_TRUE(media->handler_changes().empty());
    // The bridge is closed by now, yet the error is about the argument: a negative timeout is
    // rejected before the state is looked at.
    EXPECT_THROW(bridge->start(-1.0), ValueError);
}

// While the phone party's session is lost the operator hears the phone party directly, and the
// operator's own translation goes on; a new session takes over once the service answers again.
TEST_F(BridgeFixture, ALostSessionIsHeardDirectlyUntilItsReplacementIsUp) {
    reconnect_initial_delay_seconds = 0.05;
    start();
    // The bridge moves this status to "reconnecting" and later back to "active", so the test needs
    // the starting value in place.
    call->set_metadata("sip_ai_bridge", "active");  // as the call service writes it once started
    ScriptedTranslationSessions::Script refused;
    refused.connect_fails = true;
    // The refusal is scripted before the connection is lost, so that the first retry is certain to
    // meet it.
    sessions->script(TO_OPERATOR, refused);
    sessions->lose_connection(TO_OPERATOR);
    ASSERT_TRUE(log.wait_for("[sip-ai-bridge] reconnect failed call=" + call->call_id().as_string() +
                                 " direction=client_to_operator attempt=1/8",
                             10s));
    EXPECT_EQ(log.count("[sip-realtime-translate] error direction=client_to_operator code=None event_type=None "
                        "message=connection lost"),
              1u);
    EXPECT_TRUE(bridge->is_direct(BridgeDirection::client_to_operator));
    EXPECT_FALSE(bridge->is_direct(BridgeDirection::operator_to_client));
    EXPECT_EQ(call->get_metadata_value("sip_ai_bridge"), "reconnecting");
    const Json lost = call->get_metadata_value("sip_ai_bridge_interruptions");
    ASSERT_EQ(lost.size(), 1u) << lost.dump();
    EXPECT_EQ(lost[0]["direction"], "client_to_operator");
    EXPECT_EQ(lost[0]["state"], "reconnecting");
    EXPECT_EQ(lost[0]["error"], "connection lost");
    EXPECT_TRUE(lost[0]["recovered_at"].is_null());

    // The phone party's voice as it came, quiet parts included, reaches the operator's speaker and
    // then the desktop; the operator's speech is still translated for the phone.
    const Bytes soft = level(40);
    media->push_phone_frame(soft);
    ASSERT_TRUE(wait([&] { return media->local_playback() == soft; }));
    std::mutex got_mutex;
    Bytes got;
    bridge->set_desktop_playback_handler([&](ByteView pcm) {
        std::lock_guard lock(got_mutex);
        got.insert(got.end(), pcm.begin(), pcm.end());
    });
    media->push_phone_frame(RMS_1000);
    media->push_microphone_frame(RMS_1000);
    ASSERT_TRUE(sessions->wait_until([&] { return appended(TO_PHONE) == 640; }));
    settle();
    {
        std::lock_guard lock(got_mutex);
        EXPECT_EQ(got, RMS_1000);
    }
    // The operator's raw voice must not reach the phone: that direction still has its session, and
    // no translation has been delivered.
    EXPECT_TRUE(media->outbound().empty());

    // An empty script lets the next retry connect.
    sessions->script(TO_OPERATOR, {});
    ASSERT_TRUE(log.wait_for("[sip-ai-bridge] translation back call=" + call->call_id().as_string() +
                                 " direction=client_to_operator",
                             10s));
    EXPECT_FALSE(bridge->is_direct(BridgeDirection::client_to_operator));
    EXPECT_EQ(call->get_metadata_value("sip_ai_bridge"), "active");
    const Json back = call->get_metadata_value("sip_ai_bridge_interruptions");
    EXPECT_EQ(back[0]["state"], "recovered");
    // At least one try was refused and one succeeded. How many more were refused depends on
    // timing, so the exact number is not checked.
    EXPECT_GE(back[0]["attempts"].get<int>(), 2);
    EXPECT_TRUE(back[0]["recovered_at"].is_string());
    media->push_phone_frame(RMS_1000);
    // One frame of 640 bytes: the two frames heard directly during the outage are not sent to the
    // new session afterwards.
    ASSERT_TRUE(sessions->wait_until([&] { return appended(TO_OPERATOR) == 640; }));
    // The new session's translation plays to the desktop again.
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    ASSERT_TRUE(wait([&] {
        std::lock_guard lock(got_mutex);
        // 640 bytes heard directly during the outage and 640 bytes of new translation.
        return got.size() == RMS_1000.size() + 640;
    }));
}

// Once the tries are used up the parties keep hearing each other untranslated, and the call says so.
TEST_F(BridgeFixture, ASessionThatStaysLostLeavesThatDirectionUntranslated) {
    reconnect_attempts = 2;
    start();
    ScriptedTranslationSessions::Script refused;
    refused.connect_fails = true;
    sessions->script(TO_PHONE, refused);
    sessions->lose_connection(TO_PHONE);
    ASSERT_TRUE(log.wait_for("[sip-ai-bridge] translation given up call=" + call->call_id().as_string() +
                                 " direction=operator_to_client attempts=2",
                             10s));
    EXPECT_EQ(log.count("[sip-ai-bridge] reconnect failed"), 2u);
    EXPECT_EQ(call->get_metadata_value("sip_ai_bridge"), "untranslated");
    const Json record = call->get_metadata_value("sip_ai_bridge_interruptions");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0]["direction"], "operator_to_client");
    EXPECT_EQ(record[0]["state"], "untranslated");
    EXPECT_EQ(record[0]["attempts"], 2);

    // Both of the operator's sources go to the phone as they are; the phone party is still translated.
    media->push_microphone_frame(RMS_1000);
    // Waiting for the microphone's chunk before the desktop's is submitted fixes their order in
    // the outbound audio, which the next comparison relies on.
    ASSERT_TRUE(wait([&] { return media->outbound() == RMS_1000; }));
    // Level 50 is under the operator's gate of 115, so its arrival shows that direct audio to the
    // phone is not gated either.
    bridge->submit_operator_pcm16(level(50));
    Bytes both = RMS_1000;
    const Bytes soft = level(50);
    both.insert(both.end(), soft.begin(), soft.end());
    ASSERT_TRUE(wait([&] { return media->outbound() == both; }));
    media->push_phone_frame(RMS_1000);
    ASSERT_TRUE(sessions->wait_until([&] { return appended(TO_OPERATOR) == 640; }));
}

TEST_F(BridgeFixture, CloseFinalisesTheTranscriptAndGivesTheMediaBack) {
    start();
    for (int i = 0; i < 8; ++i) media->push_phone_frame(RMS_1000);  // a turn in progress
    sessions->deliver_input_transcript(TO_OPERATOR, "Guten Tag");
    sessions->deliver_output_transcript(TO_OPERATOR, "Добрый день");
    settle();
    // The entry is still partial before close. No silence has ended the turn, so finalising it is
    // left to the close itself.
    EXPECT_EQ(call->get_metadata_value("transcript")[0]["partial"], true);

    std::promise<void> final_steps;
    bridge->on_final_steps_done([&] { final_steps.set_value(); });
    bridge->close();
    ASSERT_EQ(final_steps.get_future().wait_for(20s), std::future_status::ready);
    const Json entry = call->get_metadata_value("transcript")[0];
    EXPECT_EQ(entry["id"], "client_to_operator:realtime-translate:1");
    EXPECT_FALSE(entry.contains("partial"));
    EXPECT_EQ(media->outbound_finalized(), 1);
    EXPECT_EQ(media->local_playback_finalized(), 1);
    const auto changes = media->handler_changes();
    // Two installations from start and two removals from close, with the microphone first both
    // times.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[2], (TestMediaSession::HandlerChange{"microphone", false, true}));
    EXPECT_EQ(changes[3], (TestMediaSession::HandlerChange{"remote", false, true}));
    EXPECT_TRUE(sessions->is_closed(TO_PHONE));
    EXPECT_TRUE(sessions->is_closed(TO_OPERATOR));
    EXPECT_FALSE(bridge->is_running());
    EXPECT_EQ(log.count("[sip-ai-bridge] stopped call="), 1u);
    // A second close does nothing, as the single "stopped" line shows.
    bridge->close();
    EXPECT_EQ(log.count("[sip-ai-bridge] stopped call="), 1u);
    bool late = false;
    // On a finished bridge the callback runs before the registering call returns, so a plain bool
    // is enough here.
    bridge->on_final_steps_done([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST_F(BridgeFixture, FinalStepsThatOutliveCloseStillComplete) {
    sessions->script(TO_OPERATOR, {.close_hangs = true});
    // Close waits at most 0.01 s for the final steps, so with one session hanging it has to return
    // before they are done.
    bridge = std::make_unique<SipRealtimeAudioBridge>(
        call, media, &settings,
        SipRealtimeAudioBridgeOptions{.monotonic = &mono, .close_wait_seconds = 0.01, .session_factory = sessions});
    bridge->start(10.0);
    for (int i = 0; i < 8; ++i) media->push_phone_frame(RMS_1000);
    sessions->deliver_input_transcript(TO_OPERATOR, "Tschüss");
    sessions->deliver_output_transcript(TO_OPERATOR, "Пока");
    std::promise<void> final_steps;
    bridge->on_final_steps_done([&] { final_steps.set_value(); });
    bridge->close();  // returns while the phone party's session still closes
    EXPECT_FALSE(bridge->is_running());
    EXPECT_FALSE(bridge->final_steps_done());
    // Audio arriving now, from the phone or a late translation, is dropped without harm.
    media->push_phone_frame(RMS_1000);
    sessions->deliver_audio(TO_PHONE, translated_speech());
    sessions->release_close(TO_OPERATOR);
    ASSERT_EQ(final_steps.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(call->get_metadata_value("transcript")[0]["id"], "client_to_operator:realtime-translate:1");
    // The late translation for the phone was discarded although the other session was still
    // closing.
    EXPECT_EQ(media->outbound_chunks(), 0u);
    EXPECT_FALSE(media->has_remote_handler());
    bridge.reset();  // the steps are done: nothing is left to wait for
}

// The last reference to a bridge may go on its own loop (a final-steps handler of the call service,
// say) while the sessions still close. What is still queued for it, and what the sessions deliver
// afterwards, must find the bridge's state alive or be dropped, never touch freed memory.
TEST_F(BridgeFixture, ABridgeDroppedOnItsLoopBeforeItsFinalStepsLeavesNothingDangling) {
    sessions->script(TO_OPERATOR, {.close_hangs = true});
    start();
    for (int i = 0; i < 8; ++i) media->push_phone_frame(RMS_1000);  // a turn in progress
    sessions->deliver_output_transcript(TO_OPERATOR, "Bis bald");
    std::promise<void> final_steps;
    // The callback outlives the bridge object: it is registered before the reset and must still
    // run once the held-up session closes.
    bridge->on_final_steps_done([&] { final_steps.set_value(); });
    // Destroying the bridge on its own loop cannot wait for the final steps, because they need
    // that loop. They go on after the object is gone.
    sessions->run_on_loop(TO_PHONE, [&] { bridge.reset(); });

    // These arrive between the bridge's destruction and the end of its final steps, one for each
    // route into it: phone audio, translated audio and transcript text.
    media->push_phone_frame(RMS_1000);
    sessions->deliver_audio(TO_PHONE, translated_speech());
    sessions->deliver_input_transcript(TO_OPERATOR, "spät");
    sessions->release_close(TO_OPERATOR);
    ASSERT_EQ(final_steps.get_future().wait_for(testing::EVENT_WAIT), std::future_status::ready);
    EXPECT_EQ(call->get_metadata_value("transcript")[0]["translated_text"], "Bis bald");
    EXPECT_FALSE(media->has_remote_handler());
    EXPECT_EQ(media->outbound_chunks(), 0u);

    // The bridge is gone now; its sessions' handlers are still held by the service's side.
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    sessions->deliver_output_transcript(TO_OPERATOR, "zu spät");
    sessions->lose_connection(TO_PHONE);
    settle();
    EXPECT_TRUE(media->local_playback().empty());
}

// The bridges' loops run every call's handlers: a start, which blocks until both sessions are up,
// is refused there.
TEST_F(BridgeFixture, StartIsRefusedOnABridgeLoop) {
    infrastructure::EventLoopPool loops("bridge-test", 1);
    bridge = std::make_unique<SipRealtimeAudioBridge>(
        call, media, &settings, SipRealtimeAudioBridgeOptions{.event_loops = &loops, .session_factory = sessions});
    std::promise<std::string> refusal;
    // The pool has one loop, so this handler runs on the loop the bridge uses. The outcome goes
    // back through a promise, with the exception caught inside so that it does not escape into the
    // loop.
    boost::asio::post(loops.loop(0), [&] {
        try {
            bridge->start(10.0);
            refusal.set_value("started");
        } catch (const StateError& e) {
            refusal.set_value(e.what());
        }
    });
    EXPECT_EQ(refusal.get_future().get(), "SIP realtime audio bridge cannot be started on a bridge event loop.");
    // The refusal comes before any session is created and, unlike a failed start, does not close
    // the bridge: the next start succeeds.
    EXPECT_FALSE(sessions->created(TO_PHONE));
    bridge->start(10.0);  // from a thread of its own, as the call service's dial does
    EXPECT_TRUE(bridge->is_running());
    // The pool is a local and would be destroyed before the fixture's bridge, so the bridge has to
    // go first while its loop still runs.
    bridge.reset();
}

// A handler on the bridges' loop that ends calls (a session's handler ending its own call, say)
// closes its own bridge and another of the same loop there. Neither close may wait for final steps
// that can only run on that loop once the handler has returned: with a close wait of an hour, a
// waiting close would never let the handler finish.
TEST_F(BridgeFixture, BridgesClosedFromTheirOwnLoopFinishTheirSteps) {
    // A single loop forces both bridges onto the same thread, which is what would make a waiting
    // close block itself.
    infrastructure::EventLoopPool one_loop("bridge-test", 1);
    auto on_the_loop = [&](std::shared_ptr<ScriptedTranslationSessions> factory) {
        SipRealtimeAudioBridgeOptions o = options();
        o.event_loops = &one_loop;
        o.session_factory = std::move(factory);
        o.close_wait_seconds = 3600.0;
        return o;
    };
    auto other_media = std::make_shared<TestMediaSession>();
    auto other_sessions = std::make_shared<ScriptedTranslationSessions>();
    bridge = std::make_unique<SipRealtimeAudioBridge>(call, media, &settings, on_the_loop(sessions));
    auto other = std::make_unique<SipRealtimeAudioBridge>(phone_call(), other_media, &settings, on_the_loop(other_sessions));
    bridge->start(10.0);
    other->start(10.0);

    std::promise<void> own_steps, other_steps, handler_returned;
    bridge->on_final_steps_done([&] { own_steps.set_value(); });
    other->on_final_steps_done([&] { other_steps.set_value(); });
    // The bridge closes itself from within a callback it is making, so it has to cope with ending
    // while that call is still on the stack. One audio chunk is delivered, so the promise is set
    // once.
    bridge->set_desktop_playback_handler([&](ByteView) {
        bridge->close();
        other->close();
        handler_returned.set_value();
    });
    sessions->deliver_audio(TO_OPERATOR, translated_speech());
    // This wait is far shorter than the hour allowed for close, so a close that blocked the loop
    // would show up here as a timeout.
    ASSERT_EQ(handler_returned.get_future().wait_for(testing::EVENT_WAIT), std::future_status::ready);
    ASSERT_EQ(own_steps.get_future().wait_for(testing::EVENT_WAIT), std::future_status::ready);
    ASSERT_EQ(other_steps.get_future().wait_for(testing::EVENT_WAIT), std::future_status::ready);
    for (const auto& m : {media, other_media}) {
        EXPECT_FALSE(m->has_remote_handler());
        EXPECT_FALSE(m->has_microphone_handler());
    }
    EXPECT_TRUE(sessions->is_closed(TO_OPERATOR));
    EXPECT_TRUE(other_sessions->is_closed(TO_OPERATOR));
    // One line for each bridge: the second close was not swallowed by the first.
    EXPECT_EQ(log.count("[sip-ai-bridge] stopped call="), 2u);
    // Both bridges have to be gone before the local pool they run on is destroyed at the end of
    // the test.
    other.reset();
    bridge.reset();
}

TEST_F(BridgeFixture, AnEndedTurnIsFinalisedAfterTheDelay) {
    start();
    for (int i = 0; i < 8; ++i) media->push_phone_frame(RMS_1000);
    sessions->deliver_input_transcript(TO_OPERATOR, "Hallo");
    sessions->deliver_output_transcript(TO_OPERATOR, "Привет");
    // Fifteen chunks of 20 ms are 0.30 s, just over the 0.28 s of silence that end a turn. The
    // entry is then finalised after the fixture's 0.01 s delay, with the bridge still running.
    for (int i = 0; i < 15; ++i) media->push_phone_frame(QUIET);  // 0.28 s of silence and a little
    ASSERT_TRUE(wait([&] {
        const Json t = call->get_metadata_value("transcript");
        return t.is_array() && t.size() == 1 && !t[0].contains("partial");
    }));
    EXPECT_EQ(call->get_metadata_value("transcript")[0]["source_text"], "Hallo");
}

// The fixture's clock stands still, so every transcript delta after the first falls within the
// publish interval; what it shows must still reach the call without a further delta: by the
// bridge's timer, or at the latest when the bridge ends.
TEST_F(BridgeFixture, ATranscriptDeltaWithinThePublishIntervalIsNotLost) {
    // With 0.05 s the timer publishes the held-back text during the call. With 3600 s it cannot
    // fire in time, so the text has to come out when the bridge closes.
    for (const double interval : {0.05, 3600.0}) {
        SCOPED_TRACE(interval);
        // A fresh call gives the second round an empty transcript.
        call = phone_call();
        SipRealtimeAudioBridgeOptions o = options();
        o.transcript_publish_interval_seconds = interval;
        bridge = std::make_unique<SipRealtimeAudioBridge>(call, media, &settings, o);
        bridge->start(10.0);
        sessions->deliver_input_transcript(TO_OPERATOR, "Guten");
        sessions->deliver_input_transcript(TO_OPERATOR, " Tag");
        // Returns an empty string until the transcript holds exactly one entry, so it can be
        // polled before anything is published.
        const auto shown = [&] {
            const Json t = call->get_metadata_value("transcript");
            return t.is_array() && t.size() == 1 ? t[0]["source_text"].get<std::string>() : std::string();
        };
        if (interval < 1.0) {
            ASSERT_TRUE(wait([&] { return shown() == "Guten Tag"; }));
        } else {
            // Once the loop is flushed both deltas have been handled, so seeing the first alone
            // means that the second is being held back, not that it is late.
            settle();
            EXPECT_EQ(shown(), "Guten");
        }
        std::promise<void> final_steps;
        bridge->on_final_steps_done([&] { final_steps.set_value(); });
        bridge->close();
        ASSERT_EQ(final_steps.get_future().wait_for(20s), std::future_status::ready);
        EXPECT_EQ(shown(), "Guten Tag");
        // The bridge is released before the sessions and media it used are replaced for the next
        // round.
        bridge.reset();
        sessions = std::make_shared<ScriptedTranslationSessions>();
        media = std::make_shared<TestMediaSession>();
    }
}

// Runs start, both audio inputs, desktop audio, deliveries and two closes against each other. The
// checks are few: most of the value lies in finishing without a crash, a deadlock or a handler
// left on the media.
TEST_F(BridgeFixture, AudioStartAndCloseFromManyThreadsAtOnce) {
    for (int round = 0; round < 5; ++round) {
        auto media_round = std::make_shared<TestMediaSession>();
        auto sessions_round = std::make_shared<ScriptedTranslationSessions>();
        auto b = std::make_shared<SipRealtimeAudioBridge>(call, media_round, &settings,
                                                          SipRealtimeAudioBridgeOptions{.session_factory = sessions_round});
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            // Start may lose the race against the closing threads and then throws, which is an
            // accepted outcome.
            try {
                b->start(30.0);
            } catch (const StateError&) {
            }
        });
        threads.emplace_back([&] {
            while (!stop) media_round->push_phone_frame(RMS_1000);
        });
        threads.emplace_back([&] {
            while (!stop) media_round->push_microphone_frame(RMS_1000);
        });
        threads.emplace_back([&] {
            while (!stop) {
                try {
                    b->submit_operator_pcm16(RMS_1000);
                } catch (const std::exception&) {
                }
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                if (sessions_round->created(TO_PHONE) && sessions_round->is_connected(TO_PHONE)) {
                    sessions_round->deliver_audio(TO_PHONE, translated_speech());
                    sessions_round->deliver_audio(TO_OPERATOR, translated_speech());
                    sessions_round->deliver_output_transcript(TO_OPERATOR, "x");
                    break;
                }
                std::this_thread::yield();
            }
        });
        // The closes wait until more than three chunks have reached a session, so that they hit a
        // bridge with audio flowing and not one still starting.
        ASSERT_TRUE(sessions_round->wait_until([&] { return sessions_round->created(TO_PHONE) && sessions_round->appends(TO_PHONE) > 3; }));
        std::thread closer1([&] { b->close(); });
        std::thread closer2([&] { b->close(); });
        closer1.join();
        closer2.join();
        // The producers are stopped only after both closes have returned, so audio keeps arriving
        // throughout the shutdown.
        stop = true;
        // The threads use the bridge through a reference to this shared pointer, so they must have
        // ended before it is reset.
        for (auto& t : threads) t.join();
        b.reset();  // waits for the final steps
        EXPECT_FALSE(media_round->has_remote_handler());
    }
}

}  // namespace
}  // namespace quorvel::backend
