/*
 * Checks the HTTP routes for SIP providers, accounts and registrations without any SIP peer: what
 * is stored and returned, who may call what, and which input is refused. Each test starts a server
 * with two companies, acme and other, where acme also has a supervisor and an operator. Refusals
 * are mostly written as table rows that one helper sends and compares, while the longer flows call
 * the routes step by step. The body builders give valid requests, and small helpers change one key
 * at a time, so a refusal has a single cause.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "domain/platform_users/platform_user.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// One distinctive text used for every account secret that must not leak, so a plain search in
// answers and log lines is enough to find it.
const std::string SIP_SECRET = "Sip-Secret-7731";

// Host and proxy are in mixed case on purpose: the answers must show them in lower case, so a
// missing normalisation step would fail the provider test.
Json provider_body(const std::string& company_id, const std::string& name = "Main PBX") {
    return Json{{"company_id", company_id}, {"name", name}, {"host", "PBX.Example.test"}, {"port", 5060},
                {"transport", "udp"}, {"outbound_proxy", "Proxy.Example.test"}, {"realm", "example.test"}};
}

// The defaults describe the account most tests start from. Tests that add a second account must
// change both name and username, since each has its own uniqueness rule within a provider.
Json account_body(const std::string& name = "Desk 1", const std::string& username = "desk1") {
    return Json{{"name", name}, {"username", username}, {"secret", SIP_SECRET}};
}

// The secret must never come back in any form: neither the text nor a key that could hold it.
void expect_no_secret(const Json& value) {
    // Searching the whole serialised value also covers nested objects and lists, such as the items
    // of an account listing or the entries of a validation error.
    const std::string text = value.dump();
    EXPECT_EQ(text.find(SIP_SECRET), std::string::npos) << text;
    // The opening quote is part of the search, so the permitted key "has_secret" does not match
    // while a key named exactly "secret" does.
    EXPECT_EQ(text.find("\"secret\""), std::string::npos) << text;
    // No quotes here: any key or text that contains the word is caught, for instance a key with a
    // prefix or suffix around it.
    EXPECT_EQ(text.find("encrypted"), std::string::npos) << text;
}

// The body is taken by value, so the caller's object stays valid for the next row. The key is
// overwritten if present and added if not, which serves both for bad values and for unknown keys.
Json with(Json body, const std::string& key, const Json& value) {
    body[key] = value;
    return body;
}

// Also works on a copy. It is used to show that a field is required: the rest of the body stays
// valid, so only the missing key can cause the refusal.
Json without(Json body, const std::string& key) {
    body.erase(key);
    return body;
}

// One request of a refusal table and what it must answer.
struct RouteCase {
    // Shown as the trace of a failing row, so it should tell the row apart from its neighbours.
    std::string name;
    std::string method;
    std::string target;
    Json body;  // null: no body
    // Empty means that no authorisation header is sent at all, which is how the 401 row is made.
    std::string token;
    int status;
    Json detail;  // null: only the status is checked (the framework's list of field errors, a guard's text)
};

class SipRoutesTest : public BackendServerTest {
protected:
    // The server has to run before the companies can sign up, and the employees need acme's id. A
    // login follows each added employee because the tests need the token, not the user.
    void SetUp() override {
        start();
        acme = sign_up("acme");
        other = sign_up("other");
        acme_id = acme.company["company_id"].get<std::string>();
        other_id = other.company["company_id"].get<std::string>();
        add_employee(acme_id, domain::PlatformUserRole::SUPERVISOR, "sup@acme.test");
        supervisor = login("sup@acme.test", STRONG_PASSWORD);
        add_employee(acme_id, domain::PlatformUserRole::OPERATOR, "op@acme.test");
        operator_token = login("op@acme.test", STRONG_PASSWORD);
    }

    Json created(const HttpTestResponse& response) {
        EXPECT_EQ(response.status, 201) << response.body;
        return response.json();
    }
    // The company id is passed apart from the token, because the request names the company
    // explicitly; the refusal table uses that to let one company's token ask for another's
    // provider.
    Json create_provider(const std::string& token, const std::string& company_id, const std::string& name = "Main PBX") {
        return created(post("/api/sip/providers", provider_body(company_id, name), token));
    }
    Json create_account(const std::string& token, const std::string& provider_id, const Json& body = account_body()) {
        return created(post("/api/sip/providers/" + provider_id + "/accounts", body, token));
    }

    // Sends each row and compares status and, where given, the detail text. Only non-fatal checks
    // are used, so one wrong row does not hide the rows after it.
    void check(const std::vector<RouteCase>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            HeaderList headers = c.token.empty() ? HeaderList{} : bearer(c.token);
            // The content type goes only with a body; a row with a null body is sent with neither.
            if (!c.body.is_null()) headers.emplace_back("Content-Type", "application/json");
            const auto response = client->request(c.method, c.target, c.body.is_null() ? "" : c.body.dump(), headers);
            EXPECT_EQ(response.status, c.status) << response.body;
            // A null detail in the row means that the text is not compared, not that the answer
            // must contain a null detail.
            if (!c.detail.is_null()) {
                EXPECT_EQ(response.json()["detail"], c.detail) << response.body;
            }
        }
    }

    SignedUp acme, other;
    std::string acme_id, other_id, supervisor, operator_token;
};

TEST_F(SipRoutesTest, ProviderIsCreatedNormalisedReadListedAndChanged) {
    Json body = provider_body(acme_id, "  Main   PBX ");
    body["transport"] = "tls";
    const Json provider = created(post("/api/sip/providers", body, acme.token));
    // Compares the complete key list in order, so a field that is added, dropped or moved in the
    // answer fails here and has to be changed on purpose.
    EXPECT_EQ(keys_of(provider),
              (std::vector<std::string>{"provider_id", "company_id", "name", "host", "port", "transport",
                                        "registration_transport", "call_transport", "outbound_proxy", "realm",
                                        "registration_required", "status", "endpoint", "sip_uri", "is_available",
                                        "created_at", "updated_at"}));
    // "  Main   PBX " loses its outer blanks and the inner run shrinks to one blank. The clash
    // check further down relies on the same idea of equal names.
    EXPECT_EQ(provider["name"], "Main PBX");
    EXPECT_EQ(provider["host"], "pbx.example.test");
    EXPECT_EQ(provider["outbound_proxy"], "proxy.example.test");
    EXPECT_EQ(provider["endpoint"], "pbx.example.test:5060");
    // With TLS the URI takes the sips scheme and no transport parameter. The later update to UDP
    // gives the other form, sip: with ;transport=udp.
    EXPECT_EQ(provider["sip_uri"], "sips:pbx.example.test:5060");
    EXPECT_EQ(provider["registration_required"], true);
    EXPECT_EQ(provider["registration_transport"], nullptr);
    EXPECT_EQ(provider["status"], "active");
    EXPECT_EQ(provider["is_available"], true);
    const std::string id = provider["provider_id"];

    // The same name in other letter case and spacing clashes within the company, not elsewhere.
    EXPECT_EQ(post("/api/sip/providers", provider_body(acme_id, "main pbx"), acme.token).json(),
              (Json{{"detail", "A SIP provider with this name already exists for the company."}}));
    // The helper expects a 201, so this line is itself the check that the name is free in the
    // other company.
    create_provider(other.token, other_id, "main pbx");

    // A supervisor may read providers and must get the same document the administrator got on
    // creation, not a shortened one.
    EXPECT_EQ(get("/api/sip/providers/" + id, supervisor).json(), provider);
    const Json listed = get("/api/sip/providers", supervisor).json();
    EXPECT_EQ(listed["total"], 1);
    EXPECT_EQ(listed["items"][0], provider);
    // The super administrator sees every company's providers, newest first.
    const Json all = get("/api/sip/providers", super_admin_token()).json();
    // Acme's provider was created first and the other company's second, so newest first puts the
    // other company at index 0.
    ASSERT_EQ(all["total"], 2);
    EXPECT_EQ(all["items"][0]["company_id"], other_id);
    EXPECT_EQ(get("/api/sip/providers?company_id=" + acme_id, super_admin_token()).json()["total"], 1);

    // An update replaces every field: the proxy left out is cleared.
    const auto updated = put("/api/sip/providers/" + id,
                             Json{{"name", "Main PBX"}, {"host", "pbx2.example.test"}, {"port", 5070},
                                  {"transport", "udp"}, {"registration_transport", "tcp"},
                                  {"registration_required", false}, {"status", "suspended"}},
                             acme.token);
    // The realm was also left out of the update, so it must be cleared just like the proxy; the
    // registration transport, null before, is now set.
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.json()["outbound_proxy"], nullptr);
    EXPECT_EQ(updated.json()["realm"], nullptr);
    EXPECT_EQ(updated.json()["sip_uri"], "sip:pbx2.example.test:5070;transport=udp");
    EXPECT_EQ(updated.json()["registration_transport"], "tcp");
    // Follows from the "suspended" status sent in the same update.
    EXPECT_EQ(updated.json()["is_available"], false);

    // Starts from the suspended state left by the update. The order shows that archiving is not
    // final: an archived provider can be suspended and then activated again.
    for (const auto& [action, status] : std::vector<std::pair<std::string, std::string>>{
             {"activate", "active"}, {"archive", "archived"}, {"suspend", "suspended"}, {"activate", "active"}}) {
        const auto response = post("/api/sip/providers/" + id + "/" + action, Json(), acme.token);
        ASSERT_EQ(response.status, 200) << action << response.body;
        EXPECT_EQ(response.json()["status"], status) << action;
    }
}

TEST_F(SipRoutesTest, ProviderRefusals) {
    // The only provider this test creates successfully. The listing at the end counts on that.
    const std::string id = create_provider(acme.token, acme_id)["provider_id"];
    // A well-formed id that no stored object has, so it passes the format check and ends in 404,
    // whereas "not-a-uuid" and "abc" end in 422.
    const std::string missing = Uuid::random_v4().to_string();
    const std::string super = super_admin_token();
    // Complete and valid as it stands. Each update row changes or removes one key, so the 422 can
    // be traced to that key; the last row sends it unchanged with a foreign token to reach the
    // 403.
    const Json full_update{{"name", "Main PBX"}, {"host", "pbx.example.test"}, {"port", 5060}, {"transport", "udp"},
                           {"registration_required", true}, {"status", "active"}};
    // Most creating rows use the name "X PBX", which differs from the stored "Main PBX", so a name
    // clash cannot be the reason for a refusal. The rows for a missing company use the super
    // administrator, who is not bound to one company and therefore gets 404 rather than 403. The
    // name " X " is long enough as sent and too short once trimmed.
    check({
        {"no token", "GET", "/api/sip/providers", nullptr, "", 401, nullptr},
        {"operator lists", "GET", "/api/sip/providers", nullptr, operator_token, 403, nullptr},
        {"supervisor creates", "POST", "/api/sip/providers", provider_body(acme_id, "X PBX"), supervisor, 403, nullptr},
        {"list of another company", "GET", "/api/sip/providers?company_id=" + other_id, nullptr, supervisor, 403,
         "Access to another company is forbidden."},
        {"list with a bad company id", "GET", "/api/sip/providers?company_id=abc", nullptr, supervisor, 422, nullptr},
        {"list of a missing company", "GET", "/api/sip/providers?company_id=" + missing, nullptr, super, 404,
         "Company " + missing + " was not found."},
        {"create for another company", "POST", "/api/sip/providers", provider_body(other_id, "X PBX"), acme.token, 403,
         "Access to another company is forbidden."},
        {"create for a missing company", "POST", "/api/sip/providers", provider_body(missing, "X PBX"), super, 404,
         "Company " + missing + " was not found."},
        {"read another company's", "GET", "/api/sip/providers/" + id, nullptr, other.token, 403,
         "Access to another company is forbidden."},
        {"read a missing one", "GET", "/api/sip/providers/" + missing, nullptr, acme.token, 404,
         "SIP provider " + missing + " was not found."},
        {"malformed id", "POST", "/api/sip/providers/not-a-uuid/archive", nullptr, acme.token, 422, nullptr},
        {"host with a scheme", "POST", "/api/sip/providers", with(provider_body(acme_id, "X PBX"), "host", "sip://pbx"),
         acme.token, 422, nullptr},
        {"host with CR LF", "POST", "/api/sip/providers",
         with(provider_body(acme_id, "X PBX"), "host", "pbx\r\nVia: evil"), acme.token, 422, nullptr},
        {"realm with CR LF", "POST", "/api/sip/providers",
         with(provider_body(acme_id, "X PBX"), "realm", "a\r\nContact: <sip:x@evil>"), acme.token, 422, nullptr},
        {"proxy with a path", "POST", "/api/sip/providers",
         with(provider_body(acme_id, "X PBX"), "outbound_proxy", "proxy/x"), acme.token, 422, nullptr},
        {"proxy port beyond 16 bits", "POST", "/api/sip/providers",
         with(provider_body(acme_id, "X PBX"), "outbound_proxy", "proxy:70000"), acme.token, 422, nullptr},
        {"host port beyond 16 bits", "POST", "/api/sip/providers",
         with(provider_body(acme_id, "X PBX"), "host", "pbx:70000"), acme.token, 422, nullptr},
        {"update to a proxy port beyond 16 bits", "PUT", "/api/sip/providers/" + id,
         with(full_update, "outbound_proxy", "proxy:70000"), acme.token, 422, nullptr},
        {"transport in capitals", "POST", "/api/sip/providers", with(provider_body(acme_id, "X PBX"), "transport", "UDP"),
         acme.token, 422, nullptr},
        {"port out of range", "POST", "/api/sip/providers", with(provider_body(acme_id, "X PBX"), "port", 70000),
         acme.token, 422, nullptr},
        {"extra key", "POST", "/api/sip/providers", with(provider_body(acme_id, "X PBX"), "username", "x"), acme.token,
         422, nullptr},
        {"one-letter name", "POST", "/api/sip/providers", with(provider_body(acme_id), "name", " X "), acme.token, 422,
         nullptr},
        {"update without status", "PUT", "/api/sip/providers/" + id, without(full_update, "status"), acme.token, 422,
         nullptr},
        {"update without registration_required", "PUT", "/api/sip/providers/" + id,
         without(full_update, "registration_required"), acme.token, 422, nullptr},
        {"update with company_id", "PUT", "/api/sip/providers/" + id, with(full_update, "company_id", acme_id),
         acme.token, 422, nullptr},
        {"update of another company's", "PUT", "/api/sip/providers/" + id, full_update, other.token, 403,
         "Access to another company is forbidden."},
    });
    // The domain's own words for a host it cannot use.
    const Json scheme = post("/api/sip/providers", with(provider_body(acme_id, "X PBX"), "host", "sip://pbx"), acme.token).json();
    // This refusal has its own shape, with "error" and "message" keys, unlike the refusals above
    // that carry their text in "detail".
    EXPECT_EQ(scheme["error"], "invalid_value");
    EXPECT_EQ(scheme["message"], "SIP provider host must not contain a URI scheme.");
    // A port that cannot exist is refused rather than cut to 16 bits (70000 would become 4464), and
    // nothing of the request is kept.
    EXPECT_EQ(post("/api/sip/providers", with(provider_body(acme_id, "X PBX"), "outbound_proxy", "proxy:70000"),
                   acme.token)
                  .json()["message"],
              "outbound_proxy port must be between 1 and 65535.");
    // Still one provider after all the refused creations, so none of them left a row behind.
    const Json listed = get("/api/sip/providers", acme.token).json();
    ASSERT_EQ(listed["total"], 1) << listed.dump();
    EXPECT_EQ(listed["items"][0]["provider_id"], id);
    // The refused update with proxy:70000 must not have touched the stored proxy, which is still
    // the lower-case form from the creation.
    EXPECT_EQ(listed["items"][0]["outbound_proxy"], "proxy.example.test");
}

// Suspending is allowed because it only takes something out of service; activating would bring a
// provider back for a company that is itself suspended.
TEST_F(SipRoutesTest, ProvidersOfASuspendedCompanyCanBeSwitchedOffButNotOn) {
    const std::string id = create_provider(acme.token, acme_id)["provider_id"];
    const std::string super = super_admin_token();
    // Read first because the update below sends the company's name, email and licence type along
    // with the new status; sending them back unchanged leaves the status as the only difference.
    const Json company = get("/api/companies/" + acme_id, super).json();
    ASSERT_EQ(put("/api/companies/" + acme_id,
                  Json{{"name", company["name"]}, {"email", company["email"]}, {"license_type", company["license_type"]},
                       {"status", "suspended"}},
                  super)
                  .status,
              200);
    EXPECT_EQ(post("/api/sip/providers/" + id + "/suspend", Json(), super).status, 200);
    const auto activate = post("/api/sip/providers/" + id + "/activate", Json(), super);
    // The caller is the super administrator, so this is not a question of rights: the conflict
    // comes from the company's status.
    EXPECT_EQ(activate.status, 409);
    EXPECT_EQ(activate.json()["detail"], "Suspended company cannot create or modify SIP providers.");
}

TEST_F(SipRoutesTest, AccountSecretIsWriteOnly) {
    // Opened before the first request that carries a secret, so the log search at the end covers
    // the creation as well.
    LogCapture capture;
    const std::string provider_id = create_provider(acme.token, acme_id)["provider_id"];
    Json body = account_body("  Desk   One ", " desk1 ");
    // The blanks around the secret test that the leak search holds for padded input too: the bare
    // text is contained in the padded one, so either form would be found.
    body["secret"] = "  " + SIP_SECRET + "  ";
    body["auth_username"] = "   ";
    const Json account = create_account(acme.token, provider_id, body);
    EXPECT_EQ(keys_of(account),
              (std::vector<std::string>{"account_id", "company_id", "provider_id", "name", "username", "auth_username",
                                        "from_user", "outbound_caller_id", "registration_enabled",
                                        "desired_registration_state", "status", "has_secret", "is_available",
                                        "created_at", "updated_at"}));
    EXPECT_EQ(account["name"], "Desk One");
    EXPECT_EQ(account["username"], "desk1");
    // An auth_username of blanks only counts as not given and comes back as null instead of as an
    // empty text.
    EXPECT_EQ(account["auth_username"], nullptr);
    EXPECT_EQ(account["has_secret"], true);
    // Creating an account does not ask for a registration; the wish starts as "disconnected"
    // although registration is enabled.
    EXPECT_EQ(account["desired_registration_state"], "disconnected");
    EXPECT_EQ(account["company_id"], acme_id);
    const std::string id = account["account_id"];

    // Gathers the answer of each route that returns the account, so that one loop can search them
    // together. A new route that returns accounts should be added here.
    std::vector<Json> answers{account};
    answers.push_back(get("/api/sip/accounts/" + id, acme.token).json());
    answers.push_back(get("/api/sip/providers/" + provider_id + "/accounts", acme.token).json());
    const auto update = put("/api/sip/accounts/" + id,
                            Json{{"name", "Desk One"}, {"username", "desk1"}, {"registration_enabled", false}},
                            acme.token);
    ASSERT_EQ(update.status, 200) << update.body;
    // The update carried no secret, and the stored one must survive that: leaving it out means
    // keep, not clear.
    EXPECT_EQ(update.json()["has_secret"], true);
    EXPECT_EQ(update.json()["registration_enabled"], false);
    answers.push_back(update.json());
    const auto changed = post("/api/sip/accounts/" + id + "/secret", Json{{"secret", " " + SIP_SECRET + " "}}, acme.token);
    ASSERT_EQ(changed.status, 200) << changed.body;
    answers.push_back(changed.json());
    // A refused secret is not echoed either.
    const auto refused = post("/api/sip/accounts/" + id + "/secret", Json{{"secret", SIP_SECRET}, {"extra", 1}}, acme.token);
    // The secret itself is acceptable here; the unknown key "extra" causes the refusal. An error
    // answer that quoted the request body would give the secret away.
    EXPECT_EQ(refused.status, 422);
    answers.push_back(refused.json());
    for (const auto& answer : answers) expect_no_secret(answer);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(SIP_SECRET), std::string::npos) << line;
}

// Covers access, uniqueness and input rules first, then how the status of an account and of its
// provider limit each other. The second part relies on the two accounts created at the top.
TEST_F(SipRoutesTest, AccountRulesAndRefusals) {
    const std::string provider_id = create_provider(acme.token, acme_id)["provider_id"];
    const std::string id = create_account(acme.token, provider_id)["account_id"];
    const std::string missing = Uuid::random_v4().to_string();
    const std::string accounts = "/api/sip/providers/" + provider_id + "/accounts";
    // Usernames are compared exactly: one that differs in case may coexist.
    create_account(acme.token, provider_id, account_body("Desk 2", "DESK1"));
    // Holds no status and no secret, so it serves both as the base of a refused row and, later, to
    // show that an update leaves the status alone.
    const Json update{{"name", "Desk 1"}, {"username", "desk1"}, {"registration_enabled", true}};
    // Names clash regardless of case ("DESK 1" against "Desk 1"), while usernames are trimmed and
    // then compared exactly, so " desk1" clashes although "DESK1" was accepted above. The clash
    // rows change only one of the two fields to an existing value, so the detail text shows which
    // rule answered. Supervisors get 403 even for reading, unlike with providers.
    check({
        {"supervisor lists", "GET", accounts, nullptr, supervisor, 403, nullptr},
        {"supervisor reads", "GET", "/api/sip/accounts/" + id, nullptr, supervisor, 403, nullptr},
        {"another company lists", "GET", accounts, nullptr, other.token, 403, "Access to another company is forbidden."},
        {"another company changes the secret", "POST", "/api/sip/accounts/" + id + "/secret", Json{{"secret", "x"}},
         other.token, 403, "Access to another company is forbidden."},
        {"missing provider", "POST", "/api/sip/providers/" + missing + "/accounts", account_body("Desk 9", "desk9"),
         acme.token, 404, "SIP provider " + missing + " was not found."},
        {"missing account", "GET", "/api/sip/accounts/" + missing, nullptr, acme.token, 404,
         "SIP account " + missing + " was not found."},
        {"name in other case", "POST", accounts, account_body("DESK 1", "desk9"), acme.token, 409,
         "A SIP account with this name already exists for the provider."},
        {"same username", "POST", accounts, account_body("Desk 9", " desk1"), acme.token, 409,
         "A SIP account with this username already exists for the provider."},
        {"blank inside the username", "POST", accounts, account_body("Desk 9", "desk 9"), acme.token, 422, nullptr},
        {"username with CR LF", "POST", accounts, account_body("Desk 9", "desk9\r\nVia: x"), acme.token, 422, nullptr},
        {"blank secret", "POST", accounts, with(account_body("Desk 9", "desk9"), "secret", "   "), acme.token, 422,
         nullptr},
        {"update with a blank secret", "PUT", "/api/sip/accounts/" + id, with(update, "secret", "  "), acme.token, 422,
         nullptr},
        {"update without registration_enabled", "PUT", "/api/sip/accounts/" + id,
         Json{{"name", "Desk 1"}, {"username", "desk1"}}, acme.token, 422, nullptr},
        {"empty secret on the secret route", "POST", "/api/sip/accounts/" + id + "/secret", Json{{"secret", ""}},
         acme.token, 422, nullptr},
        {"malformed account id", "POST", "/api/sip/accounts/123/archive", nullptr, acme.token, 422, nullptr},
    });
    // The table checks only the status of this case; the message shows that the inner blank was
    // the reason.
    EXPECT_EQ(post(accounts, account_body("Desk 9", "desk 9"), acme.token).json()["message"],
              "SIP username cannot contain whitespace.");

    // Status changes: a suspended provider keeps its accounts listable but takes no new ones; an
    // archived account comes back while company and provider are active.
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/archive", Json(), acme.token).json()["status"], "archived");
    // Possible because both the company and the provider are active at this point.
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/activate", Json(), acme.token).json()["status"], "active");
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/suspend", Json(), acme.token).json()["status"], "suspended");
    // Updates the account while it is suspended. If the update reset the status, changing a name
    // would quietly put the account back into service.
    const auto kept = put("/api/sip/accounts/" + id, update, acme.token);
    EXPECT_EQ(kept.json()["status"], "suspended") << kept.body;
    ASSERT_EQ(post("/api/sip/providers/" + provider_id + "/suspend", Json(), acme.token).status, 200);
    // Two accounts: "desk1" and "DESK1". The count also shows that no refused creation in the
    // table stored anything.
    EXPECT_EQ(get(accounts, acme.token).json()["total"], 2);
    const auto refused = post(accounts, account_body("Desk 9", "desk9"), acme.token);
    // Name and username are both free and valid, so the conflict comes only from the suspended
    // provider.
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.json()["detail"], "Only an active SIP provider can manage SIP accounts.");
}

TEST_F(SipRoutesTest, RegistrationRoutesGuardAndCheckAvailability) {
    const std::string provider_id = create_provider(acme.token, acme_id)["provider_id"];
    const std::string id = create_account(acme.token, provider_id)["account_id"];
    const std::string missing = Uuid::random_v4().to_string();
    const std::string base = "/api/sip/accounts/" + id + "/registration";

    // No registration has been tried yet, and the route still answers with a full record instead
    // of 404. The supervisor reads it here but is refused each of the three commands in the table
    // below.
    const auto fresh = get(base, supervisor);
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    const Json record = fresh.json();
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"account_id", "company_id", "provider_id", "state", "is_registered",
                                        "last_error", "last_test_succeeded", "last_test_at", "registered_at",
                                        "updated_at"}));
    EXPECT_EQ(record["state"], "offline");
    EXPECT_EQ(record["is_registered"], false);
    // Nothing has happened yet, so each of these is null; in particular last_test_succeeded must
    // not be false, which would claim a failed test.
    for (const char* key : {"last_error", "last_test_succeeded", "last_test_at", "registered_at"}) {
        EXPECT_EQ(record[key], nullptr) << key;
    }

    // The rows with a foreign token or a missing role use an account that exists and is active, so
    // the 403 comes from the guard and not from the account's state.
    check({
        {"supervisor tests", "POST", base + "/test", nullptr, supervisor, 403, nullptr},
        {"supervisor registers", "POST", base + "/register", nullptr, supervisor, 403, nullptr},
        {"supervisor unregisters", "POST", base + "/unregister", nullptr, supervisor, 403, nullptr},
        {"operator reads", "GET", base, nullptr, operator_token, 403, nullptr},
        {"another company reads", "GET", base, nullptr, other.token, 403, "Access to another company is forbidden."},
        {"another company registers", "POST", base + "/register", nullptr, other.token, 403,
         "Access to another company is forbidden."},
        {"missing account", "GET", "/api/sip/accounts/" + missing + "/registration", nullptr, acme.token, 404,
         "SIP account " + missing + " was not found."},
        {"malformed id", "POST", "/api/sip/accounts/x/registration/register", nullptr, acme.token, 422, nullptr},
    });

    // Availability is checked before anything is stored or sent.
    auto expect_refused = [&](const std::string& action, const std::string& detail) {
        const auto response = post(base + "/" + action, Json(), acme.token);
        EXPECT_EQ(response.status, 409) << response.body;
        EXPECT_EQ(response.json()["detail"], detail);
        // Read back from the account, since the 409 alone would not show whether the wish had been
        // stored before the check. Had it been, the account would now say "connected".
        EXPECT_EQ(get("/api/sip/accounts/" + id, acme.token).json()["desired_registration_state"], "disconnected");
    };
    // The blocks that follow switch off one condition at a time: account status, then
    // registration_enabled, then provider status. Each is restored before the next, so the
    // expected text belongs to one cause.
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/suspend", Json(), acme.token).status, 200);
    expect_refused("register", "Only an active SIP account can be registered.");
    // A test follows the same availability rule as a registration and answers with the same words.
    expect_refused("test", "Only an active SIP account can be registered.");
    ASSERT_EQ(post("/api/sip/accounts/" + id + "/activate", Json(), acme.token).status, 200);
    ASSERT_EQ(put("/api/sip/accounts/" + id, Json{{"name", "Desk 1"}, {"username", "desk1"}, {"registration_enabled", false}},
                  acme.token)
                  .status,
              200);
    // The account is active again, so what remains is the switch turned off by the update.
    expect_refused("register", "SIP registration is disabled for this account.");
    ASSERT_EQ(put("/api/sip/accounts/" + id, Json{{"name", "Desk 1"}, {"username", "desk1"}, {"registration_enabled", true}},
                  acme.token)
                  .status,
              200);
    ASSERT_EQ(post("/api/sip/providers/" + provider_id + "/archive", Json(), acme.token).status, 200);
    // Account active and registration enabled again: only the archived provider stands in the way.
    expect_refused("register", "Only an active SIP provider can be used for registration.");
}

}  // namespace
