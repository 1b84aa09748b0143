/*
 * Runs a realtime translation session against a local fake server and checks its whole life:
 * opening, streaming audio both ways, faulty messages, lost connections and closing. The fixture's
 * tests reach the session through loop_.call and wait for the callbacks' results in a
 * mutex-guarded record. A test that scripts the fake or changes options does so before connecting.
 * Several tests turn on which endings are final: after a refused handshake the same session may
 * connect again, while an aborted or closed one refuses. The last two tests cover option checks
 * and the endpoint address and need no server.
 */
#include "backend/realtime/realtime_translation_session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/event_loop_thread.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certificates.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAIServer;
using testing::FakeRealtimeScript;
namespace openai = infrastructure::openai;

// What the handlers have seen, shared with the loop's thread.
struct Seen {
    // Held by update while a handler writes, and by wait while a predicate runs. A predicate
    // therefore reads the fields directly and must not lock again.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> audio;
    std::vector<std::string> input;
    std::vector<std::string> output;
    std::vector<RealtimeTranslationError> errors;
    // These are counters rather than flags, so a notification given twice shows up as a wrong
    // number.
    int closed = 0;
    int disconnected = 0;

    template <typename F>
    void update(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // The lock has been released by now, so a woken waiter does not run straight into it.
        changed.notify_all();
    }
    bool wait(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
};

// Expects a pointer that holds an exception, since there is no branch for null; connect_ok
// therefore streams it only into a failed assertion.
std::string text_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

class RealtimeTranslationSessionTest : public ::testing::Test {
protected:
    // The default argument lets gtest build the fixture without parameters, while a derived
    // fixture could pass its own server options.
    explicit RealtimeTranslationSessionTest(testing::FakeOpenAIOptions fake_options = {})
        : fake_(std::move(fake_options)) {
        env_.set("OPENAI_BASE_URL", fake_.base_url());
    }

    ~RealtimeTranslationSessionTest() override {
        // The session is destroyed through the loop, where it was made and used, while the loop,
        // the fake and seen_ still exist.
        loop_.call([&] { session_.reset(); });
    }

    RealtimeTranslationSessionOptions options() {
        RealtimeTranslationSessionOptions o;
        o.api_key = fake_.api_key();
        o.target_language_code = "de";
        o.safety_identifier = "call-42";
        // The format is checked on each delta, so every test that keeps this handler also verifies
        // 24 kHz mono with two bytes a sample.
        o.on_audio_delta = [this](const RealtimeTranslationAudioDelta& d) {
            EXPECT_EQ(d.sample_rate, 24000);
            EXPECT_EQ(d.channels, 1);
            EXPECT_EQ(d.sample_width_bytes, 2);
            seen_.update([&] { seen_.audio.push_back(d.audio_data); });
        };
        o.on_input_transcript_delta = [this](const RealtimeTranslationTranscriptDelta& d) {
            seen_.update([&] { seen_.input.push_back(d.text); });
        };
        o.on_output_transcript_delta = [this](const RealtimeTranslationTranscriptDelta& d) {
            seen_.update([&] { seen_.output.push_back(d.text); });
        };
        o.on_error = [this](const RealtimeTranslationError& e) { seen_.update([&] { seen_.errors.push_back(e); }); };
        o.on_closed = [this] { seen_.update([&] { ++seen_.closed; }); };
        o.on_disconnected = [this] { seen_.update([&] { ++seen_.disconnected; }); };
        return o;
    }

    void make(RealtimeTranslationSessionOptions o) {
        // Assigning also destroys an earlier session, again inside the loop call. Tests that run
        // several cases rely on this to start each with a new session.
        loop_.call([&] { session_ = std::make_unique<RealtimeTranslationSession>(loop_.context(), std::move(o)); });
    }
    void make() { make(options()); }

    std::exception_ptr connect() {
        // The promise is shared with the callback. If the wait below gives up after 30 s, a late
        // callback still finds it alive, which a local captured by reference would not ensure.
        auto done = std::make_shared<std::promise<std::exception_ptr>>();
        auto result = done->get_future();
        loop_.call([&] { session_->connect([done](std::exception_ptr e) { done->set_value(e); }); });
        if (result.wait_for(30s) != std::future_status::ready) {
            // ASSERT macros return nothing and so cannot be used in a function with a result. The
            // failure is recorded here instead, and null is returned in place of an error.
            ADD_FAILURE() << "connect never completed";
            return nullptr;
        }
        return result.get();
    }

    void connect_ok() {
        const auto error = connect();
        // The message is evaluated only when the assertion fails, so text_of is not called with a
        // null pointer.
        ASSERT_FALSE(error) << text_of(error);
    }

    // What append_pcm16 throws comes out of this call on the test thread; the tests of refused
    // audio depend on that.
    void append(const Bytes& audio) {
        loop_.call([&] { session_->append_pcm16(audio); });
    }

    // Closes and waits until close has finished.
    void close() {
        // Shared for the same reason as in connect: the callback may outlive a wait that has given
        // up.
        auto done = std::make_shared<std::promise<void>>();
        auto result = done->get_future();
        loop_.call([&] { session_->close([done] { done->set_value(); }); });
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "close never completed";
    }

    // The state is read through the loop, so the read does not run alongside the session's own
    // work there.
    bool connected() {
        return loop_.call([&] { return session_->is_connected(); });
    }
    bool closed() {
        return loop_.call([&] { return session_->is_closed(); });
    }

    testing::ScopedEnv env_;
    FakeOpenAIServer fake_;
    testing::EventLoopThread loop_;
    Seen seen_;
    std::unique_ptr<RealtimeTranslationSession> session_;
};

TEST_F(RealtimeTranslationSessionTest, OpensConfiguresStreamsAndCloses) {
    make();
    connect_ok();
    EXPECT_TRUE(connected());
    // This is a copy of the fake's record, so it has to be fetched again after the audio is sent.
    auto record = fake_.realtime_session(0);
    EXPECT_EQ(record.target, "/v1/realtime/translations?model=gpt-realtime-translate");
    EXPECT_EQ(record.header("Authorization"), "Bearer " + fake_.api_key());
    EXPECT_EQ(record.header("OpenAI-Safety-Identifier"), "call-42");
    // Once connect has succeeded, the configuration is the one message sent. It has no input
    // section, because no source transcription was asked for.
    ASSERT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.events[0], (Json{{"type", "session.update"}, {"session", {{"audio", {{"output", {{"language", "de"}}}}}}}}));

    // 20 ms at 16 kHz, twice: the first converts to 479 samples, the next to 480.
    append(Bytes(640, 0));
    append(Bytes(640, 0));
    // Empty audio is accepted but sends nothing: the sizes below list two appends, not three.
    append(Bytes{});
    ASSERT_TRUE(fake_.wait_until([&] { return fake_.realtime_session(0).append_sizes.size() >= 2; }));
    // Audio and transcript arrive as separate messages, so both counts are waited for before
    // either is read.
    ASSERT_TRUE(seen_.wait([&] { return seen_.audio.size() == 2 && seen_.output.size() == 2; }));
    record = fake_.realtime_session(0);
    EXPECT_EQ(record.append_sizes, (std::vector<std::size_t>{958, 960}));
    // Rules out further kinds of message, such as a commit: streaming takes nothing but appends
    // after the configuration.
    for (const auto& e : record.events) {
        const std::string type = e["type"];
        EXPECT_TRUE(type == "session.update" || type == "session.input_audio_buffer.append") << type;
    }
    {
        std::lock_guard lock(seen_.mutex);
        // The fake answers each append with a tone burst as long as the audio it got.
        EXPECT_EQ(seen_.audio[0].size(), 958u);
        EXPECT_EQ(seen_.audio[1].size(), 960u);
        EXPECT_EQ(seen_.output[0], "translation(de) ");
        // A session that did not ask for source transcription gets no source text.
        EXPECT_TRUE(seen_.input.empty());
    }

    close();
    EXPECT_TRUE(closed());
    EXPECT_FALSE(connected());
    // Closing is announced to the service once, and on_closed runs once.
    EXPECT_EQ(fake_.realtime_session(0).count("session.close"), 1u);
    EXPECT_EQ(seen_.closed, 1);
    close();  // a second close does nothing more
    EXPECT_EQ(seen_.closed, 1);
    EXPECT_TRUE(seen_.errors.empty());
    EXPECT_EQ(seen_.disconnected, 0);  // its own close is no loss
}

TEST_F(RealtimeTranslationSessionTest, AOneSampleFirstChunkSendsNothingAndJoinsTheNext) {
    make();
    connect_ok();
    // Two bytes are a single sample, too little to convert. It has to be kept for the next chunk
    // rather than dropped or sent.
    append(Bytes(2, 0));
    append(Bytes(640, 0));
    ASSERT_TRUE(fake_.wait_until([&] { return !fake_.realtime_session(0).append_sizes.empty(); }));
    // 321 buffered samples give 480 at 24 kHz; had the lone sample been sent, 1 would come first.
    ASSERT_TRUE(seen_.wait([&] { return seen_.audio.size() == 1; }));
    // One append of 480 samples at two bytes each, made from both chunks.
    EXPECT_EQ(fake_.realtime_session(0).append_sizes, (std::vector<std::size_t>{960}));
}

TEST_F(RealtimeTranslationSessionTest, AudioDeltasArriveInOrderWhateverTheTranscriptsDo) {
    auto o = options();
    // Throws on each source transcript, to show that a failing transcript handler is only logged
    // and the audio goes on.
    o.on_input_transcript_delta = [](const RealtimeTranslationTranscriptDelta&) { throw std::runtime_error("boom"); };
    make(o);
    testing::LogCapture log;
    connect_ok();
    for (int i = 0; i < 20; ++i) {
        fake_.realtime_send_text(0, Json{{"type", "session.input_transcript.delta"}, {"delta", "t"}}.dump());
        // One sample whose two bytes both hold i, so a delta that is lost, doubled or out of place
        // is visible in the comparison below.
        const std::string pcm(2, static_cast<char>(i));
        fake_.realtime_send_text(0, Json{{"type", "session.output_audio.delta"}, {"delta", base64_encode(pcm)}}.dump());
    }
    ASSERT_TRUE(seen_.wait([&] { return seen_.audio.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen_.audio[i], Bytes(2, static_cast<std::uint8_t>(i)));
    // Waited for rather than read at once, since the audio may be complete before the log line is
    // written.
    ASSERT_TRUE(log.wait_for("[realtime-translation] transcript callback failed: boom", 10s));
    EXPECT_TRUE(seen_.errors.empty());
    EXPECT_TRUE(connected());
}

TEST_F(RealtimeTranslationSessionTest, MalformedMessagesAreReportedWhileReadingGoesOn) {
    // A message from the service and the report it must cause. An empty event_type or code means
    // that the report must lack that field too.
    struct Case {
        const char* name;
        std::string frame;
        bool binary;
        std::optional<std::string> message;  // nothing: ignored without a report
        std::optional<std::string> event_type;
        std::optional<std::string> code;
    };
    const std::string key = fake_.api_key();
    // The nested message wins over the outer one, both are trimmed, and a fixed text stands in
    // when neither has content. A blank code counts as none. "abc" decodes to three bytes, which
    // is not a whole number of samples. Messages that are no JSON object, or have no type or an
    // unknown one, pass without a report.
    const Case cases[] = {
        {"invalid JSON", "{not json", false, "OpenAI returned invalid JSON.", std::nullopt, std::nullopt},
        {"error object", R"({"type":"error","message":"outer","error":{"message":"  inner  ","code":" rate_limit "}})", false,
         "inner", "error", "rate_limit"},
        {"error text uses the event's message", R"({"type":"error","message":" outer ","error":"text"})", false, "outer",
         "error", std::nullopt},
        {"error without any message", R"({"type":"error","error":{"message":" ","code":""}})", false,
         "OpenAI Realtime translation error.", "error", std::nullopt},
        {"error echoing the key", R"({"type":"error","error":{"message":"bad key )" + key + R"("}})", false,
         "bad key [redacted]", "error", std::nullopt},
        {"bad base64", R"({"type":"session.output_audio.delta","delta":"@@@@"})", false,
         "OpenAI returned invalid base64 translated audio.", "session.output_audio.delta", std::nullopt},
        {"odd-length audio", R"({"type":"session.output_audio.delta","delta":")" + base64_encode("abc") + R"("})", false,
         "Translated PCM16 audio is not sample-aligned.", "session.output_audio.delta", std::nullopt},
        {"non-UTF-8 binary", std::string("\xff\xfe\x00{", 4), true, std::nullopt, std::nullopt, std::nullopt},
        {"not an object", "[1,2]", false, std::nullopt, std::nullopt, std::nullopt},
        {"no type", R"({"delta":"x"})", false, std::nullopt, std::nullopt, std::nullopt},
        {"unknown type", R"({"type":"response.done"})", false, std::nullopt, std::nullopt, std::nullopt},
        {"empty delta", R"({"type":"session.output_audio.delta","delta":""})", false, std::nullopt, std::nullopt,
         std::nullopt},
    };
    make();
    connect_ok();
    // Grows by one a case, because each is followed by one valid delta and refused audio must not
    // reach the handler.
    std::size_t audio_marks = 0;
    for (const auto& c : cases) {
        const std::size_t errors_before = seen_.errors.size();
        if (c.binary) {
            fake_.realtime_send_binary(0, c.frame);
        } else {
            fake_.realtime_send_text(0, c.frame);
        }
        // A valid audio delta after each case, sent as JSON in a binary frame: it proves that
        // reading went on and that a binary JSON event counts like a text one.
        fake_.realtime_send_binary(0, Json{{"type", "session.output_audio.delta"}, {"delta", base64_encode("mk")}}.dump());
        ++audio_marks;
        // Messages are read in order, so once the marker has arrived the case before it has been
        // dealt with. That lets the test check for no report without a fixed delay.
        ASSERT_TRUE(seen_.wait([&] { return seen_.audio.size() == audio_marks; })) << c.name;
        // Taken anew in each pass and released at its end, also by continue, because the next wait
        // needs the same mutex.
        std::lock_guard lock(seen_.mutex);
        // Exactly its own bytes, whatever a refused delta before it had decoded.
        EXPECT_EQ(seen_.audio.back(), (Bytes{'m', 'k'})) << c.name;
        if (!c.message) {
            EXPECT_EQ(seen_.errors.size(), errors_before) << c.name;
            continue;
        }
        ASSERT_EQ(seen_.errors.size(), errors_before + 1) << c.name;
        const auto& e = seen_.errors.back();
        EXPECT_EQ(e.message, *c.message) << c.name;
        EXPECT_EQ(e.event_type, c.event_type) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
        // The raw event comes along exactly when the type is known; for text that is not JSON
        // there is neither.
        EXPECT_EQ(e.raw_event.has_value(), c.event_type.has_value()) << c.name;
        if (e.raw_event) {
            // The key must be gone from the attached event as well as from the message.
            EXPECT_EQ(e.raw_event->dump().find(key), std::string::npos) << c.name;
        }
    }
    EXPECT_TRUE(connected());
}

TEST_F(RealtimeTranslationSessionTest, AsksForTheSourceTranscriptAndBoundsWhatTheServiceWrites) {
    auto o = options();
    // Naming a model is what asks for the source transcript. The blanks around it are trimmed
    // before it is sent.
    o.input_transcription_model = " live-transcribe-test ";
    o.max_text_chars = 8;
    make(std::move(o));
    connect_ok();
    EXPECT_EQ(fake_.realtime_session(0).events.at(0),
              (Json{{"type", "session.update"},
                    {"session",
                     {{"audio",
                       {{"output", {{"language", "de"}}},
                        {"input", {{"transcription", {{"model", "live-transcribe-test"}}}}}}}}}}));

    fake_.realtime_send_text(0, Json{{"type", "session.input_transcript.delta"}, {"delta", "Привет, как дела?"}}.dump());
    fake_.realtime_send_text(0, Json{{"type", "session.output_transcript.delta"}, {"delta", "short"}}.dump());
    // An error text stays on one line and within the bound, code included.
    fake_.realtime_send_text(0, Json{{"type", "error"}, {"error", {{"message", "a\nb\x1b[2Jcdefghij"}, {"code", "c\rdefghijk"}}}}.dump());
    // Three independent messages feed three lists, so the test waits until each has its entry.
    ASSERT_TRUE(seen_.wait([&] { return seen_.input.size() == 1 && seen_.output.size() == 1 && seen_.errors.size() == 1; }));
    std::lock_guard lock(seen_.mutex);
    // The bound counts characters, not bytes: these eight take 14 bytes in UTF-8. A transcript is
    // cut without dots.
    EXPECT_EQ(seen_.input[0], "Привет, ");
    EXPECT_EQ(seen_.output[0], "short");
    // The first eight characters are kept: a, the line feed, b, the escape character, [, 2, J and
    // c. Escaping comes after the cut, so the result may be longer than the bound, and dots mark
    // what was left out.
    EXPECT_EQ(seen_.errors[0].message, "a\\nb\\x1b[2Jc...");
    EXPECT_EQ(seen_.errors[0].code, "c\\rdefghi...");
}

TEST_F(RealtimeTranslationSessionTest, ARefusedHandshakeLeavesTheSessionNew) {
    fake_.set_realtime_script(FakeRealtimeScript{.refuse_status = 403});
    make();
    const auto error = connect();
    ASSERT_TRUE(error);
    // Only the status error is caught. Another type leaves the test body, and gtest then reports a
    // failure.
    try {
        std::rethrow_exception(error);
    } catch (const openai::OpenAIStatusError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.error_type(), "PermissionDeniedError");
    }
    EXPECT_FALSE(connected());
    EXPECT_FALSE(closed());
    // A session that did not open has nothing to close, so on_closed stays silent.
    EXPECT_EQ(seen_.closed, 0);
    // The same session may try again.
    fake_.set_realtime_script({});
    // There is no make() in between: the very same object connects once the fake accepts again.
    connect_ok();
    EXPECT_TRUE(connected());
}

TEST_F(RealtimeTranslationSessionTest, AWithheldConfirmationAbortsTheSessionForGood) {
    // The handshake succeeds in both scripts, but one of the two confirmations that connect waits
    // for is withheld.
    for (const auto& script : {FakeRealtimeScript{.send_created = false}, FakeRealtimeScript{.send_updated = false}}) {
        fake_.set_realtime_script(script);
        auto o = options();
        o.ready_timeout = 200ms;
        make(o);
        // The record is shared by both passes, so the counter starts again for each new session.
        seen_.closed = 0;
        const auto error = connect();
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const openai::OpenAITimeoutError& e) {
            // This timeout carries no text, so callers have to recognise it by its type.
            EXPECT_STREQ(e.what(), "");
        }
        EXPECT_TRUE(closed());
        EXPECT_FALSE(connected());
        EXPECT_EQ(seen_.closed, 1);
        // Unlike a refused handshake, a timeout after the socket opened is final, and a further
        // connect is refused.
        EXPECT_EQ(text_of(connect()), "Realtime translation session is closed.");
        const auto index = fake_.realtime_session_count() - 1;
        EXPECT_TRUE(fake_.wait_until([&] { return fake_.realtime_session(index).ended; }));
    }
}

TEST_F(RealtimeTranslationSessionTest, CloseWaitsItsLimitWhenTheServiceNeverConfirms) {
    fake_.set_realtime_script(FakeRealtimeScript{.answer_close = false});
    auto o = options();
    o.close_timeout = 300ms;
    make(o);
    connect_ok();
    const auto start = std::chrono::steady_clock::now();
    // The close still completes without an answer, and only the lower bound of its duration is
    // checked, so a slow machine does not fail the test.
    close();
    // The limit is the only thing that can end this wait: the service never answers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(closed());
    EXPECT_EQ(seen_.closed, 1);
    EXPECT_TRUE(fake_.wait_until([&] { return fake_.realtime_session(0).ended; }));
}

TEST_F(RealtimeTranslationSessionTest, AppendIsRefusedOutsideTheOpenSession) {
    fake_.set_realtime_script(FakeRealtimeScript{.answer_close = false});
    auto o = options();
    // Long enough for the checks made while closing to run before the limit ends the close by
    // itself.
    o.close_timeout = 5s;
    make(o);
    EXPECT_EQ(testing::error_message<StateError>([&] { append(Bytes(2, 0)); }), "Realtime translation session is not connected.");
    connect_ok();
    // Three bytes are one and a half samples. On an open session this is an error in the value,
    // not in the state.
    EXPECT_EQ(testing::error_message<ValueError>([&] { append(Bytes(3, 0)); }), "PCM16 data is not sample-aligned.");
    // While close waits for the confirmation that never comes.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Called directly because the fixture's close() would block until the end, and the test needs
    // the time in between.
    loop_.call([&] { session_->close([done] { done->set_value(); }); });
    EXPECT_EQ(testing::error_message<StateError>([&] { append(Bytes(2, 0)); }), "Realtime translation session is closing.");
    EXPECT_FALSE(connected());
    // The confirmation is sent by hand, which moves the session from closing to closed.
    fake_.realtime_send_text(0, R"({"type":"session.closed"})");
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::error_message<StateError>([&] { append(Bytes(2, 0)); }), "Realtime translation session is closed.");
}

TEST_F(RealtimeTranslationSessionTest, ALostOrClosedConnectionIsReportedAndEndsTheStream) {
    struct Case {
        const char* name;
        // Ends the newest session on the fake. It looks the index up when called, because each
        // case opens another one.
        std::function<void()> end;
        bool reported;
    };
    // A dropped socket is reported as an error. A close that the service confirmed first is not,
    // yet on_disconnected runs in both cases.
    const Case cases[] = {
        {"dropped", [&] { fake_.realtime_drop(fake_.realtime_session_count() - 1); }, true},
        {"closed by the service",
         [&] {
             const auto i = fake_.realtime_session_count() - 1;
             fake_.realtime_send_text(i, R"({"type":"session.closed"})");
             // A marker after the confirmation: once it is heard, the confirmation has been read.
             fake_.realtime_send_text(i, Json{{"type", "session.output_audio.delta"}, {"delta", base64_encode("mk")}}.dump());
             fake_.realtime_close(i);
         },
         false},
    };
    for (const auto& c : cases) {
        make();
        connect_ok();
        // The record keeps growing over the cases, so each compares with the counts from before
        // its own ending.
        const std::size_t errors_before = seen_.errors.size();
        const std::size_t audio_before = seen_.audio.size();
        const int disconnected_before = seen_.disconnected;
        c.end();
        // The owner learns of the loss once, whichever way the session ended.
        ASSERT_TRUE(seen_.wait([&] { return seen_.disconnected == disconnected_before + 1; })) << c.name;
        if (c.reported) {
            ASSERT_TRUE(seen_.wait([&] { return seen_.errors.size() == errors_before + 1; })) << c.name;
        } else {
            ASSERT_TRUE(seen_.wait([&] { return seen_.audio.size() == audio_before + 1; })) << c.name;
        }
        EXPECT_FALSE(connected()) << c.name;
        const auto index = fake_.realtime_session_count() - 1;
        ASSERT_TRUE(fake_.wait_until([&] { return fake_.realtime_session(index).ended; })) << c.name;
        if (c.reported) {
            // The report concerns the connection rather than a message, so it names no event type.
            EXPECT_FALSE(seen_.errors.back().event_type.has_value());
            EXPECT_FALSE(seen_.errors.back().message.empty());
        }
        // Losing the connection does not close the session: it says "not connected" until the
        // owner calls close().
        EXPECT_EQ(testing::error_message<StateError>([&] { append(Bytes(640, 0)); }),
                  "Realtime translation session is not connected.")
            << c.name;
        close();  // no wait: the connection is gone
        EXPECT_TRUE(closed());
        // The owner's close after the loss must not announce the loss again.
        EXPECT_EQ(seen_.disconnected, disconnected_before + 1) << c.name;
        if (!c.reported) {
            EXPECT_EQ(seen_.errors.size(), errors_before) << c.name;
        }
    }
}

TEST_F(RealtimeTranslationSessionTest, AnOversizedMessageEndsTheConnectionLikeALostOne) {
    auto o = options();
    o.websocket.max_message_bytes = 4096;
    make(o);
    connect_ok();
    // 8192 letters A are valid base64 for 6144 bytes, an even number, so the size alone is what
    // gets this message refused.
    fake_.realtime_send_text(0, Json{{"type", "session.output_audio.delta"}, {"delta", std::string(8192, 'A')}}.dump());
    ASSERT_TRUE(seen_.wait([&] { return !seen_.errors.empty(); }));
    EXPECT_EQ(seen_.errors[0].message, "WebSocket message exceeds 4096 bytes.");
    EXPECT_TRUE(seen_.audio.empty());
    EXPECT_FALSE(connected());
    ASSERT_TRUE(fake_.wait_until([&] { return fake_.realtime_session(0).ended; }));
}

TEST_F(RealtimeTranslationSessionTest, AThrowingAudioHandlerEndsTheReadingWithAReport) {
    auto o = options();
    // The audio handler is treated more strictly than the transcript ones: its exception ends the
    // reading and becomes the error text, with the blanks trimmed.
    o.on_audio_delta = [](const RealtimeTranslationAudioDelta&) { throw std::runtime_error("  speaker gone  "); };
    make(o);
    connect_ok();
    // The fake answers this append with audio, and that is what calls the throwing handler.
    append(Bytes(640, 0));
    ASSERT_TRUE(seen_.wait([&] { return !seen_.errors.empty(); }));
    EXPECT_EQ(seen_.errors[0].message, "speaker gone");
    EXPECT_FALSE(connected());
}

TEST_F(RealtimeTranslationSessionTest, CloseDuringConnectEndsTheConnectAndNotifiesOnce) {
    // Without this confirmation the connect stays pending, which leaves room for the close.
    fake_.set_realtime_script(FakeRealtimeScript{.send_created = false});
    make();
    auto connected_done = std::make_shared<std::promise<std::exception_ptr>>();
    auto connect_result = connected_done->get_future();
    // Started directly, since the fixture's connect() would block the test thread before it could
    // close.
    loop_.call([&] { session_->connect([connected_done](std::exception_ptr e) { connected_done->set_value(e); }); });
    // The socket has reached the fake by now, so the close meets a connect that is waiting for its
    // confirmation.
    ASSERT_TRUE(fake_.wait_until([&] { return fake_.realtime_session_count() == 1; }));
    close();
    ASSERT_EQ(connect_result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(text_of(connect_result.get()), "Realtime translation session is closed.");
    // The ended connect and the close share a single notification.
    EXPECT_EQ(seen_.closed, 1);
}

TEST(RealtimeTranslationSessionOptionsTest, RefusesBlankSettings) {
    testing::EventLoopThread loop;
    struct Case {
        std::function<void(RealtimeTranslationSessionOptions&)> change;
        const char* message;
    };
    const Case cases[] = {
        {[](auto& o) { o.api_key = " "; }, "api_key cannot be empty."},
        {[](auto& o) { o.target_language_code = ""; }, "target_language_code cannot be empty."},
        {[](auto& o) { o.model = "\t"; }, "model cannot be empty."},
        {[](auto& o) { o.input_sample_rate = 0; }, "input_sample_rate must be a positive integer."},
    };
    for (const auto& c : cases) {
        // Each case begins with valid options and spoils one field, so the message can only
        // concern that field. A lone tab counts as blank.
        RealtimeTranslationSessionOptions o;
        o.api_key = "k";
        o.target_language_code = "ru";
        c.change(o);
        EXPECT_EQ(testing::error_message<ValueError>([&] { RealtimeTranslationSession(loop.context(), o); }), c.message);
    }
}

TEST(RealtimeTranslationSessionUrlTest, DerivesTheEndpointFromTheBaseUrl) {
    testing::ScopedEnv env;
    // Removes a value the surrounding environment may hold, so that the default address is what
    // gets tested.
    env.unset("OPENAI_BASE_URL");
    EXPECT_EQ(RealtimeTranslationSession::OPENAI_REALTIME_TRANSLATION_URL(), "wss://api.openai.com/v1/realtime/translations");
    // The address follows the variable on each call rather than being kept from the first. A plain
    // http base becomes ws, and its port and path stay in front of the added endpoint.
    env.set("OPENAI_BASE_URL", "http://127.0.0.1:9000/v1");
    EXPECT_EQ(RealtimeTranslationSession::OPENAI_REALTIME_TRANSLATION_URL(), "ws://127.0.0.1:9000/v1/realtime/translations");
}

}  // namespace
}  // namespace quorvel::backend
