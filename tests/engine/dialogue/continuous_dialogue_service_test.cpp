/*
 * Drives ContinuousDialogueService, which runs turns on a thread of its own, and checks who speaks
 * next, what is recorded and how it stops. ScriptedTurns stands in for the translation service and
 * holds each turn until the test plays an outcome; WatchedText lets the test wait for printed
 * text. Tests therefore advance by events, not by sleeping. A turn already begun can end only when
 * an outcome is played, so the usual ending is stop(false), play, then stop(true).
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>

#include "engine/bootstrap/call_factory.hpp"
#include "engine/dialogue/continuous_dialogue_service.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::engine {
namespace {

using quorvel::testing::error_message;

// A translation service whose turns the test plays one by one: each call of translate_voice waits
// until the test hands it the turn's outcome.
class ScriptedTurns final : public BaseTranslationService {
public:
    using Turn = std::function<TranslationResult()>;

    TranslationResult translate_voice(const std::string& source_language, const std::string&,
                                      const TranslationContext&, const std::optional<std::string>& recording_path,
                                      const std::optional<std::string>&, int) override {
        Turn turn;
        {
            std::unique_lock lock(mutex_);
            // The call is noted before the wait, so wait_for_calls can report a turn that has
            // begun and is still held.
            calls_.push_back(source_language);
            paths_.push_back(recording_path.value_or(""));
            changed_.notify_all();
            // The condition also covers outcomes queued beforehand: if one is already there, the
            // turn does not wait.
            changed_.wait(lock, [&] { return !turns_.empty(); });
            turn = std::move(turns_.front());
            turns_.pop_front();
        }
        // Runs after the lock is released, since an outcome may take its time or stop the
        // dialogue; holding the mutex would block the test's own calls to play and calls
        // meanwhile.
        return turn();
    }

    void play(Turn turn) {
        std::lock_guard lock(mutex_);
        turns_.push_back(std::move(turn));
        // Waiters with different conditions share this one variable, the dialogue for an outcome
        // and the test for a call count, so waking a single one could wake the wrong one.
        changed_.notify_all();
    }

    // Waits until the given number of turns has begun.
    void wait_for_calls(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The count runs from construction and is not reset when a dialogue is started again.
        changed_.wait(lock, [&] { return calls_.size() >= count; });
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Turn> turns_;
    std::vector<std::string> calls_;
    std::vector<std::string> paths_;
};

// What the dialogue printed, readable from the test's thread while the dialogue's thread writes:
// every flush (one per line) publishes a copy and wakes the waiters.
class WatchedText final : public std::stringbuf {
public:
    std::string text() const {
        std::lock_guard lock(mutex_);
        return published_;
    }
    void wait_for(const std::string& part) {
        std::unique_lock lock(mutex_);
        // Searches everything published so far, so text printed before this call also ends the
        // wait.
        changed_.wait(lock, [&] { return published_.find(part) != std::string::npos; });
    }

protected:
    int sync() override {
        std::lock_guard lock(mutex_);
        // Runs on the writing thread, the one place where the live buffer is read; other threads
        // see just the copy. It holds the whole output, not the latest line.
        published_ = str();
        changed_.notify_all();
        return 0;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string published_;
};

ScriptedTurns::Turn result(std::string recognized, std::string translated, double seconds = 1.5) {
    // Captures by value because the outcome is run later, on the dialogue's thread, when the
    // arguments are gone.
    return [=] {
        TranslationResult r;
        r.recognized_text = recognized;
        r.translated_text = translated;
        r.total_duration_seconds = seconds;
        r.post_speech_latency_seconds = 0.25;
        return r;
    };
}

class ContinuousDialogueServiceTest : public ::testing::Test {
protected:
    AppSettings settings() const {
        AudioSettings audio;
        // Different paths per speaker let paths() show whose recording a turn used.
        audio.operator_recording_path = "op.wav";
        audio.customer_recording_path = "cu.wav";
        return AppSettings("sk-test", {}, audio, {}, {}, {}, HistorySettings{(dir_.path() / "history.json").string()});
    }

    CallServices call(domain::TranslationMode mode) const {
        auto services = CallFactory(settings()).create_services(domain::UserProfile::create("Анна", "ru", "sk"), mode);
        // The dialogue refuses a conversation that is not running, so it is started here.
        services.call_service()->start();
        return services;
    }

    std::unique_ptr<ContinuousDialogueService> dialogue(const CallServices& services,
                                                        std::chrono::milliseconds echo_guard = std::chrono::minutes(10)) {
        return std::make_unique<ContinuousDialogueService>(services.call_session(), turns_,
                                                           services.conversation_service(), settings(), output_,
                                                           echo_guard);
    }

    quorvel::testing::TempDir dir_;
    std::shared_ptr<ScriptedTurns> turns_ = std::make_shared<ScriptedTurns>();
    WatchedText text_;
    // Members are built in this order: the stream needs text_ and the console output needs the
    // stream, so the three must not be rearranged.
    std::ostream stream_{&text_};
    ConsoleOutput output_{stream_};
};

TEST_F(ContinuousDialogueServiceTest, RefusesToStartOutsideARunningRealtimeConversation) {
    const auto classic = call(domain::TranslationMode::CLASSIC);
    auto refused = dialogue(classic);
    EXPECT_EQ(error_message<StateError>([&] { refused->start(); }), "Continuous dialogue is available only in Realtime mode.");
    EXPECT_FALSE(refused->is_running());

    const auto realtime = call(domain::TranslationMode::REALTIME);
    auto service = dialogue(realtime);
    realtime.call_service()->pause();
    EXPECT_EQ(error_message<StateError>([&] { service->start(); }), "Conversation is paused.");
    EXPECT_FALSE(service->is_running());

    realtime.call_service()->resume();
    service->start();
    EXPECT_EQ(error_message<StateError>([&] { service->start(); }), "Continuous dialogue is already running.");
    // From here the thread is held inside the first turn. stop(false) signals without waiting, the
    // played outcome lets the turn end, and stop(true) waits for the thread; waiting before
    // playing would never finish.
    turns_->wait_for_calls(1);
    service->stop(false);
    turns_->play(result("Добрый день", "Dobrý deň"));
    service->stop(true);
    EXPECT_FALSE(service->is_running());
    EXPECT_EQ(turns_->calls().size(), 1u);

    // Objects of another call are refused.
    EXPECT_EQ(error_message<ValueError>([&] {
                  // The session belongs to the classic call and the conversation service to the
                  // realtime one, a mix the constructor must reject.
                  ContinuousDialogueService(classic.call_session(), turns_, realtime.conversation_service(), settings(),
                                            output_);
              }),
              "ContinuousDialogueService, CallSession and ConversationService must use the same ConversationSession "
              "instance.");
}

TEST_F(ContinuousDialogueServiceTest, TheWordPassesOnlyAfterATurnThatCounted) {
    const auto services = call(domain::TranslationMode::REALTIME);
    auto service = dialogue(services, std::chrono::milliseconds(1));
    service->start();
    // Six outcomes are queued: the first counts and passes the word to the customer, the next four
    // fail in different ways and leave it there, and the sixth counts and returns it to the
    // operator.
    turns_->play(result("Добрый день", "Dobrý deň"));
    turns_->play(result("  ", "Dobrý"));
    turns_->play(result("Dobrý deň", "", 1.0));
    turns_->play(result("Dobrý deň", "Добрый день", -1.0));
    turns_->play([]() -> TranslationResult { throw StateError("The connection was lost."); });
    turns_->play(result("Dobrý deň", "Добрый день"));
    // The seventh turn finds no outcome and is held, so the stop surely arrives while it is in
    // progress.
    turns_->wait_for_calls(7);
    service->stop(false);
    turns_->play([]() -> TranslationResult { throw StateError("Stopped while listening."); });
    service->stop(true);

    EXPECT_EQ(turns_->calls(), (std::vector<std::string>{"Русский", "Словацкий", "Словацкий", "Словацкий", "Словацкий",
                                                         "Словацкий", "Русский"}));
    EXPECT_EQ(turns_->paths(), (std::vector<std::string>{"op.wav", "cu.wav", "cu.wav", "cu.wav", "cu.wav", "cu.wav", "op.wav"}));
    const auto history = services.conversation_service()->get_history();
    // Of the six outcomes, only the first and the last were good enough to be stored.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["speaker"], "operator");
    EXPECT_EQ(history[1]["speaker"], "customer");
    EXPECT_EQ(history[1]["translated"], "Добрый день");

    const std::string out = text_.text();
    EXPECT_NE(out.find("\nCurrent speaker: Operator\nРусский → Словацкий\n"
                       "Speak now. The turn will end automatically after silence.\n\n"
                       "Operator translation (Словацкий): Dobrý deň\nPost-speech latency: 0.25 seconds\n"),
              std::string::npos)
        << out;
    for (const char* reason : {"Voice translation service returned empty recognized text.",
                               "Voice translation service returned empty translated text.",
                               "Voice translation service returned invalid duration.", "The connection was lost."}) {
        EXPECT_NE(out.find(std::string("\nDialogue turn failed.\nReason: ") + reason + "\nThe same speaker may try again.\n"),
                  std::string::npos)
            << reason;
    }
    EXPECT_NE(out.find("Customer translation (Русский): Добрый день\n"), std::string::npos);
    // The failure after the stop is dropped without a word.
    EXPECT_EQ(out.find("Stopped while listening."), std::string::npos);
}

TEST_F(ContinuousDialogueServiceTest, ATextPlainlyInAnotherLanguageIsNotRecordedAndTheSameSpeakerGoesAgain) {
    const auto services = call(domain::TranslationMode::REALTIME);
    auto service = dialogue(services, std::chrono::milliseconds(1));
    service->start();
    // Greek where Russian is expected: the turn is reported and dropped, so the operator is asked
    // again and the calls read Russian, Russian, Slovak.
    turns_->play(result("Καλημέρα σας φίλε μου", "Dobrý deň"));
    // Nothing in it tells a language: it passes.
    turns_->play(result("Ivan Petrov 42", "Ivan Petrov 42"));
    turns_->wait_for_calls(3);
    service->stop(false);
    turns_->play([]() -> TranslationResult { throw StateError("Stopped while listening."); });
    service->stop(true);

    EXPECT_EQ(turns_->calls(), (std::vector<std::string>{"Русский", "Русский", "Словацкий"}));
    const auto history = services.conversation_service()->get_history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["original"], "Ivan Petrov 42");
    EXPECT_NE(text_.text().find("\nUnexpected input language.\nExpected: Русский\nDetected code: el\n"
                                "Detection confidence: 0.99\n"),
              std::string::npos)
        << text_.text();
}

TEST_F(ContinuousDialogueServiceTest, AStopWakesTheEchoGuardAndFromTheDialogueThreadOnlySignals) {
    const auto services = call(domain::TranslationMode::REALTIME);
    auto service = dialogue(services);  // an echo guard of ten minutes
    service->start();
    turns_->play(result("Добрый день", "Dobrý deň"));
    // The first turn succeeds and its thread then waits out the guard; the stop ends that wait.
    text_.wait_for("Operator translation (Словацкий): Dobrý deň\n");
    // Returns promptly only if the stop interrupts the guard; otherwise it would wait out the ten
    // minutes.
    service->stop(true);
    EXPECT_FALSE(service->is_running());
    EXPECT_EQ(turns_->calls().size(), 1u);
    EXPECT_NE(text_.text().find("Stopping dialogue after the current turn...\n"), std::string::npos);

    // Started again, it begins with the operator; a stop asked for on its own thread cannot wait for
    // itself and must not hang.
    service->start();
    // The outcome runs on the dialogue's own thread, and a thread that joins itself can never
    // finish. The stop(true) further down, from the test's thread, does the real waiting.
    turns_->play([&] {
        service->stop(true);
        return result("Dobrý deň", "Добрый день")();
    });
    // One call came from the first run, so the second call is the first turn after the restart.
    turns_->wait_for_calls(2);
    service->stop(true);
    // The customer was next when the first run stopped, yet the new run opens with the operator's
    // language.
    EXPECT_EQ(turns_->calls(), (std::vector<std::string>{"Русский", "Русский"}));
    EXPECT_FALSE(service->is_running());
}

}  // namespace
}  // namespace quorvel::engine
