/*
 * Keeps companies' SIP providers by loading a record, checking it, deriving a new one and writing
 * that to the repository. Creation and update share two gates: check_company in its strict form,
 * then available_name, which returns the normalized name that goes into the record. Their writes
 * go through store_refusing_duplicates, so a name lost to a concurrent request is reported like
 * one found taken beforehand. Status switches keep the name and therefore skip both name steps.
 * Nothing is cached between calls.
 */
#include "application/sip/sip_provider_service.hpp"

#include <exception>

#include "application/shared/require_collaborator.hpp"
#include "domain/shared/field_rules.hpp"

namespace quorvel::application {

using domain::SipProvider;

namespace {

// Shared by the lookup and by the storage guard, so the two refusals carry the same text.
constexpr const char* ALREADY_EXISTS = "A SIP provider with this name already exists for the company.";

// The record's own name rule, applied before the repository is asked, so that a blank name gets the
// record's message rather than the repository's.
std::string normalized_name(std::string_view name) {
    // White space is collapsed before the length is measured, so the limits apply to the name as
    // stored: a text of 130 characters that collapses to 118 is accepted.
    return domain::rules::require_length(domain::rules::collapse_whitespace(name), 2, 120,
                                         "SIP provider name must contain at least 2 characters.",
                                         "SIP provider name cannot exceed 120 characters.");
}

// The storage's uniqueness guard refuses with a ValueError when a concurrent request took the name
// between the check and the write; the caller sees the same refusal either way.
template <class Write>
void store_refusing_duplicates(Write&& write) {
    // Any ValueError from the write is taken for a duplicate. Keep nothing but the repository call
    // inside the callable: a ValueError from building the record would otherwise be reported as a
    // name clash.
    try {
        write();
    } catch (const ValueError&) {
        // The new error is what callers catch, and the storage's ValueError stays nested inside
        // it, so the original reason can still be unwrapped.
        std::throw_with_nested(SipProviderAlreadyExistsError(ALREADY_EXISTS));
    }
}

}  // namespace

// The clock is kept by address and must outlive the service.
SipProviderService::SipProviderService(std::shared_ptr<domain::SipProviderRepository> provider_repository,
                                       std::shared_ptr<domain::CompanyRepository> company_repository,
                                       const WallClock& clock)
    : provider_repository_(require_collaborator(std::move(provider_repository),
                                                "provider_repository must be an instance of SipProviderRepository.")),
      company_repository_(require_collaborator(std::move(company_repository),
                                               "company_repository must be an instance of CompanyRepository.")),
      clock_(&clock) {}

SipProvider SipProviderService::create_provider(const Uuid& company_id, std::string_view name, std::string_view host,
                                                int port, domain::SipTransport transport,
                                                std::optional<domain::SipTransport> registration_transport,
                                                std::optional<domain::SipTransport> call_transport,
                                                const std::optional<std::string>& outbound_proxy,
                                                const std::optional<std::string>& realm, bool registration_required) {
    check_company(company_id, true);
    // The checked form, not the caller's text, goes into the record, so the name that was looked
    // up is the name that is stored.
    const std::string checked_name = available_name(company_id, name);
    SipProvider provider = SipProvider::create(company_id, checked_name, host, port, transport, registration_transport,
                                               call_transport, outbound_proxy, realm, registration_required, *clock_);
    store_refusing_duplicates([&] { provider_repository_->add(provider); });
    return provider;
}

SipProvider SipProviderService::update_provider(const Uuid& provider_id, std::string_view name, std::string_view host,
                                                int port, domain::SipTransport transport,
                                                std::optional<domain::SipTransport> registration_transport,
                                                std::optional<domain::SipTransport> call_transport,
                                                const std::optional<std::string>& outbound_proxy,
                                                const std::optional<std::string>& realm, bool registration_required,
                                                domain::SipProviderStatus status) {
    // The call carries no company, so the one to check is read from the stored provider. An
    // unknown id throws here, before any other check.
    const SipProvider current = get_provider(provider_id);
    check_company(current.company_id(), true);
    // Passing the provider's own id keeps its present name from counting as taken.
    const std::string checked_name = available_name(current.company_id(), name, provider_id);
    // The status comes from the caller, so an update can also switch a provider on or off. Because
    // the strict company check has already run, doing it this way needs an active company even for
    // switching off, unlike suspend_provider and archive_provider.
    SipProvider updated = current.update(checked_name, host, port, transport, registration_transport, call_transport,
                                         outbound_proxy, realm, registration_required, status, *clock_);
    store_refusing_duplicates([&] { provider_repository_->update(updated); });
    return updated;
}

SipProvider SipProviderService::activate_provider(const Uuid& provider_id) {
    const SipProvider current = get_provider(provider_id);
    // The company may have been suspended or archived since the provider was created, so its
    // status is tested again.
    check_company(current.company_id(), true);
    SipProvider activated = current.activate(*clock_);
    // Written directly: the name does not change here, so a ValueError from the repository is
    // passed on as it is and not reported as a duplicate.
    provider_repository_->update(activated);
    return activated;
}

SipProvider SipProviderService::suspend_provider(const Uuid& provider_id) {
    // The provider's existence is the one thing looked up before the switch; the company is not
    // loaded at all.
    SipProvider suspended = get_provider(provider_id).suspend(*clock_);
    provider_repository_->update(suspended);
    return suspended;
}

SipProvider SipProviderService::archive_provider(const Uuid& provider_id) {
    SipProvider archived = get_provider(provider_id).archive(*clock_);
    provider_repository_->update(archived);
    return archived;
}

SipProvider SipProviderService::get_provider(const Uuid& provider_id) const {
    auto provider = provider_repository_->get_by_id(provider_id);
    if (!provider) throw SipProviderNotFoundError("SIP provider " + provider_id.to_string() + " was not found.");
    return *provider;
}

std::vector<SipProvider> SipProviderService::list_providers(const std::optional<Uuid>& company_id) const {
    // A company that does not exist is an error rather than an empty list. Without a company there
    // is nothing to check.
    if (company_id) check_company(*company_id, false);
    return provider_repository_->list_all(company_id);
}

std::size_t SipProviderService::count_providers(const std::optional<Uuid>& company_id) const {
    // Passed straight on, without the company lookup that list_providers makes.
    return provider_repository_->count(company_id);
}

void SipProviderService::check_company(const Uuid& company_id, bool strict) const {
    auto company = company_repository_->get_by_id(company_id);
    if (!company) throw SipProviderCompanyNotFoundError("Company " + company_id.to_string() + " was not found.");
    if (!strict) return;
    // Each refused status has its own message. A status added to the enumeration without a case
    // here would pass as allowed, so extend this switch along with it.
    switch (company->status()) {
        case domain::CompanyStatus::ARCHIVED:
            throw SipProviderCompanyUnavailableError("Archived company cannot create or modify SIP providers.");
        case domain::CompanyStatus::SUSPENDED:
            throw SipProviderCompanyUnavailableError("Suspended company cannot create or modify SIP providers.");
        case domain::CompanyStatus::ACTIVE:
            break;
    }
}

std::string SipProviderService::available_name(const Uuid& company_id, std::string_view name,
                                               const std::optional<Uuid>& changing) const {
    std::string checked = normalized_name(name);
    auto holder = provider_repository_->get_by_name(company_id, checked);
    // With `changing` absent, as on creation, any holder is a clash, because an absent optional
    // equals no id. On an update the holder is accepted if it is the provider being changed:
    // provider A keeping its name passes, B asking for it is refused.
    if (holder && holder->provider_id() != changing) throw SipProviderAlreadyExistsError(ALREADY_EXISTS);
    return checked;
}

}  // namespace quorvel::application
