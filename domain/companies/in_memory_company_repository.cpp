/*
 * Implements the company storage on a shared record container by passing it small predicates that
 * say which record is meant. Outcomes reported by the container become ValueErrors for the writing
 * methods, while the look-ups return an empty optional when nothing matches.
 */
#include "domain/companies/in_memory_company_repository.hpp"

#include "common/errors.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::domain {

namespace {

using Outcome = InMemoryRecords<Company>::Outcome;

// The predicate keeps a reference to the id, so it must be used while that id is alive; here each
// one is consumed within the call that builds it.
auto with_id(const Uuid& company_id) {
    return [&company_id](const Company& stored) { return stored.company_id() == company_id; };
}

}  // namespace

void InMemoryCompanyRepository::add(const Company& company) {
    if (companies_.insert(company, with_id(company.company_id())) == Outcome::clash) {
        throw ValueError("Company already exists.");
    }
}

void InMemoryCompanyRepository::update(const Company& company) {
    // Refuses nothing, so an update may take an e-mail address that another company already has.
    auto no_clash = [](const Company&) { return false; };
    if (companies_.replace(company, with_id(company.company_id()), no_clash) == Outcome::missing) {
        throw ValueError("Company was not found.");
    }
}

std::optional<Company> InMemoryCompanyRepository::get_by_id(const Uuid& company_id) const {
    return companies_.find_first(with_id(company_id));
}

std::optional<Company> InMemoryCompanyRepository::get_by_email(std::string_view email) const {
    // Normalized once, before the scan; stored addresses are compared exactly as they were saved.
    const std::string normalized = normalize_email_address(email);
    return companies_.find_first([&](const Company& stored) { return stored.email() == normalized; });
}

std::vector<Company> InMemoryCompanyRepository::list_all() const {
    return companies_.newest_first([](const Company&) { return true; });
}

std::size_t InMemoryCompanyRepository::count() const {
    return companies_.size();
}

}  // namespace quorvel::domain
