// The phone bridge over the real translation client, against the fake OpenAI service on loopback.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "backend/realtime/sip_realtime_audio_bridge.hpp"
#include "domain/call/call_session.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/net/event_loop_pool.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_media_session.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAIServer;
using testing::TestMediaSession;

// A constant level, 640 bytes by default: 320 samples are 20 ms at 16 kHz.
Bytes level(std::int16_t value, std::size_t samples = 320) {
    return infrastructure::pcm16::from_samples(std::vector<std::int16_t>(samples, value));
}

// The operator speaks Russian and the phone party German, so a bridge over this call needs two
// sessions: into "ru" for what the client says, into "de" for what the operator says.
std::shared_ptr<domain::CallSession> phone_call() {
    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Olga", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC),
        .origin = domain::CallOrigin::phone});
    call->participant_manager()->register_participant(domain::CallParticipant::create("operator", "Olga", "ru"));
    call->participant_manager()->register_participant(domain::CallParticipant::create("client", "Klaus", "de"));
    return call;
}

// The bridge gets settings as a raw pointer, so it is declared last and destroyed first, while
// settings, media, call and the fake still exist. A bridge on a test's own loop pool must go even
// earlier, since the pool is a local of the test body.
struct OverTheFakeService : ::testing::Test {
    FakeOpenAIServer fake;
    testing::ScopedEnv env;
    std::shared_ptr<domain::CallSession> call = phone_call();
    std::shared_ptr<TestMediaSession> media = std::make_shared<TestMediaSession>();
    testing::LogCapture log;
    std::unique_ptr<engine::AppSettings> settings;
    std::unique_ptr<SipRealtimeAudioBridge> bridge;

    OverTheFakeService() {
        env.set("OPENAI_BASE_URL", fake.base_url());
        // Built after OPENAI_BASE_URL is set, so the settings and every bridge made from them come
        // after the redirect to the fake.
        settings = std::make_unique<engine::AppSettings>(fake.api_key());
    }
    // Kept apart from the constructor so that a test can first replace settings or script the
    // fake. Replacing settings after this call would leave the bridge with a dangling pointer.
    void build() {
        bridge = std::make_unique<SipRealtimeAudioBridge>(call, media, settings.get(),
                                                          SipRealtimeAudioBridgeOptions{.finalize_delay_seconds = 0.05});
    }
    // The fake's index of the session that translates into `language`.
    std::optional<std::size_t> session_into(const std::string& language) const {
        // The first match wins. A dropped session keeps its index, so the one that replaces it has
        // to be addressed by its own index.
        for (std::size_t i = 0; i < fake.realtime_session_count(); ++i) {
            if (fake.realtime_session(i).output_language == language) return i;
        }
        return std::nullopt;
    }
};

TEST_F(OverTheFakeService, BothSessionsAreUpBeforeStartReturns) {
    build();
    bridge->start(10.0);
    // Read without waiting: both sessions must already be counted when start() returns.
    ASSERT_EQ(fake.realtime_session_count(), 2u);
    // The order in which the two sessions reach the fake is not assumed, so each is looked up by
    // language.
    for (const std::string language : {"de", "ru"}) {
        const auto index = session_into(language);
        ASSERT_TRUE(index) << language;
        const auto record = fake.realtime_session(*index);
        EXPECT_EQ(record.model, "gpt-realtime-translate");
        EXPECT_EQ(record.header("OpenAI-Safety-Identifier"), call->call_id().as_string());
        EXPECT_EQ(record.count("session.update"), 1u);
    }
    // Exactly one change per handler, the microphone's before the remote one.
    EXPECT_EQ(media->handler_changes(), (std::vector<TestMediaSession::HandlerChange>{
                                            {"microphone", true, false}, {"remote", true, false}}));
    // The key must not show up in any captured log line.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(fake.api_key()), std::string::npos) << line;
}

TEST_F(OverTheFakeService, BothSessionsAskForTheSourceTranscriptWithTheConfiguredModel) {
    // The settings are swapped before build(), which is when the bridge takes the pointer.
    engine::SpeechRecognitionSettings recognition;
    recognition.realtime_model = "live-transcribe-test";
    settings = std::make_unique<engine::AppSettings>(fake.api_key(), engine::AISettings{}, engine::AudioSettings{},
                                                     recognition);
    build();
    bridge->start(10.0);
    ASSERT_EQ(fake.realtime_session_count(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto record = fake.realtime_session(i);
        ASSERT_EQ(record.count("session.update"), 1u);
        for (const auto& event : record.events) {
            // Exactly one event passes this filter, since the count above is asserted to be 1;
            // without that assertion a session with no update would pass unchecked.
            if (event.value("type", "") != "session.update") continue;
            EXPECT_EQ(event["session"]["audio"]["input"]["transcription"], (Json{{"model", "live-transcribe-test"}}));
            // Compared with the session's own language, as index 0 may be either direction.
            EXPECT_EQ(event["session"]["audio"]["output"]["language"], *record.output_language);
        }
    }
}

TEST_F(OverTheFakeService, AWrongKeyFailsStartWithTheServicesRefusal) {
    settings = std::make_unique<engine::AppSettings>("sk-wrong-key-for-the-bridge-0000");
    build();
    // A catch block instead of a throw assertion, because the message is examined in three ways.
    // An exception of another type escapes and fails the test.
    try {
        bridge->start(10.0);
        ADD_FAILURE();
    } catch (const StateError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Error code: 401"), std::string::npos) << what;
        // Both sessions use the wrong key, so both can be refused; the caller should still read
        // the service's answer, not a summary of several errors.
        EXPECT_EQ(what.find("multiple exceptions"), std::string::npos) << what;
        EXPECT_EQ(what.find("sk-wrong-key-for-the-bridge-0000"), std::string::npos) << what;
    }
    EXPECT_FALSE(bridge->is_running());
}

TEST_F(OverTheFakeService, SpeechGoesOutAt24kHzAndTheTranslationsComeBackToTheirListeners) {
    build();
    bridge->start(10.0);
    // Sessions are named by who hears them: "ru" is for the operator, "de" for the phone party.
    const auto to_operator = *session_into("ru");
    const auto to_phone = *session_into("de");

    // Each frame grows by 24/16, from 320 samples to 480, except the first, which gives one less.
    // In bytes that is 958 + 960 + 960 = 2878.
    for (int i = 0; i < 3; ++i) media->push_phone_frame(level(1000));
    // 320 samples at 16 kHz: 479 samples the first time, 480 after.
    ASSERT_TRUE(fake.wait_until([&] { return fake.realtime_session(to_operator).audio.size() == (479 + 480 + 480) * 2; }));
    // Each chunk goes out whole: one append each, or fewer when two were queued by the time the
    // first had gone.
    const auto sizes = fake.realtime_session(to_operator).append_sizes;
    // The sum shows that nothing was lost or sent twice, however the chunks were grouped.
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t(0)), std::size_t((479 + 480 + 480) * 2));
    // These are the four ways to group three chunks in order without splitting one: apart, the
    // last two together, the first two together (958 + 960 = 1918), or all in one.
    EXPECT_TRUE(sizes == (std::vector<std::size_t>{958, 960, 960}) || sizes == (std::vector<std::size_t>{958, 1920}) ||
                sizes == (std::vector<std::size_t>{1918, 960}) || sizes == (std::vector<std::size_t>{2878}))
        << ::testing::PrintToString(sizes);
    // The fake answers each append with a tone burst as long: it reaches the server's speaker.
    ASSERT_TRUE(media->wait_until([&] { return media->local_playback().size() >= 3 * 638; }));

    // The playback handler is not called by the test body itself, so the counter is shared under a
    // mutex.
    std::mutex got_mutex;
    std::size_t desktop_bytes = 0;
    bridge->set_desktop_playback_handler([&](ByteView pcm) {
        std::lock_guard lock(got_mutex);
        desktop_bytes += pcm.size();
    });
    // Taken once the desktop handler is set, to show below that later speech no longer reaches the
    // server's speaker.
    const std::size_t speaker_before = media->local_playback().size();
    media->push_phone_frame(level(1000));
    ASSERT_TRUE(media->wait_until([&] {
        std::lock_guard lock(got_mutex);
        return desktop_bytes > 0;
    }));
    // An unchanged size means the desktop handler takes the place of the speaker rather than
    // adding to it.
    EXPECT_EQ(media->local_playback().size(), speaker_before);

    // The way back: the operator's audio is handed to the bridge directly, goes to the session
    // into "de", and its translation leaves on the phone's outbound side.
    bridge->submit_operator_pcm16(level(1000));
    ASSERT_TRUE(fake.wait_until([&] { return !fake.realtime_session(to_phone).audio.empty(); }));
    ASSERT_TRUE(media->wait_until([&] { return !media->outbound().empty(); }));
}

TEST_F(OverTheFakeService, ARefusedHandshakeFailsStartWithNothingInstalled) {
    testing::FakeRealtimeScript refuse;
    // The fake answers the handshake with this HTTP status instead of opening a session.
    refuse.refuse_status = 500;
    fake.set_realtime_script(refuse);
    build();
    try {
        bridge->start(10.0);
        ADD_FAILURE();
    } catch (const StateError& e) {
        // rfind from position 0 equals 0 only when the text starts with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("SIP realtime audio bridge could not start: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find(fake.api_key()), std::string::npos);
    }
    EXPECT_FALSE(bridge->is_running());
    std::promise<void> done;
    // The final steps must complete even though start() failed and nobody called close(); a caller
    // waiting on them would otherwise hang.
    bridge->on_final_steps_done([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    // Checked after the final steps, so it also rules out a handler that was installed and then
    // taken away again.
    EXPECT_TRUE(media->handler_changes().empty());
}

// The service cuts one session: the other direction goes on, the phone party is heard directly
// meanwhile, and a new session into the same language takes over.
TEST_F(OverTheFakeService, ALostSessionIsOpenedAgainWhileTheOtherDirectionGoesOn) {
    build();
    bridge->start(10.0);
    const auto to_operator = *session_into("ru");
    const auto to_phone = *session_into("de");
    // No phone frame has been pushed yet, so the old session holds no audio; the last check of
    // this test relies on that.
    fake.realtime_drop(to_operator);
    ASSERT_TRUE(log.wait_for("[sip-realtime-translate] error direction=client_to_operator", 10s));
    // Waiting for this line makes sure the bridge itself has noticed the loss before the other
    // direction is tried.
    ASSERT_TRUE(log.wait_for("[sip-ai-bridge] translation lost call=" + call->call_id().as_string() +
                                 " direction=client_to_operator",
                             10s));
    // Operator speech uses the session into "de", which was not cut, and must still reach the
    // phone.
    media->push_microphone_frame(level(1000));
    ASSERT_TRUE(fake.wait_until([&] { return !fake.realtime_session(to_phone).audio.empty(); }));
    ASSERT_TRUE(media->wait_until([&] { return !media->outbound().empty(); }));

    ASSERT_TRUE(log.wait_for("[sip-ai-bridge] translation back call=" + call->call_id().as_string() +
                                 " direction=client_to_operator attempt=1",
                             20s));
    // The two first sessions plus one replacement, which therefore has index 2.
    ASSERT_EQ(fake.realtime_session_count(), 3u);
    const auto renewed = fake.realtime_session(2);
    EXPECT_EQ(renewed.output_language, "ru");
    EXPECT_EQ(renewed.header("OpenAI-Safety-Identifier"), call->call_id().as_string());
    // The interruption is kept in the call's metadata, and its entry says "recovered" once the new
    // session is up.
    EXPECT_EQ(call->get_metadata_value("sip_ai_bridge_interruptions")[0]["state"], "recovered");
    media->push_phone_frame(level(1000));
    ASSERT_TRUE(fake.wait_until([&] { return !fake.realtime_session(2).audio.empty(); }));
    // Speech after the recovery went to the new session alone.
    EXPECT_TRUE(fake.realtime_session(to_operator).audio.empty());
}

TEST_F(OverTheFakeService, CloseFinalisesTheTurnAndEndsBothSessions) {
    build();
    bridge->start(10.0);
    const auto to_operator = *session_into("ru");
    // Eight frames are 160 ms of speech, (479 + 7 * 480) * 2 = 7678 bytes once resampled.
    for (int i = 0; i < 8; ++i) media->push_phone_frame(level(1000));
    ASSERT_TRUE(fake.wait_until([&] { return fake.realtime_session(to_operator).audio.size() == (479 + 7 * 480) * 2; }));
    // Closing waits until the translation has reached the transcript, so there is a turn to
    // finalise. The array and emptiness checks come first because the entry may not exist on early
    // polls.
    ASSERT_TRUE(media->wait_until([&] {
        const Json t = call->get_metadata_value("transcript");
        return t.is_array() && !t.empty() && t[0].value("translated_text", "").find("translation(ru)") != std::string::npos;
    }, testing::EVENT_WAIT));
    std::promise<void> done;
    // Registered before close(), so the callback is in place whenever the final steps end.
    bridge->on_final_steps_done([&] { done.set_value(); });
    bridge->close();
    ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    const Json entry = call->get_metadata_value("transcript")[0];
    // The id is made of the direction, the pipeline and the turn's number, here the first.
    EXPECT_EQ(entry["id"], "client_to_operator:realtime-translate:1");
    EXPECT_EQ(entry["translation_pipeline"], "gpt-realtime-translate");
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(fake.realtime_session(i).count("session.close"), 1u);
    EXPECT_FALSE(media->has_remote_handler());
}

// A bridge whose loop fell behind catches up in larger appends: the queued chunks go out in order,
// at most ten to an append, nothing lost.
TEST_F(OverTheFakeService, ABacklogGoesOutInFewerAppendsInOrder) {
    // One loop only, so blocking it stops all the work the bridge does there.
    infrastructure::EventLoopPool loop("bridge-test", 1);
    bridge = std::make_unique<SipRealtimeAudioBridge>(
        call, media, settings.get(), SipRealtimeAudioBridgeOptions{.event_loops = &loop, .finalize_delay_seconds = 0.05});
    bridge->start(10.0);
    const auto to_operator = *session_into("ru");

    // The loop is held while 25 frames of rising level arrive; they wait in the queue.
    std::promise<void> release;
    // Set from inside the blocking task. Waiting for it proves the loop is held before the first
    // frame arrives; otherwise some chunks could go out early and change the append sizes.
    std::promise<void> held;
    boost::asio::post(loop.loop(0), [&] {
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    // Levels run from 400 to 2800 in steps of 100, which gives each chunk a value that shows its
    // place.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(media->push_phone_frame(level(std::int16_t(400 + 100 * i))));
    release.set_value();

    // 479 + 24 * 480 = 11999 samples, 23998 bytes.
    const std::size_t total = (479 + 24 * 480) * 2;
    ASSERT_TRUE(fake.wait_until([&] { return fake.realtime_session(to_operator).audio.size() == total; }));
    const auto record = fake.realtime_session(to_operator);
    // 25 chunks split as 10, 10 and 5. The first append is 958 + 9 * 960 = 9598 bytes because the
    // first chunk is one sample short; 9600 and 4800 follow.
    EXPECT_EQ(record.append_sizes, (std::vector<std::size_t>{479 * 2 + 9 * 960, 10 * 960, 5 * 960}));
    // In order: the level rises through the whole stream (the middle of each 480-sample chunk).
    const auto samples = infrastructure::pcm16::to_samples(
        ByteView(reinterpret_cast<const std::uint8_t*>(record.audio.data()), record.audio.size()));
    // Chunk k starts at 479 + (k - 1) * 480, and 240 further is its middle, away from the blend
    // between two levels. The last round, k = 23, compares chunk 23 with chunk 24, the final one.
    for (std::size_t k = 1; k + 1 < 25; ++k) {
        EXPECT_LT(samples[479 + (k - 1) * 480 + 240], samples[479 + k * 480 + 240]) << k;
    }
    // The fixture would keep the bridge past the end of the body, where the local pool is
    // destroyed.
    bridge.reset();  // before its loop goes
}

// Bridges share a fixed set of loops: twenty calls on two loops start no thread each, every one of
// them translates both ways, and every one closes to its final steps.
TEST_F(OverTheFakeService, TwentyBridgesOnTwoLoopsTranslateAndCloseWithoutAThreadEach) {
    // Declared before the calls, so the pool outlives their bridges on an early return as well.
    infrastructure::EventLoopPool loops("bridge-test", 2);
    // Each bridge has its own call and media, so audio or a handler that strays to another call
    // shows up in the checks.
    struct Call {
        std::shared_ptr<domain::CallSession> call = phone_call();
        std::shared_ptr<TestMediaSession> media = std::make_shared<TestMediaSession>();
        std::unique_ptr<SipRealtimeAudioBridge> bridge;
        std::promise<void> final_steps;
    };
    // Sized once and not grown afterwards: the callbacks below keep references to its elements.
    std::vector<Call> calls(20);
    // Counted with the pool already made, so its creation is not charged to the bridges.
    const std::size_t threads_before = testing::process_thread_count();
    std::size_t threads_with_one_per_loop = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        Call& c = calls[i];
        c.bridge = std::make_unique<SipRealtimeAudioBridge>(
            c.call, c.media, settings.get(),
            SipRealtimeAudioBridgeOptions{.event_loops = &loops, .finalize_delay_seconds = 0.05});
        c.bridge->start(10.0);
        // True after the second bridge, when there are as many bridges as loops; this count is the
        // ceiling for the other eighteen.
        if (i + 1 == loops.size()) threads_with_one_per_loop = testing::process_thread_count();
    }
    // A loop may start a helper of its own on first use (name resolution); the bridges after the
    // first on each loop start none.
    EXPECT_LE(threads_with_one_per_loop, threads_before + loops.size());
    EXPECT_LE(testing::process_thread_count(), threads_with_one_per_loop);
    // Two sessions per call, 40 in all.
    ASSERT_EQ(fake.realtime_session_count(), 2 * calls.size());

    // The fake answers each append with a tone as long: the phone party's reaches the speaker, the
    // operator's goes to the phone.
    for (auto& c : calls) {
        // All calls get their audio before any result is awaited, so the twenty are at work
        // together on the two loops.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.media->push_phone_frame(level(1000)));
            ASSERT_TRUE(c.media->push_microphone_frame(level(1000)));
        }
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& media = calls[i].media;
        ASSERT_TRUE(media->wait_until([&] { return !media->local_playback().empty() && !media->outbound().empty(); },
                                      testing::EVENT_WAIT))
            << "call " << i;
    }

    // Every callback is in place before the first close, and every close is issued before the
    // first wait, so the shutdowns overlap.
    for (auto& c : calls) c.bridge->on_final_steps_done([&c] { c.final_steps.set_value(); });
    for (auto& c : calls) c.bridge->close();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        Call& c = calls[i];
        ASSERT_EQ(c.final_steps.get_future().wait_for(testing::EVENT_WAIT), std::future_status::ready) << "call " << i;
        EXPECT_FALSE(c.media->has_remote_handler()) << "call " << i;
        EXPECT_FALSE(c.media->has_microphone_handler()) << "call " << i;
        // Exactly once: neither skipped nor repeated when many bridges close together.
        EXPECT_EQ(c.media->outbound_finalized(), 1) << "call " << i;
    }
    for (std::size_t i = 0; i < fake.realtime_session_count(); ++i) {
        EXPECT_EQ(fake.realtime_session(i).count("session.close"), 1u) << "session " << i;
    }
    // Counted again after the closes, so a shutdown that leaves an extra thread behind is caught
    // too.
    EXPECT_LE(testing::process_thread_count(), threads_with_one_per_loop);
    // Destroys the bridges explicitly while the loops still exist.
    calls.clear();
}

}  // namespace
}  // namespace quorvel::backend
