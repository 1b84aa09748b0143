/*
 * Exercises incremental translation: pieces of a speaker's text are scheduled on a loop, a worker
 * sends them to the model in order, and results go to a handler that collects them. A fake model
 * tags words with the target language, which makes the expected translations predictable; one test
 * replaces the translator's client to inspect the context it receives. The session is used through
 * the loop and needs a started turn before it accepts pieces. Waiting for it to become idle yields
 * the worker's error, or null on success. The function that strips repeated words is tested by
 * itself.
 */
#include "backend/realtime/partial_translation.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/call/call_participant.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/strand_loop_thread.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using application::AudioTurnRoute;
using domain::CallParticipant;
using domain::CallParticipantPtr;
using testing::FakeHttpReply;
using testing::FakeHttpRequest;

std::string what(std::exception_ptr e) {
    if (!e) return "<none>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// The text after a header line of the model input, up to the next blank line.
std::string section(const std::string& input, const std::string& header) {
    const auto at = input.find(header + "\n");
    if (at == std::string::npos) return {};
    const auto from = at + header.size() + 1;
    // With no blank line after the section, find returns npos; the huge count that results is cut
    // by substr to the end of the input. So "H\nabc" with header "H" gives "abc".
    return input.substr(from, input.find("\n\n", from) - from);
}

// The model as the fake plays it: every word of the new fragment, tagged with the target language.
FakeHttpReply tagging_model(const FakeHttpRequest& request) {
    const auto body = request.json();
    const std::string instructions = body["instructions"];
    const std::string input = body["input"];
    // The language is what stands between this phrase and the next full stop, so "на язык German."
    // gives "German". Both find and size count bytes, which keeps the offset right for Cyrillic
    // text.
    const auto at = instructions.find("на язык ") + std::string("на язык ").size();
    const std::string language = instructions.substr(at, instructions.find('.', at) - at);
    std::string fragment = section(input, "НОВЫЙ исходный фрагмент, который нужно перевести сейчас:");
    // A piece sent without context comes under a different header, so the second is tried when the
    // first is absent.
    if (fragment.empty()) fragment = section(input, "Текущая фраза для перевода:");
    std::vector<std::string> words;
    // "p1a p1b" becomes "p1a-German p1b-German", which shows both the source word and the language
    // it was sent for.
    for (const auto& w : text::split_whitespace(fragment)) words.push_back(w + "-" + language);
    return FakeHttpReply::text_response(text::join(words, " "));
}

// Filled by the session's handler while the test runs on its own thread, so tests take the mutex
// before reading results.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PartialTranslationResult> results;
    void add(const PartialTranslationResult& r) {
        {
            std::lock_guard lock(mutex);
            results.push_back(r);
        }
        changed.notify_all();
    }
};

class PartialTranslationTest : public ::testing::Test {
protected:
    PartialTranslationTest() {
        // The member initialisers have already built service_ when this runs, so the tests depend
        // on the address being read later than that.
        env_.set("OPENAI_BASE_URL", fake_.base_url());
        // The standing answer for this path; replies queued with enqueue_reply are used up before
        // it.
        fake_.on("POST", "/responses", tagging_model);
    }
    ~PartialTranslationTest() override {
        // This body runs before any member is destroyed, so the session is given up on its own
        // loop while the loop and delivered_ still exist. Left to member order, delivered_ would
        // go first.
        loop_.call([&] { session_.reset(); });
    }

    // Builds a route from the fixture's speaker, keeping a language once however many recipients
    // share it. The two German clients therefore give two recipients but one target.
    std::shared_ptr<const AudioTurnRoute> route(std::vector<CallParticipantPtr> recipients) {
        std::vector<domain::LanguagePtr> targets;
        for (const auto& r : recipients) {
            if (std::find(targets.begin(), targets.end(), r->language()) == targets.end()) targets.push_back(r->language());
        }
        return std::make_shared<const AudioTurnRoute>(speaker_, speaker_->language(), recipients, targets);
    }

    bool schedule(const std::string& delta, const std::string& committed, long long segment,
                  std::shared_ptr<const AudioTurnRoute> r, long long turn = 1) {
        return loop_.call([&] {
            return session_->schedule(delta, committed, segment, r, turn,
                                      [this](const PartialTranslationResult& result) { delivered_.add(result); });
        });
    }

    // Ends scheduling before it waits, so a test that wants to offer more pieces afterwards must
    // wait in another way. The future is read outside the loop call so that the loop stays free to
    // finish the work.
    std::exception_ptr wait_idle() {
        std::promise<std::exception_ptr> done;
        loop_.call([&] {
            session_->finish_scheduling();
            session_->wait_until_idle([&](std::exception_ptr e) { done.set_value(e); });
        });
        return done.get_future().get();
    }

    std::vector<Json> model_inputs() {
        std::vector<Json> out;
        for (const auto& r : fake_.requests()) {
            if (r.path == "/responses") out.push_back(r.json());
        }
        return out;
    }

    testing::FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
    // Declared before the session because the session's initialiser already uses the loop.
    testing::StrandLoopThread loop_;
    std::mutex pauses_mutex_;
    std::vector<double> pauses_;
    std::shared_ptr<PartialTranslationService> service_ =
        std::make_shared<PartialTranslationService>(engine::AppSettings(fake_.api_key()));
    // The callback records the requested pauses instead of sleeping, so retries take no real time
    // and their lengths can be checked.
    std::shared_ptr<PartialTranslationSession> session_ = PartialTranslationSession::create(
        service_, loop_.loop(), [this](double s) {
            std::lock_guard lock(pauses_mutex_);
            pauses_.push_back(s);
        });
    CallParticipantPtr speaker_ = CallParticipant::create("operator", "Olga", "ru");
    CallParticipantPtr client_ = CallParticipant::create("client", "Hans", "de");
    CallParticipantPtr second_ = CallParticipant::create("client", "Greta", "de");
    Delivered delivered_;
};

TEST_F(PartialTranslationTest, PiecesContinueTheTranslationTheListenerAlreadyHas) {
    loop_.call([&] { session_->start_turn(1); });
    const auto r = route({client_, second_});
    std::string committed;
    for (int i = 1; i <= 10; ++i) {
        // Two distinct words per piece, so the overlap removal finds nothing to cut and the word
        // counts below stay exact.
        const std::string delta = "p" + std::to_string(i) + "a p" + std::to_string(i) + "b";
        committed += (committed.empty() ? "" : " ") + delta;
        ASSERT_TRUE(schedule(delta, committed, i, r));
    }
    ASSERT_EQ(wait_idle(), nullptr);

    // One request per piece for the two listeners of one language.
    const auto inputs = model_inputs();
    ASSERT_EQ(inputs.size(), 10u);
    // The first piece goes alone: no context, no instruction.
    EXPECT_EQ(inputs[0]["input"], "Текущая фраза для перевода:\np1a p1b");
    // The second carries the first and quotes what the listener was given.
    const std::string second = inputs[1]["input"];
    EXPECT_NE(second.find("Уже обработанный исходный текст:\np1a p1b\n"), std::string::npos) << second;
    EXPECT_NE(second.find("LIVE TELEPHONE INTERPRETATION CONTINUATION. Already spoken in German: \"p1a-German p1b-German\"."),
              std::string::npos)
        << second;

    std::lock_guard lock(delivered_.mutex);
    ASSERT_EQ(delivered_.results.size(), 10u);
    const auto& last = delivered_.results.back();
    EXPECT_EQ(last.segment_number(), 10);
    EXPECT_EQ(last.revision(), 10);
    EXPECT_EQ(last.source_delta_text(), "p10a p10b");
    EXPECT_EQ(last.source_text(), committed);
    EXPECT_EQ(last.speaker_id(), speaker_->participant_id());
    // Both listeners receive a translation although the model was asked once for this piece.
    ASSERT_EQ(last.translations().size(), 2u);
    EXPECT_EQ(last.translations()[0].participant_id(), client_->participant_id());
    EXPECT_EQ(last.translations()[1].participant_id(), second_->participant_id());
    EXPECT_EQ(last.translations()[1].delta_text(), "p10a-German p10b-German");
    // text() holds the whole translation so far, ten pieces of two words, while delta_text() above
    // holds the last piece alone.
    EXPECT_EQ(text::split_whitespace(last.translations()[0].text()).size(), 20u);
}

// The context the session hands the translator, seen at the translator's own port.
class RecordingClient final : public engine::TranslationClient {
public:
    std::string translate(const std::string& text, const std::string&, const std::string&,
                          const engine::TranslationContext& context) override {
        std::lock_guard lock(mutex);
        contexts.push_back(context);
        // The number is the count of calls so far, so no answer repeats words from an earlier one.
        return "x" + std::to_string(contexts.size()) + " y" + std::to_string(contexts.size());
    }
    std::mutex mutex;
    std::vector<engine::TranslationContext> contexts;
};

TEST_F(PartialTranslationTest, TheTenthPieceCarriesTheEightBeforeIt) {
    auto client = std::make_shared<RecordingClient>();
    // A ready translator is enough without settings; these requests go to the recording client,
    // not to the fake server.
    auto service = std::make_shared<PartialTranslationService>(std::nullopt, std::make_shared<engine::Translator>(client));
    loop_.call([&] {
        // Replaces the fixture's session on the loop thread, where the old one is released as
        // well.
        session_ = PartialTranslationSession::create(service, loop_.loop());
        session_->start_turn(1);
    });
    const auto r = route({client_});
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(schedule("piece " + std::to_string(i), "all", i, r));
    ASSERT_EQ(wait_idle(), nullptr);
    std::lock_guard lock(client->mutex);
    ASSERT_EQ(client->contexts.size(), 10u);
    const auto& tenth = client->contexts[9];
    // Eight source pieces and one instruction at the end. For the tenth piece those are pieces 2
    // to 9, so the first has already dropped out.
    ASSERT_EQ(tenth.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(std::get<std::string>(tenth[i]), "piece " + std::to_string(i + 2));
    EXPECT_EQ(std::get<std::string>(tenth[8]).rfind("LIVE TELEPHONE INTERPRETATION CONTINUATION", 0), 0u);
    EXPECT_TRUE(client->contexts[0].empty());
}

// Removes the longest run of words that ends the given text and starts the candidate, ignoring
// case and edge punctuation. "on Monday" is cut, but a single shared word such as "Monday" is
// kept. The cut happens once, so the second "thank you" survives. A lone dash counts as a word: "-
// b" does not match "A b", and nothing is removed.
TEST(PartialTranslationStripTest, StripsWhatTheListenerAlreadyHeard) {
    struct Case {
        const char* given;
        const char* candidate;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"we can deliver the parts on Monday", "on Monday or Tuesday at the latest", "or Tuesday at the latest"},
        {"the meeting is on Monday", "Monday works for us too", "Monday works for us too"},
        {"thank you", "Thank you, thank you very much", "thank you very much"},
        {"thank you", "Thank you!", ""},
        {"", "  fresh   words ", "fresh words"},
        {"anything", "  ", ""},
        {"a - b", "A b c", "A b c"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_already_given(c.given, c.candidate), c.expected) << c.candidate;
}

TEST_F(PartialTranslationTest, ThreeFailuresEndTheWorkerAndThePieceIsTriedFirstLater) {
    fake_.enqueue_reply("/responses", FakeHttpReply::error(500, "down"));
    // An answer of blanks counts as a failed attempt just like an HTTP error.
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("   "));
    fake_.enqueue_reply("/responses", FakeHttpReply::error(503, "still down"));
    loop_.call([&] { session_->start_turn(1); });
    const auto r = route({client_});
    ASSERT_TRUE(schedule("first piece", "first piece", 1, r));
    std::promise<std::exception_ptr> failed;
    // Waits without ending scheduling, unlike wait_idle, because another piece has to be accepted
    // below.
    loop_.call([&] { session_->wait_until_idle([&](std::exception_ptr e) { failed.set_value(e); }); });
    const auto error = failed.get_future().get();
    EXPECT_EQ(what(error), "Incremental translation failed for segment 1 after 3 attempts.");
    {
        std::lock_guard lock(pauses_mutex_);
        // Three attempts have two pauses between them, the second twice as long; there is none
        // after the last failure.
        EXPECT_EQ(pauses_, (std::vector<double>{0.12, 0.24}));
    }
    // The failed piece stays in the queue, so its text is not lost to the listener.
    EXPECT_EQ(loop_.call([&] { return session_->queued(); }), 1u);

    // The next piece starts a worker, which tries the failed one first.
    ASSERT_TRUE(schedule("second piece", "first piece second piece", 2, r));
    ASSERT_EQ(wait_idle(), nullptr);
    std::lock_guard lock(delivered_.mutex);
    ASSERT_EQ(delivered_.results.size(), 2u);
    EXPECT_EQ(delivered_.results[0].source_delta_text(), "first piece");
    EXPECT_EQ(delivered_.results[1].source_delta_text(), "second piece");
    // The queued failures are used up, so the fake model answers again and the second text
    // continues the first.
    EXPECT_EQ(delivered_.results[1].translations()[0].text(), "first-German piece-German second-German piece-German");
}

TEST_F(PartialTranslationTest, APieceLeftByAFailedWorkerIsTriedAgainAtTheTurnsEnd) {
    for (int i = 0; i < 3; ++i) fake_.enqueue_reply("/responses", FakeHttpReply::error(500, "down"));
    loop_.call([&] { session_->start_turn(1); });
    const auto r = route({client_});
    ASSERT_TRUE(schedule("only piece", "only piece", 1, r));
    // Nobody waits while the worker fails.
    ASSERT_TRUE(fake_.wait_until([&] { return fake_.request_count() >= 3; }));
    // The third request arrives before its failure has been handled, so the test polls until the
    // worker is really gone.
    ASSERT_TRUE(testing::eventually([&] { return !loop_.call([&] { return session_->has_worker(); }); }, 10s));
    // A null error here means the leftover piece was tried again and succeeded, without a new
    // piece being scheduled.
    EXPECT_EQ(wait_idle(), nullptr);
    std::lock_guard lock(delivered_.mutex);
    ASSERT_EQ(delivered_.results.size(), 1u);
    EXPECT_EQ(delivered_.results[0].translations()[0].delta_text(), "only-German piece-German");
}

TEST_F(PartialTranslationTest, SchedulingRules) {
    const auto r = route({client_});
    EXPECT_FALSE(schedule("too early", "too early", 1, r));  // no turn yet
    loop_.call([&] { session_->start_turn(2); });
    EXPECT_FALSE(schedule("other turn", "other turn", 1, r, 1));
    EXPECT_FALSE(schedule("nobody", "nobody", 1, route({})));
    // The refused offers above did not use up segment number 1; once accepted, the same number is
    // refused on the next line.
    EXPECT_TRUE(schedule("first", "first", 1, r, 2));
    EXPECT_FALSE(schedule("again", "first again", 1, r, 2));
    EXPECT_EQ(testing::error_message<ValueError>([&] { schedule("x", "  ", 2, r, 2); }), "committed_text cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([&] { schedule("x", "x", 0, r, 2); }),
              "segment_number must be greater than zero.");
    EXPECT_EQ(testing::error_message<TypeError>([&] {
                  // Calls the session directly because the helper supplies a handler of its own.
                  loop_.call([&] { session_->schedule("x", "x", 3, r, 2, nullptr); });
              }),
              "on_result must be callable.");
    ASSERT_EQ(wait_idle(), nullptr);
    EXPECT_FALSE(schedule("late", "first late", 3, r, 2));  // after finish_scheduling

    // With neither settings nor a translator, asking whether it can translate gives false, while
    // fetching the translator throws.
    PartialTranslationService unconfigured(std::nullopt);
    EXPECT_FALSE(unconfigured.is_configured());
    EXPECT_FALSE(unconfigured.can_translate("words", *r));
    EXPECT_EQ(testing::error_message<StateError>([&] { unconfigured.translator(); }), "Partial translation is not configured.");
    EXPECT_EQ(testing::error_message<ValueError>([] { PartialTranslationService(std::nullopt, nullptr, -1.0); }),
              "interval_seconds must be greater than zero.");
    EXPECT_EQ(testing::error_message<ValueError>([] { PartialTranslationService(std::nullopt, nullptr, 0.0, 0); }),
              "minimum_text_characters must be greater than zero.");
}

TEST_F(PartialTranslationTest, CloseWaitsForTheRequestInFlightAndDropsItsResult) {
    auto gate = std::make_shared<testing::FakeReleaseGate>();
    // Blocks the fake's answer until the gate opens, which keeps the request in flight while the
    // session is closed.
    fake_.on("POST", "/responses", [gate](const FakeHttpRequest& request) {
        gate->wait();
        return tagging_model(request);
    });
    loop_.call([&] { session_->start_turn(1); });
    ASSERT_TRUE(schedule("slow piece", "slow piece", 1, route({client_})));
    ASSERT_TRUE(fake_.wait_until([&] { return fake_.request_count() == 1; }));
    std::promise<void> closed;
    loop_.call([&] { session_->close([&] { closed.set_value(); }); });
    // Opened after close has been called, so the answer reaches a closing session, and before the
    // wait below, which would otherwise block on a request that cannot finish.
    gate->release();
    closed.get_future().get();
    std::lock_guard lock(delivered_.mutex);
    EXPECT_TRUE(delivered_.results.empty());
}

}  // namespace
}  // namespace quorvel::backend
