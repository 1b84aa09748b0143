/*
 * Drives the company service through creating, updating, archiving, listing and counting, over a
 * store and a clock that come from the shared fixture. The service and the tests share that clock,
 * so a test ticks it between steps and then expects the new time in the company that comes back.
 * Returned companies are compared with a second read by id, which catches a change that was
 * returned but not stored. Refused calls are matched on exception type and exact text.
 */
#include <gtest/gtest.h>

#include "application/companies/company_service.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/tenancy_fixture.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::Company;
using domain::CompanyLicenseType;
using domain::CompanyStatus;
using quorvel::testing::error_message;

namespace {

struct CompanyServiceTest : ::testing::Test, quorvel::testing::TenancyFixture {
    // The base classes are built before this member, so stores and clock exist when it is
    // initialised. The service has to follow later ticks of that clock.
    CompanyService service{stores.companies, clock};
};

TEST_F(CompanyServiceTest, ConstructionRefusesAMissingRepository) {
    EXPECT_EQ(error_message<TypeError>([] { CompanyService(nullptr); }),
              "repository must be an instance of CompanyRepository.");
}

TEST_F(CompanyServiceTest, CreateStoresANewActiveCompany) {
    // Outer blanks go from name and email, the email is lower-cased, and a legal name of blanks
    // alone becomes nullopt.
    auto company = service.create_company(" Acme ", " Office@Acme.Example ", "  ", CompanyLicenseType::ANNUAL);
    EXPECT_EQ(company.name(), "Acme");
    EXPECT_EQ(company.email(), "office@acme.example");
    EXPECT_EQ(company.legal_name(), std::nullopt);
    EXPECT_EQ(company.license_type(), CompanyLicenseType::ANNUAL);
    EXPECT_EQ(company.status(), CompanyStatus::ACTIVE);
    EXPECT_EQ(service.get_company(company.company_id()), company);
    EXPECT_EQ(service.create_company("Globex", "office@globex.example").license_type(), CompanyLicenseType::TRIAL);
}

TEST_F(CompanyServiceTest, ATakenAddressIsReportedBeforeTheCompanysOwnRules) {
    service.create_company("Acme", "office@acme.example");
    // The name "A" is too short as well, so this shows that the conflict is reported first. The
    // address must be normalised before the lookup, or the capitals and the blank would hide the
    // match.
    EXPECT_EQ(error_message<CompanyAlreadyExistsError>([&] { service.create_company("A", " OFFICE@acme.example"); }),
              "A company with this email already exists.");
    EXPECT_EQ(error_message<ValueError>([&] { service.create_company("Acme", "no-at-sign"); }),
              "Company email must be valid.");
    EXPECT_EQ(error_message<ValueError>([&] { service.create_company("Acme", "  "); }), "Company email cannot be empty.");
    EXPECT_EQ(service.count_companies(), 1u);
}

TEST_F(CompanyServiceTest, UpdateMayKeepItsOwnAddressButNotTakeAnother) {
    auto acme = service.create_company("Acme", "office@acme.example");
    auto globex = service.create_company("Globex", "office@globex.example");
    // Without this tick an updated_at left at its creation value would pass the check below.
    clock.tick();
    // The address normalises to the one Acme already holds, so the uniqueness check has to leave
    // out the company being updated.
    auto updated = service.update_company(acme.company_id(), "Acme Ltd", "OFFICE@acme.example", "Acme Limited",
                                          CompanyLicenseType::ENTERPRISE, CompanyStatus::SUSPENDED);
    EXPECT_EQ(updated.name(), "Acme Ltd");
    EXPECT_EQ(updated.status(), CompanyStatus::SUSPENDED);
    EXPECT_EQ(updated.updated_at(), clock.now());
    EXPECT_EQ(service.get_company(acme.company_id()), updated);

    EXPECT_EQ(error_message<CompanyAlreadyExistsError>([&] {
                  service.update_company(acme.company_id(), "Acme", globex.email(), std::nullopt,
                                         CompanyLicenseType::TRIAL, CompanyStatus::ACTIVE);
              }),
              "A company with this email already exists.");
    EXPECT_EQ(service.get_company(acme.company_id()), updated);
}

TEST_F(CompanyServiceTest, ArchivingAndUnknownCompanies) {
    auto acme = service.create_company("Acme", "office@acme.example");
    clock.tick();
    auto archived = service.archive_company(acme.company_id());
    EXPECT_EQ(archived.status(), CompanyStatus::ARCHIVED);
    // Archiving an archived company is accepted and stamps updated_at again; it is not skipped as
    // a repeat.
    clock.tick();
    auto again = service.archive_company(acme.company_id());
    EXPECT_EQ(again.updated_at(), clock.now());
    EXPECT_EQ(service.get_company(acme.company_id()), again);

    const Uuid unknown = Uuid::random_v4();
    const std::string not_found = "Company " + unknown.to_string() + " was not found.";
    EXPECT_EQ(error_message<CompanyNotFoundError>([&] { service.get_company(unknown); }), not_found);
    EXPECT_EQ(error_message<CompanyNotFoundError>([&] { service.archive_company(unknown); }), not_found);
    EXPECT_EQ(error_message<CompanyNotFoundError>([&] {
                  service.update_company(unknown, "Acme", "x@y.z", std::nullopt, CompanyLicenseType::TRIAL,
                                         CompanyStatus::ACTIVE);
              }),
              not_found);
}

TEST_F(CompanyServiceTest, ListingIsNewestFirst) {
    auto older = service.create_company("Acme", "office@acme.example");
    // Puts the two creation times apart, so newest first has one possible answer.
    clock.tick();
    auto newer = service.create_company("Globex", "office@globex.example");
    EXPECT_EQ(service.list_companies(), (std::vector<Company>{newer, older}));
    EXPECT_EQ(service.count_companies(), 2u);
}

}  // namespace
