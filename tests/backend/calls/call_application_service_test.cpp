/*
 * Checks how CallApplicationService keeps its registry of live calls and its store of snapshots in
 * step, for calls made without telephony. A change is made on the live session first and then
 * written to the store, so the tests make reads or writes fail, or damage a stored row, and look
 * at both sides afterwards. A second service over the same store plays the part of a restarted
 * process. The last groups cover snapshots that cannot be read and unfinished calls left behind by
 * an earlier run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/calls/call_application_service.hpp"
#include "common/errors.hpp"
#include "domain/call/call_service.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "tests/backend/calls/call_service_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/stored_calls.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/log_capture.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::domain;
using namespace quorvel::testing;

namespace {

class LegacyCalls : public CallServiceTest {
protected:
    // Calls made here differ in name alone; the language pair is fixed, so the tests can tell
    // calls apart by id and order.
    CallDto legacy(const std::string& name = "Walk-in") { return service->create_call(name, "ru", "en"); }
};

TEST_F(LegacyCalls, ACallWithoutTelephonyIsActiveAtOnceAndStored) {
    // The padded name comes back trimmed, and the short mode \"live\" is reported as \"ai_live\".
    const CallDto call = service->create_call(" Walk-in ", "ru", "sk", "live", Json{{"desk", 3}});
    const Json json = call.to_dict();
    EXPECT_EQ(json["state"], "active");
    EXPECT_EQ(json["conversation"]["translation_mode"], "ai_live");
    EXPECT_EQ(json["user"]["user_name"], "Walk-in");
    EXPECT_TRUE(json["telephony"].is_null());
    EXPECT_EQ(json["metadata"], (Json{{"desk", 3}}));
    EXPECT_TRUE(service->list_participants(call.call_id()).empty());
    // The call is created and made active in one write, so the store does not see a state in
    // between.
    EXPECT_EQ(store->writes(call.call_id()), 1);
}

TEST_F(LegacyCalls, BadTextsAndLanguagesAreValueErrorsAndCreateNothing) {
    EXPECT_EQ(error_message<ValueError>([&] { service->create_call(" ", "ru", "en"); }), "user_name cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { service->create_call("A", "ru", " "); }),
              "target_language cannot be empty.");
    // For the next three cases just the error type is fixed: the same language on both sides, a
    // language code that is not supported, and an unknown mode.
    EXPECT_THROW(service->create_call("A", "ru", "ru"), ValueError);
    EXPECT_THROW(service->create_call("A", "ru", "xx"), ValueError);
    EXPECT_THROW(service->create_call("A", "ru", "en", "telepathy"), ValueError);
    // The registry is still empty after five refusals, so a refused call leaves no half-made
    // session behind.
    EXPECT_EQ(manager->calls_count(), 0u);
}

TEST_F(LegacyCalls, AStoreThatFailsOnWriteLeavesTheCallLiveAndReports) {
    store->fail_writes();
    EXPECT_EQ(error_message<CallOperationError>([&] { legacy(); }), "Call could not be persisted: disk I/O error");
    // The session enters the registry before its snapshot is written, and a failed write does not
    // take it out again. The caller gets an error although the call is running, so repeating the
    // request would start a second one.
    ASSERT_EQ(manager->calls_count(), 1u);
    EXPECT_TRUE(manager->list_sessions()[0]->is_active());
}

TEST_F(LegacyCalls, ParticipantsFollowTheManagersRulesAndAFinishedCallRefusesChanges) {
    const CallDto call = legacy();
    const Json op = service->create_participant(call.call_id(), "operator", "Anna", "ru");
    EXPECT_EQ(op["role"], "operator");
    // The \"language\" field carries the display name, while the code that was passed in is found
    // under \"language_code\".
    EXPECT_EQ(op["language"], "Русский");
    // A second operator is refused. Finding the prefix at position 0 means the message starts with
    // it; the rest comes from the underlying error and is left open here.
    EXPECT_EQ(error_message<CallOperationError>(
                  [&] { service->create_participant(call.call_id(), "operator", "Boris", "ru"); })
                  .rfind("Participant could not be created: ", 0),
              0u);
    EXPECT_EQ(error_message<CallOperationError>(
                  [&] { service->create_participant(call.call_id(), "pilot", "Boris", "ru"); })
                  .rfind("Participant could not be created: ", 0),
              0u);
    const std::string id = op["participant_id"];
    EXPECT_EQ(service->mute_participant(call.call_id(), id)["is_muted"], true);
    EXPECT_EQ(service->unmute_participant(call.call_id(), id)["is_muted"], false);
    EXPECT_EQ(service->change_participant_language(call.call_id(), id, "de")["language_code"], "de");

    // A well-formed id that belongs to nobody gives CallNotFoundError, while text that is no id at
    // all gives CallOperationError. The wording of the latter depends on the method:
    // get_participant names the id, mute_participant names the action that failed.
    const std::string unknown = Uuid::random_v4().to_string();
    EXPECT_EQ(error_message<CallNotFoundError>([&] { service->mute_participant(call.call_id(), unknown); }),
              "Participant was not found: " + unknown + ".");
    EXPECT_EQ(error_message<CallOperationError>([&] { service->get_participant(call.call_id(), "nope"); })
                  .rfind("Invalid participant ID: ", 0),
              0u);
    EXPECT_EQ(error_message<CallOperationError>([&] { service->mute_participant(call.call_id(), "nope"); })
                  .rfind("Participant could not be muted: ", 0),
              0u);
    EXPECT_EQ(error_message<CallOperationError>(
                  [&] { service->change_participant_language(call.call_id(), id, "klingon"); })
                  .rfind("Participant language could not be changed: ", 0),
              0u);

    // A connected participant cannot be removed. The connection is set on the live session itself,
    // and it has to be undone before the same removal succeeds.
    live(call.call_id())->participant_manager()->connect(id);
    EXPECT_EQ(error_message<CallOperationError>([&] { service->remove_participant(call.call_id(), id); })
                  .rfind("Participant could not be removed: ", 0),
              0u);
    live(call.call_id())->participant_manager()->disconnect(id);
    EXPECT_EQ(service->remove_participant(call.call_id(), id)["participant_id"], id);
    EXPECT_TRUE(service->list_participants(call.call_id()).empty());

    service->complete_call(call.call_id());
    // The finished call is refused before the blank role is even looked at.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->create_participant(call.call_id(), "", "x", "ru"); }),
              "Participants of a finished call cannot be changed.");
    // On a running call this unknown id gave CallNotFoundError. Getting the other error here shows
    // that the finished state is checked before the participant is looked up.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->mute_participant(call.call_id(), unknown); }),
              "Participants of a finished call cannot be changed.");
}

TEST_F(LegacyCalls, ListingMergesStoredAndLiveCallsNewestFirstWithTheLiveStateWinning) {
    // An earlier process's call, known only to the store, and older than every live call.
    auto earlier = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Earlier", "ru", "en"),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC),
        .created_at = utc_now() - std::chrono::hours(1),
    });
    // Both temporary CallService objects work on the same shared session, so the state outlives
    // them. The session goes to the store alone and is not registered with the manager.
    CallService(earlier).start();
    CallService(earlier).complete();
    store->upsert(*earlier);

    const CallDto first = legacy("First");
    const CallDto second = legacy("Second");
    service->complete_call(first.call_id());
    // The pause takes effect on the live session and then fails on the write, so the two sources
    // now disagree: paused in the registry, active in the store.
    store->fail_writes();
    // The live call moves on while its stored snapshot stays behind.
    EXPECT_THROW(service->pause_call(second.call_id()), CallOperationError);
    store->fail_writes(false);

    const auto all = service->list_calls();
    // Three entries, not five: two calls exist both live and stored and are merged by id, and the
    // earlier one comes from the store alone.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].call_id(), second.call_id());
    EXPECT_EQ(all[0].state(), "paused");
    EXPECT_EQ(all[1].call_id(), first.call_id());
    EXPECT_EQ(all[2].call_id(), earlier->call_id_as_string());

    // \"finished\" is a group rather than a single state; here it matches the first call and the
    // earlier one, both completed. The next line shows that the case of the filter does not
    // matter.
    const auto completed = service->list_calls("finished");
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(service->list_calls("Paused").size(), 1u);
    EXPECT_EQ(error_message<ValueError>([&] { service->list_calls("ringing"); }),
              "Invalid call state filter: 'ringing'.");
    // An empty filter is an error and does not mean an unfiltered list; for that the argument is
    // left out.
    EXPECT_EQ(error_message<ValueError>([&] { service->list_calls(""); }), "Invalid call state filter: ''.");

    // If the store cannot be read the whole listing fails, instead of passing off the live calls
    // as the complete list.
    store->fail_reads();
    EXPECT_EQ(error_message<CallOperationError>([&] { service->list_calls(); }),
              "Persisted calls could not be loaded: database is locked");
}

TEST_F(LegacyCalls, ReadingAndRemovingWorkOnLiveCallsAndStoredSnapshots) {
    const CallDto active = legacy();
    // Text that is no valid id is a ValueError, unlike a valid id with no call behind it.
    EXPECT_THROW(service->get_call("abc"), ValueError);
    const std::string unknown = Uuid::random_v4().to_string();
    EXPECT_EQ(error_message<CallNotFoundError>([&] { service->get_call(unknown); }),
              "Call was not found: " + unknown + ".");

    // Removal is refused while the call is active, and the refusal must leave it registered, as
    // the line after it checks.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->remove_call(active.call_id()); }),
              "Call could not be removed: Active call cannot be removed. Complete or fail it first.");
    EXPECT_TRUE(manager->contains(active.call_id()));

    service->complete_call(active.call_id());
    // The removed call is returned in its last state, so a caller can still show it after it is
    // gone.
    EXPECT_EQ(service->remove_call(active.call_id()).state(), "completed");
    EXPECT_FALSE(manager->contains(active.call_id()));
    // get_call also looks in the store, so this error proves that the snapshot was deleted along
    // with the registry entry.
    EXPECT_EQ(error_message<CallNotFoundError>([&] { service->get_call(active.call_id()); }),
              "Call was not found: " + active.call_id() + ".");
}

TEST_F(LegacyCalls, AfterARestartStoredCallsAreReadableButNotOperable) {
    const CallDto ended = legacy();
    service->complete_call(ended.call_id());
    // A new process: a fresh registry over the same store.
    auto restarted_manager = std::make_shared<CallManager>();
    // Both services share the store but not the registry, so the new one knows the ended call just
    // as a snapshot.
    CallApplicationService restarted(restarted_manager, store);

    EXPECT_EQ(restarted.get_call(ended.call_id()).state(), "completed");
    EXPECT_EQ(restarted.list_calls().size(), 1u);
    // Reading falls back to the store, whereas pausing, completing and removing need a live
    // session. A stored call therefore gives them the same error as an id that does not exist.
    const std::string missing = "Call was not found: " + ended.call_id() + ".";
    EXPECT_EQ(error_message<CallNotFoundError>([&] { restarted.pause_call(ended.call_id()); }), missing);
    EXPECT_EQ(error_message<CallNotFoundError>([&] { restarted.complete_call(ended.call_id()); }), missing);
    EXPECT_EQ(error_message<CallNotFoundError>([&] { restarted.remove_call(ended.call_id()); }), missing);
    // Clearing starts from the registry too, so finished snapshots of an earlier process stay in
    // the store.
    EXPECT_TRUE(restarted.clear_finished_calls().empty());

    store->fail_reads();
    EXPECT_EQ(error_message<CallOperationError>([&] { restarted.get_call(ended.call_id()); }),
              "Persisted call could not be loaded: database is locked");
}

TEST_F(LegacyCalls, ReleaseListenersHearOfCallsThatFinishOrLeaveTheRegistry) {
    std::vector<std::string> heard;
    service->add_call_release_listener([&](const std::string& id) { heard.push_back(id); });
    const CallDto running = legacy("Running");
    const CallDto completed = legacy("Completed");
    const CallDto failed = legacy("Failed");
    // A pause keeps the call in the registry and unfinished, so the listener must stay silent.
    service->pause_call(running.call_id());
    EXPECT_TRUE(heard.empty());
    service->complete_call(completed.call_id());
    service->fail_call(failed.call_id(), "Line dropped.");
    // Searching the list instead of comparing it leaves open in which order the listener hears of
    // the calls, and whether it hears of one more than once.
    EXPECT_NE(std::find(heard.begin(), heard.end(), completed.call_id()), heard.end());
    EXPECT_NE(std::find(heard.begin(), heard.end(), failed.call_id()), heard.end());
    EXPECT_EQ(std::find(heard.begin(), heard.end(), running.call_id()), heard.end());
    heard.clear();
    // With false as the second argument a call that is merely paused can be removed. Here the
    // exact comparison holds: the listener hears of it once.
    service->remove_call(running.call_id(), false);
    EXPECT_EQ(heard, std::vector<std::string>{running.call_id()});
}

TEST_F(LegacyCalls, ClearingFinishedCallsRemovesThemFromRegistryAndStore) {
    const CallDto completed = legacy("Completed");
    const CallDto failed = legacy("Failed");
    const CallDto running = legacy("Running");
    service->complete_call(completed.call_id());
    service->fail_call(failed.call_id(), "line dropped");

    const auto removed = service->clear_finished_calls();
    ASSERT_EQ(removed.size(), 2u);
    // The completed call comes before the failed one, which is the order in which they were
    // created and also finished.
    EXPECT_EQ(removed[0].call_id(), completed.call_id());
    EXPECT_EQ(removed[1].call_id(), failed.call_id());
    EXPECT_TRUE(manager->contains(running.call_id()));
    // The listing merges in stored calls, so a single entry shows that both snapshots are gone as
    // well, not just the registry entries.
    const auto listed = service->list_calls();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].call_id(), running.call_id());

    // A snapshot that cannot be deleted is reported; the call has left the registry all the same.
    service->complete_call(running.call_id());
    // Writes start failing after the call has been completed, so the completion is stored and the
    // deletion is the step that fails.
    store->fail_writes();
    EXPECT_EQ(error_message<CallOperationError>([&] { service->remove_call(running.call_id()); }),
              "Persisted call could not be deleted: disk I/O error");
    EXPECT_FALSE(manager->contains(running.call_id()));
}

class StoredCallLists : public CallServiceTest {};

TEST_F(StoredCallLists, AStoredCallThatCannotBeReadIsLoggedAndLeftOutWhileTheRestIsListed) {
    // The intact call is the control: it must appear in every round, whatever is done to the other
    // row.
    const auto intact = call_in_state(CallState::completed);
    store->upsert(*intact);
    const auto damaged = call_in_state(CallState::completed);
    const std::string id = damaged->call_id_as_string();
    // The damage goes to three depths: text that is not JSON, valid JSON with a string where the
    // participants belong, and valid JSON with a number as the start time. The id is bound to ?1,
    // so the intact row is not touched.
    struct Case {
        infrastructure::sqlite::Sql damage;
    } cases[] = {
        {"UPDATE call_sessions SET snapshot = '{not json' WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_set(snapshot, '$.participants', 'many') WHERE call_id = ?1"},
        {"UPDATE call_sessions SET snapshot = json_set(snapshot, '$.started_at', 17) WHERE call_id = ?1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage.text());
        // Writing the call again restores a sound snapshot, so a round tests its own damage alone.
        // Without this the second statement would run json_set on the malformed text left by the
        // first, and SQLite would reject it.
        store->upsert(*damaged);
        execute(dir / "platform.sqlite3", c.damage, {id});
        // A fresh capture for each round keeps warnings from earlier rounds out of the count
        // below.
        LogCapture log;
        const auto listed = service->list_calls(CallListQuery{});
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].to_dict()["call_id"], intact->call_id_as_string());
        const auto skipped = log.starting_with("[call-telephony] WARNING stored call " + id + " is left out of the list: ");
        EXPECT_EQ(skipped.size(), 1u);
    }
}

class Reconciliation : public CallServiceTest {};

TEST_F(Reconciliation, FailsOnlyUnfinishedCallsThatAreNotLive) {
    const auto active = call_in_state(CallState::active);
    const auto paused = call_in_state(CallState::paused);
    const auto completed = call_in_state(CallState::completed);
    const auto running_here = call_in_state(CallState::active);
    for (const auto& call : {active, paused, completed, running_here}) store->upsert(*call);
    // Its stored state is active, just like that of the first call; being registered with the
    // manager is what spares it.
    manager->register_call(running_here, std::make_shared<CallService>(running_here));

    const auto reconciled = service->reconcile_stale_persisted_calls();

    ASSERT_EQ(reconciled.size(), 2u);
    for (const auto& call : {active, paused}) {
        // The results are read back from the store rather than from the returned list, which
        // proves that the failed state was written.
        const auto stored = store->get_by_id(call->call_id());
        EXPECT_EQ(stored->state(), CallState::failed);
        EXPECT_EQ(stored->failure_reason(), "Backend restarted while call was active.");
        EXPECT_EQ(stored->get_metadata()["reconciled_after_backend_restart"], true);
        EXPECT_EQ(stored->get_metadata()["source"], "desktop");
        // Reconciliation corrects the snapshots without bringing the calls back to life, so they
        // stay out of the registry.
        EXPECT_FALSE(manager->contains(call->call_id()));
    }
    EXPECT_EQ(store->get_by_id(completed->call_id())->state(), CallState::completed);
    EXPECT_EQ(store->get_by_id(running_here->call_id())->state(), CallState::active);
    // The calls failed by the first run now count as finished, so a second run finds nothing to
    // do.
    EXPECT_TRUE(service->reconcile_stale_persisted_calls().empty());
    // The blank argument is refused even though no call is left that could need it.
    EXPECT_THROW(service->reconcile_stale_persisted_calls("  "), ValueError);
}

TEST_F(Reconciliation, AStoreThatCannotBeReadOrWrittenFailsTheReconciliation) {
    // The call has to be stored before writes are made to fail, or there would be nothing to
    // reconcile.
    store->upsert(*call_in_state(CallState::active));
    store->fail_writes();
    EXPECT_EQ(error_message<CallOperationError>([&] { service->reconcile_stale_persisted_calls(); }),
              "Call could not be persisted: disk I/O error");
    store->fail_writes(false);
    {
        // A snapshot damaged behind the store's back.
        infrastructure::sqlite::Connection db(dir / "platform.sqlite3", infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
        // The store holds a single call, so no WHERE clause is needed. The enclosing block ends
        // the connection's life before the service reads the row.
        db.execute("UPDATE call_sessions SET snapshot = '{not json'");
    }
    // Unlike the listing, which skips a damaged snapshot, reconciliation fails as a whole. The
    // message is kept in a variable so that it can be printed if the prefix does not match.
    const std::string message =
        error_message<CallOperationError>([&] { service->reconcile_stale_persisted_calls(); });
    EXPECT_EQ(message.rfind("Persisted calls could not be reconciled: ", 0), 0u) << message;
}

TEST_F(Reconciliation, WithoutAStoreThereIsNothingToReconcile) {
    // The service is built without a store: reconciling returns an empty list rather than an
    // error, and calls can still be created in memory.
    CallApplicationService storeless(std::make_shared<CallManager>());
    EXPECT_TRUE(storeless.reconcile_stale_persisted_calls().empty());
    EXPECT_EQ(storeless.create_call("A", "ru", "en").state(), "active");
}

}  // namespace
