/*
 * Exercises the service that records translations for one call: a translation passes validation,
 * is counted as a turn in the conversation, joins the context and the held history, and is then
 * saved through the history repository. Call and service share one conversation object, which
 * carries the pause state and the turn counter. The repository used here counts loads and saves
 * and can be told to fail, so tests can compare what the service holds with what was stored.
 * Several tests check that a refusal or a clearing in one of these places leaves the others as
 * they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "application/conversation/conversation_service.hpp"
#include "common/errors.hpp"
#include "common/time.hpp"
#include "domain/call/call_session.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::application;
using domain::CallSession;
using domain::CallSessionFields;
using domain::ConversationSession;
using domain::TranslationMode;
using domain::UserProfile;
using quorvel::testing::error_message;
using quorvel::testing::FixedClock;

namespace {

// A history store in memory whose saves can be made to fail, as a full disk would.
class MemoryHistory final : public HistoryRepository {
public:
    // The initial history plays the part of records left by earlier runs.
    explicit MemoryHistory(History initial = {}) : stored(std::move(initial)) {}

    History load_history() override {
        ++loads;
        return stored;
    }
    void save_history(const History& history) override {
        // Throws before anything is assigned, so a failed save leaves the stored history and the
        // save count as they were.
        if (fail_saves) throw Error("History file could not be written.");
        // A save replaces the whole history and does not append, so the service must pass every
        // record it wants kept.
        stored = history;
        ++saves;
    }

    History stored;
    bool fail_saves = false;
    int loads = 0;
    int saves = 0;
};

// Wires a conversation, a call, a repository and the service together. The member order matters:
// the call takes the conversation, and the service takes the other four, so it comes last. Tests
// reach into the parts directly to set up a state or to check it.
struct Console {
    FixedClock clock;
    std::shared_ptr<ConversationSession> conversation =
        std::make_shared<ConversationSession>(TranslationMode::REALTIME);
    std::shared_ptr<CallSession> call = std::make_shared<CallSession>(
        CallSessionFields{.profile = UserProfile::create("Olga", "ru", "de"), .conversation = conversation});
    std::shared_ptr<MemoryHistory> history;
    ConversationService service;

    explicit Console(History earlier = {})
        : history(std::make_shared<MemoryHistory>(std::move(earlier))), service(conversation, history, call, clock) {}

    // The languages stay Russian to German even when the speaker is the customer. That is enough
    // for the tests that use it, which look at numbering, storage and state.
    HistoryRecord translate(const std::string& speaker = "operator", const std::string& original = "Привет",
                            double seconds = 0.5) {
        return service.add_translation(speaker, original, "Hallo", "Русский", "Немецкий", seconds);
    }
};

// The fresh conversation id keeps the record out of the conversation under test. Turn number 7
// makes a mistake visible: numbering that went on from old records would give 8, not 1.
Json earlier_record(const std::string& call_id) {
    return Json{{"call_id", call_id}, {"conversation_id", Uuid::random_v4().to_string()}, {"turn_number", 7}};
}

}  // namespace

TEST(ConversationService, RecordsATranslationInMemoryStatisticsAndHistory) {
    Console c;
    // Speaker and texts are trimmed and the speaker is lower-cased, while the language names lose
    // their blanks but keep their capitals.
    const HistoryRecord record =
        c.service.add_translation(" Customer ", "  Guten Tag ", " Добрый день ", " Немецкий ", " Русский ", 1.25);

    const Json expected{
        {"call_id", c.call->call_id_as_string()},
        {"conversation_id", c.conversation->conversation_id_as_string()},
        {"user_id", c.call->user_id()},
        {"speaker", "customer"},
        {"source_language", "Немецкий"},
        {"target_language", "Русский"},
        {"translation_mode", "realtime"},
        {"original", "Guten Tag"},
        {"translated", "Добрый день"},
        {"translation_time_seconds", 1.25},
        {"turn_number", 1},
        {"created_at", to_iso(c.clock.now())},
    };
    EXPECT_EQ(record, expected);
    EXPECT_EQ(record.dump(), expected.dump()) << "keys in this order";
    // The record must be in the repository as soon as add_translation returns; nothing else
    // triggers the save.
    EXPECT_EQ(c.history->stored, History{expected});
    ASSERT_EQ(c.service.get_context().size(), 1u);
    EXPECT_EQ(c.service.get_context()[0].original, "Guten Tag");
    const Json statistics = c.conversation->get_statistics();
    EXPECT_EQ(statistics["customer_turns_count"], 1);
    EXPECT_EQ(statistics["total_translation_time_seconds"], 1.25);
}

TEST(ConversationService, TurnNumbersCountPerConversationOverEarlierCalls) {
    // Two records of other conversations are loaded first. The new turns are still 1 and 2, and
    // the store ends with 2 + 2 = 4 records, so saving keeps the earlier ones.
    Console c(History{earlier_record(Uuid::random_v4().to_string()), earlier_record(Uuid::random_v4().to_string())});
    EXPECT_EQ(c.translate()["turn_number"], 1);
    EXPECT_EQ(c.translate("customer")["turn_number"], 2);
    EXPECT_EQ(c.history->stored.size(), 4u);
    EXPECT_EQ(c.history->loads, 1) << "loaded once, then held";
}

TEST(ConversationService, RefusedTranslationChangesNothing) {
    Console c;
    // One accepted translation comes first, so the counts of 1 below show both that nothing was
    // added and that nothing was lost.
    c.translate();
    // NaN needs a check of its own: it compares false with every number, so a test for negative
    // values alone would let it through.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    // Each row breaks one rule. In the last, "Русский" and "РУССКИЙ" count as the same language,
    // so the comparison has to fold Cyrillic letters too; folding ASCII alone would let the pair
    // pass.
    const struct {
        std::function<void(ConversationService&)> add;
        const char* message;
    } cases[] = {
        {[](ConversationService& s) { s.add_translation("client", "a", "b", "ru", "de"); },
         "speaker must be 'operator' or 'customer'."},
        {[](ConversationService& s) { s.add_translation("operator", "  ", "b", "ru", "de"); },
         "original_text cannot be empty."},
        {[](ConversationService& s) { s.add_translation("operator", "a", "", "ru", "de"); },
         "translated_text cannot be empty."},
        {[](ConversationService& s) { s.add_translation("operator", "a", "b", " ", "de"); },
         "source_language cannot be empty."},
        {[](ConversationService& s) { s.add_translation("operator", "a", "b", "ru", "\n"); },
         "target_language cannot be empty."},
        {[](ConversationService& s) { s.add_translation("operator", "a", "b", "ru", "de", -0.1); },
         "translation_time_seconds cannot be negative."},
        {[nan](ConversationService& s) { s.add_translation("operator", "a", "b", "ru", "de", nan); },
         "translation_time_seconds must be a finite number."},
        {[inf](ConversationService& s) { s.add_translation("operator", "a", "b", "ru", "de", inf); },
         "translation_time_seconds must be a finite number."},
        {[](ConversationService& s) { s.add_translation("operator", "a", "b", "Русский", "РУССКИЙ"); },
         "Source and target languages must be different."},
    };
    for (const auto& refused : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { refused.add(c.service); }), refused.message);
    }
    // The four checks cover the held history, the repository, the context and the turn counter.
    // Validation therefore has to finish before the first of them is touched.
    EXPECT_EQ(c.service.get_history().size(), 1u);
    EXPECT_EQ(c.history->saves, 1);
    EXPECT_EQ(c.service.get_context().size(), 1u);
    EXPECT_EQ(c.conversation->statistics().turns_count(), 1);
}

TEST(ConversationService, PausedOrFinishedConversationTakesNoTranslation) {
    Console c;
    c.service.pause_conversation();
    EXPECT_EQ(error_message<StateError>([&] { c.translate(); }), "Conversation is paused.");
    EXPECT_TRUE(c.service.get_history().empty());
    // The refusal comes before any save is attempted.
    EXPECT_EQ(c.history->saves, 0);

    c.service.resume_conversation();
    c.translate();
    // Finishing is told apart from pausing by its own message, and the record made before it stays
    // in the history.
    c.service.finish_conversation();
    EXPECT_EQ(error_message<StateError>([&] { c.translate(); }), "Conversation has already finished.");
    EXPECT_EQ(c.service.get_history().size(), 1u);
    EXPECT_EQ(c.service.get_statistics()["state"], "finished");
}

TEST(ConversationService, FailedSaveKeepsTheRecordForTheNextSave) {
    Console c;
    // The turn is counted and the record held before the save is tried, so an error here does not
    // mean the translation was dropped. Calling again with the same text would add a second
    // record.
    c.history->fail_saves = true;
    EXPECT_EQ(error_message<Error>([&] { c.translate("operator", "Раз"); }), "History file could not be written.");
    EXPECT_EQ(c.service.get_history().size(), 1u);
    EXPECT_EQ(c.conversation->statistics().turns_count(), 1) << "the turn was already counted";
    EXPECT_TRUE(c.history->stored.empty());

    c.history->fail_saves = false;
    c.translate("customer", "Zwei");
    // The second save writes the whole held history, which brings the record of the failed save
    // along in its original place, with the new turn numbered 2.
    ASSERT_EQ(c.history->stored.size(), 2u);
    EXPECT_EQ(c.history->stored[0]["original"], "Раз");
    EXPECT_EQ(c.history->stored[1]["turn_number"], 2);
}

TEST(ConversationService, CopiesHandedOutDoNotReachTheHeldHistory) {
    Console c;
    // Both the returned record and the list from get_history are changed here. A reference into
    // the held history would let a caller alter what the next save writes.
    HistoryRecord returned = c.translate();
    returned["original"] = "changed";
    History copy = c.service.get_history();
    copy[0]["speaker"] = "changed";
    copy.clear();
    EXPECT_EQ(c.service.get_history()[0]["original"], "Привет");
    EXPECT_EQ(c.service.get_history()[0]["speaker"], "operator");
}

TEST(ConversationService, FiltersByThisCallAndThisConversation) {
    Console c;
    // Records of earlier runs as an older file may hold them: one of this call under another
    // conversation, one without a call id, one that is no record at all.
    c.history->stored = History{earlier_record(c.call->call_id_as_string()),
                                Json{{"conversation_id", "legacy"}, {"original", "legacy"}}, Json("not a record")};
    // The records were put straight into the store, and this makes the service take them up.
    c.service.reload_history();
    c.translate();

    // This call matches the first old record and the new one, giving 2, while the conversation
    // matches just the new one. The full history holds 3 + 1 = 4. The filters must therefore pass
    // over entries with no call_id, or that are not objects, without failing or removing them.
    EXPECT_EQ(c.service.get_call_history().size(), 2u);
    ASSERT_EQ(c.service.get_conversation_history().size(), 1u);
    EXPECT_EQ(c.service.get_conversation_history()[0]["turn_number"], 1);
    EXPECT_EQ(c.service.get_history().size(), 4u);
}

TEST(ConversationService, StatisticsNameTheCallAndTheConversation) {
    Console c;
    const Json statistics = c.service.get_statistics();
    const std::vector<std::string> keys{"call_id",
                                        "call_state",
                                        "conversation_id",
                                        "state",
                                        "user_id",
                                        "user_name",
                                        "translation_mode",
                                        "direction",
                                        "started_at",
                                        "last_activity_at",
                                        "turns_count",
                                        "operator_turns_count",
                                        "customer_turns_count",
                                        "total_translation_time_seconds",
                                        "duration_seconds",
                                        "average_translation_time_seconds"};
    // Keys are gathered in the order the object yields them, so the comparison fixes their order
    // as well as their names.
    std::vector<std::string> actual;
    for (const auto& item : statistics.items()) actual.push_back(item.key());
    EXPECT_EQ(actual, keys);
    EXPECT_EQ(statistics["call_state"], "created");
    EXPECT_EQ(statistics["state"], "active");
    EXPECT_EQ(statistics["user_name"], "Olga");
    EXPECT_EQ(statistics["direction"], c.call->direction());
    EXPECT_EQ(statistics["turns_count"], 0);
    // With no turns the average is 0.0; dividing the total by the count would be 0 / 0.
    EXPECT_EQ(statistics["average_translation_time_seconds"], 0.0);
}

TEST(ConversationService, ClearingContextOrHistoryLeavesTheOtherAlone) {
    Console c;
    c.translate();
    c.service.clear_context();
    EXPECT_TRUE(c.service.get_context().empty());
    EXPECT_EQ(c.service.get_history().size(), 1u);
    EXPECT_EQ(c.conversation->statistics().turns_count(), 1);

    // Clearing the history reaches the repository at once, without waiting for the next
    // translation.
    c.service.clear_history();
    EXPECT_TRUE(c.service.get_history().empty());
    EXPECT_TRUE(c.history->stored.empty());
    // The number comes from the conversation's own counter. Taking it from the size of the history
    // would give 1 again after the clearing.
    EXPECT_EQ(c.translate()["turn_number"], 2) << "turn numbers keep counting";
}

TEST(ConversationService, ConstructionNeedsTheCallsOwnConversation) {
    Console c;
    // Same id and mode, but another object. The service compares instances, not ids, because a
    // pause or a turn recorded on one object would not show on the other.
    auto lookalike =
        std::make_shared<ConversationSession>(TranslationMode::REALTIME, c.conversation->conversation_id());
    EXPECT_EQ(error_message<ValueError>([&] { ConversationService(lookalike, c.history, c.call); }),
              "call_session and ConversationService must use the same ConversationSession instance.");
    EXPECT_EQ(error_message<TypeError>([&] { ConversationService(nullptr, c.history, c.call); }),
              "session must be an instance of ConversationSession.");
    EXPECT_EQ(error_message<TypeError>([&] { ConversationService(c.conversation, nullptr, c.call); }),
              "history_manager must implement HistoryRepository.");
    EXPECT_EQ(error_message<TypeError>([&] { ConversationService(c.conversation, c.history, nullptr); }),
              "call_session must be an instance of CallSession.");
    EXPECT_EQ(c.service.session(), c.conversation);
    // Two accessors for the same repository object, so they must stay in step.
    EXPECT_EQ(c.service.history_repository(), c.service.history_manager());
    EXPECT_EQ(c.service.call_session(), c.call);
}
