/*
 * Holds one company as a plain record, Fields, inside a class that gives read access and hands out
 * changed copies. Stored data enters through the constructor, while create starts a new company.
 * The operations update and archive are const and return a Company by value, so the object they
 * are called on keeps its old data. A caller has to keep the result and pass it to a repository
 * for the change to last.
 */
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/companies/company_license_type.hpp"
#include "domain/companies/company_status.hpp"

namespace quorvel::domain {

// A tenant of the platform. Companies are never deleted; they move between statuses.
class Company {
public:
    struct Fields {
        Uuid company_id;
        std::string name;
        std::optional<std::string> legal_name;
        std::string email;
        CompanyStatus status = CompanyStatus::ACTIVE;
        CompanyLicenseType license_type = CompanyLicenseType::TRIAL;
        Instant created_at{};
        Instant updated_at{};

        // Compares every field, both times included, so two records that differ just in updated_at
        // are unequal.
        bool operator==(const Fields&) const = default;
    };

    // Takes a stored company as it is; only the operations below apply the rules.
    explicit Company(Fields fields) : f_(std::move(fields)) {}

    static Company create(std::string_view name, std::string_view email,
                          const std::optional<std::string>& legal_name = std::nullopt,
                          CompanyLicenseType license_type = CompanyLicenseType::TRIAL,
                          const WallClock& clock = SystemWallClock::instance());

    // Any status may follow any other, archived included in both directions.
    Company update(std::string_view name, std::string_view email, const std::optional<std::string>& legal_name,
                   CompanyLicenseType license_type, CompanyStatus status,
                   const WallClock& clock = SystemWallClock::instance()) const;
    Company archive(const WallClock& clock = SystemWallClock::instance()) const;

    // The references returned here and below point into this object; one taken from a temporary,
    // as in archive().fields(), dangles once the full expression ends.
    const Fields& fields() const { return f_; }
    const Uuid& company_id() const { return f_.company_id; }
    const std::string& name() const { return f_.name; }
    const std::optional<std::string>& legal_name() const { return f_.legal_name; }
    const std::string& email() const { return f_.email; }
    CompanyStatus status() const { return f_.status; }
    CompanyLicenseType license_type() const { return f_.license_type; }
    Instant created_at() const { return f_.created_at; }
    Instant updated_at() const { return f_.updated_at; }

    bool operator==(const Company&) const = default;

private:
    // Not const, so a Company variable can be reassigned from the result of update.
    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const Company& company);

}  // namespace quorvel::domain
