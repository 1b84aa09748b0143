/*
 * Exercises company sign-up, company reading and updating, and the super administrator's create
 * and archive routes by sending HTTP requests to a running backend. Each test starts the server
 * itself, obtains tokens through the fixture and then compares status codes, exact JSON bodies and
 * exact key lists. Tests about refusals also count the stored records directly in the database
 * before and after, so a request that answers an error but leaves something behind still fails.
 * The request bodies derive from one valid body, changed in one place per case, so that each
 * refusal has a single cause.
 */
#include <gtest/gtest.h>

#include <thread>

#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/platform_users/sqlite_platform_user_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

// Compared as a whole list with the keys of sign-up, update and create answers, so a missing field
// and an extra one both fail. A field added to the company answer has to be added here too.
const std::vector<std::string> COMPANY_KEYS{"company_id", "name",       "legal_name", "email",
                                            "status",     "license_type", "created_at", "updated_at"};

Json sign_up_body(const std::string& tag) {
    return Json{{"company_name", "Company " + tag},    {"company_legal_name", "  "},
                {"company_email", "Office@" + tag + ".test"}, {"administrator_name", "  Admin " + tag + "  "},
                {"administrator_email", "admin@" + tag + ".test"}, {"administrator_password", STRONG_PASSWORD}};
}

class CompanyRoutes : public BackendServerTest {
protected:
    // How many records of each kind are stored: a refused request must leave them unchanged.
    std::array<std::size_t, 3> stored() const {
        // The order is companies, platform users, login accounts; the concurrency test indexes
        // into it. The counts come from the database and not from a route, so they do not depend
        // on what a caller may see.
        return {infrastructure::SQLiteCompanyRepository(database()).count(),
                infrastructure::SQLitePlatformUserRepository(database()).count(),
                infrastructure::SQLiteAuthAccountRepository(database()).count()};
    }
};

TEST_F(CompanyRoutes, SignUpAnswersTheThreeRecordsAndAToken) {
    start();
    const auto response = post("/api/company-registration", sign_up_body("acme"));
    ASSERT_EQ(response.status, 201) << response.body;
    const Json body = response.json();
    // Sign-up creates a company, its first user and that user's login account in one request, and
    // the answer must show all three next to the token.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"access_token", "token_type", "company", "administrator", "account"}));
    EXPECT_EQ(keys_of(body["company"]), COMPANY_KEYS);
    EXPECT_EQ(keys_of(body["administrator"]),
              (std::vector<std::string>{"user_id", "company_id", "name", "email", "role", "status", "created_at",
                                        "updated_at", "last_login_at"}));
    EXPECT_EQ(body["company"]["email"], "office@acme.test");
    EXPECT_TRUE(body["company"]["legal_name"].is_null());
    EXPECT_EQ(body["company"]["license_type"], "trial");
    EXPECT_EQ(body["company"]["status"], "active");
    EXPECT_EQ(body["administrator"]["name"], "Admin acme");
    EXPECT_EQ(body["administrator"]["role"], "company_administrator");
    // The two last_login_at fields differ: receiving a token at sign-up counts as a login on the
    // account, while the platform user's own field stays null.
    EXPECT_TRUE(body["administrator"]["last_login_at"].is_null());
    EXPECT_FALSE(body["account"]["last_login_at"].is_null());
    // The account is the link between the other two records, so both of its references must match
    // the ids in the same answer.
    EXPECT_EQ(body["account"]["platform_user_id"], body["administrator"]["user_id"]);
    EXPECT_EQ(body["account"]["company_id"], body["company"]["company_id"]);
    EXPECT_EQ(body["account"]["is_super_admin"], false);
    // Using the token proves that it works at once, without a separate login.
    EXPECT_EQ(get("/api/auth/me", body["access_token"]).status, 200);
}

TEST_F(CompanyRoutes, RefusedSignUpsStoreNothing) {
    start();
    // Stored before the first count, so that the two "taken" cases have a company and an
    // administrator to collide with.
    sign_up("acme");
    const auto before = stored();

    struct Case {
        Json body;
        int status;
        Json detail;  // null: the validation list
    };
    Json weak = sign_up_body("weak");
    // Eight characters get past the request's own length rule and fail the 12-character policy,
    // which answers one sentence. The seven characters of "Abc-12!" below are already stopped by
    // the request rule, which answers a list.
    weak["administrator_password"] = "Short-1!";
    Json too_short = sign_up_body("short");
    too_short["administrator_password"] = "Abc-12!";
    Json with_license = sign_up_body("license");
    // Neither the license nor the super administrator flag can be chosen at sign-up: the extra key
    // makes the whole request fail and is not silently dropped.
    with_license["license_type"] = "enterprise";
    Json with_flag = sign_up_body("flag");
    with_flag["is_super_admin"] = true;
    Json company_taken = sign_up_body("other");
    company_taken["company_email"] = "office@acme.test";
    Json admin_taken = sign_up_body("other");
    // Differs from the stored address in letter case only, so the comparison must ignore case. The
    // company half of this body is valid on its own, which makes the final count show that no
    // company is left behind when its administrator is refused.
    admin_taken["administrator_email"] = "ADMIN@acme.test";
    Json wrong_type = sign_up_body("types");
    wrong_type["company_name"] = 12;
    Json blank_password = sign_up_body("blank");
    // Long enough for the length rules, so it is the whitespace rule that has to refuse it.
    blank_password["administrator_password"] = "            ";
    for (const auto& [body, status, detail] : std::vector<Case>{
             {weak, 422, "Password must contain at least 12 characters."},
             {blank_password, 422, "Administrator password cannot contain only whitespace."},
             {too_short, 422, nullptr},
             {with_license, 422, nullptr},
             {with_flag, 422, nullptr},
             {wrong_type, 422, nullptr},
             {company_taken, 409, "A company with this email already exists."},
             {admin_taken, 409, "A platform user with this email already exists."}}) {
        const auto response = post("/api/company-registration", body);
        EXPECT_EQ(response.status, status) << body.dump() << " -> " << response.body;
        // The two error shapes are kept apart: broken request rules give an array under "detail",
        // while policy and conflict errors give exactly one string and no other key.
        if (detail.is_null()) {
            EXPECT_TRUE(response.json()["detail"].is_array()) << response.body;
        } else {
            EXPECT_EQ(response.json(), (Json{{"detail", detail}}));
        }
    }
    // One comparison after the loop covers all the cases, since a record left by any of them would
    // raise a count.
    EXPECT_EQ(stored(), before);
}

TEST_F(CompanyRoutes, BadBodiesAndUnknownRoutes) {
    start();
    const auto before = stored();
    const std::string target = "/api/company-registration";
    // post_json sends the text as it is, which allows bodies that a Json value could not express.
    // Cut-off JSON, an array instead of an object and an empty body all answer 422.
    const auto malformed = client->post_json(target, "{\"company_name\": ");
    EXPECT_EQ(malformed.status, 422);
    EXPECT_TRUE(malformed.json()["detail"].is_array());
    EXPECT_EQ(client->post_json(target, "[1, 2]").status, 422);
    EXPECT_EQ(client->post_json(target, "").status, 422);

    Json huge = sign_up_body("huge");
    // 102400 characters in one field of an otherwise valid body, so the size alone is what brings
    // the 413.
    huge["company_legal_name"] = std::string(100 * 1024, 'x');
    EXPECT_EQ(post(target, huge).status, 413);

    const auto unknown = get("/api/nothing-here");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json(), (Json{{"detail", "Not Found"}}));
    // The path exists but not with this method. The super administrator's token rules out a
    // refusal over access rights. The count at the end also relies on fetching this token adding
    // no company, user or account.
    const auto not_allowed = post("/api/users", Json::object(), super_admin_token());
    EXPECT_EQ(not_allowed.status, 405);
    EXPECT_EQ(not_allowed.json(), (Json{{"detail", "Method Not Allowed"}}));
    EXPECT_EQ(stored(), before);
}

TEST_F(CompanyRoutes, ConcurrentSignUpsWithOneAddressGiveOneCompany) {
    start();
    const auto before = stored();
    std::array<int, 2> statuses{};
    std::array<std::thread, 2> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs. Each thread writes only its own element of statuses, and the results are read
        // after both joins, so no lock is needed.
        threads[i] = std::thread([&, i] {
            // A client per thread keeps the two requests independent, so they can be in flight
            // together.
            HttpTestClient own(server->port());
            Json body = sign_up_body("race");
            // The names differ while both addresses are the same, so the conflict can only come
            // from the addresses.
            body["company_name"] = "Racer " + std::to_string(i);
            statuses[i] = own.post_json("/api/company-registration", body.dump()).status;
        });
    }
    for (auto& t : threads) t.join();
    // Either thread may win; sorting makes the expected pair independent of which one did.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::array<int, 2>{201, 409}));
    // Exactly one record of each kind is added: the loser must not leave a user or an account
    // without its company.
    EXPECT_EQ(stored(), (std::array<std::size_t, 3>{before[0] + 1, before[1] + 1, before[2] + 1}));
}

TEST_F(CompanyRoutes, ReadingAndUpdatingACompany) {
    start();
    const auto acme = sign_up("acme");
    const auto other = sign_up("other");
    const std::string id = acme.company["company_id"];
    const std::string root = super_admin_token();
    add_employee(id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
    const std::string supervisor = login("sup@acme.test", STRONG_PASSWORD);

    // A supervisor's list is its own company.
    const auto own_list = get("/api/companies", supervisor).json();
    EXPECT_EQ(keys_of(own_list), (std::vector<std::string>{"items", "total"}));
    EXPECT_EQ(own_list["total"], 1);
    EXPECT_EQ(own_list["items"][0]["company_id"], id);
    // The same route gives the super administrator both companies, so the filter depends on the
    // caller.
    EXPECT_EQ(get("/api/companies", root).json()["total"], 2);

    EXPECT_EQ(get("/api/companies/" + id, supervisor).json()["company_id"], id);
    const auto foreign = get("/api/companies/" + other.company["company_id"].get<std::string>(), acme.token);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.json(), (Json{{"detail", "Access to another company is forbidden."}}));
    // An id that no company has. The super administrator is told that it was not found, but a
    // company administrator gets the same 403 as for a foreign company and so cannot find out
    // which ids exist.
    const std::string missing = Uuid::random_v4().to_string();
    EXPECT_EQ(get("/api/companies/" + missing, root).json(), (Json{{"detail", "Company " + missing + " was not found."}}));
    EXPECT_EQ(get("/api/companies/" + missing, acme.token).status, 403);
    const auto not_uuid = get("/api/companies/acme", root);
    EXPECT_EQ(not_uuid.status, 422);
    EXPECT_EQ(not_uuid.json()["detail"][0]["loc"], (Json{"path", "company_id"}));

    // License, status and address repeat the current values. A company administrator may send them
    // unchanged; only a different value is refused, as the next cases show.
    Json update{{"name", "  Acme Renamed "}, {"legal_name", "Acme s.r.o."}, {"email", "office@acme.test"},
                {"license_type", "trial"}, {"status", "active"}};
    const auto renamed = put("/api/companies/" + id, update, acme.token);
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(keys_of(renamed.json()), COMPANY_KEYS);
    EXPECT_EQ(renamed.json()["name"], "Acme Renamed");
    EXPECT_EQ(renamed.json()["created_at"], acme.company["created_at"]);

    Json both = update;
    // With both fields changed the license message is expected, so the license is checked before
    // the status. The case below changes the status alone to reach the second message.
    both["license_type"] = "enterprise";
    both["status"] = "suspended";
    EXPECT_EQ(put("/api/companies/" + id, both, acme.token).json(),
              (Json{{"detail", "Only Super Administrator can change company license."}}));
    Json status_only = update;
    status_only["status"] = "archived";
    EXPECT_EQ(put("/api/companies/" + id, status_only, acme.token).json(),
              (Json{{"detail", "Only Super Administrator can change company status."}}));
    EXPECT_EQ(put("/api/companies/" + id, update, supervisor).status, 403);
    Json taken = update;
    taken["email"] = "OFFICE@other.test";
    const auto clash = put("/api/companies/" + id, taken, acme.token);
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.json(), (Json{{"detail", "A company with this email already exists."}}));
    Json unknown_key = update;
    // Even the company's own id is refused in the body; the path alone says which company is
    // updated.
    unknown_key["company_id"] = id;
    EXPECT_EQ(put("/api/companies/" + id, unknown_key, acme.token).status, 422);

    // The very body refused to the company administrator above is accepted from the super
    // administrator.
    const auto by_root = put("/api/companies/" + id, both, root);
    ASSERT_EQ(by_root.status, 200) << by_root.body;
    EXPECT_EQ(by_root.json()["license_type"], "enterprise");
    EXPECT_EQ(by_root.json()["status"], "suspended");
}

TEST_F(CompanyRoutes, TheSuperAdministratorCreatesAndArchivesCompanies) {
    start();
    const std::string root = super_admin_token();
    // Unlike sign-up, this route lets the caller choose the license.
    const auto created = post("/api/companies",
                              Json{{"name", "Globex"}, {"email", "Info@Globex.test"}, {"license_type", "annual"}}, root);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(keys_of(created.json()), COMPANY_KEYS);
    EXPECT_EQ(created.json()["email"], "info@globex.test");
    EXPECT_EQ(created.json()["status"], "active");
    EXPECT_EQ(created.json()["license_type"], "annual");
    const std::string id = created.json()["company_id"];

    // Without a license the company gets "trial", the same value as after sign-up.
    const auto defaulted = post("/api/companies", Json{{"name", "Initech"}, {"email", "info@initech.test"}}, root);
    EXPECT_EQ(defaulted.json()["license_type"], "trial");
    const auto duplicate = post("/api/companies", Json{{"name", "Globex 2"}, {"email", "info@globex.test"}}, root);
    EXPECT_EQ(duplicate.status, 409);
    EXPECT_EQ(duplicate.json(), (Json{{"detail", "A company with this email already exists."}}));
    EXPECT_EQ(post("/api/companies", Json{{"name", "Umbrella"}, {"email", "u@u.test"}, {"license_type", "Gold"}}, root)
                  .status,
              422);

    // Archiving changes the status and leaves the license as it was.
    const auto archived = post("/api/companies/" + id + "/archive", Json::object(), root);
    ASSERT_EQ(archived.status, 200);
    EXPECT_EQ(archived.json()["status"], "archived");
    EXPECT_EQ(archived.json()["license_type"], "annual");
    // A second archive answers 200 again, so a client may repeat the call without handling an
    // error.
    const auto again = post("/api/companies/" + id + "/archive", Json::object(), root);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["status"], "archived");
    const std::string missing = Uuid::random_v4().to_string();
    EXPECT_EQ(post("/api/companies/" + missing + "/archive", Json::object(), root).status, 404);

    // Being an administrator of a company is not enough, and the answer names the missing role,
    // not the foreign company.
    const auto acme = sign_up("acme");
    EXPECT_EQ(post("/api/companies/" + id + "/archive", Json::object(), acme.token).json(),
              (Json{{"detail", "Super Administrator access is required."}}));
}

}  // namespace
