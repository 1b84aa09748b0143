/*
 * Drives the WhatsApp integration routes of a company over HTTP, first through a whole life of
 * create, read, refused duplicate and delete, then through the access rules. Each test starts a
 * server with two signed-up companies, and the requests go to the path of the first, so the second
 * one's token stands for an outsider. Some steps rest on earlier ones: a later 201 or an unchanged
 * body also shows that refused requests stored nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/backend/server/backend_fixture.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

// Compared with whole response bodies, so an extra field beside "detail" would fail a test as
// well.
Json detail(const std::string& text) { return Json{{"detail", text}}; }

class WhatsAppRoutes : public BackendServerTest {
protected:
    // The server has to run before sign_up(), and path needs the id that the sign-up returns.
    void SetUp() override {
        start();
        acme = sign_up("acme");
        other = sign_up("other");
        path = "/api/companies/" + acme.company["company_id"].get<std::string>() + "/whatsapp";
    }

    HttpTestResponse remove(const std::string& target, const std::string& token) {
        return client->request("DELETE", target, "", bearer(token));
    }

    SignedUp acme, other;
    // Points at acme's integration in every test, whichever token is sent with it.
    std::string path;
};

TEST_F(WhatsAppRoutes, CreateReadAndDeleteTheCompanysIntegration) {
    // Having no integration is no error when reading: the answer keeps its shape with a null.
    // Deleting in the same state gives 404.
    EXPECT_EQ(get(path, acme.token).json(), (Json{{"connected", false}, {"integration", nullptr}}));

    const auto created = post(path, Json::object(), acme.token);
    ASSERT_EQ(created.status, 201) << created.body;
    const Json body = created.json();
    EXPECT_EQ(body["connected"], false);
    const Json& integration = body["integration"];
    // The lists are compared in order, so a field that is added, dropped or moved fails here.
    EXPECT_EQ(keys_of(integration),
              (std::vector<std::string>{"integration_id", "company_id", "provider", "status", "business_account_id",
                                        "phone_number_id", "phone_number", "display_name", "messaging_enabled",
                                        "calling_enabled", "inbound_calling_enabled", "outbound_calling_enabled",
                                        "webhook_verified", "is_ready_for_calls", "created_at", "updated_at"}));
    EXPECT_EQ(integration["company_id"], acme.company["company_id"]);
    EXPECT_EQ(integration["provider"], "meta_direct");
    EXPECT_EQ(integration["status"], "pending");
    for (const char* key : {"business_account_id", "phone_number_id", "phone_number", "display_name"}) {
        EXPECT_EQ(integration[key], nullptr) << key;
    }
    for (const char* key : {"messaging_enabled", "calling_enabled", "inbound_calling_enabled",
                            "outbound_calling_enabled", "webhook_verified", "is_ready_for_calls"}) {
        EXPECT_EQ(integration[key], false) << key;
    }
    // Times carry the UTC offset as +00:00, not as Z.
    EXPECT_TRUE(integration["created_at"].get<std::string>().ends_with("+00:00"));

    const auto second = post(path, Json::object(), acme.token);
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.json(), detail("Company already has a WhatsApp integration."));
    // The refused second request left the first integration as it was, id and timestamps included.
    EXPECT_EQ(get(path, acme.token).json(), body);

    const auto removed = remove(path, acme.token);
    EXPECT_EQ(removed.status, 204);
    EXPECT_EQ(removed.body, "");
    const auto again = remove(path, acme.token);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json(), detail("WhatsApp integration was not found."));
    EXPECT_EQ(get(path, acme.token).json()["integration"], nullptr);
}

TEST_F(WhatsAppRoutes, OnlyTheCompanysManagementAndTheSuperAdministrator) {
    // The supervisor belongs to acme itself, so the 403 answers below come from the role and not
    // from a foreign company.
    add_employee(acme.company["company_id"], PlatformUserRole::SUPERVISOR, "sup@acme.test");
    const std::string supervisor = login("sup@acme.test", STRONG_PASSWORD);
    const Json foreign = detail("Access to another company is forbidden.");

    EXPECT_EQ(get(path, other.token).json(), foreign);
    EXPECT_EQ(post(path, Json::object(), other.token).json(), foreign);
    EXPECT_EQ(remove(path, other.token).json(), foreign);
    for (const auto& response : {get(path, supervisor), post(path, Json::object(), supervisor), remove(path, supervisor)}) {
        EXPECT_EQ(response.status, 403) << response.body;
    }
    EXPECT_EQ(get(path).status, 401);
    // A malformed id is refused as such, with 422, before the question of access to that company
    // gives a 403.
    EXPECT_EQ(get("/api/companies/not-a-uuid/whatsapp", acme.token).status, 422);

    const std::string root = super_admin_token();
    // A 201 here, and not the 409 for a duplicate, shows that the refused POSTs above stored
    // nothing.
    EXPECT_EQ(post(path, Json::object(), root).status, 201);
    EXPECT_EQ(get(path, acme.token).json()["integration"]["status"], "pending");

    // A company that exists nowhere: nothing to read, and nothing may be stored for it.
    const std::string nowhere = "/api/companies/" + Uuid::random_v4().to_string() + "/whatsapp";
    EXPECT_EQ(get(nowhere, root).json(), (Json{{"connected", false}, {"integration", nullptr}}));
    // The administrator passes the access check, so the refusal comes from storing a row for an
    // unknown company. It has another form than the duplicate above: 422 with "error" and
    // "message" in place of 409 with "detail".
    const auto refused = post(nowhere, Json::object(), root);
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.json()["error"], "invalid_value");
    EXPECT_EQ(refused.json()["message"],
              "Company already has a WhatsApp integration or the integration references invalid data.");
}

}  // namespace
