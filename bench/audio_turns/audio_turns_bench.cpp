// What classic audio turns cost the server with its shipped worker counts, measured against the fake
// OpenAI service started as a process of its own (it answers at once unless told to wait).
//
// Calls of two participants each have both participants connected to the audio WebSocket of a
// server running in this process on the server cores; in some of them the operator speaks turns of
// raw PCM in 20 ms frames paced in real time, says "stop", and waits for the outcome before the next
// turn. The clients run on one thread on the peer cores, the fake on the peer cores as well.
// Reported beside the goals:
//   - from "stop" to the listener's "translation.ready" (less the fake's configured waits), and from
//     there to its first speech chunk, P50/P95/max;
//   - server CPU (the process less the client thread) per 20 ms frame, and as a share of its cores;
//   - frames sent and acknowledged, turns completed and failed, connections dropped, and the growth
//     of resident memory.
//
// usage: audio_turns_bench [--calls 100] [--speakers 100] [--seconds 60] [--turn-seconds 3]
//                          [--fake-delay-ms 0] [--server-cores 0,1] [--peer-cores 2-7] [--fake PATH]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/audio_turns/audio_socket_bench.hpp"
#include "common/logger.hpp"
#include "common/thread_name.hpp"

using namespace quorvel;
using namespace quorvel::bench;

namespace {

constexpr std::size_t FRAME_BYTES = 640;  // 20 ms at 16 kHz
constexpr double READY_GOAL_P95_MS = 25.0;
constexpr double FRAME_CPU_GOAL_US = 50.0;

struct Totals {
    std::size_t frames_sent = 0, frames_acked = 0, turns = 0, delivered = 0, failed = 0, dropped = 0;
    std::vector<double> to_ready, to_first_chunk;
    std::string first_failure;
};

// The speaker of one call and its listener, on the shared client loop.
class Conversation : public std::enable_shared_from_this<Conversation> {
public:
    Conversation(net::io_context& ioc, Totals& totals, int delay_ms)
        : speaker_(std::make_shared<SocketClient>(ioc)),
          listener_(std::make_shared<SocketClient>(ioc)),
          totals_(totals),
          delay_ms_(delay_ms) {}

    void connect(const AudioServer& server, std::size_t call) {
        speaker_->connect(server.port(), server.target(call, 0), server.token());
        listener_->connect(server.port(), server.target(call, 1), server.token());
    }

    void listen() {
        auto self = shared_from_this();
        speaker_->on_message = [self](const Json& m) { self->on_speaker(m); };
        listener_->on_message = [self](const Json& m) { self->on_listener(m); };
        speaker_->on_dropped = listener_->on_dropped = [self] { ++self->totals_.dropped; };
        speaker_->read_loop();
        listener_->read_loop();
    }

    // Turns of `turn_frames` frames start after `delay` and go on until `until`.
    void speak(Clock::time_point until, std::chrono::milliseconds delay, int turn_frames) {
        until_ = until;
        turn_frames_ = turn_frames;
        speaker_->at(Clock::now() + delay, [self = shared_from_this()] { self->start_turn(); });
    }

    void close() {
        speaker_->close();
        listener_->close();
    }

private:
    void start_turn() {
        if (Clock::now() >= until_) return;
        speaker_->send(R"({"type": "audio.turn.start", "format": "pcm_s16le"})", false);
        frames_left_ = turn_frames_;
        next_frame_at_ = Clock::now();
        frame();
    }

    void frame() {
        if (frames_left_-- == 0) {
            stopped_at_ = Clock::now();
            waiting_for_ready_ = true;
            speaker_->send("stop", false);
            return;
        }
        speaker_->send(std::string(FRAME_BYTES, '\x11'), true);
        ++totals_.frames_sent;
        next_frame_at_ += std::chrono::milliseconds(20);
        speaker_->at(next_frame_at_, [self = shared_from_this()] { self->frame(); });
    }

    void on_listener(const Json& message) {
        const std::string type = message.value("type", "");
        if (type == "translation.ready" && waiting_for_ready_) {
            waiting_for_ready_ = false;
            ready_at_ = Clock::now();
            waiting_for_chunk_ = true;
            totals_.to_ready.push_back(ms_since(stopped_at_, ready_at_) - 2.0 * delay_ms_);
        } else if (type == "translation.audio.chunk" && waiting_for_chunk_) {
            waiting_for_chunk_ = false;
            totals_.to_first_chunk.push_back(ms_since(ready_at_, Clock::now()) - delay_ms_);
        }
    }

    void on_speaker(const Json& message) {
        const std::string type = message.value("type", "");
        if (type == "audio.chunk.received") {
            ++totals_.frames_acked;
        } else if (type == "audio.turn.ready") {
            recording_path_ = message.value("recording_path", "");
        } else if (type == "audio.turn.completed" || type == "audio.turn.failed") {
            // The bench keeps the disk tidy once the turn is processed; the server keeps finished turns.
            std::error_code ignored;
            std::filesystem::remove(recording_path_, ignored);
            ++totals_.turns;
            (type == "audio.turn.completed" ? totals_.delivered : totals_.failed) += 1;
            if (type == "audio.turn.failed" && totals_.first_failure.empty()) totals_.first_failure = message.dump();
            // The next turn after the listener has heard this one out (about a second of speech).
            speaker_->at(Clock::now() + std::chrono::milliseconds(1200), [self = shared_from_this()] { self->start_turn(); });
        }
    }

    std::shared_ptr<SocketClient> speaker_;
    std::shared_ptr<SocketClient> listener_;
    Totals& totals_;
    int delay_ms_;
    std::string recording_path_;
    Clock::time_point until_, next_frame_at_, stopped_at_, ready_at_;
    int turn_frames_ = 150;
    int frames_left_ = 0;
    bool waiting_for_ready_ = false;
    bool waiting_for_chunk_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // One company's calls: its share of audio connections (200 by default) holds 100 calls.
    int calls = 100, speakers = 100, seconds = 60, delay_ms = 0;
    double turn_seconds = 3.0;
    CorePlan cores;
    std::string fake_program = QUORVEL_FAKE_OPENAI_SERVER;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (cores.read(arg, argv[i + 1])) continue;
        if (arg == "--calls") calls = std::atoi(argv[i + 1]);
        else if (arg == "--speakers") speakers = std::atoi(argv[i + 1]);
        else if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (arg == "--turn-seconds") turn_seconds = std::atof(argv[i + 1]);
        else if (arg == "--fake-delay-ms") delay_ms = std::atoi(argv[i + 1]);
        else if (arg == "--fake") fake_program = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    set_log_level(LogLevel::error);
    set_log_sink([](std::string_view) {});

    BenchDirectory dir("quorvel-audio-turns-bench");
    const Json scenario{{"transcriptions", {{"text", "Guten Tag, wie geht es Ihnen?"}, {"delay_ms", delay_ms}}},
                        {"responses", {{"text", "Good day, how are you?"}, {"delay_ms", delay_ms}}},
                        {"speech", {{"seconds", 1.0}, {"piece_bytes", 2880}, {"piece_delay_ms", delay_ms}}}};
    std::ofstream(dir.path() / "scenario.json") << scenario.dump();
    FakeService fake(fake_program, dir.path() / "scenario.json", cores.peers);
    setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);

    // Every thread of the server starts from here and inherits the server cores.
    pin_current_thread(cores.server);
    AudioServer server(dir.path(), "classic", calls);

    net::io_context ioc;
    Totals totals;
    std::vector<std::shared_ptr<Conversation>> conversations;
    for (int i = 0; i < calls; ++i) {
        auto conversation = std::make_shared<Conversation>(ioc, totals, delay_ms);
        conversation->connect(server, std::size_t(i));
        conversations.push_back(conversation);
    }
    const double rss_before = resident_mib();
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(seconds);
    std::mt19937 random(7);
    for (auto& conversation : conversations) conversation->listen();
    for (int i = 0; i < speakers && i < calls; ++i) {
        conversations[std::size_t(i)]->speak(until, std::chrono::milliseconds(random() % 3000), int(turn_seconds * 50));
    }
    const double cpu_before = process_cpu_seconds();
    double client_cpu = 0;
    std::thread client([&] {
        set_current_thread_name("bench-client");
        pin_current_thread(cores.peers);
        const double before = thread_cpu_seconds();
        ioc.run_for(std::chrono::seconds(seconds + 15));
        client_cpu = thread_cpu_seconds() - before;
    });
    client.join();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = process_cpu_seconds() - cpu_before - client_cpu;
    const double rss_after = resident_mib();
    for (auto& conversation : conversations) conversation->close();
    const auto ready = percentiles(totals.to_ready);
    const auto chunk = percentiles(totals.to_first_chunk);
    const double per_frame_us = totals.frames_sent ? 1e6 * cpu / double(totals.frames_sent) : 0.0;
    std::printf("calls %d, connections %d, speakers %d, %.1f s turns, %d s; shipped defaults: %zu request workers, "
                "%zu turn workers; server on cores %s, clients and fake (each delay %d ms) on cores %s\n",
                calls, calls * 2, speakers, turn_seconds, seconds, AudioServer::request_workers(),
                AudioServer::turn_workers(), cores.server_text.c_str(), delay_ms, cores.peers_text.c_str());
    std::printf("turns %zu: completed %zu, failed %zu; frames sent %zu, acknowledged %zu; connections dropped %zu\n",
                totals.turns, totals.delivered, totals.failed, totals.frames_sent, totals.frames_acked, totals.dropped);
    if (!totals.first_failure.empty()) std::printf("first failure: %s\n", totals.first_failure.c_str());
    std::printf("stop -> translation.ready: P50 %.1f ms, P95 %.1f ms (goal <= %.0f ms), max %.1f ms (%zu)\n", ready.p50,
                ready.p95, READY_GOAL_P95_MS, ready.max, totals.to_ready.size());
    std::printf("translation.ready -> first speech chunk: P50 %.1f ms, P95 %.1f ms, max %.1f ms (%zu)\n", chunk.p50,
                chunk.p95, chunk.max, totals.to_first_chunk.size());
    std::printf("server CPU %.2f s over %.1f s: %.1f %% of %zu cores, %.1f us per 20 ms frame (goal <= %.0f us)\n", cpu,
                wall, 100.0 * cpu / wall / double(cores.server.size()), cores.server.size(), per_frame_us,
                FRAME_CPU_GOAL_US);
    std::printf("resident memory %.1f MiB -> %.1f MiB (+%.1f MiB)\n", rss_before, rss_after, rss_after - rss_before);
    const bool met = totals.failed == 0 && totals.dropped == 0 && ready.p95 <= READY_GOAL_P95_MS &&
                     per_frame_us <= FRAME_CPU_GOAL_US && !totals.to_ready.empty();
    std::printf("%s\n", met ? "goals met" : "goals NOT met");
    return met ? 0 : 1;
}
