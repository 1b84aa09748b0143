// Pacing of the media session's 20 ms RTP sender, measured on the wire.
//
// N sessions on 127.0.0.1 send to one sink socket; the kernel stamps every datagram as it arrives
// (SO_TIMESTAMPNS), so the receiver's own scheduling does not blur the figures. Every session plays
// translated speech the whole time (down-sampling and G.711 encoding in every slot), fed in bursts
// the way the phone bridge delivers it.
//
// The sessions run as in the server: receive and paced send of all of them on the process's media
// event loops (QUORVEL_MEDIA_LOOPS, by default a small share of the machine's cores).
//
// Reported per session count: send-slot lateness (how far each packet arrived behind its slot of
// an exact 20 ms schedule, anchored at the stream's earliest packet), send-interval P50/P99/max,
// |interval - 20 ms| P50/P99, cumulative drift (last arrival - first arrival - (packets - 1) x
// 20 ms), gaps above 100 ms, the process's thread count while the sessions run, and the CPU time of
// the sessions per session as a share of one core. Goals are printed beside the figures: lateness
// P99 <= 1 ms and no drift at 200 sessions with the server side on 2 cores, e.g.
//
//   taskset -c 0,1 media_pacing_bench --sessions 200 --peer-cpus 4
//
// usage: media_pacing_bench [--seconds S] [--sessions 1,50,200] [--realtime PRIORITY] [--peer-cpus LIST] [--aligned]
// --realtime runs the media loops under SCHED_RR at that priority (needs CAP_SYS_NICE).
// --peer-cpus moves the receiving sink (the phones' side) onto those cores, off the server's.
// --aligned starts every session at once instead of spreading the starts over one 20 ms period.

#include <arpa/inet.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/measurement.hpp"
#include "common/logger.hpp"
#include "infrastructure/media/sip_media_session.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;

namespace {

using quorvel::bench::process_cpu_seconds;

std::size_t process_threads() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// One UDP socket that records the kernel's arrival time of every RTP packet, by SSRC.
class Sink {
public:
    explicit Sink(std::vector<int> cpus) : cpus_(std::move(cpus)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        quorvel::bench::stamp_arrivals(fd_);
        int buffer = 32 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("sink bind failed");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Sink() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    int port() const { return port_; }
    double cpu_seconds() const { return cpu_.load(); }
    std::uint64_t packets() const { return packets_.load(); }
    struct Arrival {
        std::int64_t at;  // ns
        std::uint16_t sequence;
    };

    // Arrivals by SSRC, in order.
    std::map<std::uint32_t, std::vector<Arrival>> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    void run() {
        if (!cpus_.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c : cpus_) CPU_SET(c, &set);
            if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) std::fprintf(stderr, "sink: cannot move to --peer-cpus\n");
        }
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::int64_t at = 0;
            const ssize_t n = quorvel::bench::receive_stamped(fd_, buf, MSG_DONTWAIT, at);
            if (n < 12) continue;
            const std::uint32_t ssrc = (std::uint32_t(buf[8]) << 24) | (std::uint32_t(buf[9]) << 16) |
                                       (std::uint32_t(buf[10]) << 8) | buf[11];
            {
                std::lock_guard lock(mutex_);
                arrivals_[ssrc].push_back(Arrival{at, std::uint16_t((buf[2] << 8) | buf[3])});
            }
            ++packets_;
            cpu_ = quorvel::bench::thread_cpu_seconds();
        }
        cpu_ = quorvel::bench::thread_cpu_seconds();
    }

    std::vector<int> cpus_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<double> cpu_{0};
    std::atomic<std::uint64_t> packets_{0};
    std::mutex mutex_;
    std::map<std::uint32_t, std::vector<Arrival>> arrivals_;
    std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::size_t(std::floor(p / 100.0 * double(v.size() - 1)))];
}

Bytes speech_chunk(std::size_t frames, std::size_t& phase) {
    std::vector<std::uint8_t> out(frames * SipMediaSession::FRAME_BYTES);
    for (std::size_t i = 0; i < frames * 320; ++i, ++phase) {
        const double v = 6000 * std::sin(2 * M_PI * 220 * double(phase) / 16000.0) +
                         3000 * std::sin(2 * M_PI * 1330 * double(phase) / 16000.0);
        const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out[2 * i] = std::uint8_t(s & 0xFF);
        out[2 * i + 1] = std::uint8_t(s >> 8);
    }
    return out;
}

void run(int count, double seconds, int realtime_priority, const std::vector<int>& peer_cpus, bool aligned) {
    Sink sink(peer_cpus);
    std::vector<std::unique_ptr<SipMediaSession>> sessions;
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(sink.port()) + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n" +
                            "a=rtpmap:101 telephone-event/8000\r\n";
    SipMediaSession::BindOptions bind;
    bind.bind_host = "127.0.0.1";
    SipMediaSession::Options options;
    options.send_thread_realtime_priority = realtime_priority;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(SipMediaSession::bind(bind, options));
        sessions.back()->configure_remote_sdp(sdp);
    }

    // Fill every reservoir, then keep the queues between 0.5 s and 1 s with a burst every 100 ms.
    std::size_t phase = 0;
    for (auto& s : sessions) s->enqueue_outbound_pcm16(speech_chunk(50, phase));
    const double cpu_before = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    // Calls begin at any moment, so their slots fall at every phase of the 20 ms period: the
    // sessions start spread over one period (--aligned starts them at once, slots lined up).
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (!aligned) std::this_thread::sleep_until(started + std::chrono::microseconds(20000 * i / sessions.size()));
        sessions[i]->start(false);
    }

    std::atomic<bool> feeding{true};
    std::atomic<double> feeder_cpu{0};
    std::thread feeder([&] {
        std::size_t feed_phase = 0;
        auto next = std::chrono::steady_clock::now();
        while (feeding) {
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
            const Bytes chunk = speech_chunk(5, feed_phase);
            for (auto& s : sessions) s->enqueue_outbound_pcm16(chunk);
        }
        feeder_cpu = quorvel::bench::thread_cpu_seconds();
    });

    std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds / 2));
    const std::size_t threads_running = process_threads();
    std::this_thread::sleep_until(started + std::chrono::duration<double>(seconds));
    feeding = false;
    feeder.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double cpu_total = process_cpu_seconds() - cpu_before;
    for (auto& s : sessions) s->close();
    const double sink_cpu = sink.cpu_seconds();

    std::vector<double> lateness_ms;
    std::vector<double> intervals_ms;
    std::vector<double> deviations_ms;
    std::vector<double> drifts_ms;
    std::size_t gaps = 0;
    std::size_t packets = 0;
    std::size_t lost = 0;
    for (const auto& [ssrc, at] : sink.arrivals()) {
        if (at.size() < 2) continue;
        packets += at.size();
        std::size_t slots = 0;
        for (std::size_t i = 1; i < at.size(); ++i) {
            // Sequence numbers count the packets sent, so a datagram lost on the way is not
            // mistaken for a late one.
            const std::uint16_t step = std::uint16_t(at[i].sequence - at[i - 1].sequence);
            slots += step;
            lost += step - 1;
            if (step != 1) continue;
            const double d = double(at[i].at - at[i - 1].at) / 1e6;
            intervals_ms.push_back(d);
            deviations_ms.push_back(std::fabs(d - 20.0));
            gaps += d > 100.0;
        }
        drifts_ms.push_back(double(at.back().at - at.front().at) / 1e6 - double(slots) * 20.0);
        // Slot n of the stream is due at origin + n x 20 ms; the origin is where the earliest packet
        // puts it, so every packet's lateness is >= 0 and a late first packet does not hide the rest.
        std::vector<double> offsets;
        std::size_t slot = 0;
        for (std::size_t i = 0; i < at.size(); ++i) {
            if (i > 0) slot += std::uint16_t(at[i].sequence - at[i - 1].sequence);
            offsets.push_back(double(at[i].at - at.front().at) / 1e6 - double(slot) * 20.0);
        }
        const double origin = *std::min_element(offsets.begin(), offsets.end());
        for (double o : offsets) lateness_ms.push_back(o - origin);
    }
    std::vector<double> abs_drift;
    for (double d : drifts_ms) abs_drift.push_back(std::fabs(d));
    const double session_cpu = std::max(0.0, cpu_total - sink_cpu - feeder_cpu.load());

    std::printf("sessions=%d (%s starts) duration=%.1fs packets=%zu lost=%zu media-loops=%s threads=%zu (process, while running)\n",
                count, aligned ? "aligned" : "spread", wall, packets, lost,
                realtime_priority > 0 ? ("SCHED_RR " + std::to_string(realtime_priority)).c_str() : "ordinary",
                threads_running);
    const double late_p99 = percentile(lateness_ms, 99);
    std::printf("  slot lateness ms   P50=%.3f  P99=%.3f  max=%.3f   goal P99 <= 1.000 (%s)\n",
                percentile(lateness_ms, 50), late_p99, percentile(lateness_ms, 100), late_p99 <= 1.0 ? "met" : "MISSED");
    std::printf("  interval ms        P50=%.3f  P99=%.3f  max=%.3f\n", percentile(intervals_ms, 50),
                percentile(intervals_ms, 99), percentile(intervals_ms, 100));
    std::printf("  |interval-20| ms   P50=%.3f  P99=%.3f  max=%.3f\n", percentile(deviations_ms, 50),
                percentile(deviations_ms, 99), percentile(deviations_ms, 100));
    const double worst_drift = percentile(abs_drift, 100);
    std::printf("  drift ms           median=%.3f  max|drift|=%.3f  gaps>100ms=%zu   goal no drift: max|drift| <= 1.000 (%s)\n",
                percentile(drifts_ms, 50), worst_drift, gaps, worst_drift <= 1.0 ? "met" : "MISSED");
    std::printf("  cpu                %.3f%% of one core per session (sessions %.2fs, sink %.2fs, feeder %.2fs)\n",
                100.0 * session_cpu / wall / count, session_cpu, sink_cpu, feeder_cpu.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    int realtime_priority = 0;
    std::vector<int> counts = {1, 50, 200};
    std::vector<int> peer_cpus;
    bool aligned = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--realtime" && i + 1 < argc) {
            realtime_priority = std::atoi(argv[++i]);
        } else if (a == "--aligned") {
            aligned = true;
        } else if (a == "--peer-cpus" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) peer_cpus.push_back(std::atoi(item.c_str()));
        } else if (a == "--sessions" && i + 1 < argc) {
            counts.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) counts.push_back(std::atoi(item.c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--sessions 1,50,200] [--realtime PRIORITY] [--peer-cpus LIST] [--aligned]\n",
                         argv[0]);
            return 2;
        }
    }
    // The sessions' own lines ("[sip-media] started ...") would drown the figures; a refused
    // real-time priority still shows.
    set_log_sink([](std::string_view line) {
        if (line.find("real-time priority") != std::string_view::npos) std::printf("%.*s\n", int(line.size()), line.data());
    });
    for (int n : counts) run(n, seconds, realtime_priority, peer_cpus, aligned);
    set_log_sink({});
    return 0;
}
