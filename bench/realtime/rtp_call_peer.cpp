// The phones of the bridge benchmark, as a process of its own: one UDP socket per call on
// 127.0.0.1, each sending a 20 ms G.711 µ-law packet every 20 ms to its call's media port (the calls'
// send times spread over the 20 ms, as independent phones send), and receiving what the call sends
// back. Arrivals are stamped by the kernel (SO_TIMESTAMPNS), so this process's own scheduling does not
// blur them.
//
// usage: rtp_call_peer --targets PORT,PORT,... [--dense]
// It binds its sockets and prints "ports P,P,..." (in the order of the targets), then obeys commands
// on standard input: "go" starts sending, "mark" starts the measured window (counts reset), "stop"
// stops sending, waits 300 ms for the last packets and prints one "result ..." line, then it exits.
//
// Lateness of a received packet: its arrival minus its slot, where the slot of the packet with
// extended sequence number s is (s - s0) x 20 ms after the call's earliest-placed packet of the
// window (the one that arrived least late). Missing: packets of the window's sequence range that
// never arrived.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/measurement.hpp"
#include "infrastructure/media/g711.hpp"

namespace {

constexpr std::int64_t kFrameNs = 20'000'000;
constexpr std::size_t kSamples = 160;  // 20 ms at 8 kHz

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);  // the clock SO_TIMESTAMPNS stamps with
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_monotonic(std::int64_t at_ns) {
    timespec ts{static_cast<time_t>(at_ns / 1'000'000'000), static_cast<long>(at_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Call {
    int fd = -1;
    sockaddr_in target{};
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint64_t frame = 0;

    // Receiving, guarded by the receiver's mutex.
    bool have_sequence = false;
    std::uint16_t last_sequence = 0;
    std::int64_t extended = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> window;  // (extended sequence, arrival ns)
};

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> targets;
    bool dense = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--targets" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) targets.push_back(std::stoi(item));
        } else if (arg == "--dense") {
            dense = true;
        } else {
            std::fprintf(stderr, "usage: rtp_call_peer --targets PORT,PORT,... [--dense]\n");
            return 2;
        }
    }
    if (targets.empty()) {
        std::fprintf(stderr, "rtp_call_peer: no targets\n");
        return 2;
    }

    // A second of speech-like tone (220 Hz fits 220 whole periods), and silence. Dense turns: 1.2 s
    // of speech, then 1 s of silence, so that the bridge closes a turn about every two seconds.
    std::vector<std::vector<std::uint8_t>> tone;
    for (int f = 0; f < 50; ++f) {
        std::vector<std::int16_t> samples(kSamples);
        for (std::size_t i = 0; i < kSamples; ++i) {
            samples[i] = static_cast<std::int16_t>(
                3000.0 * std::sin(2.0 * M_PI * 220.0 * double(std::size_t(f) * kSamples + i) / 8000.0));
        }
        const auto encoded = quorvel::infrastructure::g711::encode(quorvel::infrastructure::g711::Law::mu_law, samples);
        tone.emplace_back(encoded.begin(), encoded.end());
    }
    const std::vector<std::uint8_t> silence(kSamples, quorvel::infrastructure::g711::silence(quorvel::infrastructure::g711::Law::mu_law));

    std::vector<Call> calls(targets.size());
    const int epoll_fd = epoll_create1(0);
    std::string ports;
    for (std::size_t c = 0; c < calls.size(); ++c) {
        Call& call = calls[c];
        call.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        quorvel::bench::stamp_arrivals(call.fd);
        const int buffer = 256 * 1024;
        setsockopt(call.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(call.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            std::perror("rtp_call_peer: bind");
            return 1;
        }
        socklen_t len = sizeof local;
        getsockname(call.fd, reinterpret_cast<sockaddr*>(&local), &len);
        if (c > 0) ports += ',';
        ports += std::to_string(ntohs(local.sin_port));
        call.target.sin_family = AF_INET;
        call.target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        call.target.sin_port = htons(static_cast<std::uint16_t>(targets[c]));
        call.ssrc = 0x51000000u + std::uint32_t(c);
        call.sequence = static_cast<std::uint16_t>(1000 + c * 7);
        call.timestamp = std::uint32_t(c) * 8000u;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, call.fd, &ev);
    }
    std::printf("ports %s\n", ports.c_str());
    std::fflush(stdout);

    std::atomic<bool> sending{false}, receiving{true};
    std::atomic<std::uint64_t> sent{0}, send_errors{0};
    std::mutex mutex;  // the calls' receive windows, the send lateness
    std::vector<double> send_late_us;
    bool measuring = false;

    std::thread receiver([&] {
        std::vector<std::uint8_t> data(2048);
        epoll_event events[64];
        while (receiving) {
            const int n = epoll_wait(epoll_fd, events, 64, 100);
            for (int e = 0; e < n; ++e) {
                Call& call = calls[events[e].data.u64];
                for (;;) {
                    std::int64_t arrival = now_ns();
                    const ssize_t got = quorvel::bench::receive_stamped(call.fd, data, 0, arrival);
                    if (got < 0) break;
                    if (got < 12) continue;
                    if ((data[1] & 0x7F) != 0) continue;  // only the call's audio, not telephone events
                    const auto sequence = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
                    std::lock_guard lock(mutex);
                    if (!call.have_sequence) {
                        call.have_sequence = true;
                        call.extended = sequence;
                    } else {
                        call.extended += static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - call.last_sequence));
                    }
                    call.last_sequence = sequence;
                    if (measuring) call.window.emplace_back(call.extended, arrival);
                }
            }
        }
    });

    std::thread sender([&] {
        while (!sending) {
            if (!receiving) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Call c sends at c/N of the period; the schedule is walked in 1 ms steps.
        const std::int64_t start = monotonic_ns() + 5'000'000;
        std::vector<std::uint8_t> packet(12 + kSamples);
        for (std::int64_t slot = 0; sending; ++slot) {
            const std::int64_t base = start + slot * kFrameNs;
            for (int ms = 0; ms < 20 && sending; ++ms) {
                const std::int64_t at = base + std::int64_t(ms) * 1'000'000;
                sleep_until_monotonic(at);
                const double late_us = double(monotonic_ns() - at) / 1000.0;
                const std::size_t first = calls.size() * std::size_t(ms) / 20;
                const std::size_t last = calls.size() * std::size_t(ms + 1) / 20;
                for (std::size_t c = first; c < last; ++c) {
                    Call& call = calls[c];
                    const std::uint64_t f = call.frame++;
                    const bool speech = !dense || ((f + c * 13) % 110) < 60;
                    const auto& payload = speech ? tone[f % tone.size()] : silence;
                    packet[0] = 0x80;
                    packet[1] = 0;  // PCMU
                    packet[2] = static_cast<std::uint8_t>(call.sequence >> 8);
                    packet[3] = static_cast<std::uint8_t>(call.sequence & 0xFF);
                    for (int b = 0; b < 4; ++b) {
                        packet[4 + b] = static_cast<std::uint8_t>(call.timestamp >> (24 - 8 * b));
                        packet[8 + b] = static_cast<std::uint8_t>(call.ssrc >> (24 - 8 * b));
                    }
                    std::memcpy(packet.data() + 12, payload.data(), kSamples);
                    if (sendto(call.fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&call.target),
                               sizeof call.target) < 0) {
                        ++send_errors;
                    }
                    ++call.sequence;
                    call.timestamp += kSamples;
                    ++sent;
                }
                if (last > first) {
                    std::lock_guard lock(mutex);
                    if (measuring) send_late_us.push_back(late_us);
                }
            }
        }
    });

    std::uint64_t sent_at_mark = 0;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "go") {
            sending = true;
        } else if (command == "mark") {
            std::lock_guard lock(mutex);
            for (auto& call : calls) call.window.clear();
            send_late_us.clear();
            measuring = true;
            sent_at_mark = sent;
        } else if (command == "stop") {
            break;
        }
    }
    sending = false;
    const std::uint64_t sent_in_window = sent - sent_at_mark;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiving = false;
    sender.join();
    receiver.join();

    std::vector<double> lateness_ms;
    std::uint64_t received = 0, expected = 0, silent_calls = 0;
    for (auto& call : calls) {
        auto& w = call.window;
        if (w.empty()) {
            ++silent_calls;
            continue;
        }
        std::sort(w.begin(), w.end());
        w.erase(std::unique(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), w.end());
        std::int64_t earliest = w[0].second - w[0].first * kFrameNs;
        for (const auto& [s, at] : w) earliest = std::min(earliest, at - s * kFrameNs);
        for (const auto& [s, at] : w) lateness_ms.push_back(double(at - s * kFrameNs - earliest) / 1e6);
        received += w.size();
        expected += std::uint64_t(w.back().first - w.front().first + 1);
    }
    const auto over_20 = std::count_if(lateness_ms.begin(), lateness_ms.end(), [](double l) { return l > 20.0; });
    const double p50 = percentile(lateness_ms, 50.0);
    const double p99 = percentile(lateness_ms, 99.0);
    const double max = lateness_ms.empty() ? 0.0 : lateness_ms.back();
    const double send_p99 = percentile(send_late_us, 99.0);
    std::printf("result received=%llu expected=%llu missing=%llu silent_calls=%llu late_p50_ms=%.3f late_p99_ms=%.3f "
                "late_max_ms=%.3f late_over_20ms=%lld sent=%llu sent_total=%llu send_errors=%llu send_late_p99_us=%.1f\n",
                (unsigned long long)received, (unsigned long long)expected, (unsigned long long)(expected - received),
                (unsigned long long)silent_calls, p50, p99, max, (long long)over_20, (unsigned long long)sent_in_window,
                (unsigned long long)sent.load(), (unsigned long long)send_errors.load(), send_p99);
    std::fflush(stdout);
    for (auto& call : calls) close(call.fd);
    close(epoll_fd);
    return 0;
}
