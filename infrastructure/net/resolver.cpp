#include "infrastructure/net/resolver.hpp"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvel::infrastructure {

namespace {

// One lookup, shared by the caller and the thread that runs it: whichever of the two is last to
// let go frees it, so a caller that stopped waiting leaves nothing dangling.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int code = 0;
    int system_error = 0;
    std::vector<ResolvedAddress> addresses;
};

// Lookup threads still running, those whose callers stopped waiting included. A DNS server that
// never answers holds each for tens of seconds, so without a bound a flood of such names would pile
// up threads; at the bound a new lookup waits, within its own deadline, for one of them to end.
constexpr std::size_t MAX_RUNNING_LOOKUPS = 16;

struct RunningLookups {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t count = 0;
};

RunningLookups& running_lookups() {
    // Never destroyed: a lookup thread that outlives the program's static objects still reaches it.
    static RunningLookups* instance = new RunningLookups();
    return *instance;
}

void lookup_thread_ended() {
    RunningLookups& running = running_lookups();
    std::lock_guard lock(running.mutex);
    --running.count;
    running.freed.notify_one();
}

std::vector<ResolvedAddress> copied(const addrinfo* found) {
    std::vector<ResolvedAddress> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

void run(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& service, addrinfo hints) {
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const int system_error = errno;
    std::vector<ResolvedAddress> addresses = copied(found);
    if (found != nullptr) ::freeaddrinfo(found);
    lookup_thread_ended();
    {
        std::lock_guard lock(lookup->mutex);
        if (lookup->abandoned) return;
        lookup->code = code;
        lookup->system_error = system_error;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
    }
    lookup->finished.notify_all();
}

}  // namespace

std::vector<ResolvedAddress> resolve_addresses(const std::string& host, long long port, ResolveQuery query,
                                               double timeout_seconds) {
    addrinfo hints{};
    hints.ai_family = query.family;
    hints.ai_socktype = query.socktype;
    hints.ai_flags = query.passive ? AI_PASSIVE : 0;
    const std::string service = std::to_string(port);

    // A literal address needs no lookup, so no thread either.
    addrinfo numeric_hints = hints;
    numeric_hints.ai_flags |= AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric_hints, &numeric) == 0) {
        std::vector<ResolvedAddress> addresses = copied(numeric);
        ::freeaddrinfo(numeric);
        return addresses;
    }

    // Past a day a deadline means none; the cap keeps the clock arithmetic finite.
    const double seconds = std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, 0.0, 86400.0) : 86400.0;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    {
        RunningLookups& running = running_lookups();
        std::unique_lock lock(running.mutex);
        if (!running.freed.wait_until(lock, deadline, [&] { return running.count < MAX_RUNNING_LOOKUPS; })) {
            throw NetworkTimeoutError("DNS lookup timed out");
        }
        ++running.count;
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, service, hints] { run(lookup, host, service, hints); }).detach();
    } catch (const std::system_error& e) {
        lookup_thread_ended();
        throw NetworkError(std::string("cannot start a DNS lookup: ") + e.what());
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->finished.wait_until(lock, deadline, [&] { return lookup->done; })) {
        lookup->abandoned = true;
        throw NetworkTimeoutError("DNS lookup timed out");
    }
    if (lookup->code != 0) {
        throw ResolveError(lookup->code == EAI_SYSTEM ? std::strerror(lookup->system_error)
                                                      : ::gai_strerror(lookup->code),
                           lookup->code);
    }
    return std::move(lookup->addresses);
}

}  // namespace quorvel::infrastructure
