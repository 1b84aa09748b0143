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

    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, service, hints] { run(lookup, host, service, hints); }).detach();
    } catch (const std::system_error& e) {
        throw NetworkError(std::string("cannot start a DNS lookup: ") + e.what());
    }
    // Past a day a deadline means none; the cap keeps the clock arithmetic finite.
    const double seconds = std::isfinite(timeout_seconds) ? std::clamp(timeout_seconds, 0.0, 86400.0) : 86400.0;
    std::unique_lock lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lookup->done; })) {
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
