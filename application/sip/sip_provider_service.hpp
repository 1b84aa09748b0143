#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/sip/sip_provider_errors.hpp"
#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "domain/companies/company_repository.hpp"
#include "domain/sip/sip_provider.hpp"
#include "domain/sip/sip_provider_repository.hpp"

namespace quorvel::application {

// Companies' SIP providers: create, change, switch on and off, read and list. Names are unique
// within a company regardless of letter case and runs of white space; the repository's own
// uniqueness guard is the last word when two requests race. No lock of its own.
class SipProviderService {
public:
    // A null collaborator is a TypeError.
    SipProviderService(std::shared_ptr<domain::SipProviderRepository> provider_repository,
                       std::shared_ptr<domain::CompanyRepository> company_repository,
                       const WallClock& clock = SystemWallClock::instance());

    // Only an active company may add a provider; the new one is active.
    domain::SipProvider create_provider(const Uuid& company_id, std::string_view name, std::string_view host, int port,
                                        domain::SipTransport transport,
                                        std::optional<domain::SipTransport> registration_transport = std::nullopt,
                                        std::optional<domain::SipTransport> call_transport = std::nullopt,
                                        const std::optional<std::string>& outbound_proxy = std::nullopt,
                                        const std::optional<std::string>& realm = std::nullopt,
                                        bool registration_required = true);

    // The provider's company never changes and must be active. A provider may take a variant of its
    // own name.
    domain::SipProvider update_provider(const Uuid& provider_id, std::string_view name, std::string_view host, int port,
                                        domain::SipTransport transport,
                                        std::optional<domain::SipTransport> registration_transport,
                                        std::optional<domain::SipTransport> call_transport,
                                        const std::optional<std::string>& outbound_proxy,
                                        const std::optional<std::string>& realm, bool registration_required,
                                        domain::SipProviderStatus status);

    // Activation needs an active company; switching a provider off does not, so a suspended or
    // archived company can still stop using one. No account or live registration is touched.
    domain::SipProvider activate_provider(const Uuid& provider_id);
    domain::SipProvider suspend_provider(const Uuid& provider_id);
    domain::SipProvider archive_provider(const Uuid& provider_id);

    domain::SipProvider get_provider(const Uuid& provider_id) const;
    // Newest first. With a company: that company must exist, in any status; without one: every
    // company's providers.
    std::vector<domain::SipProvider> list_providers(const std::optional<Uuid>& company_id = std::nullopt) const;
    std::size_t count_providers(const std::optional<Uuid>& company_id = std::nullopt) const;

private:
    void check_company(const Uuid& company_id, bool strict) const;
    std::string available_name(const Uuid& company_id, std::string_view name,
                               const std::optional<Uuid>& changing = std::nullopt) const;

    std::shared_ptr<domain::SipProviderRepository> provider_repository_;
    std::shared_ptr<domain::CompanyRepository> company_repository_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
