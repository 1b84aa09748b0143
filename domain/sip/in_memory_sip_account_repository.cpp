/*
 * Keeps SIP accounts in process memory and applies the uniqueness rules on each write. Small
 * predicate builders describe what clashes or matches, and the record store runs them while
 * holding its mutex, so a check and the write that follows it form one step. The store answers
 * with an outcome, which add and update turn into ValueError messages. Lookups give back copies,
 * so changing a found account has no effect here until it is passed to update.
 */
#include "domain/sip/in_memory_sip_account_repository.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

using Outcome = InMemoryRecords<SipAccount>::Outcome;

// The database compares account names under NOCASE, which folds only A to Z.
bool same_name(std::string_view a, std::string_view b) {
    return text::ascii_lower(std::string(a)) == text::ascii_lower(std::string(b));
}

bool under(const SipAccount& account, const Uuid& company_id, const Uuid& provider_id) {
    return account.company_id() == company_id && account.provider_id() == provider_id;
}

// The predicate refers to the given account and must not outlive it. It runs under the store's
// mutex, which is not recursive, so it must not call back into the repository. Names clash
// regardless of ASCII case, usernames only when exactly equal.
auto holds_name_or_username_of(const SipAccount& account) {
    return [&account](const SipAccount& other) {
        return under(other, account.company_id(), account.provider_id()) &&
               (same_name(other.name(), account.name()) || other.username() == account.username());
    };
}

// An absent id sets no limit, so with both absent every account matches.
auto matching(const std::optional<Uuid>& company_id, const std::optional<Uuid>& provider_id) {
    return [company_id, provider_id](const SipAccount& account) {
        return (!company_id || account.company_id() == *company_id) &&
               (!provider_id || account.provider_id() == *provider_id);
    };
}

}  // namespace

void InMemorySipAccountRepository::add(const SipAccount& account) {
    auto clash = [&](const SipAccount& stored) {
        // The id must be unique across all companies, whereas name and username matter only under
        // the same company and provider.
        return stored.account_id() == account.account_id() || holds_name_or_username_of(account)(stored);
    };
    if (accounts_.insert(account, clash) == Outcome::clash) {
        throw ValueError("SIP account already exists or references invalid data.");
    }
}

void InMemorySipAccountRepository::update(const SipAccount& account) {
    auto same = [&](const SipAccount& stored) { return stored.account_id() == account.account_id(); };
    auto keep_created_at = [](const SipAccount& stored, const SipAccount& incoming) {
        SipAccount::Fields fields = incoming.fields();
        // The stored time wins over the incoming one, so an update cannot move an account within
        // the newest-first listing.
        fields.created_at = stored.created_at();
        return SipAccount(std::move(fields));
    };
    // The account's own record is left out of the clash test, so it can be saved with its name
    // unchanged. Nothing is written unless the outcome is done.
    switch (accounts_.replace(account, same, holds_name_or_username_of(account), keep_created_at)) {
        case Outcome::missing:
            throw ValueError("SIP account was not found.");
        case Outcome::clash:
            throw ValueError("SIP account name or username already exists for the provider.");
        case Outcome::done:
            break;
    }
}

std::optional<SipAccount> InMemorySipAccountRepository::get_by_id(const Uuid& account_id) const {
    return accounts_.find_first([&](const SipAccount& stored) { return stored.account_id() == account_id; });
}

std::optional<SipAccount> InMemorySipAccountRepository::get_by_name(const Uuid& company_id, const Uuid& provider_id,
                                                                    std::string_view name) const {
    // Stripped before the test, so a name of blanks only throws instead of counting as not found.
    const std::string stripped = text::strip(name);
    if (stripped.empty()) throw ValueError("name cannot be empty.");
    return accounts_.find_first([&](const SipAccount& stored) {
        return under(stored, company_id, provider_id) && same_name(stored.name(), stripped);
    });
}

std::optional<SipAccount> InMemorySipAccountRepository::get_by_username(const Uuid& company_id, const Uuid& provider_id,
                                                                        std::string_view username) const {
    const std::string stripped = text::strip(username);
    if (stripped.empty()) throw ValueError("username cannot be empty.");
    return accounts_.find_first([&](const SipAccount& stored) {
        // Unlike the name, the username is compared with its case: "Desk1" does not find "desk1".
        return under(stored, company_id, provider_id) && stored.username() == stripped;
    });
}

std::vector<SipAccount> InMemorySipAccountRepository::list_all(const std::optional<Uuid>& company_id,
                                                               const std::optional<Uuid>& provider_id) const {
    return accounts_.newest_first(matching(company_id, provider_id));
}

std::size_t InMemorySipAccountRepository::count(const std::optional<Uuid>& company_id,
                                                const std::optional<Uuid>& provider_id) const {
    return accounts_.count_if(matching(company_id, provider_id));
}

}  // namespace quorvel::domain
