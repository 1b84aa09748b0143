// What a realtime turn costs the server.
//
// 1. CPU per 20 ms frame: N connections each stream T seconds of 16 kHz speech, frame by frame, into
//    a realtime transcription session (resampling to 24 kHz, Base64, the append event, the commit of
//    every 2.4 s window with its 0.4 s reseed) against the in-process fake OpenAI service. Counted:
//    CPU of the connections' event loop thread and of the socket loop thread only (the fake's own
//    thread is left out), divided by the frames.
//
// usage: realtime_turns_bench [--connections 1,50] [--seconds S]

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "backend/http/worker_pool.hpp"
#include "backend/realtime/realtime_transcription_session.hpp"
#include "backend/realtime/strand_task_loop.hpp"
#include "common/logger.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"
#include "tests/support/fake_openai_server.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

double cpu_of(pthread_t thread) {
    clockid_t id{};
    if (pthread_getcpuclockid(thread, &id) != 0) return 0.0;
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Bytes speech_frame(std::size_t offset) {
    std::vector<double> s(320);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 3000.0 * std::sin(2.0 * M_PI * 220.0 * double(i + offset) / 16000.0);
    return infrastructure::pcm16::from_samples(infrastructure::pcm16::from_reals(s));
}

std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

// One event loop thread, as the server's connections share them.
struct Loop {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{boost::asio::make_work_guard(ioc)};
    std::thread thread{[this] { ioc.run(); }};
    ~Loop() {
        guard.reset();
        ioc.stop();
        thread.join();
    }
    template <typename F>
    void call(const std::shared_ptr<TaskLoop>& loop, F f) {
        std::promise<void> done;
        loop->post([&] {
            f();
            done.set_value();
        });
        done.get_future().get();
    }
};

void frame_cost(int connections, double seconds) {
    testing::FakeOpenAIServer fake;
    setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
    auto sockets = std::make_shared<infrastructure::openai::RealtimeSocketLoop>("bench-sockets");
    Loop loop;
    auto workers = std::make_shared<WorkerPool>(2, "bench-worker");
    pthread_t socket_thread{};
    {
        std::promise<pthread_t> id;
        sockets->post([&] { id.set_value(pthread_self()); });
        socket_thread = id.get_future().get();
    }

    std::vector<std::shared_ptr<TaskLoop>> strands;
    std::vector<std::unique_ptr<RealtimeTranscriptionSession>> sessions;
    std::atomic<int> windows{0};
    for (int c = 0; c < connections; ++c) {
        auto strand = make_strand_task_loop(loop.ioc, workers);
        RealtimeTranscriptionSessionOptions o;
        o.api_key = fake.api_key();
        o.language_code = "de";
        o.commit_interval_seconds = 2.4;
        o.overlap_seconds = 0.4;
        o.on_completed = [&](const RealtimeTranscriptionCompleted&) { ++windows; };
        std::promise<std::exception_ptr> connected;
        loop.call(strand, [&] {
            sessions.push_back(std::make_unique<RealtimeTranscriptionSession>(strand, sockets, o));
            sessions.back()->connect([&](std::exception_ptr e) { connected.set_value(e); });
        });
        if (connected.get_future().get()) {
            std::fprintf(stderr, "connect failed\n");
            std::exit(1);
        }
        loop.call(strand, [&] { sessions.back()->begin_turn(); });
        strands.push_back(strand);
    }

    std::vector<Bytes> frames;
    for (int i = 0; i < 50; ++i) frames.push_back(speech_frame(std::size_t(i) * 320));
    const int per_connection = int(seconds * 50.0);
    const double loop_start = cpu_of(loop.thread.native_handle());
    const double socket_start = cpu_of(socket_thread);
    for (int f = 0; f < per_connection; ++f) {
        for (int c = 0; c < connections; ++c) {
            strands[c]->post([&, c, f] { sessions[c]->append_pcm16(frames[std::size_t(f) % frames.size()]); });
        }
    }
    for (int c = 0; c < connections; ++c) loop.call(strands[c], [] {});
    // The socket thread has written everything once the fake has seen every append.
    const std::size_t expected_appends = std::size_t(per_connection);
    fake.wait_until(
        [&] {
            for (std::size_t i = 0; i < fake.realtime_session_count(); ++i) {
                const auto r = fake.realtime_session(i);
                if (r.append_sizes.size() < expected_appends) return false;
            }
            return true;
        },
        std::chrono::seconds(120));
    const double loop_cpu = cpu_of(loop.thread.native_handle()) - loop_start;
    const double socket_cpu = cpu_of(socket_thread) - socket_start;
    const double frames_total = double(per_connection) * connections;
    std::printf("%4d connections, %6.0f frames: loop %7.2f us + socket thread %7.2f us = %7.2f us per 20 ms frame "
                "(%d windows transcribed)\n",
                connections, frames_total, loop_cpu / frames_total * 1e6, socket_cpu / frames_total * 1e6,
                (loop_cpu + socket_cpu) / frames_total * 1e6, windows.load());
    for (int c = 0; c < connections; ++c) loop.call(strands[c], [&] { sessions[c]->close(); sessions[c].reset(); });
    sockets.reset();
    workers->stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> connections{1, 50};
    double seconds = 20.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--connections") == 0) connections = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    set_log_sink([](std::string_view) {});
    std::printf("realtime transcription, CPU per 20 ms frame of one speaker:\n");
    for (const int n : connections) frame_cost(n, seconds);
    return 0;
}
