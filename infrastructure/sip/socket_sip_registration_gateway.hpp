#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "application/sip/sip_registration_gateway.hpp"
#include "infrastructure/sip/sip_network.hpp"
#include "common/clock.hpp"
#include "infrastructure/sip/sip_digest_auth.hpp"
#include "infrastructure/sip/sip_registration_errors.hpp"

namespace quorvel::infrastructure {

struct KeptRegistrationStream;

// Registers SIP accounts with their providers' registrars over UDP, TCP or TLS (REGISTER answering
// one Digest challenge), de-registers them and tests reachability with OPTIONS. Every operation is
// synchronous on the caller's thread. A UDP exchange has a socket of its own (from the binding's
// address when it can); a TCP or TLS binding keeps the connection it was made over, which its
// refreshes and probes then use. The last record of every account handled is kept in memory;
// keeping registrations alive is the managed runtime's job.
class SocketSipRegistrationGateway final : public application::SipRegistrationGateway {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 3.0;
    static constexpr long long DEFAULT_REGISTRATION_EXPIRES = 300;
    static constexpr std::size_t MAX_RESPONSE_BYTES = 65535;
    // The failure of an exchange whose peer answered with something other than SIP.
    static constexpr const char* NOT_A_SIP_REPLY = "SIP endpoint answered with something that is not a SIP response.";

    // `timeout_seconds` bounds each connect and each single read. Throws ValueError for a value of
    // zero or less, TypeError for a time-out that is not a finite number.
    explicit SocketSipRegistrationGateway(double timeout_seconds = DEFAULT_TIMEOUT_SECONDS,
                                          long long registration_expires = DEFAULT_REGISTRATION_EXPIRES,
                                          const WallClock& clock = SystemWallClock::instance());

    double timeout_seconds() const { return timeout_seconds_; }
    long long registration_expires() const { return registration_expires_; }

    std::optional<domain::SipRegistration> get_registration(const Uuid& account_id) override;
    std::optional<long long> granted_expires(const Uuid& account_id) override;
    domain::SipRegistration test_registration(const domain::SipAccount& account, const domain::SipProvider& provider,
                                              const std::string& secret) override;
    domain::SipRegistration register_account(const domain::SipAccount& account, const domain::SipProvider& provider,
                                             const std::string& secret) override;
    domain::SipRegistration unregister(const domain::SipAccount& account, const domain::SipProvider& provider,
                                       const std::string& secret) override;
    // Closes the connections kept for bindings over TCP and TLS.
    void close() override;

private:
    domain::SipRegistration current_or_offline(const domain::SipAccount& account, const domain::SipProvider& provider);
    void store(const domain::SipRegistration& registration);

    double timeout_seconds_;
    long long registration_expires_;
    const WallClock* clock_;
    std::recursive_mutex mutex_;  // guards the maps only; never held across network work
    std::unordered_map<Uuid, domain::SipRegistration> registrations_;
    // The Contact each account's last successful REGISTER bound, so that unregister removes that
    // binding rather than one for the new socket's address, which the registrar has never seen.
    std::unordered_map<Uuid, std::string> bound_contacts_;
    // Where that binding lives on our side: the transport and local address of its REGISTER. A
    // refresh renews it from there, and keep-alives come from there, instead of adding a new
    // binding per refresh from a fresh socket.
    struct LocalBinding {
        std::string transport;  // "udp", "tcp" or "tls"
        std::string contact;
        SipHostPort local;
    };
    std::optional<LocalBinding> local_binding(const Uuid& account_id);
    std::unordered_map<Uuid, LocalBinding> local_bindings_;
    // How long the registrar said it keeps that binding (its answer, not our request).
    std::unordered_map<Uuid, long long> granted_expires_;
    // Over TCP and TLS the binding lives on the connection its REGISTER came over: that connection
    // stays open, and the refreshes, keep-alives and the de-registration of the account use it. One
    // that fails is dropped; the next REGISTER opens a new one.
    std::shared_ptr<KeptRegistrationStream> kept_stream(const Uuid& account_id);
    void forget_stream(const Uuid& account_id, const std::shared_ptr<KeptRegistrationStream>& stream);
    std::unordered_map<Uuid, std::shared_ptr<KeptRegistrationStream>> streams_;
};

}  // namespace quorvel::infrastructure
