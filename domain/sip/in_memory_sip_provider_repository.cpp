/*
 * Keeps SIP providers in process memory and allows a name once per company. Writes and lookups
 * both compare names by the key from sip_provider_name_key, so they agree on which names are
 * equal. The record store runs each check and its write under one lock and reports an outcome,
 * which add and update turn into errors.
 */
#include "domain/sip/in_memory_sip_provider_repository.hpp"

#include "common/errors.hpp"

namespace quorvel::domain {

namespace {

using Outcome = InMemoryRecords<SipProvider>::Outcome;

auto same_name_in_company(const SipProvider& provider) {
    // The key of the given name is computed once and kept in the predicate. The provider itself is
    // held by reference, so it must outlive the predicate.
    return [&provider, key = sip_provider_name_key(provider.name())](const SipProvider& other) {
        return other.company_id() == provider.company_id() && sip_provider_name_key(other.name()) == key;
    };
}

auto of_company(const std::optional<Uuid>& company_id) {
    // Without a company id every provider matches.
    return [company_id](const SipProvider& provider) { return !company_id || provider.company_id() == *company_id; };
}

}  // namespace

void InMemorySipProviderRepository::add(const SipProvider& provider) {
    auto clash = [&, same_name = same_name_in_company(provider)](const SipProvider& stored) {
        // An id clashes in any company, a name only within its own.
        return stored.provider_id() == provider.provider_id() || same_name(stored);
    };
    if (providers_.insert(provider, clash) == Outcome::clash) throw ValueError("SIP provider already exists.");
}

void InMemorySipProviderRepository::update(const SipProvider& provider) {
    auto same = [&](const SipProvider& stored) { return stored.provider_id() == provider.provider_id(); };
    auto keep_created_at = [](const SipProvider& stored, const SipProvider& incoming) {
        SipProvider::Fields fields = incoming.fields();
        // Only the creation time is taken from the stored record; all other fields, the company id
        // included, come from the incoming one.
        fields.created_at = stored.created_at();
        return SipProvider(std::move(fields));
    };
    // A missing id is reported before any name clash is looked for. The provider's own record is
    // skipped in that search, so it may keep its name.
    switch (providers_.replace(provider, same, same_name_in_company(provider), keep_created_at)) {
        case Outcome::missing:
            throw ValueError("SIP provider was not found.");
        case Outcome::clash:
            throw ValueError("SIP provider name already exists for this company.");
        case Outcome::done:
            break;
    }
}

std::optional<SipProvider> InMemorySipProviderRepository::get_by_id(const Uuid& provider_id) const {
    return providers_.find_first([&](const SipProvider& stored) { return stored.provider_id() == provider_id; });
}

std::optional<SipProvider> InMemorySipProviderRepository::get_by_name(const Uuid& company_id,
                                                                      std::string_view name) const {
    const std::string key = sip_provider_name_key(name);
    // The test is on the derived key, so a name whose key comes out empty throws instead of being
    // searched for.
    if (key.empty()) throw ValueError("SIP provider name cannot be empty.");
    return providers_.find_first([&](const SipProvider& stored) {
        return stored.company_id() == company_id && sip_provider_name_key(stored.name()) == key;
    });
}

std::vector<SipProvider> InMemorySipProviderRepository::list_all(const std::optional<Uuid>& company_id) const {
    return providers_.newest_first(of_company(company_id));
}

std::size_t InMemorySipProviderRepository::count(const std::optional<Uuid>& company_id) const {
    return providers_.count_if(of_company(company_id));
}

}  // namespace quorvel::domain
