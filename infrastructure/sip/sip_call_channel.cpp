/*
 * Carries SIP messages for calls over UDP, TCP or TLS behind one interface; open picks the channel
 * from the transport. Both channels read with a short time-out, so a blocked receive looks at its
 * stop flag again at each expiry. Sending has its own lock, which receive does not take, so a
 * waiting reader does not hold up senders.
 */
#include "infrastructure/sip/sip_call_channel.hpp"

#include <sys/socket.h>

#include "common/errors.hpp"
#include "infrastructure/sip/sip_message.hpp"

namespace quorvel::infrastructure {

namespace {

constexpr std::size_t MAX_MESSAGE_BYTES = 65535;

// True for an empty payload too: "\r\n\r\n" has no other character and counts, while "\r\nA" finds
// one at index 2 and does not.
bool is_keep_alive(std::string_view payload) { return payload.find_first_not_of("\r\n") == std::string_view::npos; }

class DatagramChannel final : public SipCallChannel {
public:
    explicit DatagramChannel(const SipSocketAddress& address)
        : socket_(address, POLL_SECONDS), local_(socket_.local_address()) {}

    const std::string& transport() const override { return transport_; }
    bool reliable() const override { return false; }
    SipHostPort local_address() const override { return local_; }

    void send(std::string_view message) override {
        std::lock_guard lock(send_mutex_);
        socket_.send(message);
    }

    // Time-outs and keep-alives just start another round, so an empty result means that stop was
    // set. Other socket errors reach the caller.
    std::optional<std::string> receive(const std::atomic<bool>& stop) override {
        while (!stop.load()) {
            try {
                std::string datagram = socket_.receive(MAX_MESSAGE_BYTES);
                if (!is_keep_alive(datagram)) return datagram;
            } catch (const SipTimeoutError&) {
            }
        }
        return std::nullopt;
    }

private:
    const std::string transport_ = "udp";
    SipDatagramSocket socket_;
    SipHostPort local_;
    std::mutex send_mutex_;
};

class StreamChannel final : public SipCallChannel {
public:
    StreamChannel(std::unique_ptr<SipStreamConnection> connection, bool tls)
        : transport_(tls ? "tls" : "tcp"), connection_(std::move(connection)), local_(connection_->local_address()) {
        // The caller's time-out governs opening only; from here on the poll interval applies, so
        // that receive notices stop soon.
        connection_->set_timeout_seconds(POLL_SECONDS);
    }

    const std::string& transport() const override { return transport_; }
    bool reliable() const override { return true; }
    SipHostPort local_address() const override { return local_; }

    void send(std::string_view message) override {
        std::lock_guard lock(send_mutex_);
        connection_->send_all(message);
    }

    // Messages follow one another on the stream, so what is read beyond one message stays for the next.
    std::optional<std::string> receive(const std::atomic<bool>& stop) override {
        char piece[4096];
        while (!stop.load()) {
            // Taken before the closed check, so complete messages already buffered are still
            // delivered after the peer has closed.
            if (auto message = framer_.take_message()) return message;
            if (closed_) return std::nullopt;
            // Reached only when no complete message is buffered. Exactly 65535 bytes still allow
            // one more read of up to 4096, so the buffer can grow to 69631 before this throws.
            if (framer_.buffered_bytes() > MAX_MESSAGE_BYTES) throw SipSocketError("SIP message exceeds 65535 bytes");
            try {
                const std::size_t n = connection_->read_some(piece, sizeof piece);
                // End of stream: the append adds nothing, and the next round returns a last
                // complete message or an empty result.
                if (n == 0) closed_ = true;
                framer_.append(piece, n);
            } catch (const SipTimeoutError&) {
            }
        }
        return std::nullopt;
    }

private:
    const std::string transport_;
    std::unique_ptr<SipStreamConnection> connection_;
    SipHostPort local_;
    std::mutex send_mutex_;
    SipStreamFramer framer_;  // the receiving thread's alone
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<SipCallChannel> SipCallChannel::open(const SipHostPort& target, domain::SipTransport transport,
                                                     double timeout_seconds) {
    switch (transport) {
        case domain::SipTransport::UDP: {
            // The first resolved address is used and the others are not tried. The time-out
            // argument has no effect on this branch.
            const auto addresses = resolve_sip_addresses(target.host, target.port, SOCK_DGRAM);
            if (addresses.empty()) throw SipResolveError("no address found");
            return std::make_unique<DatagramChannel>(addresses.front());
        }
        case domain::SipTransport::TCP:
        case domain::SipTransport::TLS: {
            const bool tls = transport == domain::SipTransport::TLS;
            return std::make_unique<StreamChannel>(
                SipStreamConnection::open(target.host, target.port, timeout_seconds, tls), tls);
        }
        default:
            throw ValueError("SIP calls over WS/WSS are not supported.");
    }
}

}  // namespace quorvel::infrastructure
