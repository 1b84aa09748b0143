// Many realtime translation sessions held at once on one event loop, against the fake OpenAI service
// (in this process, or the fake-openai-server program given by --base-url).
//
// Reported: the time to open and configure all sessions, then for R rounds in which every session
// appends 20 ms of 16 kHz speech, the time from an append until its translated audio comes back
// (P50/P99/max), the process CPU time per session-second of audio, and the peak resident memory.
//
// usage: realtime_sessions_bench [--sessions N] [--rounds R] [--base-url URL --api-key KEY]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "backend/realtime/realtime_translation_session.hpp"
#include "common/env.hpp"
#include "tests/support/fake_openai_server.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 + double(u.ru_stime.tv_sec) +
           double(u.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 1000;
    int rounds = 50;
    std::string base_url;
    std::string api_key = "bench-key";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        else if (a == "--base-url") base_url = argv[i + 1];
        else if (a == "--api-key") api_key = argv[i + 1];
    }
    std::unique_ptr<testing::FakeOpenAIServer> fake;
    if (base_url.empty()) {
        testing::FakeOpenAIOptions o;
        o.api_key = api_key;
        fake = std::make_unique<testing::FakeOpenAIServer>(o);
        base_url = fake->base_url();
    }
    ::setenv("OPENAI_BASE_URL", base_url.c_str(), 1);

    boost::asio::io_context loop;
    std::vector<std::unique_ptr<backend::RealtimeTranslationSession>> all;
    std::vector<Clock::time_point> sent(sessions);
    std::vector<double> latencies_ms;
    int connected = 0, failed = 0, answered = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point ready_at;
    const std::vector<std::uint8_t> chunk(640, 0);
    int round = 0;

    std::function<void()> next_round = [&] {
        if (round == rounds) {
            for (auto& s : all) s->close();
            return;
        }
        ++round;
        answered = 0;
        for (int i = 0; i < sessions; ++i) {
            sent[i] = Clock::now();
            all[i]->append_pcm16(chunk);
        }
    };

    for (int i = 0; i < sessions; ++i) {
        backend::RealtimeTranslationSessionOptions o;
        o.api_key = api_key;
        o.target_language_code = i % 2 ? "de" : "ru";
        o.on_audio_delta = [&, i](const backend::RealtimeTranslationAudioDelta&) {
            latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent[i]).count());
            if (++answered == sessions) boost::asio::post(loop, next_round);
        };
        all.push_back(std::make_unique<backend::RealtimeTranslationSession>(loop, o));
    }
    for (auto& s : all) {
        s->connect([&](std::exception_ptr e) {
            e ? ++failed : ++connected;
            if (connected + failed == sessions) {
                ready_at = Clock::now();
                if (failed == 0) next_round();
            }
        });
    }
    const double cpu_before = cpu_seconds();
    loop.run();
    const double cpu = cpu_seconds() - cpu_before;

    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("sessions=%d connected=%d failed=%d\n", sessions, connected, failed);
    std::printf("open_all_ms=%.1f\n", std::chrono::duration<double, std::milli>(ready_at - start).count());
    std::printf("rounds=%d round_trip_ms p50=%.2f p99=%.2f max=%.2f\n", rounds, percentile(latencies_ms, 0.5),
                percentile(latencies_ms, 0.99), percentile(latencies_ms, 1.0));
    const double audio_seconds = double(sessions) * rounds * 0.02;
    std::printf("cpu_s=%.2f cpu_per_audio_s=%.4f (client and in-process fake together)\n", cpu,
                audio_seconds > 0 ? cpu / audio_seconds : 0.0);
    std::printf("peak_rss_mib=%.1f\n", double(u.ru_maxrss) / 1024.0);
    all.clear();
    return failed == 0 ? 0 : 1;
}
