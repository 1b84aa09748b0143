/*
 * Carries whole SIP messages over a UDP socket or a TCP/TLS connection behind the one SipChannel
 * interface. The static factories at the end choose the implementation and open the socket while
 * building it, so a channel that exists is ready to use. A datagram is taken as one message, while
 * stream bytes pass through a framer that cuts them into messages and keeps the remainder for the
 * next call. Sending is serialized by a mutex; receiving takes no lock and relies on there being a
 * single receiver.
 */
#include "infrastructure/sip/sip_channel.hpp"

#include <sys/socket.h>

#include <mutex>

#include "common/errors.hpp"
#include "infrastructure/sip/sip_message.hpp"
#include "infrastructure/sip/sip_registration_errors.hpp"

namespace quorvel::infrastructure {

namespace {

// A read that only takes what has already arrived.
constexpr double NO_WAIT_SECONDS = 1e-6;

// Empty datagrams and bare line ends keep NAT bindings open; they carry no message.
bool is_keep_alive(std::string_view payload) { return payload.find_first_not_of("\r\n") == std::string_view::npos; }

// The seconds left until `deadline`; a deadline already passed is a time-out.
double seconds_left(std::chrono::steady_clock::time_point deadline) {
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw SipTimeoutError("timed out");
    return left;
}

class DatagramChannel final : public SipChannel {
public:
    // Members are initialized in declaration order: socket_ must stay declared before local_,
    // which reads its address from the opened socket.
    DatagramChannel(const SipSocketAddress& address, double timeout_seconds, const std::optional<SipHostPort>& local)
        : timeout_seconds_(timeout_seconds), socket_(address, timeout_seconds, local), local_(socket_.local_address()) {}

    const std::string& transport() const override { return transport_; }
    bool reliable() const override { return false; }
    SipHostPort local_address() const override { return local_; }
    SipHostPort remote_address() const override { return socket_.remote_address(); }

    void send(std::string_view message) override {
        // Held for sends only, so a receiver waiting on the socket never holds up a sender.
        std::lock_guard lock(send_mutex_);
        socket_.send(message);
    }

    double timeout_seconds() const override { return timeout_seconds_; }

    // Makes a single read and returns the datagram as it came. Keep-alives are not filtered here,
    // unlike in receive_ready, so the caller may get an empty string or bare line ends.
    std::string receive_until(std::chrono::steady_clock::time_point deadline) override {
        return socket_.receive(MAX_MESSAGE_BYTES, seconds_left(deadline));
    }

    Ready receive_ready() override {
        // Goes on past keep-alives so that one cannot hide a message queued behind it: with "\r\n"
        // and then a response waiting, the response is returned. Errors other than the time-out
        // reach the caller.
        while (true) {
            std::string datagram;
            try {
                datagram = socket_.receive(MAX_MESSAGE_BYTES, NO_WAIT_SECONDS);
            } catch (const SipTimeoutError&) {
                return {};
            }
            if (!is_keep_alive(datagram)) return {std::move(datagram), false};
        }
    }

    int native_handle() const override { return socket_.native_handle(); }

private:
    const std::string transport_ = "udp";
    const double timeout_seconds_;
    SipDatagramSocket socket_;
    SipHostPort local_;
    std::mutex send_mutex_;
};

class StreamChannel final : public SipChannel {
public:
    // The address is read through connection_, not the parameter, which has been moved from by
    // then; connection_ must therefore stay declared before local_.
    StreamChannel(std::unique_ptr<SipStreamConnection> connection, bool tls, double timeout_seconds)
        : transport_(tls ? "tls" : "tcp"),
          timeout_seconds_(timeout_seconds),
          connection_(std::move(connection)),
          local_(connection_->local_address()) {}

    const std::string& transport() const override { return transport_; }
    bool reliable() const override { return true; }
    SipHostPort local_address() const override { return local_; }
    SipHostPort remote_address() const override { return connection_->remote_address(); }

    void send(std::string_view message) override {
        // Keeps two senders from mixing their bytes on the stream, which would break the framing
        // for the far end.
        std::lock_guard lock(send_mutex_);
        connection_->send_all(message);
    }

    double timeout_seconds() const override { return timeout_seconds_; }

    std::string receive_until(std::chrono::steady_clock::time_point deadline) override {
        while (true) {
            // Buffered data comes first: a message that is already complete is returned even when
            // the deadline has passed, and without touching the socket.
            if (auto message = framer_.take_message()) return *message;
            if (closed_) {
                std::string rest = framer_.take_rest();
                if (rest.empty()) throw SipConnectivityError("SIP endpoint returned an empty response.");
                return rest;
            }
            // The remaining time is worked out anew for each read. With a 4 second limit, a
            // fragment arriving after 3 seconds leaves 1 second for the rest.
            read_more(seconds_left(deadline));
        }
    }

    // Messages follow one another on the stream, so what is read beyond one message stays for the next.
    Ready receive_ready() override {
        while (true) {
            // Complete messages are handed out before the close is reported, so those that arrived
            // just ahead of it are not lost. An unfinished remainder is not returned here, unlike
            // in receive_until.
            if (auto message = framer_.take_message()) return {std::move(message), false};
            if (closed_) return {std::nullopt, true};
            try {
                // Reading continues until a message is whole or nothing more is there. A
                // 10000-byte message takes at least three reads of up to 4096 bytes, and the
                // socket may not signal again for bytes already taken from it.
                read_more(NO_WAIT_SECONDS);
            } catch (const SipTimeoutError&) {
                return {};
            }
        }
    }

    int native_handle() const override { return connection_->native_handle(); }

private:
    void read_more(double timeout_seconds) {
        // Reached only when the framer has no whole message to give, so a long run of complete
        // messages is not refused. The test comes before the read, so the buffer can pass the
        // limit by up to 4096 bytes before the next call throws.
        if (framer_.buffered_bytes() > MAX_MESSAGE_BYTES) throw SipSocketError("SIP message exceeds 65535 bytes");
        char piece[4096];
        const std::size_t n = connection_->read_some(piece, sizeof piece, timeout_seconds);
        // A read of zero bytes is the peer's close; running out of time arrives as SipTimeoutError
        // instead. Both receive loops test closed_ before reading again.
        if (n == 0) closed_ = true;
        framer_.append(piece, n);
    }

    const std::string transport_;
    const double timeout_seconds_;
    std::unique_ptr<SipStreamConnection> connection_;
    SipHostPort local_;
    std::mutex send_mutex_;
    // The receiver's alone.
    SipStreamFramer framer_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<SipChannel> SipChannel::datagram(const SipSocketAddress& remote, double timeout_seconds,
                                                 const std::optional<SipHostPort>& local) {
    return std::make_unique<DatagramChannel>(remote, timeout_seconds, local);
}

std::unique_ptr<SipChannel> SipChannel::stream(const SipHostPort& target, bool tls, double timeout_seconds) {
    // Connecting, and the handshake for TLS, finish before the channel is built; a failure throws
    // and leaves no channel behind.
    return std::make_unique<StreamChannel>(SipStreamConnection::open(target.host, target.port, timeout_seconds, tls),
                                           tls, timeout_seconds);
}

std::unique_ptr<SipChannel> SipChannel::open(const SipHostPort& target, domain::SipTransport transport,
                                             double timeout_seconds) {
    switch (transport) {
        case domain::SipTransport::UDP: {
            const auto addresses = resolve_sip_addresses(target.host, target.port, SOCK_DGRAM, timeout_seconds);
            if (addresses.empty()) throw SipResolveError("no address found");
            // Only the first resolved address is used; there is no fallback to the others.
            // Resolving and the socket are each given the full time-out, not a shared one.
            return datagram(addresses.front(), timeout_seconds);
        }
        case domain::SipTransport::TCP:
            return stream(target, false, timeout_seconds);
        case domain::SipTransport::TLS:
            return stream(target, true, timeout_seconds);
        default:
            throw ValueError("SIP calls over WS/WSS are not supported.");
    }
}

}  // namespace quorvel::infrastructure
