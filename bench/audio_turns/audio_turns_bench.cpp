// What classic audio turns cost the server, measured against the fake OpenAI service started as a
// process of its own with fixed delays (transcription, translation, and each piece of speech).
//
// Calls of two participants each have both participants connected to the audio WebSocket of a
// server running in this process; in some of them the operator speaks turns of raw PCM in 20 ms
// frames in real time, says "stop", and waits for the outcome before the next turn. Reported:
//   - our addition from "stop" to the listener's "translation.ready" (minus the fake's transcription
//     and translation delays) and from there to its first speech chunk (minus the first piece's
//     delay), P50/P95/max;
//   - server CPU (its own threads only) per 20 ms frame, and as a share of two cores;
//   - frames sent and acknowledged, connections dropped, and the growth of resident memory.
//
// usage: audio_turns_bench [--calls 250] [--speakers 100] [--seconds 60] [--turn-seconds 3]
//                          [--workers 256] [--fake PATH]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/api/access_guards.hpp"
#include "backend/api/audio_websocket_routes.hpp"
#include "backend/http/http_app.hpp"
#include "backend/http/http_server.hpp"
#include "common/json.hpp"
#include "common/logger.hpp"
#include "common/thread_name.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_service.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "tests/support/audio_calls.hpp"
#include "tests/support/security_services.hpp"

using namespace quorvel;
using namespace quorvel::backend;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TRANSCRIPTION_DELAY_MS = 100;
constexpr int TRANSLATION_DELAY_MS = 100;
constexpr int SPEECH_PIECE_DELAY_MS = 10;
constexpr std::size_t FRAME_BYTES = 640;  // 20 ms at 16 kHz

double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// CPU seconds of this process's threads whose names start with one of the prefixes.
double threads_cpu_seconds(const std::vector<std::string>& prefixes) {
    double total = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.rfind(p, 0) == 0; })) {
            continue;
        }
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        std::istringstream fields(line.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        total += double(utime + stime) / double(ticks);
    }
    return total;
}

double resident_mib() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Percentiles {
    double p50 = 0, p95 = 0, max = 0;
};
Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), v.back()};
}

// The fake OpenAI program with its scenario; its base URL from its first line.
struct FakeService {
    pid_t pid = -1;
    std::string base_url;
    ~FakeService() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void start_fake(FakeService& fake, const std::string& program, const std::filesystem::path& scenario) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    fake.pid = fork();
    if (fake.pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(program.c_str(), program.c_str(), "--scenario", scenario.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("the fake OpenAI service did not start: " + line);
    fake.base_url = line.substr(10);
}

struct Totals {
    std::size_t frames_sent = 0, frames_acked = 0, turns = 0, delivered = 0, failed = 0, dropped = 0;
    std::vector<double> to_ready, to_first_chunk;
    std::string first_failure;
};

// One client connection on the shared client loop.
class Participant : public std::enable_shared_from_this<Participant> {
public:
    Participant(net::io_context& ioc, Totals& totals) : ws_(ioc), timer_(ioc), totals_(totals) {}

    void connect(std::uint16_t port, const std::string& target, const std::string& token) {
        tcp::resolver resolver(ws_.get_executor());
        beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
        ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
            req.set(beast::http::field::authorization, "Bearer " + token);
        }));
        ws_.handshake("127.0.0.1", target);
        beast::flat_buffer ready;
        ws_.read(ready);
    }

    // The speaker of a call talks to `listener`; turns start after `delay`.
    void speak(std::shared_ptr<Participant> listener, Clock::time_point until, std::chrono::milliseconds delay,
               int turn_frames) {
        listener_ = std::move(listener);
        until_ = until;
        turn_frames_ = turn_frames;
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->start_turn();
        });
    }

    void read_loop() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                if (!self->closing_) ++self->totals_.dropped;
                return;
            }
            if (self->ws_.got_text()) self->on_message(Json::parse(beast::buffers_to_string(self->buffer_.data())));
            self->buffer_.consume(self->buffer_.size());
            self->read_loop();
        });
    }

    void close() {
        closing_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    Clock::time_point stopped_at;
    Clock::time_point ready_at;
    bool waiting_for_chunk = false;

private:
    void send(std::string data, bool binary) {
        outbox_.push_back({std::move(data), binary});
        if (outbox_.size() == 1) write_next();
    }
    void write_next() {
        ws_.binary(outbox_.front().second);
        ws_.async_write(net::buffer(outbox_.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->outbox_.pop_front();
            if (!ec && !self->outbox_.empty()) self->write_next();
        });
    }

    void start_turn() {
        if (Clock::now() >= until_) return;
        send(R"({"type": "audio.turn.start", "format": "pcm_s16le"})", false);
        frames_left_ = turn_frames_;
        next_frame_at_ = Clock::now();
        frame();
    }

    void frame() {
        if (frames_left_-- == 0) {
            listener_->stopped_at = Clock::now();
            send("stop", false);
            return;
        }
        send(std::string(FRAME_BYTES, '\x11'), true);
        ++totals_.frames_sent;
        next_frame_at_ += std::chrono::milliseconds(20);
        timer_.expires_at(next_frame_at_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->frame();
        });
    }

    void on_message(const Json& message) {
        const std::string type = message.value("type", "");
        if (type == "audio.chunk.received") {
            ++totals_.frames_acked;
        } else if (type == "translation.ready") {
            ready_at = Clock::now();
            waiting_for_chunk = true;
            totals_.to_ready.push_back(ms_since(stopped_at, ready_at) - TRANSCRIPTION_DELAY_MS - TRANSLATION_DELAY_MS);
        } else if (type == "translation.audio.chunk" && waiting_for_chunk) {
            waiting_for_chunk = false;
            totals_.to_first_chunk.push_back(ms_since(ready_at, Clock::now()) - SPEECH_PIECE_DELAY_MS);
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
            timer_.expires_after(std::chrono::milliseconds(1200));
            timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->start_turn();
            });
        }
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    Totals& totals_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<std::string, bool>> outbox_;
    std::shared_ptr<Participant> listener_;
    std::string recording_path_;
    Clock::time_point until_;
    Clock::time_point next_frame_at_;
    int turn_frames_ = 150;
    int frames_left_ = 0;
    bool closing_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int calls = 250, speakers = 100, seconds = 60, workers = 256;
    double turn_seconds = 3.0;
    std::string fake_program = QUORVEL_FAKE_OPENAI_SERVER;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--calls") calls = std::atoi(argv[i + 1]);
        else if (arg == "--speakers") speakers = std::atoi(argv[i + 1]);
        else if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (arg == "--turn-seconds") turn_seconds = std::atof(argv[i + 1]);
        else if (arg == "--workers") workers = std::atoi(argv[i + 1]);
        else if (arg == "--fake") fake_program = argv[i + 1];
    }
    set_log_level(LogLevel::error);
    set_log_sink([](std::string_view) {});

    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-audio-turns-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    const Json scenario{{"transcriptions", {{"text", "Guten Tag, wie geht es Ihnen?"}, {"delay_ms", TRANSCRIPTION_DELAY_MS}}},
                        {"responses", {{"text", "Good day, how are you?"}, {"delay_ms", TRANSLATION_DELAY_MS}}},
                        {"speech", {{"seconds", 1.0}, {"piece_bytes", 2880}, {"piece_delay_ms", SPEECH_PIECE_DELAY_MS}}}};
    std::ofstream(dir / "scenario.json") << scenario.dump();
    FakeService fake;
    start_fake(fake, fake_program, dir / "scenario.json");
    setenv("OPENAI_BASE_URL", fake.base_url.c_str(), 1);

    auto accounts = std::make_shared<infrastructure::SQLiteAuthAccountRepository>(dir / "accounts.sqlite3");
    auto tokens = testing::test_token_service(SystemWallClock::instance());
    const Uuid company = Uuid::random_v4();
    const auto admin = domain::AuthAccount::create("admin@bench.test", "Admin", "argon2-hash",
                                                   domain::AuthAccountRole::COMPANY_ADMINISTRATOR, Uuid::random_v4(),
                                                   company);
    accounts->add(admin);
    const std::string token = tokens->create_access_token(admin.account_id().to_string(), admin.email(),
                                                          "company_administrator", company.to_string(), false);
    auto manager = std::make_shared<domain::CallManager>();
    auto guards = AccessGuards::from(create_current_account_dependency(accounts, tokens));
    auto app = std::make_shared<HttpApp>();
    app->include_router(create_audio_websocket_router(
        std::make_shared<AudioConnectionRegistry>(), manager, guards.get_current_account, guards.require_company_account,
        nullptr,
        AudioWebSocketRouterOptions{.processor_registry = std::make_shared<AudioTurnProcessorRegistry>(
                                        engine::AppSettings("sk-fake-test-key-0123456789"))}));
    HttpServerOptions options;
    options.port = 0;
    options.worker_threads = static_cast<std::size_t>(workers);
    HttpServer server(app, options);
    server.start();

    std::vector<domain::CallSessionPtr> sessions;
    for (int i = 0; i < calls; ++i) {
        auto call = testing::audio_call({.company_id = company});
        manager->register_call(call, std::make_shared<domain::CallService>(call));
        sessions.push_back(call);
    }

    net::io_context ioc;
    Totals totals;
    std::vector<std::pair<std::shared_ptr<Participant>, std::shared_ptr<Participant>>> pairs;
    for (const auto& call : sessions) {
        std::pair<std::shared_ptr<Participant>, std::shared_ptr<Participant>> pair;
        for (int p = 0; p < 2; ++p) {
            auto participant = std::make_shared<Participant>(ioc, totals);
            participant->connect(server.port(),
                                 "/ws/calls/" + call->call_id_as_string() + "/participants/" +
                                     testing::participant_at(call, std::size_t(p))->participant_id_as_string() + "/audio",
                                 token);
            (p == 0 ? pair.first : pair.second) = participant;
        }
        pairs.push_back(pair);
    }
    const double rss_before = resident_mib();
    const std::vector<std::string> server_threads{"http-io", "http-worker"};
    const double cpu_before = threads_cpu_seconds(server_threads);
    const auto started = Clock::now();
    const auto until = started + std::chrono::seconds(seconds);
    std::mt19937 random(7);
    for (auto& [speaker, listener] : pairs) {
        speaker->read_loop();
        listener->read_loop();
    }
    for (int i = 0; i < speakers && i < calls; ++i) {
        pairs[std::size_t(i)].first->speak(pairs[std::size_t(i)].second, until,
                                           std::chrono::milliseconds(random() % 3000), int(turn_seconds * 50));
    }
    std::thread client([&] {
        set_current_thread_name("bench-client");
        ioc.run_for(std::chrono::seconds(seconds + 15));
    });
    client.join();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = threads_cpu_seconds(server_threads) - cpu_before;
    const double rss_after = resident_mib();
    for (auto& [speaker, listener] : pairs) {
        speaker->close();
        listener->close();
    }
    const auto ready = percentiles(totals.to_ready);
    const auto chunk = percentiles(totals.to_first_chunk);
    std::printf("calls %d, connections %d, speakers %d, %.0f s turns, %d s, %d workers\n", calls, calls * 2, speakers,
                turn_seconds, seconds, workers);
    std::printf("turns %zu: completed %zu, failed %zu; frames sent %zu, acknowledged %zu; connections dropped %zu\n",
                totals.turns, totals.delivered, totals.failed, totals.frames_sent, totals.frames_acked, totals.dropped);
    if (!totals.first_failure.empty()) std::printf("first failure: %s\n", totals.first_failure.c_str());
    std::printf("our addition, stop -> translation.ready: P50 %.1f ms, P95 %.1f ms, max %.1f ms (%zu)\n", ready.p50,
                ready.p95, ready.max, totals.to_ready.size());
    std::printf("our addition, translation.ready -> first chunk: P50 %.1f ms, P95 %.1f ms, max %.1f ms (%zu)\n",
                chunk.p50, chunk.p95, chunk.max, totals.to_first_chunk.size());
    std::printf("server CPU %.2f s over %.1f s: %.1f %% of 2 cores, %.1f us per frame\n", cpu, wall,
                100.0 * cpu / wall / 2.0, totals.frames_sent ? 1e6 * cpu / double(totals.frames_sent) : 0.0);
    std::printf("resident memory %.1f MiB -> %.1f MiB (+%.1f MiB)\n", rss_before, rss_after, rss_after - rss_before);
    server.stop();
    std::error_code ignored;
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
