/*
 * Tests two things: a session that runs audio turn work on worker threads and sorts each result by
 * the generation it was started in, and a registry that keeps one processor per call. Session
 * methods are called inside loop.call, so they run on the test loop, while gated work waits on a
 * worker until the test opens the gate. That leaves a fixed point at which a new turn or a close
 * can happen before the result exists. The handlers write to an Outcome, which is read once the
 * session reports itself idle. The registry tests need no loop and use plain threads against a
 * fake server.
 */
#include "backend/realtime/audio_turn_processing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "domain/call/participant_id.hpp"
#include "tests/support/audio_calls.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_task_loop.hpp"

namespace quorvel::backend {
namespace {

using application::AudioTurnTranslationResult;
using testing::error_message;

AudioTurnTranslationResult result_saying(const std::string& text) {
    return AudioTurnTranslationResult(domain::ParticipantId::create(), "ru", text, {});
}

// What the handlers of one piece of work were told.
struct Outcome {
    std::promise<std::string> settled;  // "completed: <text>", "stale: <text>" or "failed: <message>"
    // Only the first report is kept. A second set_value on the same promise throws future_error,
    // which is swallowed here so that it does not escape into the loop running the handler.
    void set(std::string what) {
        try {
            settled.set_value(std::move(what));
        } catch (const std::future_error&) {
        }
    }
};

// Work that blocks on its worker thread until the test lets it go, then answers or fails.
struct GatedWork {
    // Must stay above opened, which is initialised from this promise; members are built in
    // declaration order.
    std::promise<void> gate;
    // Shared, because one GatedWork can hand out several pieces of work that all wait on the same
    // gate.
    std::shared_future<void> opened = gate.get_future().share();
    AudioTurnProcessingSession::Work answer(std::string text) {
        // Captures a copy of the shared future and not the GatedWork itself, so the work does not
        // depend on this object's address.
        return [opened = opened, text] {
            opened.wait();
            return result_saying(text);
        };
    }
    AudioTurnProcessingSession::Work fail(std::string message) {
        // The return type has to be spelled out: the body only throws, so it would be deduced as
        // void and would not fit Work.
        return [opened = opened, message]() -> AudioTurnTranslationResult {
            opened.wait();
            throw StateError(message);
        };
    }
};

// Starts the work on the loop thread and lets a refusal from start_processing come out of
// loop.call to the caller. The handlers hold outcome by reference, so it has to live until the
// session is idle.
void start(testing::TestTaskLoop& loop, AudioTurnProcessingSession& session, AudioTurnProcessingSession::Work work,
           Outcome& outcome) {
    loop.call([&] {
        session.start_processing(
            std::move(work),
            [&outcome](AudioTurnTranslationResult r, std::function<void()> finished) {
                outcome.set("completed: " + r.recognized_text());
                // Tells the session the delivery is over. Without this call the task would go on
                // counting as active and the session would not become idle.
                finished();
            },
            [&outcome](std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    outcome.set(std::string("failed: ") + ex.what());
                }
            },
            [&outcome](const AudioTurnTranslationResult& r) { outcome.set("stale: " + r.recognized_text()); });
    });
}

// Waits on the test thread, outside loop.call, because the idle callback is run by the loop. It
// can be used once for each Outcome, since a promise gives out its future only once.
std::string idle_then(testing::TestTaskLoop& loop, AudioTurnProcessingSession& session, Outcome& outcome) {
    std::promise<void> idle;
    loop.call([&] { session.wait_until_idle([&] { idle.set_value(); }); });
    idle.get_future().wait();
    auto settled = outcome.settled.get_future();
    // The zero wait only looks at the promise. Once the session is idle no handler is expected any
    // more, so an unset promise means that none was called.
    return settled.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? settled.get() : "nothing";
}

TEST(AudioTurnProcessingSessionTest, OnlyTheCurrentGenerationIsDeliveredOrReported) {
    // The two flags give four combinations. The last one is the uneven one: a stale result still
    // reaches a handler, but a stale error reaches none, so "nothing" is expected.
    struct Case {
        const char* name;
        bool fails;
        bool new_turn_meanwhile;
        const char* expected;
    } cases[] = {
        {"current result", false, false, "completed: hello"},
        {"current error", true, false, "failed: boom"},
        {"stale result", false, true, "stale: hello"},
        {"stale error", true, true, "nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TestTaskLoop loop;
        // The loop lives on the stack, so the shared_ptr gets a deleter that does nothing. The
        // loop is declared before the session and therefore outlives it.
        auto session = AudioTurnProcessingSession::create(std::shared_ptr<TaskLoop>(&loop, [](TaskLoop*) {}));
        EXPECT_EQ(loop.call([&] { return session->begin_turn().generation(); }), 1);
        GatedWork work;
        Outcome outcome;
        start(loop, *session, c.fails ? work.fail("boom") : work.answer("hello"), outcome);
        // The gate is still shut here, so the first turn's task is certainly running: the second
        // begin_turn moves the generation from 1 to 2 and counts that one task as interrupted.
        if (c.new_turn_meanwhile) {
            const auto interruption = loop.call([&] { return session->begin_turn(); });
            EXPECT_EQ(interruption.generation(), 2);
            EXPECT_TRUE(interruption.interrupted());
            EXPECT_EQ(interruption.interrupted_tasks_count(), 1);
        }
        work.gate.set_value();
        EXPECT_EQ(idle_then(loop, *session, outcome), c.expected);
        // A task leaves the count however it ended, stale results and dropped errors included.
        EXPECT_EQ(loop.call([&] { return session->active_tasks_count(); }), 0u);
    }
}

TEST(AudioTurnProcessingSessionTest, AClosedSessionRefusesNewWorkAndTurnsRunningWorkStale) {
    testing::TestTaskLoop loop;
    auto session = AudioTurnProcessingSession::create(std::shared_ptr<TaskLoop>(&loop, [](TaskLoop*) {}));
    EXPECT_FALSE(loop.call([&] { return session->begin_turn().interrupted(); }));
    GatedWork work;
    Outcome outcome;
    start(loop, *session, work.answer("late"), outcome);
    loop.call([&] { session->close(); });
    // After close even the session's own generation number is not current, which is what makes the
    // running work stale without a new turn.
    EXPECT_FALSE(loop.call([&] { return session->is_current(session->generation()); }));
    EXPECT_EQ(error_message<StateError>([&] { loop.call([&] { session->begin_turn(); }); }),
              "Audio turn processing session is closed.");
    Outcome refused;
    // The refusal is thrown straight from start_processing, so none of the handlers for this work
    // is needed to learn of it.
    EXPECT_EQ(error_message<StateError>([&] { start(loop, *session, work.answer("x"), refused); }),
              "Audio turn processing session is closed.");
    work.gate.set_value();
    // Closing does not abandon the work already running: its result goes to the stale handler and
    // the session still becomes idle.
    EXPECT_EQ(idle_then(loop, *session, outcome), "stale: late");
}

TEST(AudioTurnProcessingSessionTest, TheTaskStaysActiveUntilItsDeliveryHasFinished) {
    testing::TestTaskLoop loop;
    auto session = AudioTurnProcessingSession::create(std::shared_ptr<TaskLoop>(&loop, [](TaskLoop*) {}));
    loop.call([&] { session->begin_turn(); });
    std::promise<std::function<void()>> delivering;
    loop.call([&] {
        session->start_processing([] { return result_saying("x"); },
                                  [&](AudioTurnTranslationResult, std::function<void()> finished) {
                                      // Keeps the callback instead of calling it, which leaves the
                                      // delivery open for as long as the test wants.
                                      delivering.set_value(std::move(finished));
                                  },
                                  [](std::exception_ptr) {}, [](const AudioTurnTranslationResult&) {});
    });
    // Blocks until the completed handler has run, so from here on the work itself is over and only
    // its delivery is outstanding.
    auto finished = delivering.get_future().get();
    // A turn started while the speech of the last one is still going out reports it.
    EXPECT_EQ(loop.call([&] { return session->begin_turn().interrupted_tasks_count(); }), 1);
    loop.call([&] { finished(); });
    EXPECT_EQ(loop.call([&] { return session->active_tasks_count(); }), 0u);
}

class AudioTurnProcessorRegistryTest : public ::testing::Test {
protected:
    // This body runs after registry has been built, so the address is in place before a processor
    // is asked for, but not before the registry exists.
    AudioTurnProcessorRegistryTest() { env.set("OPENAI_BASE_URL", fake.base_url()); }
    testing::FakeOpenAIServer fake;
    testing::ScopedEnv env;
    AudioTurnProcessorRegistry registry{engine::AppSettings(fake.api_key())};
};

TEST_F(AudioTurnProcessorRegistryTest, OneProcessorPerCallEvenWhenTwoConnectionsAskAtOnce) {
    auto call = testing::audio_call();
    std::shared_ptr<application::AudioTurnProcessor> first;
    std::shared_ptr<application::AudioTurnProcessor> second;
    std::promise<void> go;
    // Both threads wait on this one future, so they reach get_or_create as close together as
    // possible. The joins below make first and second readable from the test thread.
    auto ready = go.get_future().share();
    std::thread a([&] {
        ready.wait();
        first = registry.get_or_create(call);
    });
    std::thread b([&] {
        ready.wait();
        second = registry.get_or_create(call);
    });
    go.set_value();
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(registry.count(), 1u);
    EXPECT_TRUE(registry.contains(*call));
    EXPECT_EQ(registry.get_or_create(call), first);
}

// Each refusal must happen before anything is stored, so contains and count are checked after the
// exceptions: for an unsupported mode and for a registry without a key. A null call is refused
// with a TypeError.
TEST_F(AudioTurnProcessorRegistryTest, RefusalsStoreNothing) {
    for (const char* mode : {"realtime", "ai_live"}) {
        auto call = testing::audio_call({.translation_mode = mode});
        EXPECT_EQ(error_message<StateError>([&] { registry.get_or_create(call); }),
                  "Backend AudioTurnProcessor currently supports only Classic translation mode.");
        EXPECT_FALSE(registry.contains(*call));
    }
    EXPECT_EQ(registry.count(), 0u);

    AudioTurnProcessorRegistry unconfigured;
    EXPECT_FALSE(unconfigured.is_configured());
    EXPECT_EQ(error_message<StateError>([&] { unconfigured.get_or_create(testing::audio_call()); }),
              "Backend audio processing is not configured. OPENAI_API_KEY was not found in the environment.");
    EXPECT_EQ(unconfigured.count(), 0u);
    EXPECT_EQ(error_message<TypeError>([&] { registry.get_or_create(nullptr); }),
              "call_session must be an instance of CallSession.");
}

TEST_F(AudioTurnProcessorRegistryTest, AReleasedProcessorStaysWithTheTurnThatHoldsIt) {
    auto call = testing::audio_call();
    EXPECT_FALSE(registry.remove(*call));
    auto in_flight = registry.get_or_create(call);
    // A weak pointer watches the processor without keeping it alive, so it can show whether the
    // registry still holds a reference after the release.
    std::weak_ptr<application::AudioTurnProcessor> watched = in_flight;
    // remove takes the call and release takes its id as text; both answer whether something was
    // stored, so the second release below returns false.
    EXPECT_TRUE(registry.release(call->call_id_as_string()));
    EXPECT_FALSE(registry.contains(*call));
    EXPECT_FALSE(registry.release(call->call_id_as_string()));
    // The turn in flight still has its processor; once it lets go, nothing keeps it (or the call).
    EXPECT_FALSE(watched.expired());
    in_flight.reset();
    EXPECT_TRUE(watched.expired());
    // A later turn of a call that is still live builds a new one.
    EXPECT_NE(registry.get_or_create(call), nullptr);
    EXPECT_EQ(registry.count(), 1u);
}

}  // namespace
}  // namespace quorvel::backend
