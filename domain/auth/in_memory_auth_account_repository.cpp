/*
 * Holds accounts in a shared record container and passes it the matching and uniqueness rules as
 * predicates. The container reports an outcome, which is turned into a ValueError here when a
 * record is missing or clashes. Look-ups return an optional account, empty when nothing matches.
 */
#include "domain/auth/in_memory_auth_account_repository.hpp"

#include "common/errors.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::domain {

namespace {

using Outcome = InMemoryRecords<AuthAccount>::Outcome;

// The keys that are unique among all accounts: the e-mail address and the employee link.
auto holds_a_key_of(const AuthAccount& account) {
    // The predicate refers to `account`, so it may be used only while that account lives. The link
    // is compared only when present: two empty optionals are equal, and two super administrators
    // would otherwise clash.
    return [&account](const AuthAccount& stored) {
        return stored.email() == account.email() ||
               (account.platform_user_id() && stored.platform_user_id() == account.platform_user_id());
    };
}

}  // namespace

void InMemoryAuthAccountRepository::add(const AuthAccount& account) {
    // The identifier is tested separately because holds_a_key_of doesn't look at it.
    auto clash = [&](const AuthAccount& stored) {
        return stored.account_id() == account.account_id() || holds_a_key_of(account)(stored);
    };
    if (accounts_.insert(account, clash) == Outcome::clash) throw ValueError("Authentication account already exists.");
}

void InMemoryAuthAccountRepository::update(const AuthAccount& account) {
    auto same = [&](const AuthAccount& stored) { return stored.account_id() == account.account_id(); };
    // An unchanged address makes the clash test match the account's own stored record, so `same`
    // is passed separately to identify it.
    switch (accounts_.replace(account, same, holds_a_key_of(account))) {
        case Outcome::missing:
            throw ValueError("Authentication account was not found.");
        case Outcome::clash:
            throw ValueError("Authentication account already exists.");
        case Outcome::done:
            break;
    }
}

void InMemoryAuthAccountRepository::record_login(const AuthAccount& account) {
    auto same = [&](const AuthAccount& stored) { return stored.account_id() == account.account_id(); };
    // The merged record keeps its stored address and link, so a login cannot create a duplicate,
    // and a missing record is the one failure checked below.
    auto no_clash = [](const AuthAccount&) { return false; };
    auto login_only = [](const AuthAccount& stored, const AuthAccount& incoming) {
        // Starting from the stored fields makes the assignments below the complete list of what a
        // login writes.
        AuthAccount::Fields fields = stored.fields();
        fields.password_hash = incoming.password_hash();
        fields.updated_at = incoming.updated_at();
        fields.last_login_at = incoming.last_login_at();
        return AuthAccount(std::move(fields));
    };
    if (accounts_.replace(account, same, no_clash, login_only) == Outcome::missing) {
        throw ValueError("Authentication account was not found.");
    }
}

std::optional<AuthAccount> InMemoryAuthAccountRepository::get_by_id(const Uuid& account_id) const {
    return accounts_.find_first([&](const AuthAccount& stored) { return stored.account_id() == account_id; });
}

std::optional<AuthAccount> InMemoryAuthAccountRepository::get_by_email(std::string_view email) const {
    const std::string normalized = normalize_email_address(email);
    // Accounts can be built from raw fields without checks, so a blank query returns early rather
    // than matching one with an empty address.
    if (normalized.empty()) return std::nullopt;
    return accounts_.find_first([&](const AuthAccount& stored) { return stored.email() == normalized; });
}

std::optional<AuthAccount> InMemoryAuthAccountRepository::get_by_platform_user_id(const Uuid& platform_user_id) const {
    return accounts_.find_first(
        [&](const AuthAccount& stored) { return stored.platform_user_id() == platform_user_id; });
}

std::size_t InMemoryAuthAccountRepository::count() const {
    return accounts_.size();
}

}  // namespace quorvel::domain
