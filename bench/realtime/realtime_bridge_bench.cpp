// What the phone bridge costs, in two parts.
//
// 1. The signal stages alone, per 20 ms frame and direction: a party's frame on its way to the
//    service (two energy tests and the input gate on 320 samples), and translated speech on its
//    way back (24 to 16 kHz resampling of 480 samples, the noise gate, the telephone filter, and for
//    the operator the limiter).
// 2. Whole bridges: N calls, each a bridge over a media session that counts what it is given, fed
//    one 20 ms frame per direction per call every 20 ms in real time, against the fake OpenAI
//    service started as a separate process (it answers every append with as much translated audio
//    and two transcript pieces). Reported: CPU of this process per frame per direction and per call
//    (as a share of one core), resident memory per call, and the largest N that stays below 80 % of
//    two cores at that rate.
//
// usage: realtime_bridge_bench [--calls 1,20,100] [--seconds S] [--fake PATH]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/call/sip_media_session_port.hpp"
#include "backend/realtime/audio_conditioning.hpp"
#include "backend/realtime/sip_realtime_audio_bridge.hpp"
#include "common/logger.hpp"
#include "domain/call/call_session.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/media/pcm16.hpp"

using namespace quorvel;
using namespace quorvel::backend;

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double resident_mib() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

Bytes speech(std::size_t samples, double rate, double amplitude, std::size_t offset) {
    std::vector<double> s(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        s[i] = amplitude * std::sin(2.0 * M_PI * 220.0 * double(i + offset) / rate);
    }
    return infrastructure::pcm16::from_samples(infrastructure::pcm16::from_reals(s));
}

// ---- part 1

void conditioning_figures() {
    constexpr int FRAMES = 20000;
    std::vector<Bytes> inbound, translated;
    for (int i = 0; i < 50; ++i) {
        inbound.push_back(speech(320, 16000.0, 3000.0, std::size_t(i) * 320));
        translated.push_back(speech(480, 24000.0, 8000.0, std::size_t(i) * 480));
    }
    std::size_t sink = 0;

    double start = thread_cpu_seconds();
    for (int i = 0; i < FRAMES; ++i) {
        const Bytes& frame = inbound[std::size_t(i) % inbound.size()];
        sink += has_speech_energy(frame, 320.0);
        const Bytes gated = prepare_realtime_input_pcm(frame, 85.0);
        sink += has_speech_energy(gated, 130.0) + gated.size();
    }
    const double inbound_us = (thread_cpu_seconds() - start) / FRAMES * 1e6;

    StreamingTtsResampler to_phone_resampler(24000, 16000), to_operator_resampler(24000, 16000);
    TelephoneOutboundConditioner to_phone_filter(16000), to_operator_filter(16000);
    start = thread_cpu_seconds();
    for (int i = 0; i < FRAMES; ++i) {
        const Bytes pcm = suppress_realtime_output_noise(to_phone_resampler.process(translated[std::size_t(i) % 50]));
        sink += to_phone_filter.process(pcm).size();
    }
    const double to_phone_us = (thread_cpu_seconds() - start) / FRAMES * 1e6;
    start = thread_cpu_seconds();
    for (int i = 0; i < FRAMES; ++i) {
        const Bytes pcm = suppress_realtime_output_noise(to_operator_resampler.process(translated[std::size_t(i) % 50]));
        sink += apply_tts_headroom(to_operator_filter.process(pcm)).size();
    }
    const double to_operator_us = (thread_cpu_seconds() - start) / FRAMES * 1e6;

    std::printf("conditioning alone, CPU per 20 ms frame:\n");
    std::printf("  party to service (energy tests, input gate): %8.2f us\n", inbound_us);
    std::printf("  translation to the phone (resample, gate, filter): %8.2f us\n", to_phone_us);
    std::printf("  translation to the operator (+ limiter): %8.2f us\n", to_operator_us);
    std::printf("  (checksum %zu)\n", sink);
}

// ---- part 2

// A media session that only counts: the bench's memory must show the bridge, not recordings.
class CountingMediaSession final : public application::SipMediaSessionPort {
public:
    void set_remote_audio_handler(AudioHandler handler, bool) override {
        std::lock_guard lock(mutex_);
        remote_ = std::move(handler);
    }
    void set_local_microphone_handler(AudioHandler handler, bool) override {
        std::lock_guard lock(mutex_);
        microphone_ = std::move(handler);
    }
    std::size_t enqueue_outbound_pcm16(ByteView audio) override {
        to_phone_bytes += audio.size();
        return 0;
    }
    int finalize_outbound_ai_audio() override { return 0; }
    std::size_t clear_outbound_ai_audio() override { return 0; }
    std::size_t enqueue_local_playback_pcm16(ByteView audio) override {
        to_operator_bytes += audio.size();
        return 0;
    }
    int finalize_local_playback_audio() override { return 0; }
    std::size_t clear_local_playback_audio() override { return 0; }
    bool is_held() const override { return false; }
    bool is_microphone_muted() const override { return false; }

    void push(const Bytes& phone, const Bytes& microphone) {
        AudioHandler remote, mic;
        {
            std::lock_guard lock(mutex_);
            remote = remote_;
            mic = microphone_;
        }
        if (remote) remote(phone);
        if (mic) mic(microphone);
    }

    std::atomic<std::size_t> to_phone_bytes{0};
    std::atomic<std::size_t> to_operator_bytes{0};

private:
    std::mutex mutex_;
    AudioHandler remote_, microphone_;
};

struct FakeProcess {
    pid_t pid = -1;
    std::string base_url;
    int stdin_fd = -1;

    explicit FakeProcess(const std::string& program) {
        int out_pipe[2], in_pipe[2];
        if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid == 0) {
            dup2(in_pipe[0], 0);
            dup2(out_pipe[1], 1);
            close(in_pipe[1]);
            close(out_pipe[0]);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in_pipe[0]);
        close(out_pipe[1]);
        stdin_fd = in_pipe[1];
        FILE* out = fdopen(out_pipe[0], "r");
        char line[512];
        while (std::fgets(line, sizeof line, out)) {
            std::string text(line);
            if (text.rfind("listening ", 0) == 0) {
                base_url = text.substr(10);
                while (!base_url.empty() && (base_url.back() == '\n' || base_url.back() == '\r')) base_url.pop_back();
                break;
            }
        }
        if (base_url.empty()) throw std::runtime_error("the fake OpenAI service did not start");
    }
    ~FakeProcess() {
        kill(pid, SIGTERM);
        if (stdin_fd >= 0) close(stdin_fd);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

std::shared_ptr<domain::CallSession> phone_call() {
    auto call = std::make_shared<domain::CallSession>(domain::CallSessionFields{
        .profile = domain::UserProfile::create("Olga", "ru", "de"),
        .conversation = std::make_shared<domain::ConversationSession>(domain::TranslationMode::CLASSIC),
        .origin = domain::CallOrigin::phone});
    call->participant_manager()->register_participant(domain::CallParticipant::create("operator", "Olga", "ru"));
    call->participant_manager()->register_participant(domain::CallParticipant::create("client", "Klaus", "de"));
    return call;
}

void whole_path(std::size_t calls, double seconds, const engine::AppSettings& settings) {
    const double rss_before = resident_mib();
    std::vector<std::shared_ptr<CountingMediaSession>> media;
    std::vector<std::unique_ptr<SipRealtimeAudioBridge>> bridges;
    for (std::size_t i = 0; i < calls; ++i) {
        media.push_back(std::make_shared<CountingMediaSession>());
        bridges.push_back(std::make_unique<SipRealtimeAudioBridge>(phone_call(), media.back(), &settings));
        bridges.back()->start(30.0);
    }

    const Bytes phone = speech(320, 16000.0, 3000.0, 0);
    const Bytes microphone = speech(320, 16000.0, 2500.0, 77);
    auto feed_for = [&](double duration) {
        const auto period = std::chrono::milliseconds(20);
        auto next = std::chrono::steady_clock::now();
        const auto end = next + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(duration));
        std::size_t late = 0, slots = 0;
        while (next < end) {
            for (auto& m : media) m->push(phone, microphone);
            ++slots;
            next += period;
            if (std::chrono::steady_clock::now() > next) ++late;
            std::this_thread::sleep_until(next);
        }
        return std::pair{slots, late};
    };
    feed_for(1.0);  // warm-up: connections settled, buffers grown
    const double rss_running = resident_mib();
    const std::size_t phone_before = media[0]->to_phone_bytes, operator_before = media[0]->to_operator_bytes;
    const double cpu_before = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    const auto [slots, late] = feed_for(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double cpu = process_cpu_seconds() - cpu_before;

    const double frames = double(slots) * double(calls) * 2.0;
    const double per_frame_us = cpu / frames * 1e6;
    const double call_share = cpu / wall / double(calls);  // of one core
    const double rss_per_call = (rss_running - rss_before) / double(calls);
    const auto max_calls = static_cast<long>(std::floor(1.6 / call_share));
    std::printf("%5zu calls: %7.2f us CPU per frame per direction, %6.3f %% of a core per call, "
                "%6.3f MiB per call, %ld calls below 80 %% of 2 cores; late slots %zu of %zu; "
                "call 0 got %zu bytes to the phone, %zu to the operator\n",
                calls, per_frame_us, call_share * 100.0, rss_per_call, max_calls, late, slots,
                std::size_t(media[0]->to_phone_bytes - phone_before),
                std::size_t(media[0]->to_operator_bytes - operator_before));
    std::fflush(stdout);
    for (auto& b : bridges) b->close();
    bridges.clear();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> counts = {1, 20, 100};
    double seconds = 5.0;
    std::string fake_program = QUORVEL_FAKE_OPENAI_SERVER;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--calls" && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) counts.push_back(std::stoul(item));
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--fake" && i + 1 < argc) {
            fake_program = argv[++i];
        } else {
            std::fprintf(stderr, "usage: realtime_bridge_bench [--calls 1,20,100] [--seconds S] [--fake PATH]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    set_log_level(LogLevel::warning);
    set_log_sink([](std::string_view) {});  // the bridges' lines would cost more than they measure

    conditioning_figures();

    FakeProcess fake(fake_program);
    setenv("OPENAI_BASE_URL", fake.base_url.c_str(), 1);
    const engine::AppSettings settings("sk-fake-test-key-0123456789");
    std::printf("whole path against %s, %.1f s per run:\n", fake.base_url.c_str(), seconds);
    for (const std::size_t n : counts) whole_path(n, seconds, settings);
    return 0;
}
