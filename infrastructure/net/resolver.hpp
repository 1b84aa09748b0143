#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "infrastructure/net/stream_connection.hpp"

// The one way this system turns a host name into socket addresses: the system resolver, waited for
// at most a deadline (getaddrinfo itself has none, and a silent DNS server holds it for tens of
// seconds).
namespace quorvel::infrastructure {

// The resolver refused the name; the message is its own description ("Name or service not known").
class ResolveError : public NetworkError {
public:
    ResolveError(const std::string& message, int code) : NetworkError(message), code_(code) {}
    ResolveError(const std::string& message, int code, std::string detail)
        : NetworkError(message, std::move(detail)), code_(code) {}
    int code() const { return code_; }  // the EAI_ code

private:
    int code_;
};

struct ResolvedAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct ResolveQuery {
    int family = AF_UNSPEC;
    int socktype = SOCK_STREAM;
    bool passive = false;  // a local address to bind to
};

// Every address the resolver gives for host and port, in its order (possibly none). A lookup that
// has not finished within `timeout_seconds` is a NetworkTimeoutError "DNS lookup timed out"; it goes
// on in the background and its answer is dropped. A few lookups run at once in the process; one
// more waits for a place within the same time-out.
std::vector<ResolvedAddress> resolve_addresses(const std::string& host, long long port, ResolveQuery query,
                                               double timeout_seconds);

}  // namespace quorvel::infrastructure
