#pragma once

#include "domain/auth/auth_account_repository.hpp"
#include "domain/shared/in_memory_records.hpp"

namespace quorvel::domain {

// The in-memory twin of the SQLite repository, with the same uniqueness rules and messages, for
// tests of the services above it. Safe to share between threads.
class InMemoryAuthAccountRepository final : public AuthAccountRepository {
public:
    void add(const AuthAccount& account) override;
    void update(const AuthAccount& account) override;
    void record_login(const AuthAccount& account) override;
    std::optional<AuthAccount> get_by_id(const Uuid& account_id) const override;
    std::optional<AuthAccount> get_by_email(std::string_view email) const override;
    std::optional<AuthAccount> get_by_platform_user_id(const Uuid& platform_user_id) const override;
    std::size_t count() const override;

private:
    InMemoryRecords<AuthAccount> accounts_;
};

}  // namespace quorvel::domain
