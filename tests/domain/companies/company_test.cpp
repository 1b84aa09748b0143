/*
 * Exercises creating, updating and archiving companies, and the in-memory repository that stores
 * them. The fixture's clock stands still until tick() moves it, so timestamps can be compared
 * exactly and companies made between ticks get different creation times. update and archive hand
 * back a company, which the tests inspect or pass on to the repository. Refusals are matched by
 * their full text, since the order in which the rules are checked is part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "domain/companies/company.hpp"
#include "domain/companies/in_memory_company_repository.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// GoogleTest builds a new fixture for each test, so ticks made in one test do not reach another.
struct CompanyTest : ::testing::Test {
    quorvel::testing::FixedClock clock;

    Company acme(const std::string& email = "office@acme.example") {
        return Company::create("Acme", email, std::nullopt, CompanyLicenseType::TRIAL, clock);
    }
};

TEST_F(CompanyTest, CreateNormalisesAndStartsActiveOnTrial) {
    // "Ab" is the shortest name allowed once the spaces are stripped, and a blank legal name
    // becomes nullopt instead of an empty string.
    auto company = Company::create("  Ab  ", " Office@ACME.example ", "  ", CompanyLicenseType::TRIAL, clock);
    EXPECT_EQ(company.name(), "Ab");
    EXPECT_EQ(company.email(), "office@acme.example");
    EXPECT_EQ(company.legal_name(), std::nullopt);
    EXPECT_EQ(company.status(), CompanyStatus::ACTIVE);
    EXPECT_EQ(company.license_type(), CompanyLicenseType::TRIAL);
    EXPECT_EQ(company.created_at(), clock.now());
    EXPECT_EQ(company.updated_at(), company.created_at());
    // These two calls leave out the trailing arguments, so they also pin the default licence type
    // and the overload without a clock.
    EXPECT_EQ(Company::create("Acme", "a@b.c").license_type(), CompanyLicenseType::TRIAL);
    EXPECT_EQ(Company::create("Acme", "a@b.c", " Acme Ltd. ").legal_name(), "Acme Ltd.");
}

TEST_F(CompanyTest, LengthLimits) {
    // Both limits are inclusive: 120 and 180 characters pass, and one more of either is refused.
    const std::string name120(120, 'c'), legal180(180, 'l');
    auto company = Company::create(name120, "a@b.c", legal180, CompanyLicenseType::ANNUAL, clock);
    EXPECT_EQ(company.name(), name120);
    EXPECT_EQ(company.legal_name(), legal180);
    EXPECT_THAT([&] { Company::create(name120 + "c", "a@b.c", std::nullopt, CompanyLicenseType::TRIAL, clock); },
                ThrowsMessage<ValueError>(StrEq("Company name cannot exceed 120 characters.")));
    EXPECT_THAT([&] { Company::create("Acme", "a@b.c", legal180 + "l", CompanyLicenseType::TRIAL, clock); },
                ThrowsMessage<ValueError>(StrEq("Company legal name cannot exceed 180 characters.")));
}

// create normalises name, e-mail, legal name; update name, legal name, e-mail.
TEST_F(CompanyTest, CreateAndUpdateReportTheFirstFailingRuleInTheirOwnOrder) {
    // One character over the limit, so the first four rows also break the legal name rule and the
    // message shows which check ran first. With an empty e-mail, create complains about the e-mail
    // while update complains about the legal name. The last row drops the legal name to show that
    // update does reach its e-mail check.
    const std::string legal181(181, 'l');
    struct Case {
        std::string name, email;
        std::optional<std::string> legal_name;
        const char* create_message;
        const char* update_message;
    } cases[] = {
        {"   ", "bad", legal181, "Company name cannot be empty.", "Company name cannot be empty."},
        {" C ", "bad", legal181, "Company name must contain at least 2 characters.",
         "Company name must contain at least 2 characters."},
        {"Acme", "", legal181, "Company email cannot be empty.", "Company legal name cannot exceed 180 characters."},
        {"Acme", "office.acme@example", legal181, "Company email must be valid.",
         "Company legal name cannot exceed 180 characters."},
        {"Acme", "office.acme@example", std::nullopt, "Company email must be valid.", "Company email must be valid."},
    };
    auto stored = acme();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create_message);
        EXPECT_THAT([&] { Company::create(c.name, c.email, c.legal_name, CompanyLicenseType::TRIAL, clock); },
                    ThrowsMessage<ValueError>(StrEq(c.create_message)));
        EXPECT_THAT(
            [&] {
                stored.update(c.name, c.email, c.legal_name, CompanyLicenseType::TRIAL, CompanyStatus::ACTIVE, clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.update_message)));
    }
}

TEST_F(CompanyTest, UpdateKeepsIdentityAndArchiveIsRepeatable) {
    auto company = acme();
    // Without this tick updated_at would equal created_at, and the checks below could not tell a
    // refreshed time from a kept one.
    const Instant later = clock.tick();
    auto updated = company.update(" Acme Two ", "TWO@acme.example", "Acme Two Ltd", CompanyLicenseType::ENTERPRISE,
                                  CompanyStatus::SUSPENDED, clock);
    EXPECT_EQ(updated.company_id(), company.company_id());
    EXPECT_EQ(updated.created_at(), company.created_at());
    EXPECT_EQ(updated.updated_at(), later);
    EXPECT_EQ(updated.name(), "Acme Two");
    EXPECT_EQ(updated.email(), "two@acme.example");
    EXPECT_EQ(updated.license_type(), CompanyLicenseType::ENTERPRISE);
    EXPECT_EQ(updated.status(), CompanyStatus::SUSPENDED);

    auto archived = updated.archive(clock);
    const Instant even_later = clock.tick();
    auto again = archived.archive(clock);
    EXPECT_EQ(again.status(), CompanyStatus::ARCHIVED);
    EXPECT_EQ(again.updated_at(), even_later);
    auto fields = again.fields();
    // Putting the earlier time back must make the two companies equal, which shows that archiving
    // a second time changes nothing else that equality compares.
    fields.updated_at = archived.updated_at();
    EXPECT_EQ(Company(fields), archived);
    // Archived is not final.
    EXPECT_EQ(
        again.update("Acme", "a@b.c", std::nullopt, CompanyLicenseType::TRIAL, CompanyStatus::ACTIVE, clock).status(),
        CompanyStatus::ACTIVE);
}

TEST_F(CompanyTest, InMemoryRepository) {
    InMemoryCompanyRepository repository;
    auto first = acme("first@acme.example");
    // The ticks give the three companies distinct creation times, so newest-first order has only
    // one answer.
    clock.tick();
    auto second = acme("second@acme.example");
    clock.tick();
    auto third = acme("first@acme.example");  // the twin does not test e-mail uniqueness
    repository.add(first);
    repository.add(second);
    repository.add(third);
    EXPECT_THAT([&] { repository.add(first); }, ThrowsMessage<ValueError>(StrEq("Company already exists.")));
    // acme() creates a company with a new ID, so the repository has nothing to replace.
    EXPECT_THAT([&] { repository.update(acme()); }, ThrowsMessage<ValueError>(StrEq("Company was not found.")));

    EXPECT_EQ(repository.get_by_email("  FIRST@acme.EXAMPLE "), first);  // first in insertion order
    // A blank address simply finds nothing; it is not an error here.
    EXPECT_FALSE(repository.get_by_email(" "));
    auto archived = second.archive(clock);
    repository.update(archived);
    EXPECT_EQ(repository.get_by_id(second.company_id()), archived);

    auto all = repository.list_all();
    ASSERT_EQ(all.size(), 3u);
    // The newest company comes first. Replacing the second one with its archived form must not
    // move it in the list.
    EXPECT_EQ(all[0], third);
    EXPECT_EQ(all[1], archived);
    EXPECT_EQ(all[2], first);
    EXPECT_EQ(repository.count(), 3u);
    EXPECT_EQ(InMemoryCompanyRepository().count(), 0u);
}

}  // namespace
