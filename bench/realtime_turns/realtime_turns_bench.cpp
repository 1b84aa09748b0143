// What a realtime turn costs the server.
//
// 1. CPU per 20 ms frame: N connections each stream T seconds of 16 kHz speech, frame by frame, into
//    a realtime transcription session (resampling to 24 kHz, Base64, the append event, the commit of
//    every 2.4 s window with its 0.4 s reseed) against the in-process fake OpenAI service. Counted:
//    CPU of the connections' event loop thread and of the socket loop thread only (the fake's own
//    thread is left out), divided by the frames.
//
// 2. Latency added by our code: one speaker's turn of W windows of seven new words each, every window
//    fed whole (2.4 s of PCM) and then left to run through: the fake's "completed" event, the
//    window handling and batching, the incremental translation (a request to the fake, which
//    answers at once), the listener's "translation.committed", the speech request to the fake and
//    the first chunk of the listener's speech stream. Reported from the moment the fake sends
//    "completed" to the listener's "translation.committed" and to its first chunk, P50/P95/max; the
//    fake has no delays configured, so what remains is ours plus the loopback round trips to it.
//
// usage: realtime_turns_bench [--connections 1,50] [--seconds S] [--windows W]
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

#include "backend/http/worker_pool.hpp"
#include "backend/realtime/audio_connection_registry.hpp"
#include "backend/realtime/listener_speech_streams.hpp"
#include "backend/realtime/realtime_turn_streaming.hpp"
#include "domain/call/call_participant.hpp"
#include "engine/settings/app_settings.hpp"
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
    std::vector<int> connections{1, 50};
    double seconds = 20.0;
    int windows = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--connections") == 0) connections = parse_list(argv[i + 1]);
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--windows") == 0) windows = std::atoi(argv[i + 1]);
    }
    if (!std::getenv("BENCH_LOG")) set_log_sink([](std::string_view) {});
    std::printf("realtime transcription, CPU per 20 ms frame of one speaker:\n");
    for (const int n : connections) frame_cost(n, seconds);
    window_latency(windows);
    return 0;
}
