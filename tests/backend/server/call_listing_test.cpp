// Calls read by company over the running server: the list and the summary of one company never
// show another's calls, pages are validated, and calls without telephony count against the company
// of the account that created them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/platform_users/platform_user.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/stored_calls.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

// These tests run a server with two companies, one of them with two operators, and read calls back
// over HTTP with different tokens to see who gets what. Phone calls are written straight into the
// database through the repository, while calls without telephony go through the POST route, so the
// two kinds reach the server by different paths. Small helpers turn sign-up answers and tokens
// into the ids a stored call needs, and reduce a list answer to its call ids. The setup order
// matters: limits go into the environment before the server starts, and a company must exist
// before its operators are added and logged in.
class CallListing : public BackendServerTest {
protected:
    void SetUp() override {
        // With a cap of 2, the capacity test meets its refusal on the third call, and the 9 comes
        // back there as the Retry-After header.
        env.set("CALL_MAX_LEGACY_CALLS_PER_COMPANY", "2").set("CALL_LIMIT_RETRY_AFTER_SECONDS", "9");
        start();
        acme = sign_up("acme");
        other = sign_up("other");
        add_employee(acme.company["company_id"], PlatformUserRole::OPERATOR, "op1@acme.test");
        add_employee(acme.company["company_id"], PlatformUserRole::OPERATOR, "op2@acme.test");
        operator1 = login("op1@acme.test", STRONG_PASSWORD);
        operator2 = login("op2@acme.test", STRONG_PASSWORD);
    }

    Uuid company_of(const SignedUp& company) const {
        return Uuid::parse(company.company["company_id"].get<std::string>());
    }
    // A login leaves the test with only a token, so the account id is asked from the server
    // itself.
    Uuid account_of(const std::string& token) {
        return Uuid::parse(get("/api/auth/me", token).json()["account"]["account_id"].get<std::string>());
    }

    // A finished phone call an earlier run stored, placed by the operator account.
    std::string stored_call(const Uuid& company, const Uuid& operator_account, int minute) {
        // The minute sets the order of the calls in time: a call stored with minute 3 is later
        // than one with minute 1.
        const auto call = company_phone_call(company, operator_account, minute_of_the_day(minute));
        // The write goes past the running server, which therefore knows the call only from the
        // database. The summary check below depends on that.
        infrastructure::SQLiteCallRepository(database()).upsert(*call);
        return call->call_id_as_string();
    }

    // Keeps the order of the answer, so a comparison checks the sorting as well as which calls are
    // present.
    static std::vector<std::string> ids(const HttpTestResponse& response) {
        std::vector<std::string> out;
        for (const auto& call : response.json()) out.push_back(call["call_id"]);
        return out;
    }

    // The body names neither company nor account, so the token alone tells the server who the
    // creator is.
    HttpTestResponse create_legacy_call(const std::string& token) {
        return post("/api/v1/calls",
                    Json{{"user_name", "Desk"}, {"source_language", "ru"}, {"target_language", "de"}}, token);
    }

    SignedUp acme, other;
    std::string operator1, operator2;
};

TEST_F(CallListing, EachCompanySeesOnlyItsOwnCallsPageByPage) {
    const Uuid op1 = account_of(operator1), op2 = account_of(operator2);
    const std::string a1 = stored_call(company_of(acme), op1, 1), a2 = stored_call(company_of(acme), op2, 2),
                      a3 = stored_call(company_of(acme), op1, 3);
    const std::string o1 = stored_call(company_of(other), account_of(other.token), 4);

    // Newest first: minutes 3, 2 and 1 give a3, a2, a1. The company's own account sees the calls
    // of both operators, an operator only those placed from its account.
    EXPECT_EQ(ids(get("/api/v1/calls", acme.token)), (std::vector<std::string>{a3, a2, a1}));
    EXPECT_EQ(ids(get("/api/v1/calls", other.token)), std::vector<std::string>{o1});
    EXPECT_EQ(ids(get("/api/v1/calls", operator1)), (std::vector<std::string>{a3, a1}));
    EXPECT_EQ(ids(get("/api/v1/calls", operator2)), std::vector<std::string>{a2});
    EXPECT_EQ(ids(get("/api/v1/calls?limit=2", acme.token)), (std::vector<std::string>{a3, a2}));
    // Offset 2 skips a3 and a2, so the second page holds one call although the limit allows two.
    EXPECT_EQ(ids(get("/api/v1/calls?limit=2&offset=2", acme.token)), std::vector<std::string>{a1});
    // All three stored calls are finished, so the filter keeps them and offset 1 drops only a3.
    EXPECT_EQ(ids(get("/api/v1/calls?state=finished&offset=1", acme.token)), (std::vector<std::string>{a2, a1}));
    EXPECT_EQ(ids(get("/api/v1/calls?state=active", acme.token)), std::vector<std::string>{});

    // A stored call of another company stays out of reach by id as well.
    EXPECT_EQ(get("/api/v1/calls/" + a1, other.token).status, 403);
    EXPECT_EQ(get("/api/v1/calls/" + o1, operator1).status, 403);
    EXPECT_EQ(get("/api/v1/calls/" + a2, operator1).status, 403);
    EXPECT_EQ(get("/api/v1/calls/" + a1, operator1).status, 200);
    for (const auto& token : {acme.token, other.token, operator1}) {
        // The summary stays at zero although the list shows these calls: it does not count calls
        // that exist only in the database.
        EXPECT_EQ(get("/api/v1/calls/summary", token).json()["calls_count"], 0);
    }
}

TEST_F(CallListing, PagesAndStatesOutsideTheirRulesAreRefusedByName) {
    // The numbers sit one step outside the accepted ranges: 0 and 201 around 1 to 200 for the
    // limit, -1 and 100001 around 0 to 100000 for the offset.
    struct Case {
        std::string query;
        Json loc;
        std::string message;
    } cases[] = {
        {"limit=0", Json::array({"query", "limit"}), "Input should be greater than or equal to 1"},
        {"limit=201", Json::array({"query", "limit"}), "Input should be less than or equal to 200"},
        {"limit=ten", Json::array({"query", "limit"}),
         "Input should be a valid integer, unable to parse string as an integer"},
        {"offset=-1", Json::array({"query", "offset"}), "Input should be greater than or equal to 0"},
        {"offset=100001", Json::array({"query", "offset"}), "Input should be less than or equal to 100000"},
    };
    for (const auto& c : cases) {
        const auto refused = get("/api/v1/calls?" + c.query, acme.token);
        ASSERT_EQ(refused.status, 422) << c.query << " " << refused.body;
        EXPECT_EQ(refused.json()["detail"][0]["loc"], c.loc) << c.query;
        EXPECT_EQ(refused.json()["detail"][0]["msg"], c.message) << c.query;
    }
    // The refused state is named with its control characters escaped, never raw.
    for (const auto& [query, named] : std::vector<std::pair<std::string, std::string>>{
             {"%00", "'\\x00'"}, {"ringing%0D%0AX-Injected:%201", "'ringing\\r\\nX-Injected: 1'"}, {"nope", "'nope'"}}) {
        // The query is percent-encoded: %0D%0A reaches the server as carriage return and line
        // feed, and %201 as a space followed by a 1. The message must show the decoded text in
        // escaped form.
        const auto refused = get("/api/v1/calls?state=" + query, acme.token);
        ASSERT_EQ(refused.status, 422) << query;
        EXPECT_EQ(refused.json()["error"], "invalid_value");
        EXPECT_EQ(refused.json()["message"], "Invalid call state filter: " + named + ".") << query;
    }
}

TEST_F(CallListing, CallsWithoutTelephonyCountAgainstTheCreatorsCompany) {
    const auto first = create_legacy_call(operator1);
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_EQ(create_legacy_call(acme.token).status, 201);
    // This operator has created nothing yet. It is refused because the calls of its colleague and
    // of the company's account already fill the shared cap of 2.
    const auto refused = create_legacy_call(operator2);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json()["error"], "call_capacity_reached");
    EXPECT_EQ(refused.header("Retry-After"), "9");
    // Another company still creates its own.
    EXPECT_EQ(create_legacy_call(other.token).status, 201);

    // The record and the access rule stay as they were; the creator is kept beside the call.
    const Json call = first.json();
    EXPECT_TRUE(call["telephony"].is_null());
    // Even the creator is refused here, since the call has no telephony part that ties it to a
    // company.
    EXPECT_EQ(get("/api/v1/calls/" + call["call_id"].get<std::string>(), operator1).status, 403);
    const auto creator = infrastructure::SQLiteCallRepository(database())
                             .creator_of(domain::CallId::restore(call["call_id"].get<std::string>()));
    // The creator is optional, so the test must stop here before the lines below dereference an
    // empty value.
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->company_id, company_of(acme));
    EXPECT_EQ(creator->account_id, account_of(operator1));
    // No company lists or counts them.
    for (const auto& token : {acme.token, other.token, operator1}) {
        EXPECT_EQ(get("/api/v1/calls", token).json().size(), 0u);
        EXPECT_EQ(get("/api/v1/calls/summary", token).json()["calls_count"], 0);
    }
}

}  // namespace
