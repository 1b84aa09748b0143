/*
 * Drives a recorder that turns the audio chunks and text deltas of a two-way translated call into
 * transcript, live and metrics entries in the call's metadata. Chunks given to track_turn start,
 * number and end the turns of each direction; text deltas join the current turn as a partial
 * entry, which finalisation replaces by a final one. Clocks moved by hand feed the latencies and
 * timestamps, so the expected figures are exact. The later tests add a publish interval and a
 * scheduler, and check that delayed publishing ends in the same metadata as publishing every
 * change at once.
 */
#include "backend/realtime/realtime_transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// Every sample has the same value, so the level of a chunk is plain: 1000 counts as speech in
// these tests and 0 as silence. The default 320 samples last 0.02 s at 16 kHz.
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
    // Members are initialised in the order of their declaration, so the call and both clocks must
    // stay above the recorder that receives them.
    RealtimeTranscriptRecorder recorder{call, {"operator", "ru", "de"}, {"client", "de", "ru"}, mono, wall};
    testing::LogCapture log;

    // Gives one event per chunk. The clock is not moved here: a turn ends by the length of the
    // quiet chunks, not by the time that passes between calls.
    std::vector<TurnEvent> feed(BridgeDirection d, const Bytes& chunk, int times) {
        std::vector<TurnEvent> events;
        for (int i = 0; i < times; ++i) events.push_back(recorder.track_turn(d, chunk));
        return events;
    }
    // A turn with `voiced` speech chunks in all, then enough silence to end it.
    TurnEvent spoken_turn(BridgeDirection d, int voiced) {
        feed(d, LOUD, voiced);
        TurnEvent last = TurnEvent::none;
        // Stops at the chunk that ends the turn, so `last` is that chunk's event. The limit of 20
        // chunks is 0.4 s of silence, more than the 0.28 s that is enough for the phone party.
        // With fewer than six voiced chunks no turn starts, the loop is skipped and the result is
        // none.
        for (int i = 0; i < 20 && recorder.turn_in_progress(d); ++i) last = recorder.track_turn(d, QUIET);
        return last;
    }
    Json meta(const char* key) { return call->get_metadata_value(key); }
};

TEST_F(TranscriptFixture, SixSpeechChunksInARowStartATurn) {
    auto events = feed(OP, LOUD, 5);
    EXPECT_EQ(events, std::vector<TurnEvent>(5, TurnEvent::none));
    EXPECT_EQ(recorder.track_turn(OP, QUIET), TurnEvent::none);  // the count starts again
    // Ten speech chunks have come by now, but the quiet one split them into two runs of five, so
    // no turn has started.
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
    // Seven chunks are enough to start a turn but one short of asking for finalisation, so its end
    // is reported as none. The turn still uses up a number, which is why the next check expects 2.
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
        // Quiet gathered since the speech chunk is one half only. Without the reset the operator
        // would already have 0.11 + 0.11 = 0.22 s here and the turn would end one chunk early.
        EXPECT_EQ(recorder.track_turn(c.direction, half), TurnEvent::none);
        EXPECT_TRUE(recorder.turn_in_progress(c.direction)) << direction_text(c.direction);
        EXPECT_EQ(recorder.track_turn(c.direction, half), TurnEvent::ended) << direction_text(c.direction);
        EXPECT_FALSE(recorder.turn_in_progress(c.direction));
    }
    // The same silence that ends the operator's turn does not end the phone party's.
    const Bytes operator_end = level(0, 3520);
    feed(CL, LOUD, 8);
    // 3520 samples are 0.22 s, the operator's full end silence but short of the 0.28 s that ended
    // the phone party's turn above.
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
    // Comparing the keys as a sequence checks their order as well as their presence, so a
    // reordering of the entry's fields fails here.
    EXPECT_EQ(keys, live_order);
    EXPECT_EQ(live["id"], "client_to_operator:realtime-live:1");
    // The deltas " Guten  " and " Tag\n" are joined as they come and trimmed only at the ends, so
    // the two blanks and the one between the words add up to three.
    EXPECT_EQ(live["source_text"], "Guten   Tag");
    EXPECT_EQ(live["translated_text"], "Добрый день");
    EXPECT_EQ(live["speaker_role"], "client");
    EXPECT_EQ(live["source_language"], "de");
    EXPECT_EQ(live["target_language"], "ru");
    // Counted from the speech start at 100.0 to the first source delta at 100.5; the second delta
    // at 100.75 does not move it.
    EXPECT_EQ(live["stt_latency_ms"], 500.0);
    // From the first source delta at 100.5 to the first translated one at 100.75.
    EXPECT_EQ(live["translation_latency_ms"], 250.0);
    // From the first translated delta at 100.75 to the first audio at 101.0.
    EXPECT_EQ(live["tts_latency_ms"], 250.0);
    EXPECT_EQ(live["end_to_end_latency_ms"], 1000.0);
    // The age runs from the speech start to the latest delta at 101.0, not from the first text at
    // 100.5.
    EXPECT_EQ(live["live_age_ms"], 1000.0);
    EXPECT_EQ(live["updated_at"], "2026-03-01T09:00:00+00:00");
    EXPECT_TRUE(live["endpoint_latency_ms"].is_number());

    // The transcript holds the same running text as the live entry, marked as partial until the
    // turn is finalised.
    Json partial = meta("transcript")[0];
    EXPECT_EQ(partial["partial"], true);
    EXPECT_EQ(partial["source_text"], "Guten   Tag");
    EXPECT_EQ(log.count("[latency] ts=101.000000 stage=realtime_translation_first_audio "
                        "direction=client_to_operator turn=1 from_speech_start_ms=1000.0"),
              1u);

    wall.advance(std::chrono::microseconds(1'500'000));
    ASSERT_TRUE(recorder.finalize_if_current(CL, 1));
    const Json transcript = meta("transcript");
    // The final entry takes the place of the partial one instead of being added after it.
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
    // The wall clock was moved by 1.5 s after the last delta, so this is the time of the
    // finalisation and not that of the text.
    EXPECT_EQ(final_entry["timestamp"], "2026-03-01T09:00:01.500000+00:00");
    // The final text has its inner blanks collapsed: the three of the live entry become one.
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
    // No turn has started, so there is no speech start from which an age or a latency could be
    // measured.
    EXPECT_TRUE(entry["live_age_ms"].is_null());
    EXPECT_TRUE(entry["stt_latency_ms"].is_null());
    // Even the unconditional finalisation leaves turn zero alone: its entry stays partial and its
    // live entry stays in place.
    recorder.finalize(OP);
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
    EXPECT_TRUE(meta("live_translation").contains("operator_to_client"));
}

TEST_F(TranscriptFixture, ATurnWithoutTranslationStaysPartialUntilTheEnd) {
    spoken_turn(OP, 8);
    recorder.on_input_transcript(OP, "hello");
    // True although the entry stays partial: the result says that turn 1 is still the current one
    // and has ended, not that a final entry was written.
    EXPECT_TRUE(recorder.finalize_if_current(OP, 1));
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
    // The turn was left open, so a translation that comes after the delayed finalisation still
    // joins its entry.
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
    // The number handed in must be that of the current turn, which is 2 by now. A delay started
    // for turn 1 therefore cannot close the turn that came after it.
    EXPECT_FALSE(recorder.finalize_if_current(OP, 1));
    EXPECT_FALSE(recorder.finalize_if_current(OP, 2));  // still speaking
    // Turn 2 has no text yet and so no entry; the first item is still turn 1, left partial by both
    // refusals.
    EXPECT_EQ(meta("transcript")[0]["partial"], true);
}

TEST_F(TranscriptFixture, ALateDeltaLeavesTheFinalEntryFinal) {
    spoken_turn(OP, 8);
    recorder.on_input_transcript(OP, "good");
    recorder.on_output_transcript(OP, "gut");
    recorder.finalize(OP);
    const Json final_entry = meta("transcript")[0];
    ASSERT_FALSE(final_entry.contains("partial"));
    // Turn 1 is still the current turn, so these deltas belong to it. They must neither change the
    // final entry nor bring back a live or partial one beside it.
    recorder.on_output_transcript(OP, " so");
    recorder.on_input_transcript(OP, " day");
    ASSERT_EQ(meta("transcript").size(), 1u);
    EXPECT_EQ(meta("transcript")[0], final_entry);
    EXPECT_FALSE(meta("live_translation").contains("operator_to_client"));
    // Finalising the same turn again must not take in the late text, nor log the translation a
    // second time.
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
    // No turn of the recorder has these ids or a turn number of -1, so the new delta adds an entry
    // instead of updating one of these.
    for (int i = 0; i < 500; ++i) many.push_back({{"id", "old-" + std::to_string(i)}, {"turn_number", -1}});
    call->set_metadata("transcript", many);
    recorder.on_input_transcript(CL, "neu");
    const Json transcript = meta("transcript");
    ASSERT_EQ(transcript.size(), 500u);
    // With the new entry there would be 501, so the oldest, "old-0", is dropped and the list
    // begins at "old-1".
    EXPECT_EQ(transcript[0]["id"], "old-1");
    EXPECT_EQ(transcript[499]["id"], "client_to_operator:realtime-live:0");
    // The metrics are counted over the trimmed list: 500 turns, not 501.
    EXPECT_EQ(meta("realtime_metrics")["turns_count"], 500);
}

TEST_F(TranscriptFixture, ForeignValuesUnderTheKeysAreReplacedNotFatal) {
    call->set_metadata("transcript", "garbage");
    call->set_metadata("live_translation", Json::array({1}));
    // Finds a string where the array should be and an array where the object should be; the
    // recorder starts both values afresh instead of failing on their type.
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
    // Three items are objects and count as turns; the bare string does not. Both "client" and
    // "customer" go into the customer count.
    const Json metrics = realtime_metrics_of(transcript);
    // The mean of 100 and 200 is 150, with the null left out and not taken as zero. The boolean is
    // no number either, so there are no tts keys at all: a figure without any numeric value is
    // omitted.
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
    // Three entries but two figures: (100 + 200) / 2 = 150, as the null of the new partial entry
    // is skipped.
    EXPECT_EQ(meta("realtime_metrics")["stt_latency_ms"], 150.0);
    EXPECT_EQ(meta("realtime_metrics")["turns_count"], 3);
    EXPECT_EQ(meta("stt_latency_ms"), 150.0);
    EXPECT_EQ(meta("tts_latency_ms"), 42.0);  // never removed
}

// Holds the recorder's publish callbacks until the test's clock reaches them, as the bridge's timer
// would.
struct ManualScheduler {
    const ManualMonotonicClock& clock;
    // Pairs of due time and callback, kept in the order of the requests and not sorted by time.
    std::vector<std::pair<double, std::function<void()>>> due;
    // Counts every request ever made, while `due` shrinks as callbacks run, so a test can tell
    // that no further one was asked for.
    int requests = 0;

    RealtimeTranscriptRecorder::PublishScheduler hook() {
        // The callback holds a pointer to this scheduler, so it must stay in place and outlive the
        // recorder that got the hook. The delay is relative; it is stored as a point in time on
        // the clock.
        return [this](double delay, std::function<void()> callback) {
            ++requests;
            due.emplace_back(clock.now() + delay, std::move(callback));
        };
    }
    // Runs the callbacks whose time has come, earliest first.
    void run_due() {
        // Looks for the earliest one anew in each round, because a callback may itself ask for
        // another.
        for (;;) {
            auto next = std::min_element(due.begin(), due.end(),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
            // On an empty list min_element gives the end, so this test must come before the
            // element is read. A callback due exactly now still runs.
            if (next == due.end() || next->first > clock.now()) return;
            auto callback = std::move(next->second);
            due.erase(next);
            // Moved out and erased before it runs: a request made inside the callback could make
            // the vector grow and leave `next` and the running function dangling.
            callback();
        }
    }
};

// Gives each recorder under comparison a call of its own with equal fields, so that they write to
// separate metadata.
std::shared_ptr<CallSession> new_call() {
    return std::make_shared<CallSession>(
        domain::CallSessionFields{.profile = domain::UserProfile::create("Olga", "ru", "de"),
                                  .conversation = std::make_shared<domain::ConversationSession>(
                                      domain::TranslationMode::CLASSIC)});
}

// What a transcript shows, one line per item: id, texts, and whether it is partial.
std::vector<std::string> rows(const Json& transcript) {
    std::vector<std::string> out;
    for (const auto& item : transcript) {
        // Whether an entry is partial is read from the presence of the key, not its value. Times
        // and latencies are left out here; the comparison of the whole metadata covers them.
        out.push_back(item["id"].get<std::string>() + " " + item["source_text"].get<std::string>() + "|" +
                      item["translated_text"].get<std::string>() + (item.contains("partial") ? " partial" : ""));
    }
    return out;
}

// One event for a recorder. The text stays empty for kinds that carry none.
struct Step {
    enum Kind { speak, input, output, audio, finalize } kind;
    BridgeDirection direction;
    std::string text{};
};
Step speak(BridgeDirection d) { return {Step::speak, d}; }  // a turn of 8 speech chunks, ended by silence
Step in(BridgeDirection d, std::string text) { return {Step::input, d, std::move(text)}; }
Step out(BridgeDirection d, std::string text) { return {Step::output, d, std::move(text)}; }
Step audio(BridgeDirection d) { return {Step::audio, d}; }
Step finalize(BridgeDirection d) { return {Step::finalize, d}; }  // the delayed finalisation comes

// `live` may be left out where every turn is final once the steps are done.
struct PublishCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> shown;     // the transcript once everything pending is published
    std::vector<std::string> at_end;    // after the bridge ended
    std::vector<std::string> live = {};  // directions in "live_translation" before the end
};

// 260 finalised turns of each party, and one partial turn: the oldest 21 entries go.
PublishCase many_turns() {
    PublishCase c{"the newest 500 entries stay", {}, {}, {}};
    std::vector<std::string> all;
    for (int i = 1; i <= 260; ++i) {
        for (const BridgeDirection d : {OP, CL}) {
            const std::string n = std::to_string(i), dir(direction_text(d));
            // Each turn is finalised before the next one of its direction starts, while its number
            // is still the current one.
            c.steps.insert(c.steps.end(), {speak(d), in(d, "s" + n), out(d, "t" + n), finalize(d)});
            all.push_back(dir + ":realtime-translate:" + n + " s" + n + "|t" + n);
        }
    }
    c.steps.insert(c.steps.end(), {speak(OP), in(OP, "last")});
    all.push_back("operator_to_client:realtime-live:261 last| partial");
    // 520 final entries and one partial make 521, so 21 go: turns 1 to 10 of both parties and turn
    // 11 of the operator. The first one shown is the client's turn 11.
    c.shown.assign(all.end() - 500, all.end());
    // The last turn has no translation, so the end of the bridge leaves it partial and the list
    // does not change.
    c.at_end = c.shown;
    c.live = {"operator_to_client"};
    return c;
}

// Every case runs twice over the same clocks: publishing every change at once, and at most every
// 0.25 s with the pending one published by the scheduled callback. Once nothing is pending, both
// calls' metadata must be the same, and show the expected entries.
TEST(RealtimeTranscriptPublishing, BoundedRatePublishesWhatEveryDeltaWouldHave) {
    // Some expectations rest on less obvious rules. Finalising closes just the current turn of a
    // direction, so the operator's turn 1, overtaken by turn 2, stays partial even at the end. A
    // delta of blanks alone makes no entry, so in the last hand-written case the operator comes
    // first although the client's delta came before.
    const std::vector<PublishCase> cases = {
        {"a partial entry",
         {speak(CL), in(CL, " Guten  "), in(CL, "Tag "), out(CL, "Добрый"), audio(CL), out(CL, " день")},
         {"client_to_operator:realtime-live:1 Guten  Tag|Добрый день partial"},
         {"client_to_operator:realtime-translate:1 Guten Tag|Добрый день"},
         {"client_to_operator"}},
        {"a final entry",
         {speak(OP), in(OP, "good"), in(OP, " day"), out(OP, "guten"), out(OP, " Tag"), audio(OP), finalize(OP)},
         {"operator_to_client:realtime-translate:1 good day|guten Tag"},
         {"operator_to_client:realtime-translate:1 good day|guten Tag"}},
        {"two directions interleaved, a new turn before the last one was published",
         {speak(OP), in(OP, "one"), speak(CL), in(CL, "zwei"), out(OP, "eins"), out(CL, "two"), speak(OP),
          in(OP, "three"), finalize(CL), out(OP, "drei")},
         {"operator_to_client:realtime-live:1 one|eins partial", "client_to_operator:realtime-translate:1 zwei|two",
          "operator_to_client:realtime-live:2 three|drei partial"},
         {"operator_to_client:realtime-live:1 one|eins partial", "client_to_operator:realtime-translate:1 zwei|two",
          "operator_to_client:realtime-translate:2 three|drei"},
         {"operator_to_client"}},
        {"a turn finalised before any output stays partial until the end",
         {speak(OP), in(OP, "hello"), finalize(OP), out(OP, "hal"), out(OP, "lo")},
         {"operator_to_client:realtime-live:1 hello|hallo partial"},
         {"operator_to_client:realtime-translate:1 hello|hallo"},
         {"operator_to_client"}},
        {"a late delta leaves the final entry as it is",
         {speak(CL), in(CL, "ja"), out(CL, "да"), finalize(CL), out(CL, " конечно"), in(CL, " klar")},
         {"client_to_operator:realtime-translate:1 ja|да"},
         {"client_to_operator:realtime-translate:1 ja|да"}},
        {"entries enter in the order they first had text",
         {in(CL, "  "), in(OP, "hi"), in(CL, "du"), out(OP, "hallo")},
         {"operator_to_client:realtime-live:0 hi|hallo partial", "client_to_operator:realtime-live:0 du| partial"},
         {"operator_to_client:realtime-live:0 hi|hallo partial", "client_to_operator:realtime-live:0 du| partial"},
         {"operator_to_client", "client_to_operator"}},
        many_turns(),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualMonotonicClock mono{100.0};
        ManualWallClock wall{parse_iso("2026-03-01T09:00:00+00:00").instant};
        // Declared before the recorders, so it is destroyed after them and their hook stays valid.
        ManualScheduler scheduler{mono};
        const auto every_call = new_call(), bounded_call = new_call();
        // An interval of 0.0 publishes every change at once and needs no scheduler; this recorder
        // sets the standard for the other.
        RealtimeTranscriptRecorder every{every_call, {"operator", "ru", "de"}, {"client", "de", "ru"}, mono, wall, 0.0};
        RealtimeTranscriptRecorder bounded{bounded_call, {"operator", "ru", "de"}, {"client", "de", "ru"},
                                           mono,          wall,
                                           0.25,          scheduler.hook()};
        testing::LogCapture quiet;
        // Both clocks move by the same amount before the callbacks run, so a callback sees the new
        // time on either.
        const auto advance = [&](double seconds) {
            mono.advance(seconds);
            wall.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
            scheduler.run_due();
        };
        for (const Step& step : c.steps) {
            // Both recorders take the step before the clocks move, so they see it at the same
            // instant and their latencies can be compared exactly.
            for (RealtimeTranscriptRecorder* r : {&every, &bounded}) {
                switch (step.kind) {
                    case Step::speak:
                        // Eight speech chunks are the least that asks for finalisation; quiet ones
                        // then follow until the recorder itself ends the turn, as the two
                        // directions need different numbers of them.
                        for (int i = 0; i < 8; ++i) r->track_turn(step.direction, LOUD);
                        while (r->turn_in_progress(step.direction)) r->track_turn(step.direction, QUIET);
                        break;
                    case Step::input: r->on_input_transcript(step.direction, step.text); break;
                    case Step::output: r->on_output_transcript(step.direction, step.text); break;
                    case Step::audio: r->on_first_audio(step.direction); break;
                    case Step::finalize:
                        // Passing the current number stands for a delay that ran out before
                        // another turn began.
                        r->finalize_if_current(step.direction, r->turn_number(step.direction));
                        break;
                }
            }
            // At 0.04 s a step, about six steps fall into one interval of 0.25 s, so several
            // changes gather before a callback publishes them.
            advance(0.04);  // deltas come faster than the publish interval
        }
        advance(1.0);  // the pending publish is due
        // The text includes "updated_at" and "live_age_ms", so a delayed publish has to carry the
        // time of its last change and not the later time at which the callback ran.
        EXPECT_EQ(json_dumps(bounded_call->get_metadata()), json_dumps(every_call->get_metadata()));
        EXPECT_EQ(rows(bounded_call->get_metadata_value("transcript")), c.shown);
        std::vector<std::string> live;
        const Json live_translation = bounded_call->get_metadata_value("live_translation");
        for (const auto& [direction, entry] : live_translation.items()) live.push_back(direction);
        // The order counts as well: directions appear in the order in which their live entries
        // were made.
        EXPECT_EQ(live, c.live);

        // Ends the bridge for both directions. The clocks are not moved afterwards, so the
        // finalisation has to publish by itself, without the help of a callback.
        for (RealtimeTranscriptRecorder* r : {&every, &bounded}) {
            for (const BridgeDirection d : BRIDGE_DIRECTIONS) r->finalize(d);
        }
        EXPECT_EQ(json_dumps(bounded_call->get_metadata()), json_dumps(every_call->get_metadata()));
        EXPECT_EQ(rows(bounded_call->get_metadata_value("transcript")), c.at_end);
    }
}

// The inherited recorder writes to the same call, so the tests here feed just `bounded`; otherwise
// the entries of the two would mix.
struct BoundedRateFixture : TranscriptFixture {
    ManualScheduler scheduler{mono};
    // Held by pointer so that a test can destroy it early. It stands after the scheduler and so is
    // destroyed before it, as its hook points there.
    std::unique_ptr<RealtimeTranscriptRecorder> bounded = std::make_unique<RealtimeTranscriptRecorder>(
        call, TranscriptParty{"operator", "ru", "de"}, TranscriptParty{"client", "de", "ru"}, mono, wall, 0.25,
        scheduler.hook());

    // A missing item gives an empty text, so a check fails with a readable difference instead of
    // reading past the end.
    std::string shown_source(std::size_t item = 0) {
        const Json transcript = meta("transcript");
        return transcript.size() > item ? transcript[item]["source_text"].get<std::string>() : "";
    }
};

TEST_F(BoundedRateFixture, DeltasWithinAnIntervalArePublishedOnceByTheScheduledCallback) {
    for (int i = 0; i < 8; ++i) bounded->track_turn(CL, LOUD);
    bounded->on_input_transcript(CL, "eins");  // the first change goes out at once
    EXPECT_EQ(shown_source(), "eins");
    for (const char* word : {" zwei", " drei", " vier"}) {
        mono.advance(0.05);
        bounded->on_input_transcript(CL, word);
    }
    EXPECT_EQ(shown_source(), "eins");
    EXPECT_EQ(meta("live_translation")["client_to_operator"]["source_text"], "eins");
    // Three deltas came within the interval, but the first already asked for a callback and the
    // others wait for the same one.
    ASSERT_EQ(scheduler.requests, 1);
    // The last publish was at 100.0, so the delta at 100.05 asked for a delay of 0.2 s.
    EXPECT_DOUBLE_EQ(scheduler.due[0].first, 100.25);  // the rest of the interval

    mono.set(100.26);
    scheduler.run_due();
    EXPECT_EQ(shown_source(), "eins zwei drei vier");
    EXPECT_EQ(meta("live_translation")["client_to_operator"]["source_text"], "eins zwei drei vier");
    // The last delta came at 100.15 and the speech began at 100.0, which gives 150 ms although the
    // callback ran at 100.26.
    EXPECT_EQ(meta("live_translation")["client_to_operator"]["live_age_ms"], 150.0);  // as of the last delta
    EXPECT_EQ(meta("realtime_metrics")["turns_count"], 1);

    // Once the interval has passed, a delta goes out at once without asking for a callback.
    mono.advance(0.3);
    // Now at 100.56, 0.3 s after the publish at 100.26 and so past the interval of 0.25 s.
    bounded->on_input_transcript(CL, " fünf");
    EXPECT_EQ(shown_source(), "eins zwei drei vier fünf");
    EXPECT_EQ(scheduler.requests, 1);
}

TEST_F(BoundedRateFixture, AFinalEntryAndTheEndPublishAtOnce) {
    for (int i = 0; i < 8; ++i) bounded->track_turn(CL, LOUD);
    bounded->on_input_transcript(CL, "Guten");
    mono.advance(0.05);
    bounded->on_input_transcript(CL, " Tag");
    bounded->on_output_transcript(CL, "Добрый день");
    // The first delta was published at once; " Tag" asked for the callback and the translation
    // joined the same pending publish.
    ASSERT_EQ(scheduler.requests, 1);
    while (bounded->turn_in_progress(CL)) bounded->track_turn(CL, QUIET);

    // The finalisation does not wait for the interval, and takes the pending deltas with it.
    ASSERT_TRUE(bounded->finalize_if_current(CL, 1));
    Json transcript = meta("transcript");
    ASSERT_EQ(transcript.size(), 1u);
    EXPECT_EQ(transcript[0]["id"], "client_to_operator:realtime-translate:1");
    EXPECT_EQ(transcript[0]["source_text"], "Guten Tag");
    EXPECT_FALSE(meta("live_translation").contains("client_to_operator"));
    mono.advance(0.5);
    // The callback asked for at 100.05 was due at 100.25 and is not withdrawn by the finalisation,
    // so it still runs here.
    scheduler.run_due();  // the callback finds nothing left to do
    EXPECT_EQ(meta("transcript"), transcript);

    // The operator's deltas within the next interval are still pending when the bridge ends.
    bounded->on_input_transcript(OP, "bis");
    mono.advance(0.05);
    bounded->on_output_transcript(OP, "пока");
    EXPECT_EQ(meta("transcript")[1]["translated_text"], "");
    for (const BridgeDirection d : BRIDGE_DIRECTIONS) bounded->finalize(d);
    // The operator never started a turn, so this is turn zero: it is not made final, but the call
    // still publishes its pending text.
    EXPECT_EQ(meta("transcript")[1]["translated_text"], "пока");
    // For the same reason the live entry is still there, now with the full text.
    EXPECT_EQ(meta("live_translation")["operator_to_client"]["translated_text"], "пока");
}

TEST_F(BoundedRateFixture, ACallbackThatOutlivesTheRecorderDoesNothing) {
    bounded->on_input_transcript(OP, "a");
    mono.advance(0.01);
    bounded->on_input_transcript(OP, "b");
    ASSERT_EQ(scheduler.due.size(), 1u);
    // The scheduler keeps the callback after its recorder is gone, so the callback must notice
    // this before it touches any of the recorder's state.
    bounded.reset();
    mono.advance(1.0);
    scheduler.run_due();
    // The pending text would have been "ab". Neither the destructor nor the late callback
    // publishes it, so the last published "a" stays.
    EXPECT_EQ(meta("transcript")[0]["source_text"], "a");
}

}  // namespace
}  // namespace quorvel::backend
