/*
 * Checks CallManager, the registry that keeps each call session together with its service and
 * finds them by call id. The Registry fixture fills it with one call per state, so the counts,
 * lists, refusals and removals can be worked out by hand. Ending a call through the manager goes
 * to its service and leaves the call registered until remove or clear_finished takes it out. The
 * last test runs registration, lookup, ending and clearing from several threads at once.
 */
#include "domain/call/call_manager.hpp"

#include <atomic>
#include <thread>

#include "common/text.hpp"
#include "domain/call/call_factory.hpp"
#include "tests/domain/call/call_session_fixture.hpp"
#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::domain::testing::CallFixture;

namespace {

// The order must follow the numeric values of CallState, because the fixture uses a state as an
// index into the calls it registered in this order.
const CallState kAllStates[] = {CallState::created, CallState::connecting, CallState::connected, CallState::active,
                                CallState::paused,  CallState::completed,  CallState::failed};

// Each call makes a new service over the given session; the manager accepts the pair only when
// both refer to the same session.
std::shared_ptr<CallService> serve(std::shared_ptr<CallSession> session) {
    return std::make_shared<CallService>(std::move(session));
}

// Comparing ids rather than pointers makes a failed list check readable, and keeps the order part
// of the comparison.
std::vector<std::string> ids_of(const std::vector<std::shared_ptr<CallSession>>& sessions) {
    std::vector<std::string> out;
    for (const auto& session : sessions) out.push_back(session->call_id_as_string());
    return out;
}

// One registered call in each of the seven states, in state order.
struct Registry : ::testing::Test {
    void SetUp() override {
        for (CallState state : kAllStates) {
            auto session = f.session_in(state);
            manager.register_call(session, serve(session));
            by_state.push_back(session);
        }
    }
    // Finds a call by the state it started in. Its id stays here even after the call changes state
    // or leaves the manager.
    std::string id(CallState::Value state) const { return by_state[state]->call_id_as_string(); }

    CallFixture f;
    CallManager manager;
    std::vector<std::shared_ptr<CallSession>> by_state;
};

}  // namespace

TEST_F(Registry, CountsAndListsByState) {
    // Comparing the written text pins the order of the keys as well as the numbers. Of the seven
    // calls, completed and failed make the two finished ones, while created, connecting and
    // connected count only in the total.
    EXPECT_EQ(manager.get_summary().dump(),
              R"({"calls_count":7,"active_calls_count":1,"paused_calls_count":1,"finished_calls_count":2})");
    EXPECT_EQ(manager.calls_count(), 7u);
    EXPECT_EQ(manager.active_calls_count(), 1u);
    EXPECT_EQ(manager.paused_calls_count(), 1u);
    EXPECT_EQ(manager.finished_calls_count(), 2u);
    EXPECT_EQ(ids_of(manager.list_sessions()), ids_of(by_state));
    EXPECT_EQ(ids_of(manager.list_active_sessions()), (std::vector<std::string>{id(CallState::active)}));
    EXPECT_EQ(ids_of(manager.list_paused_sessions()), (std::vector<std::string>{id(CallState::paused)}));
    EXPECT_EQ(ids_of(manager.list_finished_sessions()),
              (std::vector<std::string>{id(CallState::completed), id(CallState::failed)}));
}

TEST_F(Registry, FindsACallByAnyWrittenFormOfItsId) {
    std::string canonical = id(CallState::active);
    auto session = by_state[CallState::active];
    // The same id in its usual form, in capitals, as hex, with blanks around it, and in capitals
    // inside braces. The list lives as long as the loop, so the reference to each form stays
    // valid.
    for (const std::string& form : {canonical, text::upper(canonical), session->call_id().value().hex(),
                                    "  " + canonical + "\t", "{" + text::upper(canonical) + "}"}) {
        EXPECT_EQ(manager.get_session(form), session) << form;
        EXPECT_TRUE(manager.contains(form)) << form;
        EXPECT_EQ(manager.get_call(form).second->call_session(), session) << form;
    }
    EXPECT_EQ(manager.get_service(session->call_id())->call_session(), session);

    // An unreadable id is an error even for contains, which answers false only for a valid id that
    // is not registered.
    EXPECT_ERROR(manager.get_session("  "), ValueError, "call_id cannot be empty.");
    EXPECT_ERROR(manager.contains("12345"), ValueError, "Call ID must contain a valid UUID.");
    std::string unknown = CallId::create().as_string();
    EXPECT_FALSE(manager.contains(unknown));
    // Asked for in capitals, but the message shows the usual lower-case form.
    EXPECT_ERROR(manager.get_session(text::upper(unknown)), NotFoundError,
                 "Call session was not found: " + unknown + ".");
    EXPECT_ERROR(manager.get_service(unknown), NotFoundError, "Call service was not found: " + unknown + ".");
    EXPECT_ERROR(manager.get_call(unknown), NotFoundError, "Call was not found: " + unknown + ".");
    EXPECT_ERROR(manager.complete(unknown), NotFoundError, "Call was not found: " + unknown + ".");
}

TEST_F(Registry, RegistrationRefusals) {
    auto session = by_state[CallState::created];
    EXPECT_ERROR(manager.register_call(session, serve(session)), ValueError,
                 "Call is already registered: " + session->call_id_as_string() + ".");
    auto stranger = f.new_session();
    // The service belongs to a second new session, so the pair does not match.
    EXPECT_ERROR(manager.register_call(stranger, serve(f.new_session())), ValueError,
                 "CallService and CallManager must use the same CallSession.");
    EXPECT_ERROR(manager.register_call(nullptr, serve(stranger)), TypeError,
                 "call_session must be an instance of CallSession.");
    EXPECT_ERROR(manager.register_call(stranger, nullptr), TypeError,
                 "call_service must be an instance of CallService.");
    // Refused registrations must leave no trace, neither in the count nor under the stranger's id.
    EXPECT_EQ(manager.calls_count(), 7u);
    EXPECT_FALSE(manager.contains(stranger->call_id()));
}

TEST_F(Registry, CompleteAndFailGoThroughTheService) {
    EXPECT_EQ(manager.complete(id(CallState::active)), by_state[CallState::active]);
    EXPECT_TRUE(by_state[CallState::active]->state().is_completed());
    // The reason is stored without the blanks around it, and the id may again be written in
    // capitals.
    EXPECT_EQ(manager.fail(text::upper(id(CallState::paused)), " dropped "), by_state[CallState::paused]);
    EXPECT_EQ(by_state[CallState::paused]->failure_reason(), "dropped");
    // The service's tolerance and refusals pass through unchanged.
    EXPECT_NO_THROW(manager.complete(id(CallState::completed)));
    // A blank reason passes here because the call has already failed; for the created call below
    // an empty one is refused.
    EXPECT_NO_THROW(manager.fail(id(CallState::failed), " "));
    EXPECT_ERROR(manager.complete(id(CallState::failed)), StateError, "Failed call cannot be completed.");
    EXPECT_ERROR(manager.fail(id(CallState::created), ""), ValueError, "Failure reason cannot be empty.");
}

TEST_F(Registry, RemovalAndClearingFinishedCalls) {
    EXPECT_ERROR(manager.remove(id(CallState::active)), StateError,
                 "Active call cannot be removed. Complete or fail it first.");
    // Passing false lifts the guard against removing an active call. The call is taken out but not
    // ended, which lets it be registered again as active below.
    EXPECT_EQ(manager.remove(text::upper(id(CallState::active)), false), by_state[CallState::active]);
    EXPECT_ERROR(manager.remove(id(CallState::active)), NotFoundError,
                 "Call was not found: " + id(CallState::active) + ".");
    EXPECT_ERROR(manager.get_service(id(CallState::active)), NotFoundError,
                 "Call service was not found: " + id(CallState::active) + ".");
    EXPECT_EQ(manager.remove(id(CallState::failed)), by_state[CallState::failed]);

    // Of the finished calls only the completed one is left by now, so this adds a second one to
    // clear.
    manager.fail(id(CallState::connecting), "busy");
    // The result follows the order of registration, not of ending: the connecting call finished
    // last but is listed first.
    EXPECT_EQ(ids_of(manager.clear_finished()),
              (std::vector<std::string>{id(CallState::connecting), id(CallState::completed)}));
    // Seven calls less the active and failed ones removed and the two just cleared.
    EXPECT_EQ(ids_of(manager.list_sessions()),
              (std::vector<std::string>{id(CallState::created), id(CallState::connected), id(CallState::paused)}));
    EXPECT_TRUE(manager.clear_finished().empty());

    // A removed call may be registered again, and goes to the end.
    auto again = by_state[CallState::active];
    manager.register_call(again, serve(again));
    EXPECT_EQ(ids_of(manager.list_sessions()).back(), again->call_id_as_string());
}

TEST(CallManager, ClearFinishedKeepsTheActiveCall) {
    CallFixture f;
    CallManager manager;
    for (CallState state : {CallState::completed, CallState::failed, CallState::active}) {
        auto session = f.session_in(state);
        manager.register_call(session, serve(session));
    }
    EXPECT_EQ(manager.clear_finished().size(), 2u);
    EXPECT_EQ(manager.get_summary().dump(),
              R"({"calls_count":1,"active_calls_count":1,"paused_calls_count":0,"finished_calls_count":0})");
}

// Four workers each put 150 calls through their whole life while two readers list, count and
// clear. The threads only count problems in an atomic, and the main thread asserts on the total
// after joining them.
TEST(CallManager, ConcurrentRegistrationLookupAndRemoval) {
    CallFixture f;
    CallManager manager;
    CallFactory factory(f.clock);
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 150;
    std::atomic<int> problems{0};
    std::atomic<bool> stop_readers{false};

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // The lambda refers to locals of the test, so each thread has to be joined before the test
        // returns.
        workers.emplace_back([&] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                try {
                    auto conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC);
                    auto components = factory.create_components(f.profile, conversation);
                    auto session = components.call_session();
                    manager.register_call(session, components.call_service());
                    // Looked up before the call is started: it is not finished yet, so no reader
                    // can have cleared it in between.
                    std::string upper = text::upper(session->call_id_as_string());
                    if (manager.get_session(upper) != session) ++problems;
                    components.call_service()->start();
                    if (i % 2) {
                        // Still active, so no reader's clear_finished can take it first.
                        if (manager.remove(session->call_id().value().hex(), false) != session) ++problems;
                        // The service goes on working after the manager has let the call go, so
                        // the session can still be completed.
                        components.call_service()->complete();
                    } else {
                        // The call stays registered until it has failed; only then may a reader
                        // clear it, so the worker does not look it up again.
                        manager.fail(session->call_id(), "dropped");
                    }
                } catch (const std::exception&) {
                    // An exception that left the thread function would end the whole test program,
                    // so it is counted instead.
                    ++problems;
                }
            }
        });
    }
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop_readers) {
                Json summary = manager.get_summary();
                // One summary must describe one moment. Active and finished calls never overlap,
                // so their sum can exceed the total only if the counts were taken at different
                // times. It may be smaller, as calls not yet started are in neither.
                if (summary["active_calls_count"].get<std::size_t>() +
                        summary["finished_calls_count"].get<std::size_t>() >
                    summary["calls_count"].get<std::size_t>()) {
                    ++problems;
                }
                // The result is dropped; the point is to read sessions while workers are changing
                // them.
                for (const auto& session : manager.list_sessions()) (void)session->to_dict();
                manager.clear_finished();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // Set only after the workers have ended, so the readers overlap all of their work. Joining the
    // readers next means nothing changes the manager during the final checks.
    stop_readers = true;
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(problems.load(), 0);
    // Every call ended finished; whatever the readers did not clear is still consistent.
    EXPECT_EQ(manager.finished_calls_count(), manager.calls_count());
    // The odd-numbered calls were removed by their workers and the even ones failed, so one last
    // clearing must empty the manager.
    manager.clear_finished();
    EXPECT_EQ(manager.calls_count(), 0u);
}
