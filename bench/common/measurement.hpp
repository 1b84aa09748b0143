#pragma once

// What the benchmarks measure with: the process's and a thread's own CPU time, and datagrams stamped by the kernel at
// their arrival, so that the receiving program's own scheduling does not blur lateness figures.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <span>

namespace quorvel::bench {

inline double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Asks the kernel to stamp every datagram the socket receives (CLOCK_REALTIME, in nanoseconds).
inline void stamp_arrivals(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// One datagram into `into`, as recvmsg(2) with `flags`; `arrival_ns` becomes the kernel's stamp of
// it, and stays as given when the datagram carries none.
inline ssize_t receive_stamped(int fd, std::span<std::uint8_t> into, int flags, std::int64_t& arrival_ns) {
    char control[256];
    iovec io{into.data(), into.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd, &msg, flags);
    if (got < 0) return got;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            arrival_ns = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        }
    }
    return got;
}

}  // namespace quorvel::bench
