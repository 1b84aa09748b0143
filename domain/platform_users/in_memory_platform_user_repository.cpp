/*
 * Keeps platform users in a shared record container and supplies the rules as small predicates:
 * what counts as a clash, which record is meant, which ones belong to a company. The container
 * reports an outcome and the methods turn it into errors. Addresses are compared as exact text,
 * which relies on stored users carrying normalised ones, as PlatformUser's create and update
 * produce.
 */
#include "domain/platform_users/in_memory_platform_user_repository.hpp"

#include "common/errors.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::domain {

namespace {

using Outcome = InMemoryRecords<PlatformUser>::Outcome;

// An absent id lets every user through, so one predicate serves both the full and the per-company
// queries. The id is captured by value because the lambda outlives this call.
auto of_company(const std::optional<Uuid>& company_id) {
    return [company_id](const PlatformUser& user) { return !company_id || user.company_id() == *company_id; };
}

}  // namespace

void InMemoryPlatformUserRepository::add(const PlatformUser& user) {
    auto clash = [&](const PlatformUser& stored) {
        return stored.user_id() == user.user_id() || stored.email() == user.email();
    };
    if (users_.insert(user, clash) == Outcome::clash) {
        throw ValueError("Platform user already exists or company does not exist.");
    }
}

void InMemoryPlatformUserRepository::update(const PlatformUser& user) {
    auto same = [&](const PlatformUser& stored) { return stored.user_id() == user.user_id(); };
    // Has no id test of its own, so leaving out the user's own record is up to replace.
    auto clash = [&](const PlatformUser& other) { return other.email() == user.email(); };
    // A user has no setters, so the merged record is rebuilt from the incoming fields with only
    // the creation time taken from the stored one.
    auto keep_created_at = [](const PlatformUser& stored, const PlatformUser& incoming) {
        PlatformUser::Fields fields = incoming.fields();
        fields.created_at = stored.created_at();
        return PlatformUser(std::move(fields));
    };
    switch (users_.replace(user, same, clash, keep_created_at)) {
        case Outcome::missing:
            throw ValueError("Platform user was not found.");
        case Outcome::clash:
            throw ValueError("Platform user email already exists or company does not exist.");
        case Outcome::done:
            break;
    }
}

std::optional<PlatformUser> InMemoryPlatformUserRepository::get_by_id(const Uuid& user_id) const {
    return users_.find_first([&](const PlatformUser& stored) { return stored.user_id() == user_id; });
}

std::optional<PlatformUser> InMemoryPlatformUserRepository::get_by_email(std::string_view email) const {
    const std::string normalized = normalize_email_address(email);
    // An address that normalises to nothing is answered as not found, without a search or an
    // error.
    if (normalized.empty()) return std::nullopt;
    return users_.find_first([&](const PlatformUser& stored) { return stored.email() == normalized; });
}

std::vector<PlatformUser> InMemoryPlatformUserRepository::list_all(const std::optional<Uuid>& company_id) const {
    return users_.newest_first(of_company(company_id));
}

std::size_t InMemoryPlatformUserRepository::count(const std::optional<Uuid>& company_id) const {
    return users_.count_if(of_company(company_id));
}

}  // namespace quorvel::domain
