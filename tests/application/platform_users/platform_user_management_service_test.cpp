/*
 * Runs the platform user management service against in-memory stores and checks who may change
 * whom, how an employee's record and login account change together, and how a failed save is
 * reported. The World struct builds the companies, employees and actors, and its service and unit
 * of work share the stores that the tests read afterwards. A test passes the acting account to the
 * service by argument, then compares the stores with copies taken earlier. Those copies do not
 * follow later changes, which is what makes them usable as the state before the call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>

#include "application/platform_users/platform_user_management_service.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/tenancy_fixture.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::AuthAccountStatus;
using domain::Company;
using domain::CompanyStatus;
using domain::PlatformUser;
using domain::PlatformUserRole;
using domain::PlatformUserStatus;
using quorvel::testing::error_message;

namespace {

// One hash serves every account built here. Its content does not matter to the tests, which only
// check that an update carries it over unchanged.
constexpr const char* kHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";

// Companies, employees with their accounts, and the actors who try to manage them.
struct World : quorvel::testing::TenancyFixture {
    // Built on the same stores that the tests read, so a save made through it shows up there. The
    // concrete type is kept because the tests also call fail_next_with on it.
    std::shared_ptr<quorvel::testing::InMemoryPlatformUserManagementUnitOfWork> unit_of_work =
        std::make_shared<quorvel::testing::InMemoryPlatformUserManagementUnitOfWork>(stores);
    // Members are initialised in the order they are declared, so the unit of work has to stand
    // above the service that receives it. The clock is the fixture's own, which lets a test
    // predict the timestamps.
    PlatformUserManagementService service{stores.users, stores.accounts, stores.companies, unit_of_work, clock};

    // The companies come before the employees because each hire below reads the id of its company.
    Company acme = add_company();
    Company globex = add_company();
    Company suspended_company = add_company(CompanyStatus::SUSPENDED);
    Company archived_company = add_company(CompanyStatus::ARCHIVED);

    // Both values are copies from the moment of hiring. After an update the stores hold the new
    // state, while these still show the old one.
    struct Employee {
        PlatformUser user;
        AuthAccount account;
    };
    Employee acme_admin = hire(acme, PlatformUserRole::COMPANY_ADMINISTRATOR);
    Employee acme_other_admin = hire(acme, PlatformUserRole::COMPANY_ADMINISTRATOR);
    Employee acme_supervisor = hire(acme, PlatformUserRole::SUPERVISOR);
    Employee acme_operator = hire(acme, PlatformUserRole::OPERATOR);
    Employee globex_admin = hire(globex, PlatformUserRole::COMPANY_ADMINISTRATOR);
    Employee globex_operator = hire(globex, PlatformUserRole::OPERATOR);
    // This employee is written straight to the stores. Going through an update would fail, since
    // an archived company is refused there.
    Employee archived_operator = hire(archived_company, PlatformUserRole::OPERATOR);
    // Only the user is kept, because its account was never stored and a lookup by this user finds
    // nothing.
    PlatformUser without_account = hire(acme, PlatformUserRole::OPERATOR, false).user;
    PlatformUser linked_to_root = hire_linked_to_super_administrator();

    // The two empty optionals are the platform user and the company, so this actor belongs to no
    // tenant. The account is not in the stores, yet the service accepts it as an actor; one test
    // adds it later to create an address clash.
    AuthAccount root = AuthAccount::create("root@example.com", "Platform Owner", kHash,
                                           AuthAccountRole::SUPER_ADMINISTRATOR, std::nullopt, std::nullopt, true, clock);
    // This actor and the next two differ from a working account in one field each, so a refusal
    // can be traced to that field. They are handed to the service as actors and are not stored.
    AuthAccount root_with_wrong_role = with_fields(root, [](auto& f) { f.role = AuthAccountRole::COMPANY_ADMINISTRATOR; });
    AuthAccount admin_without_company = with_fields(acme_admin.account, [](auto& f) { f.company_id.reset(); });
    // The stored account of the same administrator stays active. A refusal therefore shows that
    // the status is read from the account passed in.
    AuthAccount suspended_admin = with_fields(acme_admin.account, [](auto& f) { f.status = AuthAccountStatus::SUSPENDED; });
    Uuid unknown_id = Uuid::random_v4();

    // Stores an employee without asking the service, so the service's rules do not limit the
    // setup. The account takes its address and name from the finished user, which keeps the two
    // records equal even if creation normalises the input. With with_account false the account is
    // still built and returned, but not stored.
    Employee hire(const Company& company, PlatformUserRole role, bool with_account = true) {
        auto user = PlatformUser::create(company.company_id(), "Staff Member", next_address("staff"), role, clock);
        stores.users->add(user);
        auto account = AuthAccount::create(user.email(), user.name(), kHash, domain::to_auth_account_role(role),
                                           user.user_id(), company.company_id(), false, clock);
        if (with_account) stores.accounts->add(account);
        return {user, account};
    }

    PlatformUser hire_linked_to_super_administrator() {
        // Hired without storing the account, so that the altered one added next is the single
        // account linked to this user. It keeps the user's id, which means the lookup succeeds and
        // the service has to refuse it for what it is.
        auto employee = hire(acme, PlatformUserRole::OPERATOR, false);
        stores.accounts->add(with_fields(employee.account, [](auto& f) {
            f.is_super_admin = true;
            f.role = AuthAccountRole::SUPER_ADMINISTRATOR;
        }));
        return employee.user;
    }

    template <class Change>
    static AuthAccount with_fields(const AuthAccount& account, Change change) {
        // The change is applied to a copy of the fields and a new account is built from it, so the
        // account passed in stays as it was.
        auto fields = account.fields();
        change(fields);
        return AuthAccount(fields);
    }

    // Sends an update whose new name always differs from the hired one, so a successful call is
    // sure to alter the record. Cases vary the actor, the employee, the company and the role, and
    // leave the rest to this helper.
    PlatformUser update(const AuthAccount& actor, const Uuid& user_id, const Uuid& company_id,
                        PlatformUserRole role = PlatformUserRole::SUPERVISOR) {
        auto current = stores.users->get_by_id(user_id);
        // Keeping the employee's present address rules out an address clash as the cause of a
        // refusal. The fallback avoids reading an empty result when the id is unknown.
        std::string address = current ? current->email() : "nobody@example.com";
        return service.update_user(actor, user_id, company_id, "Renamed Member", address, role,
                                   PlatformUserStatus::ACTIVE);
    }
};

using Outcome = std::function<std::string(const std::function<void()>&)>;

// One row of the permission table: an action, the error type expected from it and the expected
// text.
struct Case {
    const char* name;
    std::function<void(World&)> act;
    Outcome outcome;  // empty: the change is allowed
    // Takes the World because some messages contain its random unknown_id, which does not exist
    // until the row is run.
    std::function<std::string(World&)> message;
};

// Who may manage whom, and what each refusal says. Every refusal leaves every record as it was.
TEST(PlatformUserManagement, WhoMayManageWhom) {
    // Wraps a fixed text in a function that ignores the World, so that fixed and computed messages
    // fit the same field.
    auto text = [](const char* m) { return [m](World&) { return std::string(m); }; };
    // Several rows break two rules at once to pin down which check comes first. A suspended actor
    // with an unknown employee gets the inactive-account error, not the not-found one. An
    // administrator updating their own record gets the self-management error, although that record
    // also holds the administrator role. A company administrator who names an unknown company is
    // told that moving is forbidden, not that the company is missing.
    const Case cases[] = {
        {"super administrator moves an employee to another company",
         [](World& w) { w.update(w.root, w.acme_operator.user.user_id(), w.globex.company_id()); }, {}, {}},
        {"super administrator gives the company administrator's role",
         [](World& w) {
             // The company stays the same, so the row tests the role change alone.
             w.update(w.root, w.acme_operator.user.user_id(), w.acme.company_id(), PlatformUserRole::COMPANY_ADMINISTRATOR);
         },
         {}, {}},
        {"super administrator archives a company administrator",
         [](World& w) { w.service.archive_user(w.root, w.acme_other_admin.user.user_id()); }, {}, {}},
        {"company administrator updates an operator of their company",
         [](World& w) { w.update(w.acme_admin.account, w.acme_operator.user.user_id(), w.acme.company_id()); }, {}, {}},
        {"company administrator archives a supervisor of their company",
         [](World& w) { w.service.archive_user(w.acme_admin.account, w.acme_supervisor.user.user_id()); }, {}, {}},
        {"suspended actor, before the employee is looked up",
         [](World& w) { w.service.archive_user(w.suspended_admin, w.unknown_id); },
         error_message<PlatformUserCompanyAccessError>, text("Administrator account is not active.")},
        {"unknown employee, whatever the actor's company",
         [](World& w) { w.service.archive_user(w.globex_admin.account, w.unknown_id); },
         error_message<ManagedPlatformUserNotFoundError>,
         [](World& w) { return "Platform user " + w.unknown_id.to_string() + " was not found."; }},
        {"employee without a login account",
         [](World& w) { w.service.archive_user(w.root, w.without_account.user_id()); },
         error_message<ManagedAuthAccountNotFoundError>,
         text("Authentication account linked to the platform user was not found.")},
        {"employee linked to a super-administrator account",
         [](World& w) { w.service.archive_user(w.root, w.linked_to_root.user_id()); },
         error_message<ManagedAuthAccountNotFoundError>,
         text("Platform user cannot be linked to a Super Administrator account.")},
        {"super-administrator flag without the role",
         [](World& w) { w.service.archive_user(w.root_with_wrong_role, w.acme_operator.user.user_id()); },
         error_message<PlatformUserCompanyAccessError>, text("Invalid Super Administrator account.")},
        {"supervisor",
         [](World& w) { w.service.archive_user(w.acme_supervisor.account, w.acme_operator.user.user_id()); },
         error_message<PlatformUserCompanyAccessError>, text("Company Administrator access is required.")},
        {"operator",
         [](World& w) { w.update(w.acme_operator.account, w.acme_supervisor.user.user_id(), w.acme.company_id()); },
         error_message<PlatformUserCompanyAccessError>, text("Company Administrator access is required.")},
        {"company administrator without a company",
         [](World& w) { w.service.archive_user(w.admin_without_company, w.acme_operator.user.user_id()); },
         error_message<PlatformUserCompanyAccessError>, text("Administrator account is not assigned to a company.")},
        {"company administrator and an employee of another company",
         [](World& w) { w.service.archive_user(w.acme_admin.account, w.globex_operator.user.user_id()); },
         error_message<PlatformUserCompanyAccessError>, text("Managing an employee from another company is forbidden.")},
        {"company administrator and their own record",
         [](World& w) { w.update(w.acme_admin.account, w.acme_admin.user.user_id(), w.acme.company_id()); },
         error_message<PlatformUserSelfManagementError>, text("Administrator cannot modify or archive their own account.")},
        {"company administrator moves an employee, refused before the company is looked up",
         [](World& w) { w.update(w.acme_admin.account, w.acme_operator.user.user_id(), w.unknown_id); },
         error_message<PlatformUserCompanyChangeForbiddenError>,
         text("Company Administrator cannot move an employee to another company.")},
        {"company administrator gives the company administrator's role",
         [](World& w) {
             // The employee, the company and the actor would all be acceptable here; the requested
             // role is the one reason for the refusal.
             w.update(w.acme_admin.account, w.acme_operator.user.user_id(), w.acme.company_id(),
                      PlatformUserRole::COMPANY_ADMINISTRATOR);
         },
         error_message<PlatformUserRoleAssignmentForbiddenError>,
         text("Company Administrator cannot assign another Company Administrator.")},
        {"company administrator updates another company administrator who keeps the role",
         [](World& w) {
             // The role is not changing, and the call is still refused. Comparing the old role
             // with the new one would not be enough. The archive row below requests no role and
             // gets the same error, so the employee's current role counts too.
             w.update(w.acme_admin.account, w.acme_other_admin.user.user_id(), w.acme.company_id(),
                      PlatformUserRole::COMPANY_ADMINISTRATOR);
         },
         error_message<PlatformUserRoleAssignmentForbiddenError>,
         text("Company Administrator cannot assign another Company Administrator.")},
        {"company administrator archives another company administrator",
         [](World& w) { w.service.archive_user(w.acme_admin.account, w.acme_other_admin.user.user_id()); },
         error_message<PlatformUserRoleAssignmentForbiddenError>,
         text("Company Administrator cannot assign another Company Administrator.")},
        {"move to an unknown company",
         [](World& w) { w.update(w.root, w.acme_operator.user.user_id(), w.unknown_id); },
         error_message<ManagedPlatformUserCompanyNotFoundError>,
         [](World& w) { return "Company " + w.unknown_id.to_string() + " was not found."; }},
        {"move to a suspended company",
         [](World& w) { w.update(w.root, w.acme_operator.user.user_id(), w.suspended_company.company_id()); },
         error_message<ManagedPlatformUserCompanyUnavailableError>,
         text("Suspended company cannot receive updated employees.")},
        {"update within an archived company",
         [](World& w) { w.update(w.root, w.archived_operator.user.user_id(), w.archived_company.company_id()); },
         error_message<ManagedPlatformUserCompanyUnavailableError>,
         text("Archived company cannot receive updated employees.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own World, so the changes made by one row cannot influence the next.
        World world;
        const auto users_before = world.stores.users->list_all();
        // Moves the time past the hiring, so a write that only refreshed a timestamp would also
        // show in the comparison with users_before.
        world.clock.tick();
        // An empty std::function converts to false, which marks the rows that are expected to
        // succeed.
        if (!c.outcome) {
            EXPECT_NO_THROW(c.act(world));
            // Not throwing is not enough for an allowed change; the stored users must differ as
            // well.
            EXPECT_NE(world.stores.users->list_all(), users_before);
            continue;
        }
        // The outcome function runs the action and returns the text of the expected error, so this
        // line checks type and message together.
        EXPECT_EQ(c.outcome([&] { c.act(world); }), c.message(world));
        EXPECT_EQ(world.stores.users->list_all(), users_before);
        // The copy made at hiring is the expected value, so a refusal that had already touched
        // this login account would fail here.
        EXPECT_EQ(world.stores.accounts->get_by_id(world.acme_operator.account.account_id()), world.acme_operator.account);
    }
}

TEST(PlatformUserManagement, ConstructionRefusesMissingParts) {
    World w;
    auto& s = w.stores;
    // Each call leaves out one part and supplies the others, so the message has to name the
    // missing one. The clock is left out because the constructor does not require it.
    EXPECT_EQ(error_message<TypeError>([&] { PlatformUserManagementService(nullptr, s.accounts, s.companies, w.unit_of_work); }),
              "user_repository must be an instance of PlatformUserRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { PlatformUserManagementService(s.users, nullptr, s.companies, w.unit_of_work); }),
              "account_repository must be an instance of AuthAccountRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { PlatformUserManagementService(s.users, s.accounts, nullptr, w.unit_of_work); }),
              "company_repository must be an instance of CompanyRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { PlatformUserManagementService(s.users, s.accounts, s.companies, nullptr); }),
              "unit_of_work must be an instance of PlatformUserManagementUnitOfWork.");
}

TEST(PlatformUserManagement, EmployeeAndAccountChangeTogether) {
    World w;
    // Without this step the creation time and the update time would be equal, and the check of
    // updated_at below would prove nothing.
    w.clock.tick();
    auto moved = w.service.update_user(w.root, w.acme_operator.user.user_id(), w.globex.company_id(), " Boris B. ",
                                       " Boris@Example.com ", PlatformUserRole::SUPERVISOR, PlatformUserStatus::SUSPENDED);
    EXPECT_EQ(moved.company_id(), w.globex.company_id());
    EXPECT_EQ(moved.name(), "Boris B.");
    EXPECT_EQ(moved.email(), "boris@example.com");
    EXPECT_EQ(*w.stores.users->get_by_id(moved.user_id()), moved);

    // The account is found by the user's id, which shows that the link survives the move to
    // another company.
    auto account = *w.stores.accounts->get_by_platform_user_id(moved.user_id());
    EXPECT_EQ(account.company_id(), w.globex.company_id());
    EXPECT_EQ(account.email(), "boris@example.com");
    EXPECT_EQ(account.display_name(), "Boris B.");
    EXPECT_EQ(account.role(), AuthAccountRole::SUPERVISOR);
    EXPECT_EQ(account.status(), AuthAccountStatus::SUSPENDED);  // so the next login is refused
    EXPECT_EQ(account.updated_at(), w.clock.now());
    // An update takes no password, so the employee's existing one has to keep working afterwards.
    EXPECT_EQ(account.password_hash(), w.acme_operator.account.password_hash());

    // Archiving goes through the same pair of records but changes less: both statuses become
    // archived, while both roles stay supervisor.
    auto archived = w.service.archive_user(w.acme_admin.account, w.acme_supervisor.user.user_id());
    EXPECT_EQ(archived.status(), PlatformUserStatus::ARCHIVED);
    EXPECT_EQ(archived.role(), PlatformUserRole::SUPERVISOR);
    auto archived_account = *w.stores.accounts->get_by_platform_user_id(archived.user_id());
    EXPECT_EQ(archived_account.status(), AuthAccountStatus::ARCHIVED);
    EXPECT_EQ(archived_account.role(), AuthAccountRole::SUPERVISOR);

    // An employee of an archived company can still be archived.
    EXPECT_EQ(w.service.archive_user(w.root, w.archived_operator.user.user_id()).status(), PlatformUserStatus::ARCHIVED);
}

// The unit of work's refusals are told apart by their type: a taken address is the "already exists"
// error, every other refusal the family's base, each with the unit of work's own message.
TEST(PlatformUserManagement, RefusalsOfTheSaveKeepTheirMessageAndAreSortedByType) {
    World w;
    const Uuid operator_id = w.acme_operator.user.user_id();
    // Repeats the values the operator was hired with and varies the address, so a refusal can only
    // come from the address or from an injected failure.
    auto rename_to = [&](const std::string& address) {
        w.service.update_user(w.root, operator_id, w.acme.company_id(), "Staff Member", address,
                              PlatformUserRole::OPERATOR, PlatformUserStatus::ACTIVE);
    };
    EXPECT_EQ(error_message<ManagedPlatformUserAlreadyExistsError>([&] { rename_to(w.acme_supervisor.user.email()); }),
              "A platform user with this email already exists.");
    // The root address now exists among the accounts but not among the platform users. That
    // reaches the second kind of clash, which has its own message. The capitals in the next call
    // show that addresses are compared after normalisation.
    w.stores.accounts->add(w.root);
    EXPECT_EQ(error_message<ManagedPlatformUserAlreadyExistsError>([&] { rename_to("ROOT@example.com"); }),
              "An authentication account with this email already exists.");

    // A plain value error is no clash, however its message reads.
    w.unit_of_work->fail_next_with(ValueError("Employee email already exists (but as a plain value error)."));
    // A plain try block is used because the exact type matters here. Catching the base by
    // reference would also accept the "already exists" error.
    try {
        rename_to("free@example.com");
        ADD_FAILURE() << "no error";
    } catch (const PlatformUserManagementError& e) {
        // typeid on a reference gives the type of the object actually thrown, so a derived error
        // would fail this check.
        EXPECT_EQ(typeid(e), typeid(PlatformUserManagementError));
        EXPECT_STREQ(e.what(), "Employee email already exists (but as a plain value error).");
    }
    // A state error is not turned into a management error; it leaves the service with its own type
    // and text.
    w.unit_of_work->fail_next_with(StateError("database is locked"));
    EXPECT_EQ(error_message<StateError>([&] { rename_to("free@example.com"); }), "database is locked");
    // After four refused saves the operator is still exactly the record that was hired.
    EXPECT_EQ(*w.stores.users->get_by_id(operator_id), w.acme_operator.user);
}

}  // namespace
