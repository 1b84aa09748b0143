/*
 * Checks the service that builds, stores, updates, archives and lists platform users, with
 * companies and users held in memory. Each test starts from new stores holding three companies,
 * one active, one suspended and one archived, and no users. Tests that need existing employees put
 * them in the store directly, which allows states the service would refuse to create. Results are
 * then read back through the service or the store to tell a returned value from a stored one.
 */
#include <gtest/gtest.h>

#include "application/platform_users/platform_user_service.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/tenancy_fixture.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::Company;
using domain::CompanyStatus;
using domain::PlatformUser;
using domain::PlatformUserRole;
using domain::PlatformUserStatus;
using quorvel::testing::error_message;

namespace {

struct PlatformUserServiceTest : ::testing::Test, quorvel::testing::TenancyFixture {
    // The stores and the clock come from a base class and so exist before this member. The service
    // shares them with the tests, which can therefore count records and predict timestamps.
    PlatformUserService service{stores.users, stores.companies, clock};
    Company acme = add_company();
    Company suspended = add_company(CompanyStatus::SUSPENDED);
    Company archived = add_company(CompanyStatus::ARCHIVED);

    // An employee stored directly, whatever its company's status.
    PlatformUser stored_employee(const Company& company, const std::string& address) {
        // Skips the service's company check, so the suspended and archived companies can have
        // employees too.
        auto user = PlatformUser::create(company.company_id(), "Anna Petrova", address, PlatformUserRole::OPERATOR,
                                         clock);
        stores.users->add(user);
        return user;
    }
};

TEST_F(PlatformUserServiceTest, ConstructionRefusesMissingRepositories) {
    // One repository is missing in each call, and the message has to name that one. The clock may
    // be left out.
    EXPECT_EQ(error_message<TypeError>([&] { PlatformUserService(nullptr, stores.companies); }),
              "user_repository must be an instance of PlatformUserRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { PlatformUserService(stores.users, nullptr); }),
              "company_repository must be an instance of CompanyRepository.");
}

TEST_F(PlatformUserServiceTest, BuildUserNormalisesWithoutStoring) {
    // Blanks around the name and the address are dropped and the address is put in lower case,
    // while the inner capitals of the name stay.
    auto user = service.build_user(acme.company_id(), "  Boris  ", " Boris@Example.COM ", PlatformUserRole::SUPERVISOR);
    EXPECT_EQ(user.company_id(), acme.company_id());
    EXPECT_EQ(user.name(), "Boris");
    EXPECT_EQ(user.email(), "boris@example.com");
    EXPECT_EQ(user.role(), PlatformUserRole::SUPERVISOR);
    EXPECT_EQ(user.status(), PlatformUserStatus::ACTIVE);
    // The clock moves only when a test ticks it, so an exact comparison is possible.
    EXPECT_EQ(user.created_at(), clock.now());
    // Building checks and normalises but does not save; storing is left to create_user.
    EXPECT_EQ(stores.users->count(), 0u);
}

TEST_F(PlatformUserServiceTest, BuildUserTestsTheCompanyBeforeTheAddress) {
    stored_employee(acme, "taken@example.com");
    // Chosen before the table because the first expected message contains it.
    const Uuid unknown = Uuid::random_v4();
    struct Case {
        Uuid company_id;
        std::string address;
        // Holds the check for the error type a row expects, so rows with different types can share
        // one loop.
        std::function<std::string(const std::function<void()>&)> message_of;
        std::string message;
    } cases[] = {
        {unknown, " ", error_message<PlatformUserCompanyNotFoundError>, "Company " + unknown.to_string() + " was not found."},
        {archived.company_id(), " ", error_message<PlatformUserCompanyUnavailableError>,
         "Archived company cannot receive new or updated users."},
        {suspended.company_id(), " ", error_message<PlatformUserCompanyUnavailableError>,
         "Suspended company cannot receive new or updated users."},
        {acme.company_id(), " ", error_message<ValueError>, "Platform user email cannot be empty."},
        {acme.company_id(), " TAKEN@example.com", error_message<PlatformUserAlreadyExistsError>,
         "A platform user with this email already exists."},
        {acme.company_id(), "no-at-sign.example.com", error_message<ValueError>, "User email must be valid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message_of([&] { service.build_user(c.company_id, "Boris", c.address, PlatformUserRole::OPERATOR); }),
                  c.message)
            << c.address;
    }
    // Without the early check a taken address is left for the storage to refuse.
    EXPECT_EQ(service.build_user(acme.company_id(), "Boris", "taken@example.com", PlatformUserRole::OPERATOR, false)
                  .email(),
              "taken@example.com");
}

TEST_F(PlatformUserServiceTest, CreateStoresAndGetFindsTheEmployee) {
    auto created = service.create_user(acme.company_id(), "Boris", "boris@example.com", PlatformUserRole::OPERATOR);
    // Comparing whole records shows that what was stored is what create_user returned.
    EXPECT_EQ(service.get_user(created.user_id()), created);
    // The other name does not help: the address alone decides whether an employee already exists.
    EXPECT_THROW(service.create_user(acme.company_id(), "Other", "boris@example.com", PlatformUserRole::OPERATOR),
                 PlatformUserAlreadyExistsError);
    const Uuid unknown = Uuid::random_v4();
    EXPECT_EQ(error_message<PlatformUserNotFoundError>([&] { service.get_user(unknown); }),
              "Platform user " + unknown.to_string() + " was not found.");
}

TEST_F(PlatformUserServiceTest, UpdateKeepsOneAddressPerEmployeeAndRefusesUnavailableCompanies) {
    auto anna = stored_employee(acme, "anna@example.com");
    auto boris = stored_employee(acme, "boris@example.com");
    // Separates the update time from the creation time, so the check of updated_at means
    // something.
    clock.tick();
    // The address is Anna's own in other capitals. The lookup does find a record, but it is the
    // one being updated, so this is no clash.
    auto updated = service.update_user(anna.user_id(), acme.company_id(), "Anna P.", " ANNA@example.com",
                                       PlatformUserRole::SUPERVISOR, PlatformUserStatus::SUSPENDED);
    EXPECT_EQ(updated.role(), PlatformUserRole::SUPERVISOR);
    EXPECT_EQ(updated.status(), PlatformUserStatus::SUSPENDED);
    EXPECT_EQ(updated.updated_at(), clock.now());
    EXPECT_EQ(service.get_user(anna.user_id()), updated);

    EXPECT_EQ(error_message<PlatformUserAlreadyExistsError>([&] {
                  service.update_user(anna.user_id(), acme.company_id(), "Anna", "boris@example.com",
                                      PlatformUserRole::OPERATOR, PlatformUserStatus::ACTIVE);
              }),
              "A platform user with this email already exists.");
    // Boris keeps his own address here, which leaves the suspended company as the only reason to
    // refuse.
    EXPECT_EQ(error_message<PlatformUserCompanyUnavailableError>([&] {
                  service.update_user(boris.user_id(), suspended.company_id(), "Boris", "boris@example.com",
                                      PlatformUserRole::OPERATOR, PlatformUserStatus::ACTIVE);
              }),
              "Suspended company cannot receive new or updated users.");
    EXPECT_THROW(service.update_user(Uuid::random_v4(), acme.company_id(), "Nobody", "nobody@example.com",
                                     PlatformUserRole::OPERATOR, PlatformUserStatus::ACTIVE),
                 PlatformUserNotFoundError);
    // Neither employee may show traces of the refused updates: Anna keeps the result of the
    // successful one and Boris his original record.
    EXPECT_EQ(service.get_user(anna.user_id()), updated);
    EXPECT_EQ(service.get_user(boris.user_id()), boris);
}

TEST_F(PlatformUserServiceTest, ArchivingNeedsNoAvailableCompany) {
    // An update would be refused for this company, but archiving does not look at the company's
    // status, so staff can still be retired.
    auto employee = stored_employee(archived, "archived.staff@example.com");
    auto result = service.archive_user(employee.user_id());
    EXPECT_EQ(result.status(), PlatformUserStatus::ARCHIVED);
    EXPECT_EQ(service.get_user(employee.user_id()).status(), PlatformUserStatus::ARCHIVED);
}

TEST_F(PlatformUserServiceTest, ListingAcceptsEveryCompanyStatusButNoUnknownCompany) {
    stored_employee(acme, "a@example.com");
    // Gives the second employee a later creation time; with equal times the order of the list
    // could not be tested by time.
    clock.tick();
    auto newer = stored_employee(acme, "b@example.com");
    stored_employee(suspended, "c@example.com");
    stored_employee(archived, "d@example.com");

    auto of_acme = service.list_users(acme.company_id());
    // An ASSERT stops the test here if the list has the wrong size, because front() on an empty
    // vector is undefined.
    ASSERT_EQ(of_acme.size(), 2u);
    EXPECT_EQ(of_acme.front(), newer);
    EXPECT_EQ(service.list_users(suspended.company_id()).size(), 1u);
    EXPECT_EQ(service.list_users(archived.company_id()).size(), 1u);
    // Without a company the list covers all of them: two employees at acme and one each at the
    // suspended and the archived company.
    EXPECT_EQ(service.list_users().size(), 4u);
    EXPECT_EQ(service.count_users(), 4u);
    EXPECT_EQ(service.count_users(acme.company_id()), 2u);
    const Uuid unknown = Uuid::random_v4();
    EXPECT_EQ(error_message<PlatformUserCompanyNotFoundError>([&] { service.list_users(unknown); }),
              "Company " + unknown.to_string() + " was not found.");
    // Listing an unknown company is an error, as the previous check shows, but counting it gives
    // zero.
    EXPECT_EQ(service.count_users(unknown), 0u);
}

}  // namespace
