// What the phone bridge's live transcript costs per transcript delta, early in a call and after
// the transcript holds its 500 entries, measured on the recorder alone over a simulated dense call:
// turns of both parties one after the other, each with word-sized source and translation deltas
// every 40 ms and a final entry at its end. The clocks are simulated, so the run takes only the CPU
// it measures; the publish callbacks run when the simulated clock reaches them, as the bridge's
// timer would run them.
//
// Reported per mode (every delta published at once, and published at most every interval): CPU of
// this thread per delta (the final entries included) over the first turns, and over as many turns
// once the transcript is full; the goal is the second within 20 % of the first.
//
// usage: realtime_transcript_bench [--turns N] [--deltas K] [--window W] [--interval S]

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/realtime/realtime_transcript.hpp"
#include "bench/common/measurement.hpp"
#include "common/clock.hpp"
#include "common/logger.hpp"
#include "domain/call/call_session.hpp"
#include "infrastructure/media/pcm16.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

struct Options {
    int turns = 800;      // of both parties together
    int deltas = 12;      // source and as many translation deltas per turn
    int window = 100;     // turns measured at the start and at the end
    double interval = RealtimeTranscriptRecorder::DEFAULT_PUBLISH_INTERVAL_SECONDS;
};

struct Figures {
    double early_us = 0.0;  // per delta
    double late_us = 0.0;
    std::size_t entries = 0;
};

Figures run(const Options& o, double interval) {
    ManualMonotonicClock mono{1000.0};
    ManualWallClock wall{utc_now()};
    std::vector<std::pair<double, std::function<void()>>> due;
    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Olga", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC)});
    RealtimeTranscriptRecorder recorder(
        call, {"operator", "ru", "de"}, {"client", "de", "ru"}, mono, wall, interval,
        [&](double delay, std::function<void()> callback) { due.emplace_back(mono.now() + delay, std::move(callback)); });
    double callback_cpu = 0.0;  // of the scheduled publishes, which run as the clock advances
    const auto advance = [&](double seconds) {
        mono.advance(seconds);
        wall.advance(std::chrono::microseconds(static_cast<long long>(seconds * 1e6)));
        while (!due.empty()) {
            auto next = std::min_element(due.begin(), due.end(), [](auto& a, auto& b) { return a.first < b.first; });
            if (next->first > mono.now()) break;
            auto callback = std::move(next->second);
            due.erase(next);
            const double t0 = bench::thread_cpu_seconds();
            callback();
            callback_cpu += bench::thread_cpu_seconds() - t0;
        }
    };
    const Bytes loud = infrastructure::pcm16::from_samples(std::vector<std::int16_t>(320, 1000));
    const Bytes quiet = infrastructure::pcm16::from_samples(std::vector<std::int16_t>(320, 0));
    const char* words[] = {" Guten", " Tag,", " ich", " rufe", " wegen", " der", " Rechnung", " an."};
    const char* translated[] = {" Добрый", " день,", " я", " звоню", " по", " поводу", " счёта."};

    double early = 0.0, late = 0.0;
    for (int turn = 0; turn < o.turns; ++turn) {
        const BridgeDirection d = turn % 2 == 0 ? BridgeDirection::operator_to_client : BridgeDirection::client_to_operator;
        for (int i = 0; i < 8; ++i) recorder.track_turn(d, loud);
        while (recorder.turn_in_progress(d)) recorder.track_turn(d, quiet);
        callback_cpu = 0.0;
        double cpu = 0.0;
        for (int k = 0; k < o.deltas; ++k) {
            advance(0.04);
            double t0 = bench::thread_cpu_seconds();
            recorder.on_input_transcript(d, words[k % 8]);
            cpu += bench::thread_cpu_seconds() - t0;
            advance(0.04);
            t0 = bench::thread_cpu_seconds();
            recorder.on_output_transcript(d, translated[k % 7]);
            cpu += bench::thread_cpu_seconds() - t0;
        }
        advance(0.04);
        const double t0 = bench::thread_cpu_seconds();
        recorder.finalize_if_current(d, recorder.turn_number(d));
        cpu += bench::thread_cpu_seconds() - t0 + callback_cpu;
        if (turn < o.window) early += cpu;
        if (turn >= o.turns - o.window) late += cpu;
    }
    const double deltas = double(o.window) * double(2 * o.deltas);
    return {early / deltas * 1e6, late / deltas * 1e6, call->get_metadata_value("transcript").size()};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--turns")) o.turns = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--deltas")) o.deltas = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--window")) o.window = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--interval")) o.interval = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--turns N] [--deltas K] [--window W] [--interval S]\n", argv[0]);
            return 2;
        }
    }
    if (o.turns < 2 * o.window + 500) {
        std::fprintf(stderr, "--turns must leave room for 500 entries between the two windows\n");
        return 2;
    }
    set_log_sink([](std::string_view) {});  // the per-turn lines are not what is measured
    std::printf("live transcript: %d turns, %d source and %d translation deltas each, every 40 ms\n", o.turns,
                o.deltas, o.deltas);
    for (const double interval : {0.0, o.interval}) {
        const Figures f = run(o, interval);
        std::printf("publish %-22s first %d turns %7.2f us/delta | last %d turns (%zu entries) %7.2f us/delta | "
                    "ratio %.2f (goal <= 1.20)\n",
                    interval == 0.0 ? "at every delta:" : ("every " + std::to_string(interval).substr(0, 4) + " s:").c_str(),
                    o.window, f.early_us, o.window, f.entries, f.late_us, f.late_us / f.early_us);
    }
    return 0;
}
