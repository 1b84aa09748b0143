#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "domain/sip/sip_provider.hpp"

namespace quorvel::domain {

// Storage of SIP providers. `add` and `update` refuse, with a ValueError, a name that another
// provider of the same company already holds (compared by sip_provider_name_key).
class SipProviderRepository {
public:
    virtual ~SipProviderRepository() = default;

    virtual void add(const SipProvider& provider) = 0;
    virtual void update(const SipProvider& provider) = 0;
    virtual std::optional<SipProvider> get_by_id(const Uuid& provider_id) const = 0;
    // Matches regardless of letter case and runs of white space.
    virtual std::optional<SipProvider> get_by_name(const Uuid& company_id, std::string_view name) const = 0;
    // Newest first.
    virtual std::vector<SipProvider> list_all(const std::optional<Uuid>& company_id = std::nullopt) const = 0;
    virtual std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const = 0;
};

}  // namespace quorvel::domain
