/*
 * Tests how calls are kept in an SQLite file: a call is stored, read back, listed, removed,
 * damaged on disk, and written by several threads at once. The helper make_call drives a new call
 * to a chosen state, and the fixture gives each test its own database path and store. Most checks
 * compare the live call with the one read back. Some tests also run SQL on the file behind the
 * store's back, to count rows, spoil a snapshot or raise a revision.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.hpp"
#include "infrastructure/call/call_snapshot_document.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using infrastructure::SQLiteCallRepository;
namespace document = infrastructure::call_snapshot_document;

namespace {

// A phone call with both participants, a conversation that has already translated, a telephone
// binding and nested metadata, moved along to `target`.
CallSessionPtr make_call(CallState target) {
    // Kept in a local as well as in the session, so that the turns recorded further down land in
    // the same conversation object the session holds.
    auto conversation = std::make_shared<ConversationSession>(TranslationMode::REALTIME);
    auto session = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Анна Петрова", "ru", "de", "realtime"),
        .conversation = conversation,
        .origin = CallOrigin::phone,
        .telephony_context = CallTelephonyContext::create_outbound(Uuid::random_v4(), Uuid::random_v4(),
                                                                   Uuid::random_v4(), "+421 900 123 456"),
        .metadata = Json{{"transcript", Json::array({Json{{"speaker", "operator"}, {"text", "Добрый день"}}})},
                         {"stt_latency_ms", 412.5}},
    });
    auto op = CallParticipant::create(ParticipantRole::OPERATOR, "Анна Петрова", "ru", Json{{"user_id", "u-1"}});
    auto client = CallParticipant::create(ParticipantRole::CLIENT, "Client", "de");
    session->participant_manager()->register_participant(op);
    session->participant_manager()->register_participant(client);
    // Only the operator is connected and muted; the client stays as created, so a restore that
    // mixed up the two participants or dropped their flags would show.
    op->connect();
    op->mute();

    // The states are passed through in order and each early return stops at the target, so a call
    // carries only what its stage has gathered: a created one has no transport call id, and a
    // connected one has no remembered translation.
    if (target == CallState::created) return session;
    session->start_connecting();
    session->assign_transport_call_id("dialog-42@pbx");
    if (target == CallState::connecting) return session;
    session->mark_connected();
    if (target == CallState::connected) return session;
    session->activate();
    conversation->remember("Добрый день", "Guten Tag");
    conversation->register_turn("operator", 0.75);
    if (target == CallState::active) return session;
    if (target == CallState::paused) {
        session->pause();
        return session;
    }
    if (target == CallState::completed) {
        session->complete();
    } else {
        // Reached by every target not handled above, which for the states listed in every_state
        // means failed alone.
        session->fail("  Remote party rejected the call.  ");
    }
    session->set_metadata("microphone_muted", true);
    return session;
}

// GoogleTest builds a new fixture object for each test, so no rows leak from one to the next.
// Members are constructed in declared order and destroyed in reverse: the path needs dir first,
// and the store is gone before dir is.
class CallStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path db = dir / "data/platform.sqlite3";
    SQLiteCallRepository store{db};
};

// The order counts: the list test creates its calls in this sequence and expects the paused one at
// index 4.
const std::vector<CallState> every_state{CallState::created, CallState::connecting, CallState::connected,
                                         CallState::active,  CallState::paused,     CallState::completed,
                                         CallState::failed};

}  // namespace

TEST_F(CallStoreTest, EveryStateRoundTripsWithEverythingACallCarries) {
    for (auto state : every_state) {
        auto call = make_call(state);
        store.upsert(*call);
        auto restored = store.get_by_id(call->call_id());
        ASSERT_TRUE(restored) << state.value();
        // Equal documents prove little about a field that write itself leaves out, since both
        // sides would lack it. The getters are therefore compared separately below.
        EXPECT_EQ(document::write(*restored), document::write(*call)) << state.value();
        EXPECT_EQ(restored->state(), state);
        EXPECT_EQ(restored->profile(), call->profile());
        EXPECT_EQ(restored->telephony_context(), call->telephony_context());
        // The conversation comes back with its state, statistics and memory.
        EXPECT_EQ(restored->conversation()->state(), call->conversation()->state());
        EXPECT_EQ(restored->conversation()->statistics(), call->conversation()->statistics());
        EXPECT_EQ(restored->conversation()->get_context(), call->conversation()->get_context());
        auto participants = restored->participants();
        ASSERT_EQ(participants.size(), 2u);
        EXPECT_TRUE(participants[0]->is_connected());
        EXPECT_TRUE(participants[0]->is_muted());
        EXPECT_EQ(participants[0]->participant_id(), call->participants()[0]->participant_id());
        EXPECT_EQ(participants[1]->language_code(), "de");
    }
}

TEST_F(CallStoreTest, ARestoredCallServesAsALiveOne) {
    auto active = make_call(CallState::active);
    store.upsert(*active);
    auto restored = store.get_by_id(active->call_id_as_string());
    // What the server does at start-up with a call a restart left unfinished.
    restored->fail("Backend restarted while call was active.");
    restored->set_metadata("reconciled_after_backend_restart", true);
    store.upsert(*restored);
    auto again = store.get_by_id(active->call_id());
    EXPECT_EQ(again->state(), CallState::failed);
    EXPECT_EQ(again->failure_reason(), "Backend restarted while call was active.");
    EXPECT_TRUE(again->conversation()->is_finished());
    EXPECT_EQ(again->get_metadata()["reconciled_after_backend_restart"], true);
    auto dict = again->to_dict();
    EXPECT_EQ(dict["telephony"]["remote_number"], "+421 900 123 456");
    EXPECT_EQ(dict["telephony"]["transport_call_id"], "dialog-42@pbx");
    EXPECT_EQ(dict["source_language"], active->source_language());
}

// The second upsert must update the same row, and the state filter must follow it: a completed
// call may no longer turn up among the active ones.
TEST_F(CallStoreTest, AnUpsertReplacesTheEarlierSnapshot) {
    auto call = make_call(CallState::active);
    store.upsert(*call);
    call->complete();
    store.upsert(*call);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) AS count FROM call_sessions"), 1);
    EXPECT_EQ(store.get_by_id(call->call_id())->state(), CallState::completed);
    EXPECT_EQ(store.list_calls(CallState::active).size(), 0u);
}

TEST_F(CallStoreTest, ListsAreNewestFirstAndFilterByState) {
    std::vector<CallSessionPtr> calls;
    for (auto state : every_state) {
        calls.push_back(make_call(state));
        // Keeps the creation times apart, so that newest first has one definite answer.
        std::this_thread::sleep_for(2ms);
    }
    // Stored newest first, the reverse of creation. A list sorted by latest write would come out
    // oldest first and fail the check below, where all[0] must be calls[6], the last one made.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) store.upsert(**it);
    auto all = store.list_calls();
    ASSERT_EQ(all.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(all[i]->call_id(), calls[calls.size() - 1 - i]->call_id());
    }
    auto paused = store.list_calls(CallState::paused);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0]->call_id(), calls[4]->call_id());
}

// Three outcomes are kept distinct: upper-case hex with spaces around it finds the call, a
// well-formed but unknown id gives null, and malformed or blank text throws.
TEST_F(CallStoreTest, LookUpTakesAnyWrittenFormAndRefusesMalformedText) {
    auto call = make_call(CallState::created);
    store.upsert(*call);
    std::string upper;
    for (char c : call->call_id().value().hex()) upper.push_back(static_cast<char>(std::toupper(c)));
    EXPECT_TRUE(store.get_by_id("  " + upper + " "));
    EXPECT_EQ(store.get_by_id(CallId::create()), nullptr);
    EXPECT_THROW(store.get_by_id("not-a-call-id"), ValueError);
    EXPECT_THROW(store.get_by_id("   "), ValueError);
}

TEST_F(CallStoreTest, RemoveDeletesTheSnapshotAndReportsAMissingOne) {
    auto call = make_call(CallState::completed);
    store.upsert(*call);
    store.remove(call->call_id());
    EXPECT_EQ(store.get_by_id(call->call_id()), nullptr);
    EXPECT_EQ(error_message<NotFoundError>([&] { store.remove(call->call_id()); }),
              "Call was not found: " + call->call_id_as_string() + ".");
}

TEST_F(CallStoreTest, ADamagedSnapshotIsAValueErrorNamingTheCall) {
    auto call = make_call(CallState::active);
    auto intact = make_call(CallState::completed);
    store.upsert(*intact);
    auto id = call->call_id_as_string();
    // Each statement spoils the snapshot in one way: text that is not JSON, a missing key, an
    // unknown state, a null, or a value of the wrong type. The id is bound to ?1, so the intact
    // call is left alone.
    struct Case {
        infrastructure::sqlite::Sql damage;
    } cases[] = {
        {"UPDATE call_sessions SET snapshot = '{not json' WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_remove(snapshot, '$.profile') WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_set(snapshot, '$.state', 'exploded') WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_set(snapshot, '$.started_at', NULL) WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_set(snapshot, '$.participants', 'many') WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_set(snapshot, '$.format', 'one') WHERE call_id = ?1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage.text());
        // Puts a whole snapshot back before the next damage. Otherwise the cases would pile up,
        // and json_remove would itself fail on the broken JSON left by the first one.
        store.upsert(*call);
        execute(db, c.damage, {id});
        auto message = error_message<ValueError>([&] { store.get_by_id(call->call_id()); });
        // With a start position of 0, rfind returns 0 only if the message begins with this prefix;
        // the detail after the colon is left open.
        EXPECT_EQ(message.rfind("Stored call " + id + " could not be read: ", 0), 0u) << message;
        // The whole store is read at start to fail what an earlier run left unfinished: a call it
        // cannot read there stops the start rather than stay unreconciled. Lists of the calls
        // routes leave such a call out by itself (they read it by its key).
        EXPECT_THROW(store.list_calls(), ValueError);
        // A damaged row must not get in the way of looking up another call by its key.
        EXPECT_EQ(store.get_by_id(intact->call_id())->call_id_as_string(), intact->call_id_as_string());
    }
}

// Every change to the metadata is followed by an upsert from the same thread, so a snapshot taken
// after the last change does reach the store. The final check fails if an earlier snapshot,
// delayed on its way, is allowed to overwrite it.
TEST_F(CallStoreTest, ConcurrentUpsertsOfOneCallKeepTheLastSnapshot) {
    auto call = make_call(CallState::active);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                {
                    // Holding the call's lock around the store must not deadlock against the
                    // other threads that are inside the store.
                    auto hold = call->hold();
                    // The value is different for each write, for example 307 for thread 3 at step
                    // 7, so a stale snapshot cannot pass for the last one.
                    call->set_metadata("writer", t * 100 + i);
                    // Even steps store while the lock is held; odd steps leave the block first,
                    // which releases it, so another thread may change the call before the upsert
                    // below.
                    if (i % 2 == 0) {
                        store.upsert(*call);
                        continue;
                    }
                }
                store.upsert(*call);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store.get_by_id(call->call_id())->get_metadata(), call->get_metadata());
}

TEST_F(CallStoreTest, AnOlderSnapshotNeverReplacesANewerOne) {
    auto call = make_call(CallState::active);
    store.upsert(*call);
    // The stored snapshot carries a revision above anything this process has handed out, as one
    // taken later (or by a later run) would.
    execute(db, "UPDATE call_sessions SET revision = revision + 1000000000");
    call->pause();
    // The outdated write is dropped without an exception, so the stored call remains active
    // although the one in memory is paused.
    store.upsert(*call);
    EXPECT_EQ(store.get_by_id(call->call_id())->state(), CallState::active);

    // A store built on that file continues above the stored revisions.
    SQLiteCallRepository next_run(db);
    call->complete();
    next_run.upsert(*call);
    EXPECT_EQ(next_run.get_by_id(call->call_id())->state(), CallState::completed);
}
