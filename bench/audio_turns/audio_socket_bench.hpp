#pragma once

// What the audio WebSocket benchmarks share: the server in this process pinned to its cores, the
// fake OpenAI service as a process of its own on other cores, speakers and listeners as WebSocket
// clients on one client thread (also on other cores), and the server's CPU counted as the process's
// CPU less the client thread's.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/api/access_guards.hpp"
#include "backend/api/audio_websocket_routes.hpp"
#include "backend/http/http_app.hpp"
#include "backend/http/http_server.hpp"
#include "bench/common/measurement.hpp"
#include "common/json.hpp"
#include "domain/auth/auth_account.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_service.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "tests/support/audio_calls.hpp"
#include "tests/support/security_services.hpp"

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

inline double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// "0,1" or "2-7" or "0,2-3".
inline std::vector<int> parse_cores(const std::string& text) {
    std::vector<int> cores;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto dash = item.find('-');
        const int first = std::atoi(item.substr(0, dash).c_str());
        const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
        for (int c = first; c <= last; ++c) cores.push_back(c);
    }
    return cores;
}

// The calling thread (and the threads it starts afterwards) on these cores only.
inline void pin_current_thread(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) throw std::runtime_error("cannot pin to the given cores");
}

inline double resident_mib() {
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
inline Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.95), v.back()};
}

// The fake OpenAI program with its scenario, on the peer cores; its base URL from its first line.
class FakeService {
public:
    FakeService(const std::string& program, const std::filesystem::path& scenario, const std::vector<int>& cores) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            pin_current_thread(cores);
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
        base_url_ = line.substr(10);
    }
    ~FakeService() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    const std::string& base_url() const { return base_url_; }

private:
    pid_t pid_ = -1;
    std::string base_url_;
};

// The audio WebSocket route of a server with its shipped options (only the port is chosen), calls
// of two participants in one translation mode, and a token that may reach them.
class AudioServer {
public:
    AudioServer(const std::filesystem::path& dir, const std::string& translation_mode, int calls) {
        accounts_ = std::make_shared<infrastructure::SQLiteAuthAccountRepository>(dir / "accounts.sqlite3");
        auto tokens = testing::test_token_service(SystemWallClock::instance());
        const Uuid company = Uuid::random_v4();
        const auto admin = domain::AuthAccount::create("admin@bench.test", "Admin", "argon2-hash",
                                                       domain::AuthAccountRole::COMPANY_ADMINISTRATOR,
                                                       Uuid::random_v4(), company);
        accounts_->add(admin);
        token_ = tokens->create_access_token(admin.account_id().to_string(), admin.email(), "company_administrator",
                                             company.to_string(), false);
        auto guards = backend::AccessGuards::from(backend::create_current_account_dependency(accounts_, tokens));
        auto app = std::make_shared<backend::HttpApp>();
        app->include_router(backend::create_audio_websocket_router(
            std::make_shared<backend::AudioConnectionRegistry>(), manager_, guards.get_current_account,
            guards.require_company_account, nullptr,
            backend::AudioWebSocketRouterOptions{.processor_registry = std::make_shared<backend::AudioTurnProcessorRegistry>(
                                                     engine::AppSettings("sk-fake-test-key-0123456789"))}));
        backend::HttpServerOptions options;
        options.port = 0;
        server_ = std::make_unique<backend::HttpServer>(app, options);
        server_->start();
        for (int i = 0; i < calls; ++i) {
            auto call = testing::audio_call({.translation_mode = translation_mode, .company_id = company});
            manager_->register_call(call, std::make_shared<domain::CallService>(call));
            calls_.push_back(call);
        }
    }
    ~AudioServer() { server_->stop(); }

    std::uint16_t port() const { return server_->port(); }
    const std::string& token() const { return token_; }
    const std::vector<domain::CallSessionPtr>& calls() const { return calls_; }
    std::string target(std::size_t call, std::size_t participant) const {
        return "/ws/calls/" + calls_.at(call)->call_id_as_string() + "/participants/" +
               testing::participant_at(calls_.at(call), participant)->participant_id_as_string() + "/audio";
    }
    // What the benchmarks run with: the shipped defaults.
    static std::size_t request_workers() { return backend::HttpServerOptions{}.worker_threads; }
    static std::size_t turn_workers() { return backend::AudioWebSocketRouterOptions{}.turn_workers; }

private:
    std::shared_ptr<infrastructure::SQLiteAuthAccountRepository> accounts_;
    std::shared_ptr<domain::CallManager> manager_ = std::make_shared<domain::CallManager>();
    std::unique_ptr<backend::HttpServer> server_;
    std::vector<domain::CallSessionPtr> calls_;
    std::string token_;
};

// One client connection on the shared client loop: writes one at a time in order, reads until the
// socket ends, hands every text message to `on_message`.
class SocketClient : public std::enable_shared_from_this<SocketClient> {
public:
    explicit SocketClient(net::io_context& ioc) : ws_(ioc), timer_(ioc) {}

    std::function<void(const Json&)> on_message;
    std::function<void()> on_dropped;

    // Blocking, before the client loop runs: the handshake and "connection.ready".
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

    void read_loop() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                if (!self->closing_ && self->on_dropped) self->on_dropped();
                return;
            }
            if (self->ws_.got_text() && self->on_message) {
                self->on_message(Json::parse(beast::buffers_to_string(self->buffer_.data())));
            }
            self->buffer_.consume(self->buffer_.size());
            self->read_loop();
        });
    }

    void send(std::string data, bool binary) {
        outbox_.push_back({std::move(data), binary});
        if (outbox_.size() == 1) write_next();
    }

    // fn on the client loop at `when`.
    void at(Clock::time_point when, std::function<void()> fn) {
        timer_.expires_at(when);
        timer_.async_wait([self = shared_from_this(), fn = std::move(fn)](beast::error_code ec) {
            if (!ec) fn();
        });
    }

    void close() {
        closing_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

private:
    void write_next() {
        ws_.binary(outbox_.front().second);
        ws_.async_write(net::buffer(outbox_.front().first), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->outbox_.pop_front();
            if (!ec && !self->outbox_.empty()) self->write_next();
        });
    }

    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<std::string, bool>> outbox_;
    bool closing_ = false;
};

// Where the server and its peers run: "--server-cores 0,1 --peer-cores 2-7" by default.
struct CorePlan {
    std::vector<int> server = parse_cores("0,1");
    std::vector<int> peers = parse_cores("2-7");
    std::string server_text = "0,1";
    std::string peers_text = "2-7";

    // Reads the two options out of argv; true when argv[i] was one of them.
    bool read(const std::string& name, const char* value) {
        if (name == "--server-cores") {
            server_text = value;
            server = parse_cores(value);
            return true;
        }
        if (name == "--peer-cores") {
            peers_text = value;
            peers = parse_cores(value);
            return true;
        }
        return false;
    }
};

// A scratch folder that is the working directory for the run (turn files go below it).
class BenchDirectory {
public:
    explicit BenchDirectory(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(path_);
        std::filesystem::current_path(path_);
    }
    ~BenchDirectory() {
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::bench
