/*
 * Creates, edits and archives companies as values: each operation returns a new Company and leaves
 * the one it was called on unchanged. Creation and update send name, email and legal name through
 * the same checks, and archiving is an update that changes only the status and the update time. A
 * failed check throws before any new record exists.
 */
#include "domain/companies/company.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

namespace {

constexpr EmailAddressMessages kEmailMessages{"Company email cannot be empty.", "Company email must be valid."};

// Blank names are caught first to get their own message. Length counts after stripping, so " A "
// is one character and falls below the minimum of 2.
std::string normalize_name(std::string_view name) {
    std::string stripped = text::strip(name);
    if (stripped.empty()) throw ValueError("Company name cannot be empty.");
    return rules::require_length(std::move(stripped), 2, 120, "Company name must contain at least 2 characters.",
                                 "Company name cannot exceed 120 characters.");
}

// The legal name is optional and has no minimum length; 180 characters pass, 181 do not.
std::optional<std::string> normalize_legal_name(const std::optional<std::string>& legal_name) {
    std::optional<std::string> stripped = rules::optional_stripped(legal_name);
    if (stripped && text::length(*stripped) > 180) {
        throw ValueError("Company legal name cannot exceed 180 characters.");
    }
    return stripped;
}

}  // namespace

Company Company::create(std::string_view name, std::string_view email, const std::optional<std::string>& legal_name,
                        CompanyLicenseType license_type, const WallClock& clock) {
    std::string normalized_name = normalize_name(name);
    std::string normalized_email = require_email_address(email, kEmailMessages);
    std::optional<std::string> normalized_legal_name = normalize_legal_name(legal_name);
    // One clock reading serves both timestamps, so a new company has created_at equal to
    // updated_at.
    const Instant now = clock.now();
    return Company(Fields{
        .company_id = Uuid::random_v4(),
        .name = std::move(normalized_name),
        .legal_name = std::move(normalized_legal_name),
        .email = std::move(normalized_email),
        .status = CompanyStatus::ACTIVE,
        .license_type = license_type,
        .created_at = now,
        .updated_at = now,
    });
}

Company Company::update(std::string_view name, std::string_view email, const std::optional<std::string>& legal_name,
                        CompanyLicenseType license_type, CompanyStatus status, const WallClock& clock) const {
    // Starting from a copy carries over company_id and created_at. The other fields are all
    // replaced, so a caller must pass the current value of anything it wants to keep.
    Fields next = f_;
    next.name = normalize_name(name);
    next.legal_name = normalize_legal_name(legal_name);
    next.email = require_email_address(email, kEmailMessages);
    next.license_type = license_type;
    next.status = status;
    next.updated_at = clock.now();
    return Company(std::move(next));
}

// The stored values go through the checks again, so this throws if one no longer meets them.
// Archiving an archived company still moves updated_at.
Company Company::archive(const WallClock& clock) const {
    return update(f_.name, f_.email, f_.legal_name, f_.license_type, CompanyStatus::ARCHIVED, clock);
}

std::ostream& operator<<(std::ostream& out, const Company& company) {
    RecordPrinter(out, "Company")
        .field("company_id", company.company_id())
        .field("name", company.name())
        .field("legal_name", company.legal_name())
        .field("email", company.email())
        .field("status", company.status())
        .field("license_type", company.license_type())
        .field("created_at", company.created_at())
        .field("updated_at", company.updated_at());
    return out;
}

}  // namespace quorvel::domain
