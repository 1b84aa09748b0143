/*
 * Covers a conversation's ID, state names, bounded text memory and statistics on their own, then
 * the session that combines them. In the session, activate, pause and finish move the state, while
 * remember, register_turn and clear_context work only when it is active. Many tests start from
 * timestamps fixed in 2020, so a refresh to the current time shows up as a later value. The last
 * test shares one session between threads and checks that its counts still add up.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/errors.hpp"
#include "domain/conversation/conversation_session.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace std::chrono_literals;
using quorvel::testing::error_message;

namespace {

// Ten seconds after midnight UTC on 1 January 2020. It is long past whenever the tests run, so a
// "later than kPast" check detects a timestamp taken from the real clock.
const Instant kPast = Instant(std::chrono::sys_days(std::chrono::year{2020} / 1 / 1)) + 10s;

// Builds the session directly in the wanted state instead of calling pause or finish, because
// those would already move the last activity time away from kPast.
ConversationSession session_in(ConversationState state) {
    return ConversationSession(TranslationMode::CLASSIC, ConversationId::create(), state,
                               ConversationStatistics(kPast, kPast));
}

}  // namespace

// Padded, hyphenated and bare hex forms must give the same ID. Blank text has its own message,
// while for malformed text only the error type is pinned.
TEST(ConversationId, RestoreAcceptsWrittenFormsAndRefusesBlankOrMalformed) {
    const Uuid id = Uuid::random_v4();
    EXPECT_EQ(ConversationId::restore("  " + id.to_string() + "\n"), ConversationId(id));
    EXPECT_EQ(ConversationId::restore(id.hex()).as_string(), id.to_string());
    EXPECT_EQ(ConversationId::restore(id), ConversationId(id));
    EXPECT_EQ(error_message<ValueError>([] { ConversationId::restore("  "); }), "Conversation ID cannot be empty.");
    EXPECT_THROW(ConversationId::restore("1234"), ValueError);
    EXPECT_EQ(ConversationId::create().value().version(), 4);
}

TEST(ConversationState, AliasTable) {
    struct Case {
        const char* input;
        ConversationState expected;
    } cases[] = {
        {"active", ConversationState::ACTIVE},        {"Активен", ConversationState::ACTIVE},
        {"АКТИВНЫЙ", ConversationState::ACTIVE},      {" Pause ", ConversationState::PAUSED},
        {"paused", ConversationState::PAUSED},        {"приостановлен", ConversationState::PAUSED},
        {"Пауза", ConversationState::PAUSED},         {"completed", ConversationState::FINISHED},
        {"CLOSED", ConversationState::FINISHED},      {"завершен", ConversationState::FINISHED},
        {"  ЗАВЕРШЁН  ", ConversationState::FINISHED}, {"закончен", ConversationState::FINISHED},
    };
    for (const auto& c : cases) EXPECT_EQ(ConversationState::from_value(c.input), c.expected) << c.input;
    // The table above covers aliases; this loop makes sure that the name each state prints is
    // accepted as input too, including for a state added to all() later.
    for (auto kind : ConversationState::all()) {
        ConversationState state(kind);
        EXPECT_EQ(ConversationState::from_value(state.to_string()), state);
    }
}

TEST(ConversationState, Refusals) {
    EXPECT_EQ(error_message<ValueError>([] { ConversationState::from_value("done"); }),
              "Unknown conversation state: 'done'. Available states: active, paused, finished.");
    // Matching strips the spaces, but the message must quote the input with them, so the user sees
    // what was really sent.
    EXPECT_EQ(error_message<ValueError>([] { ConversationState::from_value(" done "); }),
              "Unknown conversation state: ' done '. Available states: active, paused, finished.");
    EXPECT_EQ(error_message<ValueError>([] { ConversationState::from_value(" "); }),
              "Conversation state cannot be empty.");
}

TEST(ConversationMemory, KeepsTheNewestPairsOldestFirst) {
    ConversationMemory memory;
    // Seven pairs go into a memory that holds six by default, so the first pair is dropped and o2
    // becomes the oldest. The spaces around each original are there to show that texts are
    // stripped before they are stored.
    for (int i = 1; i <= 7; ++i) memory.add(" o" + std::to_string(i) + " ", "t" + std::to_string(i));
    ASSERT_EQ(memory.items_count(), 6u);
    auto context = memory.get_context();
    EXPECT_EQ(context.front(), (ConversationMemoryItem{"o2", "t2"}));
    EXPECT_EQ(context.back(), (ConversationMemoryItem{"o7", "t7"}));
    EXPECT_EQ(context.back().to_dict().dump(), R"({"original":"o7","translated":"t7"})");
}

TEST(ConversationMemory, BlankSidesAndLimits) {
    ConversationMemory memory(2);
    // One blank side is allowed and is stored as an empty string.
    memory.add("привет", "  ");
    memory.add("", "hello");
    EXPECT_EQ(memory.get_context(),
              (std::vector<ConversationMemoryItem>{{"привет", ""}, {"", "hello"}}));
    // Only a pair with both sides blank is refused. The memory is already full with two items at
    // this point, and the count must still be two afterwards.
    EXPECT_EQ(error_message<ValueError>([&] { memory.add(" ", "\t"); }),
              "Conversation memory item cannot contain two empty texts.");
    EXPECT_EQ(memory.items_count(), 2u);
    memory.clear();
    EXPECT_TRUE(memory.is_empty());
    for (int bad : {0, -1}) {
        EXPECT_EQ(error_message<ValueError>([bad] { ConversationMemory{bad}; }), "max_items must be greater than zero.");
    }
}

TEST(ConversationStatistics, ConstructionChecksInOrder) {
    // Rows break several rules at once, so the message tells which check runs first: the counts in
    // argument order, then the total time, then the sum. The INT64_MAX rows guard the sum itself,
    // because adding the two counts does not fit in a signed 64-bit integer. With wraparound the
    // result would be -2, which is why -2 appears as a turn count; it must be refused as negative,
    // and 0 must be refused as a mismatch.
    struct Case {
        std::int64_t turns, op, cust;
        double total;
        const char* message;
    } cases[] = {
        {-1, -1, -1, -1.0, "turns_count cannot be negative."},
        {0, -1, -1, -1.0, "operator_turns_count cannot be negative."},
        {0, 0, -1, -1.0, "customer_turns_count cannot be negative."},
        {0, 0, 0, -0.5, "total_translation_time_seconds cannot be negative."},
        {3, 1, 1, 0.0, "turns_count must equal operator_turns_count plus customer_turns_count."},
        {-2, INT64_MAX, INT64_MAX, 0.0, "turns_count cannot be negative."},
        {0, INT64_MAX, INT64_MAX, 0.0, "turns_count must equal operator_turns_count plus customer_turns_count."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>(
                      [&] { ConversationStatistics(kPast, kPast, c.turns, c.op, c.cust, c.total); }),
                  c.message);
    }
    ConversationStatistics fresh;
    // Both defaults must come from a single reading of the clock, since two separate readings
    // could differ.
    EXPECT_EQ(fresh.started_at(), fresh.last_activity_at());
    EXPECT_EQ(fresh.turns_count(), 0);
}

TEST(ConversationStatistics, RegisterTurnValidatesBeforeCounting) {
    ConversationStatistics stats(kPast, kPast);
    // The speaker is stripped and case-folded before it is matched. The second call leaves out the
    // time, which then counts as zero, so the average is 1.5 / 2 = 0.75.
    stats.register_turn("  Operator ", 1.5);
    stats.register_turn("CUSTOMER");
    EXPECT_EQ(stats.turns_count(), 2);
    EXPECT_EQ(stats.operator_turns_count(), 1);
    EXPECT_EQ(stats.customer_turns_count(), 1);
    EXPECT_DOUBLE_EQ(stats.total_translation_time_seconds(), 1.5);
    EXPECT_DOUBLE_EQ(stats.average_translation_time_seconds(), 0.75);
    EXPECT_GT(stats.last_activity_at(), kPast);

    // The copy is taken so that the whole object can be compared after two refused turns. A check
    // made after the counters were raised would leave turns_count or the activity time changed.
    const ConversationStatistics before = stats;
    EXPECT_EQ(error_message<ValueError>([&] { stats.register_turn("client", 1.0); }),
              "speaker must be 'operator' or 'customer'.");
    EXPECT_EQ(error_message<ValueError>([&] { stats.register_turn("operator", -0.1); }),
              "translation_time_seconds cannot be negative.");
    EXPECT_EQ(stats, before);
}

TEST(ConversationStatistics, DerivedValuesAndDictionaryForm) {
    // The last activity lies five seconds before the start. Construction allows that, and the
    // duration is held at 0 instead of becoming -5. With no turns the average is 0 too, so nothing
    // is divided by zero.
    ConversationStatistics none(kPast, kPast - 5s);
    EXPECT_EQ(none.duration_seconds(), 0.0);
    EXPECT_EQ(none.average_translation_time_seconds(), 0.0);

    // The derived values are 12.5 - 10 = 2.5 seconds and 4 / 3 for the average. The expected text
    // also fixes the key order, the form 4.0 for a whole number of seconds, and timestamps that
    // show six fractional digits only when the fraction is not zero.
    ConversationStatistics stats(kPast, kPast + 2500ms, 3, 2, 1, 4);
    EXPECT_EQ(stats.to_dict().dump(),
              R"({"started_at":"2020-01-01T00:00:10+00:00","last_activity_at":"2020-01-01T00:00:12.500000+00:00",)"
              R"("turns_count":3,"operator_turns_count":2,"customer_turns_count":1,)"
              R"("total_translation_time_seconds":4.0,"duration_seconds":2.5,)"
              R"("average_translation_time_seconds":1.3333333333333333})");
    // The dictionary includes the two derived values, so from_dict has to accept their presence
    // and still rebuild an equal object.
    EXPECT_EQ(ConversationStatistics::from_dict(stats.to_dict()), stats);
}

TEST(ConversationStatistics, FromDictRefusesBadStoredValues) {
    // A valid dictionary that each case below copies and spoils in one place, so the error can
    // only come from that key.
    const Json good = ConversationStatistics(kPast, kPast, 1, 1, 0, 0.5).to_dict();
    // Types are checked strictly: a boolean is neither an integer nor a number, 1.0 is not an
    // integer although it is whole, and numeric text is not converted.
    struct Case {
        const char* key;
        Json value;
        std::string message;
    } type_cases[] = {
        {"started_at", 5, "started_at must be a datetime instance."},
        {"last_activity_at", nullptr, "last_activity_at must be a datetime instance."},
        {"turns_count", true, "turns_count must be an integer."},
        {"operator_turns_count", 1.0, "operator_turns_count must be an integer."},
        {"total_translation_time_seconds", false, "total_translation_time_seconds must be a number."},
        {"total_translation_time_seconds", "1", "total_translation_time_seconds must be a number."},
    };
    for (const auto& c : type_cases) {
        Json data = good;
        data[c.key] = c.value;
        EXPECT_EQ(error_message<TypeError>([&] { ConversationStatistics::from_dict(data); }), c.message) << c.key;
    }
    Json naive = good;
    // Text without an offset has the right type but an unusable value, hence ValueError and not
    // TypeError.
    naive["started_at"] = "2020-01-01T00:00:10";
    EXPECT_EQ(error_message<ValueError>([&] { ConversationStatistics::from_dict(naive); }),
              "started_at must contain timezone information.");
    Json missing = good;
    // A missing key is reported with the same message as a value of the wrong type.
    missing.erase("customer_turns_count");
    EXPECT_EQ(error_message<TypeError>([&] { ConversationStatistics::from_dict(missing); }),
              "customer_turns_count must be an integer.");
    Json unbalanced = good;
    // Two turns against 1 + 0 breaks the sum rule, which must hold for restored data as well as
    // for direct construction.
    unbalanced["turns_count"] = 2;
    EXPECT_THROW(ConversationStatistics::from_dict(unbalanced), ValueError);
    EXPECT_THROW(ConversationStatistics::from_dict(Json::array()), TypeError);
}

TEST(ConversationSession, DefaultsAndGivenFields) {
    // Only the mode is required. The rest defaults to an active state, a new ID, zero counts and a
    // memory of six items.
    ConversationSession fresh(TranslationMode::REALTIME);
    EXPECT_TRUE(fresh.is_active());
    EXPECT_EQ(fresh.translation_mode(), TranslationMode::REALTIME);
    EXPECT_EQ(fresh.conversation_id_as_string().size(), 36u);
    EXPECT_EQ(fresh.conversation_memory().max_items(), 6);
    EXPECT_EQ(fresh.get_statistics()["turns_count"], 0);

    const ConversationId id = ConversationId::create();
    ConversationSession stored(TranslationMode::AI_LIVE, id, ConversationState::FINISHED,
                               ConversationStatistics(kPast, kPast, 2, 1, 1, 3.0), ConversationMemory(3));
    EXPECT_EQ(stored.conversation_id(), id);
    EXPECT_TRUE(stored.is_finished());
    EXPECT_EQ(stored.statistics().turns_count(), 2);
    EXPECT_EQ(stored.conversation_memory().max_items(), 3);
}

TEST(ConversationSession, StateMachine) {
    // Three operations from three starting states give nine rows. A null error means that the call
    // must not throw, and touches tells whether the last activity time has to move. Activating an
    // active session or pausing a paused one succeeds and counts as activity. Finishing a finished
    // one is silently accepted but leaves the time alone.
    struct Case {
        ConversationState from;
        void (ConversationSession::*operation)();
        ConversationState to;
        bool touches;
        const char* error;
    } cases[] = {
        {ConversationState::ACTIVE, &ConversationSession::activate, ConversationState::ACTIVE, true, nullptr},
        {ConversationState::PAUSED, &ConversationSession::activate, ConversationState::ACTIVE, true, nullptr},
        {ConversationState::FINISHED, &ConversationSession::activate, ConversationState::FINISHED, false,
         "Finished conversation cannot be activated."},
        {ConversationState::ACTIVE, &ConversationSession::pause, ConversationState::PAUSED, true, nullptr},
        {ConversationState::PAUSED, &ConversationSession::pause, ConversationState::PAUSED, true, nullptr},
        {ConversationState::FINISHED, &ConversationSession::pause, ConversationState::FINISHED, false,
         "Finished conversation cannot be paused."},
        {ConversationState::ACTIVE, &ConversationSession::finish, ConversationState::FINISHED, true, nullptr},
        {ConversationState::PAUSED, &ConversationSession::finish, ConversationState::FINISHED, true, nullptr},
        {ConversationState::FINISHED, &ConversationSession::finish, ConversationState::FINISHED, false, nullptr},
    };
    for (const auto& c : cases) {
        // A new session per row, so no state or timestamp carries over from the row before.
        ConversationSession session = session_in(c.from);
        if (c.error) {
            EXPECT_EQ(error_message<StateError>([&] { (session.*c.operation)(); }), c.error);
        } else {
            (session.*c.operation)();
        }
        EXPECT_EQ(session.state(), c.to) << c.from.value() << " -> " << c.to.value();
        // An untouched session still holds exactly kPast, so a strict comparison separates the two
        // outcomes.
        EXPECT_EQ(session.statistics().last_activity_at() > kPast, c.touches) << c.from.value();
    }
}

TEST(ConversationSession, TurnsMemoryAndClearingRunOnlyWhileActive) {
    struct Case {
        ConversationState state;
        const char* error;
    } cases[] = {{ConversationState::PAUSED, "Conversation is paused."},
                 {ConversationState::FINISHED, "Conversation has already finished."}};
    for (const auto& c : cases) {
        // The session starts active because remember would be refused otherwise; the real
        // transition comes after the pair is stored.
        ConversationSession session(TranslationMode::CLASSIC, ConversationId::create(), ConversationState::ACTIVE,
                                    ConversationStatistics(kPast, kPast));
        session.remember("привет", "hello");
        if (c.state.is_paused()) {
            session.pause();
        } else {
            session.finish();
        }
        // Taken after pause or finish, since both move the last activity time. The duration is
        // derived from the stored timestamps, not from the current time, so the dictionary does
        // not drift between the two reads.
        const Json before = session.get_statistics();
        EXPECT_EQ(error_message<StateError>([&] { session.ensure_active(); }), c.error);
        EXPECT_EQ(error_message<StateError>([&] { session.remember("a", "b"); }), c.error);
        EXPECT_EQ(error_message<StateError>([&] { session.register_turn("operator", 1.0); }), c.error);
        EXPECT_EQ(error_message<StateError>([&] { session.clear_context(); }), c.error);
        // Refused calls must leave the counts, the times and the remembered pair as they were.
        EXPECT_EQ(session.get_statistics(), before);
        EXPECT_EQ(session.get_context(), (std::vector<ConversationMemoryItem>{{"привет", "hello"}}));
    }
}

TEST(ConversationSession, ActiveOperations) {
    ConversationSession session = session_in(ConversationState::ACTIVE);
    session.remember("привет", "hello");
    EXPECT_EQ(session.statistics().last_activity_at(), kPast);  // remembering is not a turn
    session.register_turn("customer", 2.0);
    EXPECT_EQ(session.get_statistics()["customer_turns_count"], 1);
    session.clear_context();
    EXPECT_TRUE(session.get_context().empty());
    // On an active session a bad speaker is a ValueError, while StateError is kept for calls made
    // in the wrong state. The earlier customer turn stays the only one counted.
    EXPECT_THROW(session.register_turn("client"), ValueError);
    EXPECT_EQ(session.statistics().turns_count(), 1);
}

TEST(ConversationSession, SharedBetweenThreadsKeepsCountsConsistent) {
    auto session = std::make_shared<ConversationSession>(TranslationMode::CLASSIC);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The shared pointer is captured by value, so the session lives at least as long as each
        // thread that uses it.
        threads.emplace_back([session, t] {
            for (int i = 0; i < 200; ++i) {
                try {
                    // 0.25 has an exact binary form, so sums of it carry no rounding error,
                    // whatever order the threads add them in.
                    session->register_turn(t % 2 ? "operator" : "customer", 0.25);
                    // A pause can fall between these two calls, so a counted turn may have no
                    // remembered pair. For that reason the test never compares the memory with the
                    // counts.
                    session->remember("o", "t");
                } catch (const StateError&) {
                    // paused by the other thread at that moment
                }
                // All three numbers must come from one snapshot. Separate getter calls could
                // straddle a turn from another thread and fail without any real inconsistency.
                const Json stats = session->get_statistics();
                EXPECT_EQ(stats["turns_count"].get<int>(),
                          stats["operator_turns_count"].get<int>() + stats["customer_turns_count"].get<int>());
            }
        });
    }
    // This thread needs no catch: nobody finishes the session, and pause and activate are refused
    // only on a finished one.
    threads.emplace_back([session] {
        for (int i = 0; i < 200; ++i) {
            session->pause();
            session->activate();
        }
    });
    // Every thread must be joined before the final read, and destroying a std::thread that is
    // still joinable would end the program.
    for (auto& t : threads) t.join();
    // Turns refused while the other thread had the conversation paused are not counted.
    const auto stats = session->statistics();
    EXPECT_EQ(stats.turns_count(), stats.operator_turns_count() + stats.customer_turns_count());
    // Time and count must grow together: 700 accepted turns, for example, give exactly 175
    // seconds.
    EXPECT_DOUBLE_EQ(stats.total_translation_time_seconds(), 0.25 * static_cast<double>(stats.turns_count()));
}
