#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "domain/companies/company.hpp"

namespace quorvel::domain {

// Storage of companies. Companies are never deleted.
class CompanyRepository {
public:
    virtual ~CompanyRepository() = default;

    virtual void add(const Company& company) = 0;
    virtual void update(const Company& company) = 0;
    virtual std::optional<Company> get_by_id(const Uuid& company_id) const = 0;
    // The address is stripped and lower-cased before it is looked up.
    virtual std::optional<Company> get_by_email(std::string_view email) const = 0;
    // Newest first.
    virtual std::vector<Company> list_all() const = 0;
    virtual std::size_t count() const = 0;
};

}  // namespace quorvel::domain
