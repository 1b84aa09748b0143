// What a realtime turn costs the server.
//
// 1. CPU per 20 ms frame, from the audio WebSocket's receive on: calls of two participants on a
//    server running in this process with its shipped options, pinned to the server cores; in each,
//    the operator speaks realtime turns of raw 16 kHz PCM, paced at 50 frames a second, the speakers'
//    frames spread evenly over the 20 ms as phones send them, says "stop" at the end of each turn
//    and starts the next once it has completed. The fake OpenAI service runs as a process of its own
//    and the clients on a thread of their own, both on the peer cores. Counted: the process's CPU
//    less the client thread's, divided by the frames sent; printed beside the goal.
//
// 2. Latency added by our code: one speaker's turn of W windows of seven new words each, every window
//    fed whole (2.4 s of PCM) and then left to run through: the fake's "completed" event, the
//    window handling and batching, the incremental translation (a request to the fake, which
//    answers at once), the listener's "translation.committed", the speech request to the fake and
//    the first chunk of the listener's speech stream. Reported from the moment the fake sends
//    "completed" to the listener's "translation.committed" and to its first chunk, P50/P95/max; the
//    fake has no delays configured, so what remains is ours plus the loopback round trips to it.
//
// usage: realtime_turns_bench [--speakers 1,100] [--seconds 60] [--turn-seconds 6] [--windows W]
//                             [--server-cores 0,1] [--peer-cores 2-7] [--fake PATH]
// (BENCH_LOG=1 keeps the pipeline's diagnostic lines, which are silenced otherwise.)

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/audio_turns/audio_socket_bench.hpp"
#include "backend/http/worker_pool.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/listener_speech_streams.hpp"
#include "backend/realtime/realtime_turn_streaming.hpp"
#include "domain/call/call_participant.hpp"
#include "engine/settings/app_settings.hpp"
#include "backend/realtime/realtime_transcription_session.hpp"
#include "backend/realtime/strand_task_loop.hpp"
#include "common/logger.hpp"
#include "common/thread_name.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"
#include "tests/support/fake_openai_server.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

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

constexpr double FRAME_CPU_GOAL_US = 60.0;

// The speaker of one call, its listener connected too, on the shared client loop.
class RealtimeSpeaker : public std::enable_shared_from_this<RealtimeSpeaker> {
public:
    RealtimeSpeaker(bench::net::io_context& ioc, const std::vector<std::string>& frames)
        : speaker_(std::make_shared<bench::SocketClient>(ioc)), listener_(std::make_shared<bench::SocketClient>(ioc)),
          frames_(frames) {}

    std::size_t sent = 0, acknowledged = 0, turns = 0, failed = 0, dropped = 0, committed = 0;
    std::string first_failure;

    void connect(const bench::AudioServer& server, std::size_t call) {
        speaker_->connect(server.port(), server.target(call, 0), server.token());
        listener_->connect(server.port(), server.target(call, 1), server.token());
        auto self = shared_from_this();
        speaker_->on_message = [self](const Json& m) { self->on_speaker(m); };
        listener_->on_message = [self](const Json& m) {
            if (m.value("type", "") == "translation.committed") ++self->committed;
        };
        speaker_->on_dropped = listener_->on_dropped = [self] { ++self->dropped; };
        speaker_->read_loop();
        listener_->read_loop();
    }

    // Turns of `turn_frames` frames, the first frame at `first`, until `until`.
    void speak(bench::Clock::time_point first, bench::Clock::time_point until, int turn_frames) {
        until_ = until;
        turn_frames_ = turn_frames;
        next_frame_at_ = first;
        speaker_->at(first, [self = shared_from_this()] { self->start_turn(); });
    }

    void close() {
        speaker_->close();
        listener_->close();
    }

private:
    void start_turn() {
        if (bench::Clock::now() >= until_) return;
        speaker_->send(R"({"type": "audio.turn.start", "format": "pcm_s16le"})", false);
        frames_left_ = turn_frames_;
        // Keeps the speaker's place in the 20 ms cycle from turn to turn.
        const auto now = bench::Clock::now();
        while (next_frame_at_ < now) next_frame_at_ += std::chrono::milliseconds(20);
        speaker_->at(next_frame_at_, [self = shared_from_this()] { self->frame(); });
    }

    void frame() {
        if (frames_left_-- == 0) {
            speaker_->send("stop", false);
            return;
        }
        speaker_->send(frames_[sent % frames_.size()], true);
        ++sent;
        next_frame_at_ += std::chrono::milliseconds(20);
        speaker_->at(next_frame_at_, [self = shared_from_this()] { self->frame(); });
    }

    void on_speaker(const Json& message) {
        const std::string type = message.value("type", "");
        if (type == "audio.chunk.received") {
            ++acknowledged;
        } else if (type == "audio.turn.ready") {
            recording_path_ = message.value("recording_path", "");
        } else if (type == "audio.turn.completed" || type == "audio.turn.failed") {
            std::error_code ignored;
            std::filesystem::remove(recording_path_, ignored);
            ++turns;
            if (type == "audio.turn.failed") {
                ++failed;
                if (first_failure.empty()) first_failure = message.dump();
            }
            start_turn();
        }
    }

    std::shared_ptr<bench::SocketClient> speaker_;
    std::shared_ptr<bench::SocketClient> listener_;
    const std::vector<std::string>& frames_;
    std::string recording_path_;
    bench::Clock::time_point until_, next_frame_at_;
    int turn_frames_ = 300;
    int frames_left_ = 0;
};

// The server's CPU per frame with `speakers` realtime speakers for `seconds`; false when a goal or
// a frame was missed.
bool frame_cost(int speakers, double seconds, double turn_seconds, const bench::CorePlan& cores,
                const std::string& fake_program) {
    bench::BenchDirectory dir("quorvel-realtime-turns-bench");
    // Each translation answers with new words, as for each new piece of speech: a repeated answer
    // would be refused as no continuation.
    const Json scenario{{"speech", {{"seconds", 0.5}, {"piece_bytes", 4800}}}, {"responses", {{"numbered", true}}}};
    std::ofstream(dir.path() / "scenario.json") << scenario.dump();
    bench::FakeService fake(fake_program, dir.path() / "scenario.json", cores.peers);
    setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
    // The server's threads start from the main thread: they inherit the server cores. The main
    // thread goes back to all cores at the end, for the next run's fake.
    cpu_set_t all{};
    sched_getaffinity(0, sizeof(all), &all);
    bench::pin_current_thread(cores.server);
    bool met = false;
    {
        bench::AudioServer server(dir.path(), "realtime", speakers);
        std::vector<std::string> frames;
        for (int i = 0; i < 50; ++i) {
            const Bytes pcm = speech_frame(std::size_t(i) * 320);
            frames.emplace_back(reinterpret_cast<const char*>(pcm.data()), pcm.size());
        }
        bench::net::io_context ioc;
        std::vector<std::shared_ptr<RealtimeSpeaker>> clients;
        for (int i = 0; i < speakers; ++i) {
            clients.push_back(std::make_shared<RealtimeSpeaker>(ioc, frames));
            clients.back()->connect(server, std::size_t(i));
        }
        const auto start = bench::Clock::now() + std::chrono::milliseconds(200);
        const auto until = start + std::chrono::duration_cast<bench::Clock::duration>(std::chrono::duration<double>(seconds));
        for (int i = 0; i < speakers; ++i) {
            // Speaker i's frames arrive i/N of the way into each 20 ms.
            clients[std::size_t(i)]->speak(start + std::chrono::microseconds(20'000LL * i / speakers), until,
                                           int(turn_seconds * 50.0));
        }
        const double cpu_before = bench::process_cpu_seconds();
        double client_cpu = 0;
        std::thread client([&] {
            set_current_thread_name("bench-client");
            bench::pin_current_thread(cores.peers);
            const double before = bench::thread_cpu_seconds();
            ioc.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds + 30.0)));
            client_cpu = bench::thread_cpu_seconds() - before;
        });
        client.join();
        const double cpu = bench::process_cpu_seconds() - cpu_before - client_cpu;
        std::size_t sent = 0, acknowledged = 0, turns = 0, failed = 0, dropped = 0, committed = 0;
        std::string first_failure;
        for (const auto& c : clients) {
            sent += c->sent;
            acknowledged += c->acknowledged;
            turns += c->turns;
            failed += c->failed;
            dropped += c->dropped;
            committed += c->committed;
            if (first_failure.empty()) first_failure = c->first_failure;
            c->close();
        }
        const double per_frame_us = sent ? cpu / double(sent) * 1e6 : 0.0;
        std::printf("%4d speakers, %.0f s, %.1f s turns: frames sent %zu, acknowledged %zu; turns %zu (failed %zu); "
                    "translation.committed %zu; connections dropped %zu\n",
                    speakers, seconds, turn_seconds, sent, acknowledged, turns, failed, committed, dropped);
        if (!first_failure.empty()) std::printf("     first failure: %s\n", first_failure.c_str());
        std::printf("     server CPU %.2f s on cores %s: %.1f us per 20 ms frame (goal <= %.0f us)\n", cpu,
                    cores.server_text.c_str(), per_frame_us, FRAME_CPU_GOAL_US);
        met = sent > 0 && acknowledged == sent && failed == 0 && dropped == 0 && per_frame_us <= FRAME_CPU_GOAL_US;
    }
    sched_setaffinity(0, sizeof(all), &all);
    return met;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The listener's socket: when each segment's translation and first speech chunk arrived.
class TimedListener final : public WebSocketSession {
public:
    const HttpRequest& request() const override { return request_; }
    void send_text(std::string text) override {
        const Json m = Json::parse(text);
        if (m["type"] == "translation.committed") mark(committed_at_, m["segment_number"].get<long long>());
    }
    void send_binary(std::string) override {}
    void send_text_then_binary(std::string text, std::string) override {
        const Json m = Json::parse(text);
        if (m["type"] == "translation.audio.chunk" && m["sequence"] == 1) mark(first_chunk_at_, m["segment_number"].get<long long>());
    }
    void send_text_then_binary(std::string text, std::string bytes, std::function<void()> written) override {
        send_text_then_binary(std::move(text), std::move(bytes));
        written();
    }
    void close(std::uint16_t, std::string) override {}
    bool is_open() const override { return true; }
    void post(std::function<void()> fn) override { fn(); }
    ScheduledCall post_after(std::chrono::milliseconds, std::function<void()>) override { return {}; }
    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        work();
        done(nullptr);
    }
    ReadingHold hold_reading() override { return {}; }
    std::shared_ptr<TaskLoop> task_loop() override { return nullptr; }

    bool wait_first_chunk(long long segment) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return first_chunk_at_.count(segment) > 0; });
    }
    std::map<long long, double> committed_at() const {
        std::lock_guard lock(mutex_);
        return committed_at_;
    }
    std::map<long long, double> first_chunk_at() const {
        std::lock_guard lock(mutex_);
        return first_chunk_at_;
    }

private:
    void mark(std::map<long long, double>& at, long long segment) {
        {
            std::lock_guard lock(mutex_);
            at.emplace(segment, now_seconds());
        }
        changed_.notify_all();
    }
    HttpRequest request_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<long long, double> committed_at_;
    std::map<long long, double> first_chunk_at_;
};

void print_latency(const char* what, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * double(ms.size() - 1) + 0.5))]; };
    std::printf("  %-45s P50 %7.2f ms  P95 %7.2f ms  max %7.2f ms  (%zu windows)\n", what, at(0.5), at(0.95), ms.back(),
                ms.size());
}

void window_latency(int windows) {
    testing::FakeOpenAIServer fake;
    setenv("OPENAI_BASE_URL", fake.base_url().c_str(), 1);
    std::mutex mutex;
    std::map<std::size_t, double> completed_at;
    testing::FakeTranscriptionOptions script;
    script.script = [&](std::size_t n, const std::string&) {
        testing::FakeTranscriptionWindow w;
        std::string words;
        for (const char* c : {"a", "b", "c", "d", "e", "f", "g"}) words += (words.empty() ? "w" : " w") + std::to_string(n) + c;
        w.deltas = {words};
        w.transcript = words;
        std::lock_guard lock(mutex);
        completed_at[n] = now_seconds();  // the fake sends "completed" right after this returns
        return w;
    };
    fake.set_transcription_options(script);
    // The translation of a piece is its newest window's words, marked: the request also quotes the
    // earlier pieces as context, so the window with the highest number is the one to translate.
    fake.on("POST", "/responses", [](const testing::FakeHttpRequest& request) {
        const std::string input = request.json().dump();
        int newest = 0;
        for (std::size_t at = input.find('w'); at != std::string::npos; at = input.find('w', at + 1)) {
            std::size_t end = at + 1;
            while (end < input.size() && std::isdigit(static_cast<unsigned char>(input[end]))) ++end;
            if (end > at + 1) newest = std::max(newest, std::atoi(input.substr(at + 1, end - at - 1).c_str()));
        }
        std::string words;
        for (const char* c : {"a", "b", "c", "d", "e", "f", "g"}) words += " de" + std::to_string(newest) + c;
        return testing::FakeHttpReply::text_response(words.substr(1));
    });

    const engine::AppSettings settings(fake.api_key());
    auto sockets = std::make_shared<infrastructure::openai::RealtimeSocketLoop>("bench-sockets");
    Loop loop;
    auto workers = std::make_shared<WorkerPool>(4, "bench-worker");
    auto registry = std::make_shared<AudioConnectionRegistry>();
    auto speech = std::make_shared<const StreamingTTSService>(settings);
    StreamingTTSQueue queue(speech, registry);
    const auto call_id = domain::CallId::create();
    auto speaker = domain::CallParticipant::create("operator", "Olga", "ru");
    auto listener = domain::CallParticipant::create("client", "Hans", "de");
    auto socket = std::make_shared<TimedListener>();
    registry->connect(call_id, listener->participant_id(), socket);

    auto snapshot_service = std::make_shared<PartialTranscriptionService>(std::nullopt);
    auto translation_service = std::make_shared<PartialTranslationService>(settings);
    std::shared_ptr<PartialTranscriptionSession> snapshots;
    std::shared_ptr<PartialTranslationSession> translation;
    auto committed = std::make_shared<CommittedTranscriptionSession>();
    std::shared_ptr<RealtimeTurnStreaming> streaming;
    RealtimeTurnPorts ports;
    ports.send_own = [](Json) {};
    ports.route = [&] {
        return std::make_shared<const application::AudioTurnRoute>(speaker, speaker->language(),
                                                                   std::vector<domain::CallParticipantPtr>{listener},
                                                                   std::vector<domain::LanguagePtr>{listener->language()});
    };
    ports.send_to_listener = [&](const domain::ParticipantId& id, const Json& m) { return registry->send_json(call_id, id, m); };
    ports.listener_language_name = [](const domain::ParticipantId&) { return std::optional<std::string>("German"); };
    auto strand = make_strand_task_loop(loop.ioc, workers);
    ports.speak = [&](const RealtimeTurnPorts::SpeechRequest& r) {
        queue.enqueue(StreamingTTSRequest(call_id, r.listener, speaker->participant_id(), "ru", r.target_language_code,
                                          r.target_language_name, r.text, "committed_segment", r.segment_number,
                                          r.revision, r.turn_number),
                      *strand);
    };
    loop.call(strand, [&] {
        snapshots = PartialTranscriptionSession::create(snapshot_service, strand, "ru");
        translation = PartialTranslationSession::create(translation_service, strand);
        RealtimeTurnStreaming::Options options;
        options.api_key = fake.api_key();
        streaming = RealtimeTurnStreaming::create(strand, sockets,
                                                  RealtimeTurnIdentity{speaker->participant_id(), "operator", "ru", "ru"},
                                                  ports, snapshots, translation, committed, options);
    });
    std::promise<void> opened;
    loop.call(strand, [&] { streaming->open([&] { opened.set_value(); }); });
    opened.get_future().get();
    loop.call(strand, [&] {
        snapshots->start_turn();
        translation->start_turn(1);
        committed->start_turn(1);
        streaming->begin_turn(1, "pcm_s16le");
    });
    std::vector<Bytes> frames;
    for (int i = 0; i < 50; ++i) frames.push_back(speech_frame(std::size_t(i) * 320));
    int fed = 0;
    for (int w = 1; w <= windows; ++w) {
        const int count = w == 1 ? 121 : 120;
        loop.call(strand, [&] {
            for (int i = 0; i < count; ++i) streaming->feed(frames[std::size_t(fed++) % frames.size()], "unused", "wav");
        });
        if (!socket->wait_first_chunk(w)) {
            std::fprintf(stderr, "window %d never reached the listener\n", w);
            break;
        }
    }
    const auto committed_at = socket->committed_at();
    const auto first_chunk_at = socket->first_chunk_at();
    std::vector<double> to_text, to_speech;
    {
        std::lock_guard lock(mutex);
        for (const auto& [n, sent] : completed_at) {
            const auto c = committed_at.find(static_cast<long long>(n));
            const auto f = first_chunk_at.find(static_cast<long long>(n));
            if (c != committed_at.end()) to_text.push_back((c->second - sent) * 1000.0);
            if (f != first_chunk_at.end()) to_speech.push_back((f->second - sent) * 1000.0);
        }
    }
    std::printf("from the fake's \"completed\" of a 7-word window:\n");
    print_latency("to the listener's translation.committed", to_text);
    print_latency("to the listener's first speech chunk", to_speech);
    loop.call(strand, [&] {
        streaming->close();
        translation->close();
        streaming.reset();
    });
    std::promise<bool> removed;
    queue.remove(call_id, listener->participant_id(), [&](bool r) { removed.set_value(r); });
    removed.get_future().get();
    sockets.reset();
    workers->stop();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> speakers{1, 100};
    double seconds = 60.0;
    double turn_seconds = 6.0;
    int windows = 30;
    bench::CorePlan cores;
    std::string fake_program = QUORVEL_FAKE_OPENAI_SERVER;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (cores.read(arg, argv[i + 1])) continue;
        if (arg == "--speakers") speakers = parse_list(argv[i + 1]);
        else if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (arg == "--turn-seconds") turn_seconds = std::atof(argv[i + 1]);
        else if (arg == "--windows") windows = std::atoi(argv[i + 1]);
        else if (arg == "--fake") fake_program = argv[i + 1];
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (!std::getenv("BENCH_LOG")) set_log_sink([](std::string_view) {});
    std::printf("realtime turns over the audio WebSocket, shipped defaults (%zu request workers, %zu turn workers); "
                "clients and fake on cores %s:\n",
                bench::AudioServer::request_workers(), bench::AudioServer::turn_workers(), cores.peers_text.c_str());
    bool met = true;
    for (const int n : speakers) met = frame_cost(n, seconds, turn_seconds, cores, fake_program) && met;
    if (windows > 0) window_latency(windows);
    std::printf("%s\n", met ? "goals met" : "goals NOT met");
    return met ? 0 : 1;
}
