/*
 * These tests drive the authentication API over real HTTP: login, the current account, bearer
 * tokens and the role guards. Each test calls start(), which composes a server over its own
 * temporary tree, then sends requests through the fixture's helpers and checks status, JSON and
 * headers. Accounts come from the start-up environment, from sign_up() over the API, or from
 * add_employee(), which writes straight to the same database. Environment changes must precede
 * start(), because the runtime is composed there. The last test calls the guard functions directly
 * instead of going through a route.
 */
#include <gtest/gtest.h>

#include "backend/api/access_guards.hpp"
#include "backend/http/http_error.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

// Compared as a whole vector with keys_of(), so an added, missing or reordered field in the
// account JSON fails the test.
const std::vector<std::string> ACCOUNT_KEYS{"account_id", "platform_user_id", "company_id", "email",
                                            "display_name", "role", "status", "is_super_admin",
                                            "created_at", "updated_at", "last_login_at"};

class AuthRoutes : public BackendServerTest {};

TEST_F(AuthRoutes, HealthThenLoginThenTheCurrentAccount) {
    start();
    const auto health = get("/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(keys_of(health.json()),
              (std::vector<std::string>{"status", "service", "version", "database", "authentication", "authorization",
                                        "email", "company_registration", "call_telephony"}));
    // This value and the email mode below come from set_working_environment(), so they show that
    // the health answer reflects the configured modes.
    EXPECT_EQ(health.json()["call_telephony"], "simulated");
    EXPECT_EQ(health.json()["email"], "console");

    // The address is matched in any letter case.
    const auto login = post("/api/auth/login", Json{{"email", " ROOT@Quorvel.test "}, {"password", SUPER_ADMIN_PASSWORD}});
    // The typed address also has a blank on each side, so this login passes only if the address is
    // trimmed as well as case-folded. The check is fatal because everything below reads the login
    // body.
    ASSERT_EQ(login.status, 200) << login.body;
    const Json body = login.json();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"access_token", "token_type", "account"}));
    EXPECT_EQ(body["token_type"], "bearer");
    EXPECT_EQ(keys_of(body["account"]), ACCOUNT_KEYS);
    EXPECT_EQ(body["account"]["email"], SUPER_ADMIN_EMAIL);
    EXPECT_EQ(body["account"]["role"], "super_administrator");
    EXPECT_EQ(body["account"]["is_super_admin"], true);
    EXPECT_TRUE(body["account"]["company_id"].is_null());
    // A null here would make get<std::string>() throw, so the line also proves that the login was
    // recorded before its own answer was built. The suffix pins the time to a UTC offset.
    EXPECT_TRUE(body["account"]["last_login_at"].get<std::string>().ends_with("+00:00"));
    // Searches the whole serialized answer, so a field such as a password hash would be caught
    // under any key containing the word.
    EXPECT_EQ(body.dump().find("password"), std::string::npos);

    const auto me = get("/api/auth/me", body["access_token"]);
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(keys_of(me.json()), std::vector<std::string>{"account"});
    // Equality covers last_login_at and updated_at too: reading the account with a token must not
    // touch either of them.
    EXPECT_EQ(me.json()["account"], body["account"]);

    // Each login has a token of its own, and the earlier ones stay valid.
    const std::string second = super_admin_token();
    // Both tokens belong to one unchanged account and are issued moments apart, so something other
    // than the account's data has to differ between them.
    EXPECT_NE(second, body["access_token"].get<std::string>());
    EXPECT_EQ(get("/api/auth/me", body["access_token"]).status, 200);
}

TEST_F(AuthRoutes, TheSuperAdministratorIsCreatedOnceAndKeepsItsPassword) {
    start();
    // The temporary tree outlives stop(), so the second start() opens the same database with the
    // new environment and meets an existing super administrator.
    stop();
    env.set("SUPER_ADMIN_PASSWORD", "Another-Password-99").set("SUPER_ADMIN_NAME", "Someone Else");
    start();
    EXPECT_FALSE(login(SUPER_ADMIN_EMAIL, SUPER_ADMIN_PASSWORD).empty());
    EXPECT_EQ(post("/api/auth/login", Json{{"email", SUPER_ADMIN_EMAIL}, {"password", "Another-Password-99"}}).status,
              401);
    infrastructure::SQLiteAuthAccountRepository accounts(database());
    EXPECT_EQ(accounts.count(), 1u);
    // The fixture leaves SUPER_ADMIN_NAME unset for the first start, which gives this default
    // name. The second start's "Someone Else" must not replace it.
    EXPECT_EQ(accounts.get_by_email(SUPER_ADMIN_EMAIL)->display_name(), "Super Administrator");
}

TEST_F(AuthRoutes, PasswordsAreTakenExactlyAsSetAndTyped) {
    env.set("SUPER_ADMIN_PASSWORD", "  Padded-Root-Pass-1  ");
    start();
    EXPECT_FALSE(login(SUPER_ADMIN_EMAIL, "  Padded-Root-Pass-1  ").empty());
    // The configured password has two blanks on each side. These variants drop all of them, only
    // the trailing pair, and a single leading one, so trimming either side at login or at start-up
    // would let one through.
    for (const char* typed : {"Padded-Root-Pass-1", "  Padded-Root-Pass-1", " Padded-Root-Pass-1  "}) {
        EXPECT_EQ(post("/api/auth/login", Json{{"email", SUPER_ADMIN_EMAIL}, {"password", typed}}).status, 401) << typed;
    }
    // A company administrator's blanks are kept too.
    const auto company = sign_up("blanks", " Spaced-Out-Pass-7 ");
    EXPECT_FALSE(login("admin@blanks.test", " Spaced-Out-Pass-7 ").empty());
    EXPECT_EQ(post("/api/auth/login", Json{{"email", "admin@blanks.test"}, {"password", "Spaced-Out-Pass-7"}}).status,
              401);
}

TEST_F(AuthRoutes, LoginRefusals) {
    start();
    const auto wrong = post("/api/auth/login", Json{{"email", SUPER_ADMIN_EMAIL}, {"password", "Wrong-Password-1"}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json(), (Json{{"detail", "Неверная электронная почта или пароль."}}));
    EXPECT_EQ(wrong.header("WWW-Authenticate"), "Bearer");
    const auto unknown = post("/api/auth/login", Json{{"email", "nobody@quorvel.test"}, {"password", "Wrong-Password-1"}});
    EXPECT_EQ(unknown.status, 401);
    // An unknown address gets the same body as a wrong password, so the answer doesn't tell a
    // caller whether the address has an account.
    EXPECT_EQ(unknown.json(), wrong.json());

    // The status is judged before the password.
    const auto company = sign_up("acme");
    const auto op = add_employee(company.company["company_id"], PlatformUserRole::OPERATOR, "op@acme.test");
    // The status is changed on the user, while the login below reads the authentication account,
    // so this also relies on the update carrying over from one to the other.
    ASSERT_EQ(put("/api/users/" + op["user_id"].get<std::string>(),
                  Json{{"company_id", company.company["company_id"]}, {"name", "Operator"}, {"email", "op@acme.test"},
                       {"role", "operator"}, {"status", "suspended"}},
                  company.token)
                  .status,
              200);
    // With the order reversed, the wrong password would get 401 instead of 403.
    for (const char* password : {STRONG_PASSWORD, "Wrong-Password-1"}) {
        const auto refused = post("/api/auth/login", Json{{"email", "op@acme.test"}, {"password", password}});
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.json(), (Json{{"detail", "Authentication account is not active."}}));
        // The challenge header goes with 401 only: presenting credentials again can't help a
        // suspended account.
        EXPECT_FALSE(refused.header("WWW-Authenticate").has_value());
    }

    // In order: a missing field, an unknown extra field, a malformed address, an empty password,
    // one of 257 characters that is too long, and an address of the wrong JSON type. Each must
    // fail validation with 422 before credentials are judged.
    for (const Json& body : {Json{{"email", SUPER_ADMIN_EMAIL}},
                             Json{{"email", SUPER_ADMIN_EMAIL}, {"password", SUPER_ADMIN_PASSWORD}, {"remember", true}},
                             Json{{"email", "not-an-address"}, {"password", SUPER_ADMIN_PASSWORD}},
                             Json{{"email", SUPER_ADMIN_EMAIL}, {"password", ""}},
                             Json{{"email", SUPER_ADMIN_EMAIL}, {"password", std::string(257, 'a')}},
                             Json{{"email", 42}, {"password", SUPER_ADMIN_PASSWORD}}}) {
        const auto refused = post("/api/auth/login", body);
        EXPECT_EQ(refused.status, 422) << body.dump();
        EXPECT_TRUE(refused.json()["detail"].is_array()) << refused.body;
        // Validation details must not echo the submitted input. The second, third and last bodies
        // carry the real password, so they are the ones that exercise this.
        EXPECT_EQ(refused.body.find(SUPER_ADMIN_PASSWORD), std::string::npos);
    }
}

TEST_F(AuthRoutes, BearerTokenRefusals) {
    start();
    const std::string token = super_admin_token();
    struct Case {
        HeaderList headers;
        std::string detail;
    };
    // The first four cases present no bearer token at all: no header, another scheme, the scheme
    // alone, and a valid token under the wrong scheme. The last two present one that fails
    // verification, the final case being a valid token with one character appended.
    for (const auto& [headers, detail] : std::vector<Case>{
             {{}, "Bearer access token is required."},
             {{{"Authorization", "Basic cm9vdDpwYXNz"}}, "Bearer access token is required."},
             {{{"Authorization", "Bearer"}}, "Bearer access token is required."},
             {{{"Authorization", "Token " + token}}, "Bearer access token is required."},
             {{{"Authorization", "Bearer not.a.token"}}, "Authentication credentials are invalid or expired."},
             {{{"Authorization", "Bearer " + token + "x"}}, "Authentication credentials are invalid or expired."}}) {
        const auto refused = client->get("/api/auth/me", headers);
        EXPECT_EQ(refused.status, 401) << detail;
        EXPECT_EQ(refused.json(), (Json{{"detail", detail}}));
        EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
    }
    // The scheme name is matched in any letter case, while the token itself is passed unchanged.
    EXPECT_EQ(client->get("/api/auth/me", {{"Authorization", "bEARER " + token}}).status, 200);
}

TEST_F(AuthRoutes, ATokenFollowsItsAccount) {
    start();
    const auto company = sign_up("acme");
    const std::string company_id = company.company["company_id"];
    const auto sup = add_employee(company_id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
    const std::string target = "/api/users/" + sup["user_id"].get<std::string>();
    const std::string old_token = login("sup@acme.test", STRONG_PASSWORD);
    // The update takes the whole record, so every call restates email, role and status. Each step
    // below varies one of them to show its effect alone.
    auto change = [&](const std::string& email, const std::string& role, const std::string& status) {
        return put(target, Json{{"company_id", company_id}, {"name", "Sup"}, {"email", email}, {"role", role},
                                {"status", status}},
                   company.token);
    };

    ASSERT_EQ(change("sup@acme.test", "supervisor", "suspended").status, 200);
    // The token is still recognized, hence 403 for the account's state and not 401 for the
    // credentials.
    const auto suspended = get("/api/auth/me", old_token);
    EXPECT_EQ(suspended.status, 403);
    EXPECT_EQ(suspended.json(), (Json{{"detail", "Authentication account is not active."}}));
    EXPECT_FALSE(suspended.header("WWW-Authenticate").has_value());

    ASSERT_EQ(change("sup@acme.test", "supervisor", "active").status, 200);
    // Suspension doesn't revoke the token: the one issued before it works again once the account
    // is active.
    EXPECT_EQ(get("/api/auth/me", old_token).status, 200);

    ASSERT_EQ(change("sup@acme.test", "operator", "active").status, 200);
    const auto demoted = get("/api/auth/me", old_token);
    // A role change does invalidate tokens issued under the old role, even though the account is
    // active.
    EXPECT_EQ(demoted.status, 401);
    EXPECT_EQ(demoted.json(), (Json{{"detail", "Authentication credentials are invalid or expired."}}));

    // The demotion ended old_token, so a fresh login is needed to test the address change
    // separately.
    const std::string operator_token = login("sup@acme.test", STRONG_PASSWORD);
    ASSERT_EQ(change("renamed@acme.test", "operator", "active").status, 200);
    EXPECT_EQ(get("/api/auth/me", operator_token).status, 401);
    EXPECT_EQ(post("/api/auth/login", Json{{"email", "sup@acme.test"}, {"password", STRONG_PASSWORD}}).status, 401);
    const auto renamed = get("/api/auth/me", login("renamed@acme.test", STRONG_PASSWORD));
    EXPECT_EQ(renamed.json()["account"]["email"], "renamed@acme.test");
    EXPECT_EQ(renamed.json()["account"]["display_name"], "Sup");
}

// Who passes which guard: each probe is a request that the guard admits to an answer other than its
// own 401 or 403 without changing anything.
TEST_F(AuthRoutes, GuardMatrix) {
    start();
    const auto company = sign_up("acme");
    const std::string company_id = company.company["company_id"];
    add_employee(company_id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
    add_employee(company_id, PlatformUserRole::OPERATOR, "op@acme.test");
    const std::map<std::string, std::string> tokens{{"super", super_admin_token()},
                                                    {"admin", company.token},
                                                    {"supervisor", login("sup@acme.test", STRONG_PASSWORD)},
                                                    {"operator", login("op@acme.test", STRONG_PASSWORD)}};
    // A random id matches no user, so an admitted update ends in 404 and changes nothing.
    const std::string nobody = "/api/users/" + Uuid::random_v4().to_string();
    const Json update{{"company_id", company_id}, {"name", "Nobody"}, {"email", "nobody@acme.test"},
                      {"role", "operator"}, {"status", "active"}};

    struct Probe {
        std::string guard;
        std::function<HttpTestResponse(const std::string&)> request;
        int admitted;  // the status an admitted account gets
        std::string refusal;
    };
    // An empty company body gives 422 only after the guard has admitted the caller, which keeps
    // that probe harmless. The first probe has no refusal text because every account in the table
    // passes it.
    const std::vector<Probe> probes{
        {"current account", [&](const std::string& t) { return get("/api/auth/me", t); }, 200, ""},
        {"super administrator", [&](const std::string& t) { return post("/api/companies", Json::object(), t); }, 422,
         "Super Administrator access is required."},
        {"management", [&](const std::string& t) { return put(nobody, update, t); }, 404,
         "This operation requires one of the following roles: company_administrator."},
        {"supervision", [&](const std::string& t) { return get("/api/companies", t); }, 200,
         "This operation requires one of the following roles: company_administrator, supervisor."},
    };
    // Columns follow the order of probes. For example, the supervisor's third value is false, so
    // the management probe must answer 403 with that probe's refusal text.
    const std::map<std::string, std::vector<bool>> admitted{
        {"super", {true, true, true, true}},
        {"admin", {true, false, true, true}},
        {"supervisor", {true, false, false, true}},
        {"operator", {true, false, false, false}},
    };
    for (const auto& [who, token] : tokens) {
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const auto response = probes[i].request(token);
            if (admitted.at(who)[i]) {
                EXPECT_EQ(response.status, probes[i].admitted) << who << " / " << probes[i].guard << ": " << response.body;
            } else {
                EXPECT_EQ(response.status, 403) << who << " / " << probes[i].guard;
                EXPECT_EQ(response.json(), (Json{{"detail", probes[i].refusal}})) << who << " / " << probes[i].guard;
            }
        }
    }
}

// The company-account guard has no route of this issue; it is checked on its own with real tokens.
TEST_F(AuthRoutes, CompanyAccountGuardAndCompanyAccess) {
    start();
    const auto company = sign_up("acme");
    // The guard exists only after start() has filled the runtime. It is called as a plain function
    // here, so the request's target is never routed.
    const auto guard = runtime.state->guards.require_company_account;
    auto request_with = [](const std::string& token) {
        auto request = backend::HttpRequest::for_target(backend::HttpMethod::get, "/api/v1/calls");
        request.headers.set("Authorization", "Bearer " + token);
        return request;
    };
    try {
        guard(request_with(super_admin_token()));
        // Reached only if the guard returns normally; without it, a guard that admitted everyone
        // would pass unnoticed.
        ADD_FAILURE() << "the super administrator passed";
    } catch (const backend::HttpError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.detail(), "A company account is required.");
    }
    const auto account = guard(request_with(company.token));
    // The guard returns the account behind the token, and its company must be the one created by
    // the sign-up.
    EXPECT_EQ(account.company_id()->to_string(), company.company["company_id"]);

    EXPECT_NO_THROW(backend::ensure_company_access(account, *account.company_id()));
    try {
        // A fresh random id stands for a company other than the account's own.
        backend::ensure_company_access(account, Uuid::random_v4());
        ADD_FAILURE() << "another company was reachable";
    } catch (const backend::HttpError& e) {
        EXPECT_EQ(e.detail(), "Access to another company is forbidden.");
    }
}

}  // namespace
