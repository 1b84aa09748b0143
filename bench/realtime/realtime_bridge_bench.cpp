// What bridged phone calls cost, measured on calls that really run.
//
// Each call is what the server builds for an answered phone call: a SipMediaSession bound on
// 127.0.0.1 and a SipRealtimeAudioBridge over a CallSession with an operator and a client, with both
// translation sessions live against the fake OpenAI service. The phones are a peer program of their
// own (rtp_call_peer: one socket per call, a G.711 packet every 20 ms per call, and what the call
// sends back received and timed); the fake OpenAI service is another process; both run on cores
// other than this process's, which pins itself to two (--cores). The operator's audio is submitted
// to each bridge as the audio WebSocket would, 50 frames per second per call, spread over the 20 ms;
// the phone party's translation goes to a desktop playback handler that counts it.
//
// For every N of --calls, a run of its own (a fresh process): the calls are set up, run for
// --seconds, and measured. Figures come from what was handled: CPU of this process divided by the
// frames the calls handled (the phone's frames the media sessions received plus the operator's
// frames submitted, less those the bridges' full queues dropped: each frame of each direction
// once), the share of the two cores, lateness of the
// frames the calls sent to the phones (P99, from the peer's kernel receive times), frames lost or
// dropped anywhere on the way, resident memory per call at the end with the calls still up, the
// process's threads, and CPU per frame in the first and in the last minute (halves of shorter runs).
// Each goal is printed beside its figure; a missed goal or any lost frame makes the run, and the
// program, fail (exit 1).
//
// usage: realtime_bridge_bench [--calls 1,50,200,500] [--seconds 60] [--dense] [--cores 0,1]
//                              [--fake-cores 2,3] [--peer-cores 4,5] [--fake PATH] [--peer PATH]
// --dense: many short turns (1.2 s of speech, 1 s of silence, both parties), so the bridge closes
// transcript entries every two seconds and the service sends transcript deltas all along.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/realtime/bridge_direction.hpp"
#include "bench/common/measurement.hpp"
#include "backend/realtime/sip_realtime_audio_bridge.hpp"
#include "common/logger.hpp"
#include "domain/call/call_session.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/pcm16.hpp"
#include "infrastructure/media/sip_media_session.hpp"
#include "tests/support/rtp_test_peer.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using infrastructure::SipMediaSession;

namespace {

// ---- goals

constexpr std::size_t GOAL_CALLS = 500;
constexpr double GOAL_CORE_SHARE = 0.80;        // of the two cores
constexpr double GOAL_LATE_P99_MS = 20.0;
constexpr double GOAL_US_PER_FRAME = 50.0;      // per frame per direction
constexpr double GOAL_MIB_PER_CALL = 2.0;
constexpr double GOAL_LAST_OVER_FIRST = 1.20;   // last minute within 20 % of the first

// ---- process figures

using bench::process_cpu_seconds;

// A field of /proc/self/status ("VmRSS" in kB, "Threads").
long status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<int> int_list(const std::string& text) {
    std::vector<int> out;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) out.push_back(std::stoi(item));
    return out;
}

std::string join(const std::vector<int>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(values[i]);
    }
    return out;
}

void pin(pid_t pid, const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores) CPU_SET(c, &set);
    if (sched_setaffinity(pid, sizeof set, &set) != 0) throw std::runtime_error("sched_setaffinity failed");
}

// A peer program on cores of its own, talked to over its standard input and output.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<int>& cores) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            pin(0, cores);
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = fdopen(from_child[0], "r");
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        if (drain_.joinable()) drain_.join();
        if (out_) std::fclose(out_);
    }

    // The next line that starts with `prefix` (the rest of it); throws when the program ends first.
    std::string line_starting(const std::string& prefix) {
        char buffer[1 << 16];
        std::string line;
        while (std::fgets(buffer, sizeof buffer, out_)) {
            line += buffer;
            if (line.empty() || line.back() != '\n') continue;
            line.pop_back();
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            line.clear();
        }
        throw std::runtime_error("a peer program ended before it printed \"" + prefix + "\"");
    }
    // Reads and drops the rest of the output, so that the program never blocks on a full pipe.
    void drain() {
        drain_ = std::thread([this] {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, out_)) {
            }
        });
    }
    void say(const std::string& command) {
        const std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != ssize_t(line.size())) throw std::runtime_error("peer write failed");
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    FILE* out_ = nullptr;
    std::thread drain_;
};

// ---- audio

// One second of 220 Hz tone in 20 ms frames of 16 kHz PCM16.
std::vector<Bytes> tone_frames(double amplitude) {
    std::vector<Bytes> frames;
    for (int f = 0; f < 50; ++f) {
        std::vector<double> s(320);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = amplitude * std::sin(2.0 * M_PI * 220.0 * double(std::size_t(f) * 320 + i) / 16000.0);
        }
        frames.push_back(infrastructure::pcm16::from_samples(infrastructure::pcm16::from_reals(s)));
    }
    return frames;
}

std::shared_ptr<domain::CallSession> phone_call() {
    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Olga", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC),
        .origin = domain::CallOrigin::phone});
    call->participant_manager()->register_participant(domain::CallParticipant::create("operator", "Olga", "ru"));
    call->participant_manager()->register_participant(domain::CallParticipant::create("client", "Klaus", "de"));
    return call;
}

struct BenchCall {
    std::shared_ptr<SipMediaSession> media;
    std::unique_ptr<SipRealtimeAudioBridge> bridge;
    std::atomic<std::uint64_t> to_operator_bytes{0};
};

// Runs `work(i)` for i in [0, n) on a few threads.
template <typename F>
void for_each_parallel(std::size_t n, F work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < n; i = next++) work(i);
        });
    }
    for (auto& t : threads) t.join();
}

// What one second of the run looked like.
struct Sample {
    double at;
    double cpu;
    std::uint64_t frames;
};

struct Options {
    std::vector<std::size_t> counts{1, 50, 200, 500};
    double seconds = 60.0;
    bool dense = false;
    std::vector<int> cores{0, 1};
    std::vector<int> fake_cores{2, 3};
    std::vector<int> peer_cores{4, 5};
    std::string fake = QUORVEL_FAKE_OPENAI_SERVER;
    std::string peer = QUORVEL_RTP_CALL_PEER;
};

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

// One run of N calls; true when every goal but the number of calls was met and nothing was lost.
bool run(std::size_t n, const Options& o) {
    pin(0, o.cores);
    // The fake answers every append but keeps no record of it: a long run's audio would fill its memory.
    char scenario[] = "/tmp/realtime-bridge-bench-XXXXXX";
    const int scenario_fd = mkstemp(scenario);
    const std::string scenario_text = R"({"realtime": {"keep_records": false}})";
    if (scenario_fd < 0 || write(scenario_fd, scenario_text.data(), scenario_text.size()) != ssize_t(scenario_text.size())) {
        throw std::runtime_error("cannot write the fake's scenario");
    }
    close(scenario_fd);
    Child fake({o.fake, "--scenario", scenario}, o.fake_cores);
    const std::string base_url = fake.line_starting("listening ");
    unlink(scenario);
    fake.drain();
    setenv("OPENAI_BASE_URL", base_url.c_str(), 1);
    const engine::AppSettings settings("sk-fake-test-key-0123456789");
    const long rss_idle_kb = status_field("VmRSS");

    // The calls' media legs first: the phones need their ports.
    std::vector<std::unique_ptr<BenchCall>> calls;
    std::vector<int> media_ports;
    int next_port = 30000;
    for (std::size_t i = 0; i < n; ++i) {
        auto call = std::make_unique<BenchCall>();
        SipMediaSession::BindOptions bind;
        bind.bind_host = "127.0.0.1";
        bind.port_min = next_port;
        bind.port_max = 60999;
        call->media = SipMediaSession::bind(bind);
        media_ports.push_back(call->media->local_rtp_port());
        next_port = media_ports.back() + 2;
        calls.push_back(std::move(call));
    }
    std::vector<std::string> peer_argv{o.peer, "--targets", join(media_ports)};
    if (o.dense) peer_argv.emplace_back("--dense");
    Child phones(peer_argv, o.peer_cores);
    const std::vector<int> phone_ports = int_list(phones.line_starting("ports "));
    if (phone_ports.size() != n) throw std::runtime_error("the phone peer bound a different number of sockets");

    const double setup_started = monotonic_seconds();
    std::atomic<std::size_t> failed_starts{0};
    for_each_parallel(n, [&](std::size_t i) {
        BenchCall& call = *calls[i];
        call.media->configure_remote_sdp(testing::answer_sdp(phone_ports[i], "0", false));
        call.media->start(false);
        try {
            call.bridge = std::make_unique<SipRealtimeAudioBridge>(phone_call(), call.media, &settings);
            call.bridge->set_desktop_playback_handler([&call](ByteView pcm16) { call.to_operator_bytes += pcm16.size(); });
            call.bridge->start(60.0);
        } catch (const std::exception& e) {
            if (failed_starts++ == 0) std::fprintf(stderr, "a bridge did not start: %s\n", e.what());
        }
    });
    std::printf("%zu calls up in %.1f s%s\n", n, monotonic_seconds() - setup_started,
                failed_starts ? (", " + std::to_string(failed_starts.load()) + " bridges failed to start").c_str() : "");
    std::fflush(stdout);

    // The operator's frames, 50 per second per call, call i at i/N of the 20 ms.
    const std::vector<Bytes> operator_tone = tone_frames(2500.0);
    const Bytes operator_silence(640, 0);
    std::atomic<bool> feeding{true};
    std::atomic<std::uint64_t> operator_frames{0}, operator_late_ticks{0};
    std::thread operator_feeder([&] {
        auto tick = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> frame(n, 0);
        while (feeding) {
            for (int ms = 0; ms < 20 && feeding; ++ms) {
                tick += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(tick);
                if (std::chrono::steady_clock::now() - tick > std::chrono::milliseconds(20)) ++operator_late_ticks;
                for (std::size_t c = n * std::size_t(ms) / 20; c < n * std::size_t(ms + 1) / 20; ++c) {
                    const std::uint64_t f = frame[c]++;
                    const bool speech = !o.dense || ((f + c * 29 + 55) % 110) < 60;
                    if (calls[c]->bridge) calls[c]->bridge->submit_operator_pcm16(speech ? operator_tone[f % 50] : operator_silence);
                    ++operator_frames;
                }
            }
        }
    });

    const auto phone_frames = [&] {
        std::uint64_t total = 0;
        for (const auto& c : calls) total += c->media->stats().packets_received;
        return total;
    };
    const auto sent_frames = [&] {
        std::uint64_t total = 0;
        for (const auto& c : calls) total += c->media->stats().packets_sent;
        return total;
    };
    const auto bridge_drops = [&] {
        std::uint64_t total = 0;
        for (const auto& c : calls) {
            if (!c->bridge) continue;
            total += c->bridge->audio_chunks_dropped(BridgeDirection::operator_to_client) +
                     c->bridge->audio_chunks_dropped(BridgeDirection::client_to_operator);
        }
        return total;
    };

    phones.say("go");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // settle: queues, buffers and connections at their working size
    phones.say("mark");
    const std::uint64_t drops_before = bridge_drops();
    const std::uint64_t phone_before = phone_frames();
    const std::uint64_t operator_before = operator_frames;
    const std::uint64_t sent_before = sent_frames();
    const std::uint64_t late_ticks_before = operator_late_ticks;
    std::vector<Sample> samples;
    const double start = monotonic_seconds();
    // Frames handled: those that entered the calls, less those the bridges' full queues dropped.
    const auto handled_frames = [&] { return phone_frames() + operator_frames - bridge_drops(); };
    samples.push_back({start, process_cpu_seconds(), handled_frames()});
    for (int s = 1; s <= int(std::ceil(o.seconds)); ++s) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(start + s))));
        samples.push_back({monotonic_seconds(), process_cpu_seconds(), handled_frames()});
    }
    const std::uint64_t sent_after = sent_frames();
    const std::uint64_t phone_in_window = phone_frames() - phone_before;
    const std::uint64_t operator_in_window = operator_frames - operator_before;
    const std::uint64_t drops = bridge_drops() - drops_before;
    const std::uint64_t late_ticks = operator_late_ticks - late_ticks_before;

    // The end of the run, with every call still up.
    const long rss_end_kb = status_field("VmRSS");
    const long threads = status_field("Threads");
    phones.say("stop");
    const std::string peer_result = phones.line_starting("result ");
    feeding = false;
    operator_feeder.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last datagrams in flight
    const std::uint64_t phone_received_total = phone_frames();

    std::size_t untranslated_calls = 0;
    for (const auto& c : calls) untranslated_calls += c->to_operator_bytes == 0 ? 1 : 0;
    for_each_parallel(n, [&](std::size_t i) {
        if (calls[i]->bridge) calls[i]->bridge->close();
        calls[i]->media->close();
    });

    // The peer's figures.
    auto field = [&](const std::string& name) {
        const auto at = peer_result.find(name + "=");
        if (at == std::string::npos) throw std::runtime_error("peer result lacks " + name);
        return std::stod(peer_result.substr(at + name.size() + 1));
    };
    const auto phone_sent_total = std::uint64_t(field("sent_total"));
    const auto missing_to_phone = std::uint64_t(field("missing")) + std::uint64_t(field("silent_calls")) * 50;
    const double late_p99_ms = field("late_p99_ms");
    const double late_max_ms = field("late_max_ms");
    const auto late_over_20 = std::uint64_t(field("late_over_20ms"));
    const std::uint64_t phone_frames_lost = phone_sent_total > phone_received_total ? phone_sent_total - phone_received_total : 0;

    // CPU per frame over the run and over its first and last minute (halves of a shorter run).
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    const double wall = last.at - first.at;
    const double cpu = last.cpu - first.cpu;
    const auto frames = double(last.frames - first.frames);
    const double us_per_frame = frames > 0 ? cpu / frames * 1e6 : INFINITY;
    const double share = cpu / wall / double(o.cores.size());
    const std::size_t window = std::min<std::size_t>(60, (samples.size() - 1) / 2);
    auto window_us = [&](std::size_t from) {
        const Sample& a = samples[from];
        const Sample& b = samples[from + window];
        return b.frames > a.frames ? (b.cpu - a.cpu) / double(b.frames - a.frames) * 1e6 : INFINITY;
    };
    const double first_us = window > 0 ? window_us(0) : us_per_frame;
    const double last_us = window > 0 ? window_us(samples.size() - 1 - window) : us_per_frame;
    const double growth = first_us > 0 ? last_us / first_us : INFINITY;
    const double mib_per_call = double(rss_end_kb) / 1024.0 / double(n);

    const bool cpu_ok = us_per_frame <= GOAL_US_PER_FRAME;
    const bool share_ok = share < GOAL_CORE_SHARE;
    const bool late_ok = late_p99_ms <= GOAL_LATE_P99_MS;
    const bool memory_ok = mib_per_call <= GOAL_MIB_PER_CALL;
    const bool flat_ok = growth <= GOAL_LAST_OVER_FIRST;
    const bool nothing_lost = phone_frames_lost == 0 && drops == 0 && missing_to_phone == 0 && failed_starts == 0 &&
                              untranslated_calls == 0;

    std::printf("== %zu calls, %.0f s measured%s, this process on cores %s, fake on %s, phones on %s\n", n, wall,
                o.dense ? ", dense turns" : "", join(o.cores).c_str(), join(o.fake_cores).c_str(),
                join(o.peer_cores).c_str());
    std::printf("  frames handled in the window: %.0f (from the phones %llu, from the operator %llu, less %llu dropped by "
                "the bridges); sent to the phones %llu of %.0f slots\n",
                frames, (unsigned long long)phone_in_window, (unsigned long long)operator_in_window,
                (unsigned long long)drops, (unsigned long long)(sent_after - sent_before), wall / 0.02 * double(n));
    std::printf("  CPU per frame per direction  %8.2f us    goal <= %.0f us   %s\n", us_per_frame, GOAL_US_PER_FRAME,
                verdict(cpu_ok));
    std::printf("  share of the %zu cores       %8.1f %%     goal < %.0f %%    %s\n", o.cores.size(), share * 100.0,
                GOAL_CORE_SHARE * 100.0, verdict(share_ok));
    std::printf("  late frames to the phones    P99 %.2f ms, max %.2f ms, %llu over 20 ms   goal P99 <= %.0f ms   %s\n",
                late_p99_ms, late_max_ms, (unsigned long long)late_over_20, GOAL_LATE_P99_MS, verdict(late_ok));
    std::printf("  resident memory per call     %8.3f MiB  goal <= %.0f MiB  %s   (VmRSS %.1f MiB at the end / %zu calls; "
                "%.1f MiB before the calls)\n",
                mib_per_call, GOAL_MIB_PER_CALL, verdict(memory_ok), double(rss_end_kb) / 1024.0, n,
                double(rss_idle_kb) / 1024.0);
    std::printf("  CPU per frame, first %zu s   %8.2f us, last %zu s %.2f us: x%.3f   goal <= x%.2f   %s\n", window,
                first_us, window, last_us, growth, GOAL_LAST_OVER_FIRST, verdict(flat_ok));
    std::printf("  threads of the process       %ld\n", threads);
    std::printf("  lost or dropped: phone frames not received %llu, bridge queue drops %llu, frames missing at the "
                "phones %llu, bridges not started %zu, calls without translated audio %zu   %s\n",
                (unsigned long long)phone_frames_lost, (unsigned long long)drops, (unsigned long long)missing_to_phone,
                failed_starts.load(), untranslated_calls, nothing_lost ? "none" : "FAILED");
    std::printf("  (operator feed ticks late > 20 ms: %llu; peer: %s)\n", (unsigned long long)late_ticks,
                peer_result.c_str());
    std::fflush(stdout);
    return cpu_ok && share_ok && late_ok && memory_ok && flat_ok && nothing_lost;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool one = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const bool has_value = i + 1 < argc;
            if (arg == "--calls" && has_value) {
                o.counts.clear();
                for (const int c : int_list(argv[++i])) o.counts.push_back(std::size_t(c));
            } else if (arg == "--seconds" && has_value) {
                o.seconds = std::stod(argv[++i]);
            } else if (arg == "--dense") {
                o.dense = true;
            } else if (arg == "--cores" && has_value) {
                o.cores = int_list(argv[++i]);
            } else if (arg == "--fake-cores" && has_value) {
                o.fake_cores = int_list(argv[++i]);
            } else if (arg == "--peer-cores" && has_value) {
                o.peer_cores = int_list(argv[++i]);
            } else if (arg == "--fake" && has_value) {
                o.fake = argv[++i];
            } else if (arg == "--peer" && has_value) {
                o.peer = argv[++i];
            } else if (arg == "--one") {
                one = true;  // this process is one run, started by the program itself
            } else {
                throw std::invalid_argument(arg);
            }
        }
        if (o.counts.empty() || o.seconds < 2 || o.cores.empty()) throw std::invalid_argument("values");
    } catch (const std::exception&) {
        std::fprintf(stderr,
                     "usage: realtime_bridge_bench [--calls 1,50,200,500] [--seconds 60] [--dense] [--cores 0,1]\n"
                     "                             [--fake-cores 2,3] [--peer-cores 4,5] [--fake PATH] [--peer PATH]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Four sockets per call here, two in the fake, one in the peer: beyond the usual 1024.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    if (one) {
        set_log_level(LogLevel::warning);
        set_log_sink([](std::string_view) {});  // 500 calls' lines would cost more than they measure
        try {
            return run(o.counts.front(), o) ? 0 : 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the run of %zu calls failed: %s\n", o.counts.front(), e.what());
            return 1;
        }
    }

    // Each N in a fresh process, so that memory and threads are that run's alone.
    std::size_t largest_passing = 0;
    bool all_passed = true;
    for (const std::size_t n : o.counts) {
        std::vector<std::string> args{"/proc/self/exe", "--one", "--calls", std::to_string(n),
                                      "--seconds", std::to_string(o.seconds), "--cores", join(o.cores),
                                      "--fake-cores", join(o.fake_cores), "--peer-cores", join(o.peer_cores),
                                      "--fake", o.fake, "--peer", o.peer};
        if (o.dense) args.emplace_back("--dense");
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> raw;
            for (auto& a : args) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        all_passed = all_passed && passed;
        if (passed) largest_passing = std::max(largest_passing, n);
    }
    const bool calls_ok = largest_passing >= GOAL_CALLS;
    std::printf("largest number of calls that met every goal: %zu   goal >= %zu   %s\n", largest_passing, GOAL_CALLS,
                verdict(calls_ok));
    std::printf("%s\n", all_passed && calls_ok ? "PASSED" : "FAILED");
    return all_passed && calls_ok ? 0 : 1;
}
