// The call store read by company: the company and operator columns, their migration from the
// snapshots of an older database, paging keys and the creator of calls without telephony.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "domain/call/call_service.hpp"
#include "infrastructure/call/call_snapshot_document.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/stored_calls.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::testing;
using infrastructure::SQLiteCallRepository;

namespace {

// The tests read a larger minute as a newer call, so the order they expect follows from the
// numbers passed here and not from the clock. With completed set to false the call stays active,
// which the state filter cases rely on.
CallSessionPtr phone_call(const Uuid& company, const Uuid& operator_account, int minute, bool completed = true) {
    return company_phone_call(company, operator_account, minute_of_the_day(minute), completed);
}

// The fields name no telephony, so this call belongs to no company and its record shows telephony
// as null. It is started, so it has a live state like any other stored call.
CallSessionPtr legacy_call() {
    auto call = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Desk", "ru", "de", "classic"),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC),
        .origin = CallOrigin::desktop,
    });
    // The service works on the shared call, so the temporary may go once start returns; the caller
    // gets the same started object.
    CallService(call).start();
    return call;
}

// Keeps the store's order, so comparing the result with a list checks the sorting as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<StoredCallKey>& keys) {
    std::vector<std::string> ids;
    for (const auto& key : keys) ids.push_back(key.call_id);
    return ids;
}

// Each test gets a fixture object of its own, and with it a fresh directory, database path and set
// of random ids, so rows of one test are not seen by another.
class CallStoreByCompany : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path db = dir / "platform.sqlite3";
    Uuid acme = Uuid::random_v4(), other = Uuid::random_v4();
    Uuid anna = Uuid::random_v4(), boris = Uuid::random_v4(), carl = Uuid::random_v4();
};

}  // namespace

TEST_F(CallStoreByCompany, KeysAreTheScopesOwnNewestFirstAndOnlyAsManyAsAsked) {
    SQLiteCallRepository store(db);
    const auto a1 = phone_call(acme, anna, 1), a2 = phone_call(acme, boris, 2), a3 = phone_call(acme, anna, 3);
    // The newest call of acme is the unfinished one, so a list that dropped active calls or sorted
    // them apart would show at the head of the company case.
    const auto active = phone_call(acme, anna, 4, false);
    const auto o1 = phone_call(other, carl, 5);
    for (const auto& call : {a1, a2, a3, active, o1}) store.upsert(*call);
    // Belongs to no company, so no scoped case may list it. The unscoped case asks for completed
    // calls, which leaves this merely started one out as well.
    store.upsert(*legacy_call());

    // An empty state means calls in every state, and an operator narrows the company rather than
    // replacing it: anna under the other company gives nothing. For "first two" the calls of acme
    // stand at minutes 4, 3, 2 and 1, so a limit of 2 leaves active and a3.
    struct Case {
        const char* name;
        CallListScope scope;
        std::optional<CallState> state;
        std::size_t max_count;
        std::vector<CallSessionPtr> expected;
    } cases[] = {
        {"company", {.company_id = acme}, std::nullopt, 10, {active, a3, a2, a1}},
        {"other company", {.company_id = other}, std::nullopt, 10, {o1}},
        {"operator", {.company_id = acme, .operator_account_id = anna}, std::nullopt, 10, {active, a3, a1}},
        {"operator of another company", {.company_id = other, .operator_account_id = anna}, std::nullopt, 10, {}},
        {"state", {.company_id = acme}, CallState::completed, 10, {a3, a2, a1}},
        {"operator and state", {.company_id = acme, .operator_account_id = anna}, CallState::active, 10, {active}},
        {"first two", {.company_id = acme}, std::nullopt, 2, {active, a3}},
        {"nothing asked", {.company_id = acme}, std::nullopt, 0, {}},
        {"unscoped", {}, CallState::completed, 10, {o1, a3, a2, a1}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected;
        for (const auto& call : c.expected) expected.push_back(call->call_id_as_string());
        EXPECT_EQ(ids_of(store.list_call_keys(c.scope, c.state, c.max_count)), expected) << c.name;
    }
    // A key carries the creation time as ISO text beside the id. With a limit of 1 the first key
    // is that of the newest call, the active one at minute 4.
    EXPECT_EQ(store.list_call_keys({.company_id = acme}, std::nullopt, 1)[0].created_at,
              to_iso(active->created_at()));
}

TEST_F(CallStoreByCompany, TheCreatorOfACallWithoutTelephonyStaysBesideItAndOutOfItsRecord) {
    SQLiteCallRepository store(db);
    const auto call = legacy_call();
    // The creator is handed over apart from the call, because a call without telephony has no
    // company or operator of its own to read.
    store.upsert_created(*call, CallCreator{acme, anna});
    // Changes the snapshot, so the plain upsert that follows really rewrites the row; the creator
    // has to survive that.
    call->set_metadata("note", "changed later");
    store.upsert(*call);

    const auto creator = store.creator_of(call->call_id());
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->company_id, acme);
    EXPECT_EQ(creator->account_id, anna);
    const Json record = store.get_by_id(call->call_id())->to_dict();
    EXPECT_TRUE(record["telephony"].is_null());
    // Searches the whole serialized record and not just telephony, so the company id may not turn
    // up under any other key either.
    EXPECT_EQ(record.dump().find(acme.to_string()), std::string::npos);
    // Counted for its creator, it is listed for no company: no company account may see it.
    EXPECT_TRUE(store.list_call_keys({.company_id = acme}, std::nullopt, 10).empty());

    // This call names acme and anna in its telephony but was stored without a creator. The creator
    // is not derived from those fields, so asking for it gives nothing.
    const auto phone = phone_call(acme, anna, 7);
    store.upsert(*phone);
    EXPECT_FALSE(store.creator_of(phone->call_id()));
}

TEST_F(CallStoreByCompany, AnOlderDatabaseGetsItsCompanyColumnsFilledFromTheSnapshots) {
    // The table as servers wrote it before calls were kept by company.
    execute(db,
            "CREATE TABLE call_sessions (call_id TEXT PRIMARY KEY, state TEXT NOT NULL, created_at TEXT NOT NULL,"
            " updated_at TEXT NOT NULL, revision INTEGER NOT NULL, snapshot TEXT NOT NULL)");
    // Writes a row the old way, past the store. The third value fills both created_at and
    // updated_at, and the revision is fixed at 1, so four values serve six columns.
    const auto put = [&](const CallSessionPtr& call, const std::string& snapshot) {
        execute(db,
                "INSERT INTO call_sessions (call_id, state, created_at, updated_at, revision, snapshot)"
                " VALUES (?1, ?2, ?3, ?3, 1, ?4)",
                {call->call_id_as_string(), std::string(call->state().value()), to_iso(call->created_at()), snapshot});
    };
    const auto a1 = phone_call(acme, anna, 1), a2 = phone_call(acme, boris, 2), o1 = phone_call(other, carl, 3);
    // Company and operator exist only inside the JSON here, as the table has no columns for them.
    // What the lists return later must therefore have been read out of the snapshots.
    for (const auto& call : {a1, a2, o1}) put(call, json_dumps(infrastructure::call_snapshot_document::write(*call)));
    const auto legacy = legacy_call();
    put(legacy, json_dumps(infrastructure::call_snapshot_document::write(*legacy)));
    // The object names acme, but its row holds text that does not parse, so no company can be
    // taken from it. At minute 4 it would head the list of acme if it were filled in.
    const auto damaged = phone_call(acme, anna, 4);
    put(damaged, "{not json");

    SQLiteCallRepository store(db);  // a damaged row must not stop the start

    // Minute 2 comes before minute 1, and neither the damaged row nor the legacy one appears.
    EXPECT_EQ(ids_of(store.list_call_keys({.company_id = acme}, std::nullopt, 10)),
              (std::vector<std::string>{a2->call_id_as_string(), a1->call_id_as_string()}));
    EXPECT_EQ(ids_of(store.list_call_keys({.company_id = acme, .operator_account_id = boris}, std::nullopt, 10)),
              std::vector<std::string>{a2->call_id_as_string()});
    EXPECT_EQ(ids_of(store.list_call_keys({.company_id = other}, std::nullopt, 10)),
              std::vector<std::string>{o1->call_id_as_string()});
    // The lookup by company and by operator each need an index, and an older table gets both when
    // it is opened.
    std::vector<std::string> indexes;
    for (const auto& index : named_indexes(db, "call_sessions")) indexes.push_back(index.name);
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_call_sessions_company"), indexes.end());
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_call_sessions_operator"), indexes.end());

    // Opening it again changes nothing, and new snapshots keep the columns current.
    SQLiteCallRepository again(db);
    // Two readable calls of acme were migrated and this one is added, which makes three; the
    // damaged row is still not counted.
    again.upsert(*phone_call(acme, anna, 9));
    EXPECT_EQ(again.list_call_keys({.company_id = acme}, std::nullopt, 10).size(), 3u);
}

TEST_F(CallStoreByCompany, APageOfCallsIsReadAtOnceAndADamagedSnapshotFailsOnlyItsOwnEntry) {
    SQLiteCallRepository store(db);
    const auto a1 = phone_call(acme, anna, 1), a2 = phone_call(acme, boris, 2), damaged = phone_call(acme, anna, 3);
    const auto o1 = phone_call(other, carl, 4);
    for (const auto& call : {a1, a2, damaged, o1}) store.upsert(*call);
    // The row and its id stay intact and only the snapshot is spoiled, so the lookup finds the
    // call and fails while reading it.
    execute(db, "UPDATE call_sessions SET snapshot = '{not json' WHERE call_id = ?1", {damaged->call_id_as_string()});

    const std::string missing = Uuid::random_v4().to_string();
    // Four ids are asked for and three entries come back: a2, damaged and a1. An id without a row
    // gets no entry at all, while a row that cannot be read gets an entry with an error. The
    // stored o1 was not asked for and stays out.
    const auto found = store.get_many({a2->call_id_as_string(), damaged->call_id_as_string(), missing,
                                       a1->call_id_as_string()});
    ASSERT_EQ(found.size(), 3u);  // nothing for the id that was never stored, and no call that was not asked for
    for (const auto& call : {a1, a2}) {
        const auto& entry = found.at(call->call_id_as_string());
        ASSERT_TRUE(entry.call);
        // Comparing the full dictionaries checks that a call comes through storing and reading
        // unchanged.
        EXPECT_EQ(entry.call->to_dict(), call->to_dict());
    }
    const auto& broken = found.at(damaged->call_id_as_string());
    EXPECT_FALSE(broken.call);
    // rfind from position 0 tests for a prefix. The text after it comes from the parser and is
    // left open.
    EXPECT_EQ(broken.error.rfind("Stored call " + damaged->call_id_as_string() + " could not be read: ", 0), 0u)
        << broken.error;
    EXPECT_TRUE(store.get_many({}).empty());
}
