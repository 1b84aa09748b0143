#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/uuid.hpp"
#include "domain/auth/auth_account.hpp"

namespace quorvel::domain {

// Storage of login accounts. E-mail addresses and employee links are unique among all accounts;
// a duplicate or a missing account on update is a ValueError.
class AuthAccountRepository {
public:
    virtual ~AuthAccountRepository() = default;

    virtual void add(const AuthAccount& account) = 0;
    virtual void update(const AuthAccount& account) = 0;
    // Stores the outcome of a login on an account that was read before it: the last login, the update
    // time and the password hash (rehashed or not). Every other stored field stays as it is, so a
    // change an administrator saved while the password was being checked (a suspension, a new role)
    // is not undone by the login. A missing account is a ValueError.
    virtual void record_login(const AuthAccount& account) = 0;
    virtual std::optional<AuthAccount> get_by_id(const Uuid& account_id) const = 0;
    // Callers pass the address normalised; implementations normalise it again.
    virtual std::optional<AuthAccount> get_by_email(std::string_view email) const = 0;
    virtual std::optional<AuthAccount> get_by_platform_user_id(const Uuid& platform_user_id) const = 0;
    virtual std::size_t count() const = 0;
};

}  // namespace quorvel::domain
