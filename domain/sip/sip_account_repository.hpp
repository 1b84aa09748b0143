#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "domain/sip/sip_account.hpp"

namespace quorvel::domain {

// Storage of SIP accounts. Every implementation refuses, with a ValueError, an account whose name
// (regardless of ASCII letter case) or user name another account of the same company and provider
// already holds.
class SipAccountRepository {
public:
    virtual ~SipAccountRepository() = default;

    virtual void add(const SipAccount& account) = 0;
    virtual void update(const SipAccount& account) = 0;
    virtual std::optional<SipAccount> get_by_id(const Uuid& account_id) const = 0;
    // Names match regardless of the case of ASCII letters.
    virtual std::optional<SipAccount> get_by_name(const Uuid& company_id, const Uuid& provider_id,
                                                  std::string_view name) const = 0;
    // User names match exactly.
    virtual std::optional<SipAccount> get_by_username(const Uuid& company_id, const Uuid& provider_id,
                                                      std::string_view username) const = 0;
    // Accounts matching every filter given, newest first.
    virtual std::vector<SipAccount> list_all(const std::optional<Uuid>& company_id = std::nullopt,
                                             const std::optional<Uuid>& provider_id = std::nullopt) const = 0;
    virtual std::size_t count(const std::optional<Uuid>& company_id = std::nullopt,
                              const std::optional<Uuid>& provider_id = std::nullopt) const = 0;
};

}  // namespace quorvel::domain
