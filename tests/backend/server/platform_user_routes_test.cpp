/*
 * Drives the platform user routes over HTTP on a started backend and checks who may list, read,
 * update and archive employees. Every test begins with the same two companies: one with an
 * administrator and three added employees, the other with its administrator alone. Requests differ
 * mainly in the token they carry, so the same route is tried as operator, supervisor, company
 * administrator and super administrator. Within a test the steps share one database, so a later
 * expectation can depend on an earlier change.
 */
#include <gtest/gtest.h>

#include "tests/backend/server/backend_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

class PlatformUserRoutes : public BackendServerTest {
protected:
    void SetUp() override {
        start();
        acme = sign_up("acme");
        other = sign_up("other");
        acme_id = acme.company["company_id"];
        other_id = other.company["company_id"];
        // The order of these three calls matters: the operator is added last and is therefore the
        // first item of the newest-first listing.
        colleague = add_employee(acme_id, PlatformUserRole::COMPANY_ADMINISTRATOR, "colleague@acme.test");
        supervisor = add_employee(acme_id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
        operator_ = add_employee(acme_id, PlatformUserRole::OPERATOR, "op@acme.test");
        root = super_admin_token();
    }

    static std::string path(const Json& user) { return "/api/users/" + user["user_id"].get<std::string>(); }
    // Builds a complete update body that always names the first company. Tests of a move or a bad
    // field overwrite a single key, so that key is the only thing that can cause the refusal.
    Json update_of(const Json& user, const std::string& role, const std::string& status = "active") const {
        return Json{{"company_id", acme_id}, {"name", "Renamed"}, {"email", user["email"]}, {"role", role},
                    {"status", status}};
    }
    static Json detail(const std::string& text) { return Json{{"detail", text}}; }

    SignedUp acme, other;
    std::string acme_id, other_id, root;
    Json colleague, supervisor, operator_;
};

TEST_F(PlatformUserRoutes, ListingAndReading) {
    const auto own = get("/api/users", acme.token).json();
    EXPECT_EQ(own["total"], 4);
    EXPECT_EQ(own["items"][0]["email"], "op@acme.test");  // newest first
    EXPECT_EQ(keys_of(own["items"][0]),
              (std::vector<std::string>{"user_id", "company_id", "name", "email", "role", "status", "created_at",
                                        "updated_at", "last_login_at"}));

    // A supervisor may list their own company, while an operator is refused the list altogether.
    const std::string sup_token = login("sup@acme.test", STRONG_PASSWORD);
    EXPECT_EQ(get("/api/users?company_id=" + acme_id, sup_token).json()["total"], 4);
    EXPECT_EQ(get("/api/users?company_id=" + other_id, sup_token).json(),
              detail("Access to another company is forbidden."));
    EXPECT_EQ(get("/api/users?company_id=nope", sup_token).status, 422);
    EXPECT_EQ(get("/api/users", login("op@acme.test", STRONG_PASSWORD)).status, 403);

    // 4 employees of one company and 1 of the other make 5, so the super administrator's own
    // account is not counted.
    EXPECT_EQ(get("/api/users", root).json()["total"], 5);
    EXPECT_EQ(get("/api/users?company_id=" + other_id, root).json()["total"], 1);
    // A random but well-formed id passes the format check that gives "nope" its 422, and so
    // reaches the lookup.
    const std::string missing = Uuid::random_v4().to_string();
    EXPECT_EQ(get("/api/users?company_id=" + missing, root).json(), detail("Company " + missing + " was not found."));

    EXPECT_EQ(get(path(operator_), sup_token).json()["email"], "op@acme.test");
    EXPECT_EQ(get(path(operator_), other.token).json(), detail("Access to another company is forbidden."));
    EXPECT_EQ(get("/api/users/" + missing, other.token).json(), detail("Platform user " + missing + " was not found."));
}

TEST_F(PlatformUserRoutes, WhatACompanyAdministratorMayChange) {
    // The colleague is an administrator too, yet the demotion succeeds: what counts in an update
    // is the role asked for.
    const auto demoted = put(path(colleague), update_of(colleague, "supervisor"), acme.token);
    ASSERT_EQ(demoted.status, 200) << demoted.body;
    EXPECT_EQ(demoted.json()["role"], "supervisor");
    EXPECT_EQ(demoted.json()["name"], "Renamed");

    // A new administrator is needed because the colleague is a supervisor by now.
    const auto second_admin = add_employee(acme_id, PlatformUserRole::COMPANY_ADMINISTRATOR, "second@acme.test");
    EXPECT_EQ(put(path(second_admin), update_of(second_admin, "company_administrator"), acme.token).json(),
              detail("Company Administrator cannot assign another Company Administrator."));
    EXPECT_EQ(post(path(second_admin) + "/archive", Json::object(), acme.token).json(),
              detail("Company Administrator cannot assign another Company Administrator."));
    // The role asked for is operator, so only the rule about one's own account can refuse this.
    EXPECT_EQ(put(path(acme.administrator), update_of(acme.administrator, "operator"), acme.token).json(),
              detail("Administrator cannot modify or archive their own account."));
    Json move = update_of(operator_, "operator");
    move["company_id"] = other_id;
    EXPECT_EQ(put(path(operator_), move, acme.token).json(),
              detail("Company Administrator cannot move an employee to another company."));
    EXPECT_EQ(put(path(operator_), update_of(operator_, "operator"), other.token).json(),
              detail("Managing an employee from another company is forbidden."));
    Json taken = update_of(operator_, "operator");
    taken["email"] = "admin@other.test";
    const auto clash = put(path(operator_), taken, acme.token);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.json(), detail("A platform user with this email already exists."));
    // The body is valid and only the id is unknown, which ties the 404 to the path.
    EXPECT_EQ(put("/api/users/" + Uuid::random_v4().to_string(), update_of(operator_, "operator"), acme.token).status,
              404);
    // An unknown field fails the whole request instead of being dropped.
    Json extra = update_of(operator_, "operator");
    extra["password"] = STRONG_PASSWORD;
    EXPECT_EQ(put(path(operator_), extra, acme.token).status, 422);
    Json bad_role = update_of(operator_, "super_administrator");
    EXPECT_EQ(put(path(operator_), bad_role, acme.token).status, 422);

    // Nothing of the refused changes was written.
    const auto op = get(path(operator_), acme.token).json();
    EXPECT_EQ(op["email"], "op@acme.test");
    EXPECT_EQ(op["company_id"], acme_id);

    // Archiving changes the status and leaves the role, and the correct password then gets 403 at
    // login.
    const auto archived = post(path(operator_) + "/archive", Json::object(), acme.token);
    ASSERT_EQ(archived.status, 200);
    EXPECT_EQ(archived.json()["status"], "archived");
    EXPECT_EQ(archived.json()["role"], "operator");
    EXPECT_EQ(post("/api/auth/login", Json{{"email", "op@acme.test"}, {"password", STRONG_PASSWORD}}).status, 403);
}

TEST_F(PlatformUserRoutes, TheSuperAdministratorMovesEmployeesBetweenActiveCompanies) {
    Json move = update_of(supervisor, "company_administrator");
    move["company_id"] = other_id;
    const auto moved = put(path(supervisor), move, root);
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json()["company_id"], other_id);
    // Logging in again after the move shows that the new company and role reach the account's own
    // view.
    const auto me = get("/api/auth/me", login("sup@acme.test", STRONG_PASSWORD)).json()["account"];
    EXPECT_EQ(me["company_id"], other_id);
    EXPECT_EQ(me["role"], "company_administrator");

    // The body built by update_of names this company, so archiving it first makes the next update
    // fail.
    ASSERT_EQ(post("/api/companies/" + acme_id + "/archive", Json::object(), root).status, 200);
    const auto refused = put(path(operator_), update_of(operator_, "operator"), root);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json(), detail("Archived company cannot receive updated employees."));
    // Archiving does not look at the company.
    EXPECT_EQ(post(path(operator_) + "/archive", Json::object(), root).status, 200);
    // The super administrator may archive a company administrator, which another company
    // administrator was refused above.
    EXPECT_EQ(post(path(acme.administrator) + "/archive", Json::object(), root).status, 200);
}

}  // namespace
