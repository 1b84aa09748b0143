/*
 * Carries RTP over a pair of UDP sockets on adjacent ports, and finds the public address of the
 * RTP socket by STUN. Public calls that use the descriptors first take an Operation, which counts
 * them in; close() refuses new ones, wakes the waiting ones and releases the descriptors once the
 * count is zero. Receives wait in poll() and then read without blocking into a buffer per thread.
 * Sends copy the remote endpoint under its own mutex, so it can be changed while other threads
 * send.
 */
#include "infrastructure/media/rtp_udp_transport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "infrastructure/net/resolver.hpp"

namespace quorvel::infrastructure {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The system error is thrown and caught first because throw_with_nested attaches the exception
// being handled at that moment. Callers pass errno as an argument, so it is read before anything
// here can change it.
[[noreturn]] void raise_with_os_cause(const char* message, int error_number) {
    try {
        throw std::system_error(error_number, std::generic_category());
    } catch (...) {
        std::throw_with_nested(RtpTransportError(message));
    }
}

std::string checked_host(std::string_view host, std::string_view field) {
    std::string trimmed = text::strip(host);
    if (trimmed.empty()) throw ValueError(std::string(field) + " cannot be empty.");
    return trimmed;
}

void check_timeout(double seconds, std::string_view field) {
    // Written as a negated comparison so that NaN is refused too.
    if (!(seconds > 0)) throw ValueError(std::string(field) + " must be greater than zero.");
}

timeval to_timeval(double seconds) {
    if (!std::isfinite(seconds) || seconds > 1e9) return timeval{0, 0};  // zero means "no limit"
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    // A positive time-out below a microsecond truncates to 0/0, which the socket would take as no
    // limit: 1e-7 s becomes 1 µs.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    return tv;
}

// How long a name (a bind host, an address in an SDP answer, a STUN server) may take to resolve;
// a STUN discovery's own time-out is for the server's answer.
constexpr double RESOLVE_TIMEOUT_SECONDS = 5.0;

// Resolves to the IPv4 addresses of host:port in the resolver's order.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, int port, bool passive = false) {
    std::vector<ResolvedAddress> found;
    try {
        // The three failures below all become HostResolutionError, so callers handle one type and
        // still get a resolver code.
        found = resolve_addresses(host, port, ResolveQuery{AF_INET, SOCK_DGRAM, passive}, RESOLVE_TIMEOUT_SECONDS);
    } catch (const ResolveError& e) {
        throw HostResolutionError(e.what(), e.code());
    } catch (const NetworkTimeoutError& e) {
        throw HostResolutionError(e.what(), EAI_AGAIN);
    } catch (const NetworkError& e) {
        throw HostResolutionError(e.what(), EAI_SYSTEM);
    }
    std::vector<sockaddr_in> addresses;
    for (const ResolvedAddress& a : found) {
        if (a.family() == AF_INET && a.length >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            std::memcpy(&address, &a.storage, sizeof(address));
            addresses.push_back(address);
        }
    }
    return addresses;
}

// A literal IPv4 address needs no resolver round trip; names (rare in SDP) are resolved per send.
sockaddr_in destination(const std::string& host, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // For a name, the sending thread waits for the resolver, up to RESOLVE_TIMEOUT_SECONDS.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return address;
    auto resolved = resolve_ipv4(host, port);
    if (resolved.empty()) throw HostResolutionError("Name does not resolve to an IPv4 address", EAI_NONAME);
    return resolved.front();
}

std::string host_text(const sockaddr_in& address) {
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof(buffer));
    return buffer;
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Asks for the socket type, which fails for a closed descriptor as well as for an open file that
// is no socket.
bool is_socket(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

// Opens a UDP socket bound to address:port with the given receive time-out, or -1.
int open_bound_socket(sockaddr_in address, int port, const timeval& timeout) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // The time-out is mainly stored here: reads do not block, and receive_timeout_seconds()
    // fetches it back as the limit for poll().
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the descriptor to become readable: 1 readable (or shut down), 0 time-out, -1 error.
int wait_readable(int fd, std::optional<SteadyClock::time_point> deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            // Rounded up, since 0.4 ms cut to 0 would make poll() return at once and end the wait
            // early. A deadline already past is held at 0, because a negative value means waiting
            // without end.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeout_ms);
        // A signal restarts the wait with the time that is left, not with the full time-out.
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return -1;
        // Error and hang-up events count as readable too; the read that follows reports what
        // happened.
        return rc == 0 ? 0 : 1;
    }
}

std::optional<SteadyClock::time_point> deadline_after(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    return SteadyClock::now() +
           std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(*seconds));
}

Bytes& receive_buffer() {
    // One buffer per thread, so parallel receives do not overwrite each other. Its contents last
    // until the thread's next receive or discovery, which is why received data is copied out.
    thread_local Bytes buffer(RtpUdpTransport::MAX_PACKET_SIZE);
    return buffer;
}

}  // namespace

// Admits one operation on the descriptors, or refuses it once the transport is closed. `close`
// waits until every admitted operation has left before it releases the descriptors.
class RtpUdpTransport::Operation {
public:
    // The closed flag is tested and the count raised under the mutex that close() holds when it
    // sets the flag: an operation is either counted before close() starts to wait, or refused. The
    // mutex is not kept afterwards, so operations may nest, as in send_packet and send_packet_to.
    explicit Operation(RtpUdpTransport& transport) : transport_(transport) {
        std::lock_guard lock(transport_.operations_mutex_);
        if (transport_.closed_.load()) throw RtpTransportError("RTP transport is closed.");
        ++transport_.operations_in_flight_;
    }
    ~Operation() {
        std::lock_guard lock(transport_.operations_mutex_);
        // Notified with the mutex held, so close() cannot return, and the transport cannot be
        // destroyed, while the call is still using the condition variable.
        if (--transport_.operations_in_flight_ == 0) transport_.operations_done_.notify_all();
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    RtpUdpTransport& transport_;
};

// Takes ownership of both descriptors even when it throws: the destructor does not run for a
// half-built object, so the valid socket is closed here. A number that is not a socket is left
// alone, as it may be someone else's file.
RtpUdpTransport::RtpUdpTransport(int rtp_socket, int rtcp_socket, std::string bind_host, int rtp_port)
    : rtp_fd_(rtp_socket), rtcp_fd_(rtcp_socket), bind_host_(std::move(bind_host)), rtp_port_(rtp_port) {
    const char* refusal = !is_socket(rtp_socket)    ? "rtp_socket must be a socket instance."
                          : !is_socket(rtcp_socket) ? "rtcp_socket must be a socket instance."
                                                    : nullptr;
    if (refusal) {
        if (is_socket(rtp_socket)) close_quietly(rtp_socket);
        if (is_socket(rtcp_socket)) close_quietly(rtcp_socket);
        throw TypeError(refusal);
    }
}

RtpUdpTransport::~RtpUdpTransport() { close(); }

std::unique_ptr<RtpUdpTransport> RtpUdpTransport::bind(std::string_view bind_host, std::int64_t port_min,
                                                       std::int64_t port_max, double receive_timeout_seconds) {
    std::string host = text::strip(bind_host);
    if (host.empty()) throw ValueError("bind_host cannot be empty.");
    checked_port(port_min, "port_min");
    checked_port(port_max, "port_max");
    if (port_min >= port_max) throw ValueError("port_min must be smaller than port_max.");
    check_timeout(receive_timeout_seconds, "receive_timeout_seconds");

    const std::string exhausted = "No free RTP/RTCP UDP port pair was found in range " + std::to_string(port_min) +
                                  "-" + std::to_string(port_max) + ".";
    // A bind host that does not resolve makes every candidate fail alike.
    std::vector<sockaddr_in> local;
    try {
        // Port 0 is a placeholder; open_bound_socket puts each candidate's port into the address.
        local = resolve_ipv4(host, 0, true);
    } catch (const HostResolutionError&) {
        throw RtpPortAllocationError(exhausted);
    }
    if (local.empty()) throw RtpPortAllocationError(exhausted);

    const timeval timeout = to_timeval(receive_timeout_seconds);
    // RTP gets an even port and RTCP the odd one above it. In the range 10001-10004 the only
    // candidate is 10002 with 10003; 10004 is out because its partner would lie past the end.
    const std::int64_t first = port_min % 2 == 0 ? port_min : port_min + 1;
    for (std::int64_t candidate = first; candidate <= port_max - 1; candidate += 2) {
        const int rtp = open_bound_socket(local.front(), static_cast<int>(candidate), timeout);
        if (rtp < 0) continue;
        const int rtcp = open_bound_socket(local.front(), static_cast<int>(candidate + 1), timeout);
        // A pair counts only as a whole: if the upper port is taken, the lower one is given back
        // before the next candidate.
        if (rtcp < 0) {
            ::close(rtp);
            continue;
        }
        return std::make_unique<RtpUdpTransport>(rtp, rtcp, host, static_cast<int>(candidate));
    }
    throw RtpPortAllocationError(exhausted);
}

std::optional<RtpRemoteEndpoint> RtpUdpTransport::remote_endpoint() const {
    std::lock_guard lock(endpoint_mutex_);
    return remote_endpoint_;
}

std::optional<double> RtpUdpTransport::receive_timeout_seconds() const {
    std::lock_guard lock(operations_mutex_);
    // After close() the descriptor number may already belong to another file, so it must not be
    // queried.
    if (descriptors_released_) return std::nullopt;
    timeval tv{};
    socklen_t length = sizeof(tv);
    if (getsockopt(rtp_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, &length) != 0) return std::nullopt;
    // No time-out is reported as an empty value, which deadline_after turns into a wait without
    // limit.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) return std::nullopt;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

RtpRemoteEndpoint RtpUdpTransport::set_remote_endpoint(std::string_view host, std::int64_t port) {
    Operation operation(*this);
    // Validated before the lock and the assignment, so a bad host or port leaves the previous
    // endpoint in place.
    RtpRemoteEndpoint endpoint(host, port);
    std::lock_guard lock(endpoint_mutex_);
    remote_endpoint_ = endpoint;
    return endpoint;
}

std::optional<RtpUdpTransport::Datagram> RtpUdpTransport::receive_datagram() {
    Operation operation(*this);
    const int ready = wait_readable(rtp_fd_, deadline_after(receive_timeout_seconds()));
    // Empty stands for a time-out and for a close during the wait. The closed test precedes the
    // error test so that closing does not surface as a receive failure.
    if (ready == 0 || closed_.load()) return std::nullopt;
    if (ready < 0) raise_with_os_cause("RTP receive failed.", errno);

    Datagram datagram;
    if (!read_waiting_datagram(datagram)) return std::nullopt;
    return datagram;
}

bool RtpUdpTransport::receive_available(Datagram& into) {
    // A closed transport reads as nothing waiting here, where receive_datagram throws.
    if (closed_.load()) return false;
    Operation operation(*this);
    return read_waiting_datagram(into);
}

bool RtpUdpTransport::read_waiting_datagram(Datagram& into) {
    Bytes& buffer = receive_buffer();
    sockaddr_in sender{};
    socklen_t sender_length = sizeof(sender);
    // Must not block even after poll() reported data: another thread may have taken the datagram
    // meanwhile, and close() waits for this call to leave.
    const ssize_t n = ::recvfrom(rtp_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&sender), &sender_length);
    // shutdown() by `close` ends a wait with an empty read: no datagram.
    if (closed_.load()) return false;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
        raise_with_os_cause("RTP receive failed.", errno);
    }
    // An empty datagram (n = 0) arrives here too and gives true with no data. Assigning reuses the
    // capacity of the caller's object.
    into.data.assign(buffer.begin(), buffer.begin() + n);
    into.host = host_text(sender);
    into.port = ntohs(sender.sin_port);
    return true;
}

std::size_t RtpUdpTransport::send_datagram(ByteView data) {
    Operation operation(*this);
    if (data.empty()) throw ValueError("data cannot be empty.");
    // A copy, so the endpoint mutex is free during the send; a change made meanwhile applies to
    // the next datagram.
    auto endpoint = remote_endpoint();
    if (!endpoint) throw RtpTransportError("Remote RTP endpoint is not configured.");
    return send_to(data, endpoint->host(), endpoint->port());
}

std::optional<RtpUdpTransport::ReceivedPacket> RtpUdpTransport::receive_packet() {
    auto datagram = receive_datagram();
    if (!datagram) return std::nullopt;
    // A malformed datagram throws RtpPacketError after it has left the socket, so the next call
    // moves on to the one behind it.
    return ReceivedPacket{RtpPacket::from_bytes(datagram->data), std::move(datagram->host), datagram->port};
}

std::size_t RtpUdpTransport::send_packet(const RtpPacket& packet) {
    Operation operation(*this);
    auto endpoint = remote_endpoint();
    if (!endpoint) throw RtpTransportError("Remote RTP endpoint is not configured.");
    return send_packet_to(packet, endpoint->host(), endpoint->port());
}

std::size_t RtpUdpTransport::send_packet_to(const RtpPacket& packet, std::string_view host, std::int64_t port) {
    Operation operation(*this);
    const RtpRemoteEndpoint target(host, port);
    return send_to(packet.to_bytes(), target.host(), target.port());
}

// Expects the caller to hold an Operation, which keeps rtp_fd_ valid during name resolution and
// the send.
std::size_t RtpUdpTransport::send_to(ByteView data, const std::string& host, int port) {
    sockaddr_in address{};
    try {
        address = destination(host, port);
    } catch (const HostResolutionError&) {
        std::throw_with_nested(RtpTransportError("RTP send failed."));
    }
    const ssize_t n = ::sendto(rtp_fd_, data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (n < 0) {
        // Saved before other calls can overwrite errno. A failure caused by the shutdown in
        // close() is then reported as a closed transport.
        const int error_number = errno;
        if (closed_.load()) throw RtpTransportError("RTP transport is closed.");
        raise_with_os_cause("RTP send failed.", error_number);
    }
    return static_cast<std::size_t>(n);
}

// Asks from the RTP socket itself, so that the address reported belongs to the port the media
// uses. Each retry goes through the resolved addresses in order: a failed send or read moves on to
// the next address, while a time-out or a rejected response ends the round. A silent server with 3
// retries of 0.5 s thus costs 1.5 s after resolution. Run it before receiving starts, since both
// read the same socket and other datagrams are discarded here.
RtpPublicEndpoint RtpUdpTransport::discover_public_endpoint(std::string_view stun_host, std::int64_t stun_port,
                                                            double timeout_seconds, std::int64_t retries) {
    Operation operation(*this);
    const std::string host = checked_host(stun_host, "stun_host");
    checked_port(stun_port, "stun_port");
    check_timeout(timeout_seconds, "timeout_seconds");
    if (retries <= 0) throw ValueError("retries must be greater than zero.");

    const std::string server = host + ":" + std::to_string(stun_port);
    const auto addresses = resolve_ipv4(host, static_cast<int>(stun_port));
    if (addresses.empty()) throw RtpTransportError("STUN server did not resolve to IPv4: " + server + ".");

    // The wait uses its own time-out and leaves the socket's receive time-out untouched.
    std::string last_error;
    Bytes& buffer = receive_buffer();
    for (std::int64_t attempt = 0; attempt < retries; ++attempt) {
        // One id serves all addresses of a round; the next round draws a new one.
        const auto transaction_id = stun::random_transaction_id();
        const Bytes request = stun::binding_request(transaction_id);
        for (const sockaddr_in& address : addresses) {
            if (::sendto(rtp_fd_, request.data(), request.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
                last_error = std::strerror(errno);
                if (closed_.load()) throw RtpTransportError("RTP transport is closed.");
                continue;
            }
            // Stray datagrams are dropped without extending the wait: the time-out counts from the
            // request, so a steady stream of foreign packets cannot hold discovery open.
            const auto deadline = deadline_after(timeout_seconds);
            bool attempt_over = false;
            for (;;) {
                const int ready = wait_readable(rtp_fd_, deadline);
                // Tested after every wait, because the shutdown in close() makes the socket look
                // readable.
                if (closed_.load()) throw RtpTransportError("RTP transport is closed.");
                if (ready == 0) {
                    last_error = "timed out";
                    attempt_over = true;
                    break;
                }
                const ssize_t n =
                    ready < 0 ? -1 : ::recvfrom(rtp_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, nullptr, nullptr);
                if (n < 0) {
                    // Nothing to read after all: wait again, still against the same deadline. With
                    // ready < 0, errno comes from poll() and ends this address.
                    if (ready > 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                    last_error = std::strerror(errno);
                    break;
                }
                try {
                    auto endpoint =
                        stun::parse_binding_response(ByteView(buffer.data(), static_cast<std::size_t>(n)), transaction_id);
                    // An empty result means the datagram was no answer to this request, and the
                    // loop keeps listening.
                    if (endpoint) return *endpoint;
                } catch (const RtpTransportError& e) {
                    last_error = e.what();
                    attempt_over = true;
                    break;
                }
            }
            if (attempt_over) break;
        }
    }
    throw RtpTransportError("STUN public endpoint discovery failed for " + server + ": " +
                            (last_error.empty() ? std::string("no valid response") : last_error) + ".");
}

// Must not be called from inside an operation of the same thread: the count would never reach
// zero.
void RtpUdpTransport::close() {
    std::unique_lock lock(operations_mutex_);
    // From here on no Operation is admitted, and only the first caller goes on to release the
    // descriptors.
    if (closed_.exchange(true)) {
        // A concurrent close may still be waiting; return only once the ports are released.
        operations_done_.wait(lock, [this] { return descriptors_released_; });
        return;
    }
    // Wakes a receive blocked in poll() on these sockets; the descriptors stay valid until it has left.
    ::shutdown(rtp_fd_, SHUT_RDWR);
    ::shutdown(rtcp_fd_, SHUT_RDWR);
    // Waiting gives up the mutex, which leaving operations need to lower the count. Closing
    // earlier would let the system hand the same number to another file while a receive still uses
    // it.
    operations_done_.wait(lock, [this] { return operations_in_flight_ == 0; });
    close_quietly(rtp_fd_);
    close_quietly(rtcp_fd_);
    // Set under the mutex after both closes, so whoever sees it true knows that the ports are
    // free.
    descriptors_released_ = true;
    operations_done_.notify_all();
}

}  // namespace quorvel::infrastructure
