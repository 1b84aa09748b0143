#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/sip/sip_provider_status.hpp"
#include "domain/sip/sip_transport.hpp"

namespace quorvel::domain {

// The form in which provider names are unique within a company: lower-cased, every run of white
// space one blank, ends trimmed.
std::string sip_provider_name_key(std::string_view name);

// A company's connection settings for an outside SIP service. It holds no credentials: those belong
// to the provider's SIP accounts. Host, outbound proxy and realm end up in SIP request lines and
// headers, so none of them may carry control characters.
class SipProvider {
public:
    struct Fields {
        Uuid provider_id;
        Uuid company_id;
        std::string name;
        std::string host;
        int port = 5060;
        SipTransport transport = SipTransport::UDP;
        std::optional<SipTransport> registration_transport;
        std::optional<SipTransport> call_transport;
        std::optional<std::string> outbound_proxy;
        std::optional<std::string> realm;
        bool registration_required = true;
        SipProviderStatus status = SipProviderStatus::ACTIVE;
        Instant created_at{};
        Instant updated_at{};

        bool operator==(const Fields&) const = default;
    };

    // Takes a stored provider as it is; only create and update apply the rules.
    explicit SipProvider(Fields fields) : f_(std::move(fields)) {}

    static SipProvider create(const Uuid& company_id, std::string_view name, std::string_view host, int port,
                              SipTransport transport, std::optional<SipTransport> registration_transport = std::nullopt,
                              std::optional<SipTransport> call_transport = std::nullopt,
                              const std::optional<std::string>& outbound_proxy = std::nullopt,
                              const std::optional<std::string>& realm = std::nullopt, bool registration_required = true,
                              const WallClock& clock = SystemWallClock::instance());

    SipProvider update(std::string_view name, std::string_view host, int port, SipTransport transport,
                       std::optional<SipTransport> registration_transport, std::optional<SipTransport> call_transport,
                       const std::optional<std::string>& outbound_proxy, const std::optional<std::string>& realm,
                       bool registration_required, SipProviderStatus status,
                       const WallClock& clock = SystemWallClock::instance()) const;
    SipProvider activate(const WallClock& clock = SystemWallClock::instance()) const;
    SipProvider suspend(const WallClock& clock = SystemWallClock::instance()) const;
    SipProvider archive(const WallClock& clock = SystemWallClock::instance()) const;

    SipTransport effective_registration_transport() const { return f_.registration_transport.value_or(f_.transport); }
    SipTransport effective_call_transport() const { return f_.call_transport.value_or(f_.transport); }
    bool is_available() const { return f_.status == SipProviderStatus::ACTIVE; }
    // "host:port", without a scheme.
    std::string endpoint() const;
    // Built from `transport` alone: "sips:host:port" for TLS, else "sip:host:port;transport=<value>".
    std::string sip_uri() const;

    const Fields& fields() const { return f_; }
    const Uuid& provider_id() const { return f_.provider_id; }
    const Uuid& company_id() const { return f_.company_id; }
    const std::string& name() const { return f_.name; }
    const std::string& host() const { return f_.host; }
    int port() const { return f_.port; }
    SipTransport transport() const { return f_.transport; }
    const std::optional<SipTransport>& registration_transport() const { return f_.registration_transport; }
    const std::optional<SipTransport>& call_transport() const { return f_.call_transport; }
    const std::optional<std::string>& outbound_proxy() const { return f_.outbound_proxy; }
    const std::optional<std::string>& realm() const { return f_.realm; }
    bool registration_required() const { return f_.registration_required; }
    SipProviderStatus status() const { return f_.status; }
    Instant created_at() const { return f_.created_at; }
    Instant updated_at() const { return f_.updated_at; }

    bool operator==(const SipProvider&) const = default;

private:
    SipProvider with_status(SipProviderStatus status, const WallClock& clock) const;

    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const SipProvider& provider);

}  // namespace quorvel::domain
