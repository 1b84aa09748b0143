#include "backend/realtime/realtime_transcript.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "domain/call/call_session.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::backend {
namespace {

using domain::CallSession;
constexpr auto OP = BridgeDirection::operator_to_client;
constexpr auto CL = BridgeDirection::client_to_operator;

Bytes level(std::int16_t value, std::size_t samples = 320) {
    return infrastructure::pcm16::from_samples(std::vector<std::int16_t>(samples, value));
}
const Bytes LOUD = level(1000);
const Bytes QUIET = level(0);

struct TranscriptFixture : ::testing::Test {
    ManualMonotonicClock mono{100.0};
    ManualWallClock wall{parse_iso("2026-03-01T09:00:00+00:00").instant};
    std::shared_ptr<CallSession> call = std::make_shared<CallSession>(
        domain::CallSessionFields{.profile = domain::UserProfile::create("Olga", "ru", "de"),
                                  .conversation = std::make_shared<domain::ConversationSession>(
                                      domain::TranslationMode::CLASSIC)});
    RealtimeTranscriptRecorder recorder{call, {"operator", "ru", "de"}, {"client", "de", "ru"}, mono, wall};
    testing::LogCapture log;

    std::vector<TurnEvent> feed(BridgeDirection d, const Bytes& chunk, int times) {
        std::vector<TurnEvent> events;
        for (int i = 0; i < times; ++i) events.push_back(recorder.track_turn(d, chunk));
        return events;
    }
    // A turn with `voiced` speech chunks in all, then enough silence to end it.
    TurnEvent spoken_turn(BridgeDirection d, int voiced) {
        feed(d, LOUD, voiced);
        TurnEvent last = TurnEvent::none;
        for (int i = 0; i < 20 && recorder.turn_in_progress(d); ++i) last = recorder.track_turn(d, QUIET);
        return last;
    }
    Json meta(const char* key) { return call->get_metadata_value(key); }
};

TEST_F(TranscriptFixture, SixSpeechChunksInARowStartATurn) {
    auto events = feed(OP, LOUD, 5);
    EXPECT_EQ(events, std::vector<TurnEvent>(5, TurnEvent::none));
    EXPECT_EQ(recorder.track_turn(OP, QUIET), TurnEvent::none);  // the count starts again
    events = feed(OP, LOUD, 5);
    EXPECT_FALSE(recorder.turn_in_progress(OP));
    EXPECT_EQ(recorder.track_turn(OP, LOUD), TurnEvent::started);
    EXPECT_TRUE(recorder.turn_in_progress(OP));
    EXPECT_EQ(recorder.turn_number(OP), 1u);
    EXPECT_EQ(recorder.turn_number(CL), 0u);
    EXPECT_EQ(log.count("[sip-realtime-translate] speech started direction=operator_to_client turn=1"), 1u);
}

TEST_F(TranscriptFixture, OnlyTurnsOfEightSpeechChunksAskForFinalisation) {
    EXPECT_EQ(spoken_turn(OP, 8), TurnEvent::ended);
    EXPECT_EQ(spoken_turn(OP, 7), TurnEvent::none);
    EXPECT_FALSE(recorder.turn_in_progress(OP));
    EXPECT_EQ(recorder.turn_number(OP), 2u);
}

TEST_F(TranscriptFixture, EachPartyEndsItsTurnAfterItsOwnSilence) {
    // Quiet chunks of half the end silence each: 0.11 s for the operator, 0.14 s for the phone party.
    struct Case {
        BridgeDirection direction;
        std::size_t half_silence_samples;
    };
    for (const Case c : {Case{OP, 1760}, Case{CL, 2240}}) {
        const Bytes half = level(0, c.half_silence_samples);
        feed(c.direction, LOUD, 8);
        recorder.track_turn(c.direction, half);
        // A single speech chunk in the pause sets the gathered silence back to zero.
        recorder.track_turn(c.direction, LOUD);
        EXPECT_EQ(recorder.track_turn(c.direction, half), TurnEvent::none);
        EXPECT_TRUE(recorder.turn_in_progress(c.direction)) << direction_text(c.direction);
        EXPECT_EQ(recorder.track_turn(c.direction, half), TurnEvent::ended) << direction_text(c.direction);
        EXPECT_FALSE(recorder.turn_in_progress(c.direction));
    }
    // The same silence that ends the operator's turn does not end the phone party's.
    const Bytes operator_end = level(0, 3520);
    feed(CL, LOUD, 8);
    recorder.track_turn(CL, operator_end);
    EXPECT_TRUE(recorder.turn_in_progress(CL));
}

TEST_F(TranscriptFixture, LiveEntriesJoinDeltasRawAndFinalEntriesCollapseBlanks) {
    spoken_turn(CL, 8);  // turn 1 of the phone party, started at 100.0, ended later
    mono.set(100.5);
    recorder.on_input_transcript(CL, " Guten  ");
    mono.set(100.75);
    recorder.on_input_transcript(CL, " Tag\n");
    recorder.on_output_transcript(CL, "Добрый");
    mono.set(101.0);
    recorder.on_first_audio(CL);
    recorder.on_output_transcript(CL, " день");

    const Json live = meta("live_translation")["client_to_operator"];
    const std::vector<std::string> live_order = {
        "id", "turn_number", "direction", "speaker_role", "source_language", "target_language", "source_text",
        "translated_text", "endpoint_latency_ms", "stt_latency_ms", "translation_latency_ms", "tts_latency_ms",
        "end_to_end_latency_ms", "live_age_ms", "updated_at"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : live.items()) keys.push_back(k);
    EXPECT_EQ(keys, live_order);
    EXPECT_EQ(live["id"], "client_to_operator:realtime-live:1");
    EXPECT_EQ(live["source_text"], "Guten   Tag");
    EXPECT_EQ(live["translated_text"], "Добрый день");
    EXPECT_EQ(live["speaker_role"], "client");
    EXPECT_EQ(live["source_language"], "de");
    EXPECT_EQ(live["target_language"], "ru");
    EXPECT_EQ(live["stt_latency_ms"], 500.0);
    EXPECT_EQ(live["translation_latency_ms"], 250.0);
    EXPECT_EQ(live["tts_latency_ms"], 250.0);
    EXPECT_EQ(live["end_to_end_latency_ms"], 1000.0);
    EXPECT_EQ(live["live_age_ms"], 1000.0);
    EXPECT_EQ(live["updated_at"], "2026-03-01T09:00:00+00:00");
    EXPECT_TRUE(live["endpoint_latency_ms"].is_number());

    Json partial = meta("transcript")[0];
    EXPECT_EQ(partial["partial"], true);
    EXPECT_EQ(partial["source_text"], "Guten   Tag");
    EXPECT_EQ(log.count("[latency] ts=101.000000 stage=realtime_translation_first_audio "
                        "direction=client_to_operator turn=1 from_speech_start_ms=1000.0"),
              1u);

    wall.advance(std::chrono::microseconds(1'500'000));
    ASSERT_TRUE(recorder.finalize_if_current(CL, 1));
    const Json transcript = meta("transcript");
    ASSERT_EQ(transcript.size(), 1u);
    const Json final_entry = transcript[0];
    const std::vector<std::string> final_order = {
        "id", "timestamp", "turn_number", "sequence_number", "direction", "speaker_role", "source_language",
        "target_language", "source_text", "translated_text", "translation_pipeline", "endpoint_latency_ms",
        "stt_latency_ms", "translation_latency_ms", "tts_latency_ms", "end_to_end_latency_ms"};
    keys.clear();
    for (const auto& [k, v] : final_entry.items()) keys.push_back(k);
    EXPECT_EQ(keys, final_order);
    EXPECT_EQ(final_entry["id"], "client_to_operator:realtime-translate:1");
    EXPECT_EQ(final_entry["timestamp"], "2026-03-01T09:00:01.500000+00:00");
    EXPECT_EQ(final_entry["source_text"], "Guten Tag");
    EXPECT_EQ(final_entry["sequence_number"], 1);
    EXPECT_FALSE(meta("live_translation").contains("client_to_operator"));
    EXPECT_EQ(meta("translation_pipeline"), "gpt-realtime-translate");
    EXPECT_EQ(meta("stt_latency_ms"), 500.0);
    EXPECT_EQ(log.count("[sip-realtime-translate] translated direction=client_to_operator "
                        "source='Guten Tag' target='Добрый день'"),
              1u);
}

TEST_F(TranscriptFixture, DeltasBeforeTheFirstTurnFormTurnZeroWhichIsNeverFinalised) {
    recorder.on_input_transcript(OP, "hello");
    recorder.on_output_transcript(OP, "hallo");
    const Json entry = meta("transcript")[0];
    EXPECT_EQ(entry["id"], "operator_to_client:realtime-live:0");
    EXPECT_TRUE(entry["live_age_ms"].is_null());
    EXPECT_TRUE(entry["stt_latency_ms"].is_null());
    recorder.finalize(OP);
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
    EXPECT_TRUE(meta("live_translation").contains("operator_to_client"));
}

TEST_F(TranscriptFixture, ATurnWithoutTranslationStaysPartialUntilTheEnd) {
    spoken_turn(OP, 8);
    recorder.on_input_transcript(OP, "hello");
    EXPECT_TRUE(recorder.finalize_if_current(OP, 1));
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
    recorder.on_output_transcript(OP, "hallo");
    EXPECT_EQ(meta("transcript")[0]["translated_text"], "hallo");
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
    recorder.finalize(OP);  // the end of the bridge
    EXPECT_FALSE(meta("transcript")[0].contains("partial"));
}

TEST_F(TranscriptFixture, DelayedFinalisationOfAnOlderOrUnfinishedTurnDoesNothing) {
    spoken_turn(OP, 8);
    recorder.on_input_transcript(OP, "one");
    recorder.on_output_transcript(OP, "eins");
    feed(OP, LOUD, 6);  // turn 2 began before the delay ran out
    EXPECT_FALSE(recorder.finalize_if_current(OP, 1));
    EXPECT_FALSE(recorder.finalize_if_current(OP, 2));  // still speaking
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
}

TEST_F(TranscriptFixture, ALateDeltaLeavesTheFinalEntryFinal) {
    spoken_turn(OP, 8);
    recorder.on_input_transcript(OP, "good");
    recorder.on_output_transcript(OP, "gut");
    recorder.finalize(OP);
    const Json final_entry = meta("transcript")[0];
    ASSERT_FALSE(final_entry.contains("partial"));
    recorder.on_output_transcript(OP, " so");
    recorder.on_input_transcript(OP, " day");
    ASSERT_EQ(meta("transcript").size(), 1u);
    EXPECT_EQ(meta("transcript")[0], final_entry);
    EXPECT_FALSE(meta("live_translation").contains("operator_to_client"));
    recorder.finalize(OP);
    EXPECT_EQ(meta("transcript")[0], final_entry);
    EXPECT_EQ(log.count("[sip-realtime-translate] translated"), 1u);

    // The next turn has live and final entries of its own.
    spoken_turn(OP, 8);
    recorder.on_input_transcript(OP, "next");
    ASSERT_EQ(meta("transcript").size(), 2u);
    EXPECT_EQ(meta("transcript")[1]["id"], "operator_to_client:realtime-live:2");
    EXPECT_EQ(meta("transcript")[1]["partial"], true);
    EXPECT_EQ(meta("transcript")[0], final_entry);
}

TEST_F(TranscriptFixture, KeepsTheNewest500Entries) {
    Json many = Json::array();
    for (int i = 0; i < 500; ++i) many.push_back({{"id", "old-" + std::to_string(i)}, {"turn_number", -1}});
    call->set_metadata("transcript", many);
    recorder.on_input_transcript(CL, "neu");
    const Json transcript = meta("transcript");
    ASSERT_EQ(transcript.size(), 500u);
    EXPECT_EQ(transcript[0]["id"], "old-1");
    EXPECT_EQ(transcript[499]["id"], "client_to_operator:realtime-live:0");
    EXPECT_EQ(meta("realtime_metrics")["turns_count"], 500);
}

TEST_F(TranscriptFixture, ForeignValuesUnderTheKeysAreReplacedNotFatal) {
    call->set_metadata("transcript", "garbage");
    call->set_metadata("live_translation", Json::array({1}));
    recorder.on_input_transcript(OP, "hi");
    EXPECT_EQ(meta("transcript").size(), 1u);
    EXPECT_TRUE(meta("live_translation").is_object());
}

TEST(RealtimeMetrics, AggregatesNumbersOnlyAndCountsRoles) {
    // Exact halves go to the even neighbour: 0.25 gives 0.2, 0.75 gives 0.8.
    const Json transcript = Json::parse(R"([
        {"speaker_role": "operator", "stt_latency_ms": 100.0, "end_to_end_latency_ms": 0.25},
        {"speaker_role": "client", "stt_latency_ms": 200.0, "end_to_end_latency_ms": 0.75, "partial": false},
        {"speaker_role": "customer", "stt_latency_ms": null, "tts_latency_ms": true},
        "not an entry"
    ])");
    const Json metrics = realtime_metrics_of(transcript);
    EXPECT_EQ(metrics.dump(),
              R"({"turns_count":3,"operator_turns_count":1,"customer_turns_count":2,)"
              R"("stt_latency_ms":150.0,"min_stt_latency_ms":100.0,"max_stt_latency_ms":200.0,)"
              R"("end_to_end_latency_ms":0.5,"min_end_to_end_latency_ms":0.2,"max_end_to_end_latency_ms":0.8})");
}

TEST_F(TranscriptFixture, TopLevelMeansFollowTheAggregates) {
    Json transcript = Json::array();
    transcript.push_back({{"direction", "x"}, {"turn_number", 1}, {"speaker_role", "operator"}, {"stt_latency_ms", 100.0}});
    transcript.push_back({{"direction", "x"}, {"turn_number", 2}, {"speaker_role", "client"}, {"stt_latency_ms", 200.0}});
    call->set_metadata("transcript", transcript);
    call->set_metadata("tts_latency_ms", 42.0);
    recorder.on_input_transcript(CL, "hallo");  // a third, partial entry with null figures
    EXPECT_EQ(meta("realtime_metrics")["stt_latency_ms"], 150.0);
    EXPECT_EQ(meta("realtime_metrics")["turns_count"], 3);
    EXPECT_EQ(meta("stt_latency_ms"), 150.0);
    EXPECT_EQ(meta("tts_latency_ms"), 42.0);  // never removed
}

}  // namespace
}  // namespace quorvel::backend
