#pragma once

#include "domain/companies/company_repository.hpp"
#include "domain/shared/in_memory_records.hpp"

namespace quorvel::domain {

// An in-memory twin of the company storage, safe to share between threads. It refuses a taken id
// but, unlike the database, does not test e-mail uniqueness; the look-up by e-mail gives the first
// company with that address in insertion order.
class InMemoryCompanyRepository final : public CompanyRepository {
public:
    void add(const Company& company) override;
    void update(const Company& company) override;
    std::optional<Company> get_by_id(const Uuid& company_id) const override;
    std::optional<Company> get_by_email(std::string_view email) const override;
    std::vector<Company> list_all() const override;
    std::size_t count() const override;

private:
    InMemoryRecords<Company> companies_;
};

}  // namespace quorvel::domain
