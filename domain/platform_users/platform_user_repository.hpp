#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "domain/platform_users/platform_user.hpp"

namespace quorvel::domain {

// Storage of employees. E-mail addresses are unique among employees.
class PlatformUserRepository {
public:
    virtual ~PlatformUserRepository() = default;

    virtual void add(const PlatformUser& user) = 0;
    virtual void update(const PlatformUser& user) = 0;
    virtual std::optional<PlatformUser> get_by_id(const Uuid& user_id) const = 0;
    // Callers pass the address normalised; implementations normalise it again.
    virtual std::optional<PlatformUser> get_by_email(std::string_view email) const = 0;
    // The employees of one company, or of all companies; newest first.
    virtual std::vector<PlatformUser> list_all(const std::optional<Uuid>& company_id = std::nullopt) const = 0;
    virtual std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const = 0;
};

}  // namespace quorvel::domain
