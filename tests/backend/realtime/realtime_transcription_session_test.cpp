/*
 * Runs a realtime transcription session against a local fake server and checks how it cuts audio
 * into numbered windows, delivers transcripts in commit order and ends waiting flushes. The
 * fixture's tests drive the session through loop_.call, and its callbacks store what they get in a
 * mutex-guarded record the test thread waits on. A test that scripts the fake's answers does so
 * before the audio goes out, then begins a turn, appends frames and flushes or ends the utterance.
 * The last test needs no server and checks the option limits alone.
 */
#include "backend/realtime/realtime_transcription_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "common/errors.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/strand_loop_thread.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using testing::FakeOpenAIServer;
using testing::FakeTranscriptionOptions;
using testing::FakeTranscriptionWindow;
using Outcome = FakeTranscriptionWindow::Outcome;
namespace openai = infrastructure::openai;

// 20 ms of 16 kHz mono PCM.
const Bytes kFrame(640, 0);

// Collects what the session's callbacks deliver. The callbacks write through update while the test
// thread blocks in wait, so both sides go through the same mutex.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RealtimeTranscriptionDelta> deltas;
    std::vector<RealtimeTranscriptionCompleted> completed;
    std::vector<RealtimeTranscriptionError> errors;

    template <typename F>
    void update(F f) {
        {
            std::lock_guard lock(mutex);
            f();
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once.
        changed.notify_all();
    }
    // Returns false when the timeout passes with the predicate still false. The predicate runs
    // with the mutex held, so it reads the vectors directly and must not call completed_sequences,
    // which locks the same mutex.
    bool wait(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, predicate);
    }
    // Takes the mutex itself, and std::mutex is not recursive: call it before locking seen_.mutex
    // in a test, not after.
    std::vector<int> completed_sequences() {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        for (const auto& c : completed) out.push_back(c.sequence_number);
        return out;
    }
};

// Accepts a null pointer, so it can be streamed into an assertion whether or not there was an
// error.
std::string text_of(std::exception_ptr e) {
    if (!e) return "<none>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Tells the type of a stored exception by throwing it again. Types derived from E count too, since
// the handler catches by reference to E.
template <typename E>
bool holds(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

class RealtimeTranscriptionSessionTest : public ::testing::Test {
protected:
    // The variable is set in the constructor, before a session can exist, so that sessions connect
    // to the fake.
    RealtimeTranscriptionSessionTest() { env_.set("OPENAI_BASE_URL", fake_.base_url()); }
    ~RealtimeTranscriptionSessionTest() override {
        // The session is destroyed through the loop, as it was created. This runs before the
        // members go, so seen_, which the callbacks capture through this, is still alive although
        // it is declared last.
        loop_.call([&] { session_.reset(); });
    }

    // Usable defaults that a test may change before connecting. The padded upper-case language is
    // deliberate: the session must send it as "de". At 24 kHz with two bytes a sample, 2.4 s are
    // 115200 bytes and 0.4 s are 19200.
    RealtimeTranscriptionSessionOptions options() {
        RealtimeTranscriptionSessionOptions o;
        o.api_key = fake_.api_key();
        o.language_code = " DE ";
        o.commit_interval_seconds = 2.4;
        o.overlap_seconds = 0.4;
        o.on_delta = [this](const RealtimeTranscriptionDelta& d) { seen_.update([&] { seen_.deltas.push_back(d); }); };
        o.on_completed = [this](const RealtimeTranscriptionCompleted& c) {
            seen_.update([&] { seen_.completed.push_back(c); });
        };
        o.on_error = [this](const RealtimeTranscriptionError& e) { seen_.update([&] { seen_.errors.push_back(e); }); };
        return o;
    }

    // Builds and connects a session; the fake's socket is the last realtime session.
    void connect(RealtimeTranscriptionSessionOptions o) {
        // A local promise captured by reference is enough, because get() below blocks until the
        // callback has set it.
        std::promise<std::exception_ptr> done;
        loop_.call([&] {
            session_ = std::make_unique<RealtimeTranscriptionSession>(loop_.loop(), sockets_, std::move(o));
            session_->connect([&](std::exception_ptr e) { done.set_value(e); });
        });
        auto error = done.get_future().get();
        // A failed ASSERT here leaves just this helper; the calling test goes on.
        ASSERT_EQ(error, nullptr) << text_of(error);
        index_ = fake_.realtime_session_count() - 1;
    }
    void connect() { connect(options()); }

    // The service takes every window but never answers it, so flushes stay waiting.
    void withhold_every_window() {
        FakeTranscriptionOptions fo;
        fo.script = [](std::size_t, const std::string&) {
            FakeTranscriptionWindow w;
            w.outcome = Outcome::withhold;
            return w;
        };
        fake_.set_transcription_options(fo);
    }

    // Appends n frames of 20 ms in one loop call, so 10 frames make 0.2 s. When it returns the
    // session has taken them, but the fake may not have received the resulting messages yet.
    void frames(int n) {
        loop_.call([&] {
            for (int i = 0; i < n; ++i) session_->append_pcm16(kFrame);
        });
    }

    // Blocks the test thread until the flush reports. Flushing also commits audio still in the
    // buffer, which is why tests can go straight from frames to flush without ending the
    // utterance.
    std::pair<std::exception_ptr, std::vector<int>> flush(std::chrono::milliseconds timeout = 10s) {
        std::promise<std::pair<std::exception_ptr, std::vector<int>>> done;
        loop_.call([&] {
            session_->flush([&](std::exception_ptr e, std::vector<int> seqs) { done.set_value({e, seqs}); }, timeout);
        });
        return done.get_future().get();
    }

    // Returns a copy of what the fake has recorded so far; take a new one after sending more.
    testing::FakeRealtimeRecord record() { return fake_.realtime_session(index_); }
    std::size_t count(const char* type) { return record().count(type); }
    // Waits for at least n events of the type, so an exact number needs a separate count
    // afterwards.
    bool wait_events(const char* type, std::size_t n) {
        return fake_.wait_until([&] { return fake_.realtime_session(index_).count(type) >= n; });
    }

    FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
    testing::StrandLoopThread loop_;
    std::shared_ptr<openai::RealtimeSocketLoop> sockets_ = std::make_shared<openai::RealtimeSocketLoop>();
    std::unique_ptr<RealtimeTranscriptionSession> session_;
    std::size_t index_ = 0;
    Seen seen_;
};

TEST_F(RealtimeTranscriptionSessionTest, ConfiguresTheServiceAndCutsWindowsWithAReseededOverlap) {
    connect();
    ASSERT_TRUE(wait_events("session.update", 1));
    const auto first = record();
    EXPECT_EQ(first.target, "/v1/realtime?intent=transcription");
    EXPECT_EQ(first.header("Authorization"), "Bearer " + fake_.api_key());
    // Compares the serialized text, so key order matters as well as the values. Turn detection is
    // null because the session cuts the windows itself.
    EXPECT_EQ(first.events.front().dump(),
              R"({"type":"session.update","session":{"type":"transcription","include":["item.input_audio_transcription.logprobs"],)"
              R"("audio":{"input":{"format":{"type":"audio/pcm","rate":24000},"transcription":{"model":"gpt-live-transcribe",)"
              R"("language":"de"},"turn_detection":null,"noise_reduction":{"type":"far_field"}}}}})");
    EXPECT_TRUE(loop_.call([&] { return session_->is_connected(); }));
    EXPECT_EQ(loop_.call([&] { return session_->maximum_overlap_bytes(); }), 19200u);

    loop_.call([&] { session_->begin_turn(); });
    // 20 ms at 16 kHz gives 958 bytes at 24 kHz at first and 960 after; 2.4 s are 115200 bytes.
    frames(120);
    // 958 + 119 * 960 is 115198 bytes, two short of the 115200 limit. The next frame brings the
    // window to 116158 and triggers the commit.
    EXPECT_EQ(count("input_audio_buffer.commit"), 0u);
    frames(1);
    ASSERT_TRUE(wait_events("input_audio_buffer.commit", 1));
    // The reseeded overlap does not count towards the next window: 120 frames of 960 bytes are
    // exactly 115200 new bytes. Had the 19200 bytes counted, 100 frames would have been enough.
    frames(120);
    ASSERT_TRUE(wait_events("input_audio_buffer.commit", 2));
    ASSERT_TRUE(seen_.wait([&] { return seen_.completed.size() == 2; }));

    const auto commits = testing::transcription_commits(record());
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].total_bytes(), 958u + 120u * 960u);
    ASSERT_FALSE(commits[1].append_sizes.empty());
    EXPECT_EQ(commits[1].append_sizes.front(), 19200u);
    EXPECT_EQ(commits[1].total_bytes() - 19200u, 115200u);
    // The reseed was the last 0.4 s of the window before it.
    const std::string audio = record().audio;
    EXPECT_EQ(audio.substr(commits[0].total_bytes() - 19200, 19200), audio.substr(commits[0].total_bytes(), 19200));

    // The vectors are read directly from here on, so the lock is held to the end of the test.
    std::lock_guard lock(seen_.mutex);
    EXPECT_EQ(seen_.completed[0].sequence_number, 1);
    EXPECT_EQ(seen_.completed[0].transcript, "window 1");
    EXPECT_EQ(seen_.completed[0].item_id, "item_1");
    // Counts new audio only: 115200 bytes at 48000 bytes a second are 2.4 s, although the window
    // also carried 0.4 s of overlap.
    EXPECT_DOUBLE_EQ(*seen_.completed[1].committed_audio_seconds, 2.4);
    ASSERT_EQ(seen_.deltas.size(), 2u);
    EXPECT_EQ(seen_.deltas[1].sequence_number, 2);
    EXPECT_EQ(seen_.deltas[1].delta, "window 2");
}

TEST_F(RealtimeTranscriptionSessionTest, ABareOverlapOrAShortTurnIsClearedInsteadOfCommitted) {
    connect();
    loop_.call([&] { session_->begin_turn(); });
    // Right after a rolling commit the buffer holds only the reseeded overlap.
    frames(121);
    ASSERT_TRUE(wait_events("input_audio_buffer.commit", 1));
    EXPECT_EQ(loop_.call([&] { return session_->buffered_bytes(); }), 19200u);
    EXPECT_EQ(loop_.call([&] { return session_->end_utterance(); }), std::nullopt);
    // Beginning a turn and ending it without a commit adds two clear events here: two after this
    // turn, four after the next.
    ASSERT_TRUE(wait_events("input_audio_buffer.clear", 2));
    EXPECT_EQ(record().events.back().value("type", ""), "input_audio_buffer.clear");

    // A turn of 0.1 s in all stays under 0.12 s.
    loop_.call([&] { session_->begin_turn(); });
    // Five frames give at most 4800 bytes, below the 5760 bytes that 0.12 s take at 24 kHz.
    frames(5);
    EXPECT_EQ(loop_.call([&] { return session_->end_utterance(); }), std::nullopt);
    ASSERT_TRUE(wait_events("input_audio_buffer.clear", 4));
    EXPECT_EQ(count("input_audio_buffer.commit"), 1u);
    EXPECT_EQ(record().events.back().value("type", ""), "input_audio_buffer.clear");

    // 0.12 s and more is a window of its own; the end of a turn does not reseed it.
    loop_.call([&] { session_->begin_turn(); });
    // Six frames would sit right at the limit, with 5760 bytes, or 5758 if the first converts to
    // 958. Seven are over it either way.
    frames(7);
    // The number is 2 because the two cleared buffers used none up.
    EXPECT_EQ(loop_.call([&] { return session_->end_utterance(); }), 2);
    EXPECT_EQ(loop_.call([&] { return session_->buffered_bytes(); }), 0u);
}

// One row of the table: how the fake answers each window, then the sequence numbers and texts that
// must reach the owner, and how many errors must be reported.
struct OrderCase {
    const char* name;
    std::vector<FakeTranscriptionWindow> windows;
    std::vector<int> delivered;
    std::vector<std::string> transcripts;
    std::size_t errors;
};

class WindowOrder : public RealtimeTranscriptionSessionTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(WindowOrder, WindowsReachTheOwnerInCommitOrder) {
    auto script = GetParam().windows;
    FakeTranscriptionOptions fo;
    // The script is captured by value, so the fake keeps its own copy. Windows are counted from 1,
    // hence n - 1, and at() throws if the session commits more windows than the row describes.
    fo.script = [script](std::size_t n, const std::string&) { return script.at(n - 1); };
    fake_.set_transcription_options(fo);
    connect();
    loop_.call([&] { session_->begin_turn(); });
    // Messages the service never sends this way are ignored.
    fake_.realtime_send_text(index_, "not json");
    fake_.realtime_send_text(index_, "[1, 2]");
    fake_.realtime_send_text(index_, R"({"type": "conversation.item.input_audio_transcription.completed"})");
    // Each pass commits 0.2 s as a window of its own. The turn is not begun again in between,
    // since a new turn gives up the windows still outstanding.
    for (std::size_t i = 0; i < script.size(); ++i) {
        frames(10);
        loop_.call([&] { session_->end_utterance(); });
    }
    const auto [error, sequences] = flush();
    ASSERT_EQ(error, nullptr) << text_of(error);
    // Only the windows not yet delivered when the flush began are waited for, in order; how many
    // are still out by then depends on how fast the service answers.
    EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end()));
    EXPECT_LE(sequences.size(), script.size());
    // Read before the lock below, because completed_sequences locks the mutex itself. The flush
    // has finished, so the deliveries it waited for are already recorded.
    EXPECT_EQ(seen_.completed_sequences(), GetParam().delivered);
    std::lock_guard lock(seen_.mutex);
    std::vector<std::string> transcripts;
    for (const auto& c : seen_.completed) transcripts.push_back(c.transcript);
    EXPECT_EQ(transcripts, GetParam().transcripts);
    EXPECT_EQ(seen_.errors.size(), GetParam().errors);
}

// The text is copied into deltas before it is moved into transcript; the other way round the delta
// would come from a moved-from string. With after_next set, the fake answers this window after the
// following one.
FakeTranscriptionWindow completes(std::string text, bool after_next = false) {
    FakeTranscriptionWindow w;
    w.deltas = {text};
    w.transcript = std::move(text);
    w.after_next = after_next;
    return w;
}
FakeTranscriptionWindow failed() {
    FakeTranscriptionWindow w;
    w.outcome = Outcome::fail;
    return w;
}
// The transcript is blank but not empty, which makes the session fall back to the deltas if there
// are some.
FakeTranscriptionWindow blank(std::vector<std::string> deltas) {
    FakeTranscriptionWindow w;
    w.deltas = std::move(deltas);
    w.transcript = "  ";
    return w;
}

// The deltas " hello" and " there " join to " hello there " and are trimmed to "hello there". A
// failed window costs one error and a blank one without deltas costs none, but in both cases
// window 2 is still delivered. The last argument names each test after its row, so row names must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowOrder,
    ::testing::Values(OrderCase{"in_order", {completes("one"), completes("two")}, {1, 2}, {"one", "two"}, 0},
                      OrderCase{"second_completed_first", {completes("one", true), completes("two")}, {1, 2}, {"one", "two"}, 0},
                      OrderCase{"failed_window_skipped", {failed(), completes("two")}, {2}, {"two"}, 1},
                      OrderCase{"blank_falls_back_to_deltas", {blank({" hello", " there "}), completes("two")}, {1, 2},
                                {"hello there", "two"}, 0},
                      OrderCase{"blank_without_deltas_skipped_silently", {blank({}), completes("two")}, {2}, {"two"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealtimeTranscriptionSessionTest, AFailedWindowIsReportedWithTheServicesError) {
    FakeTranscriptionOptions fo;
    fo.script = [](std::size_t, const std::string&) { return failed(); };
    fake_.set_transcription_options(fo);
    connect();
    loop_.call([&] { session_->begin_turn(); });
    frames(10);
    loop_.call([&] { session_->end_utterance(); });
    // The flush itself succeeds although its window failed: the failure goes to on_error. The
    // flush also serves as the wait, since the error has been recorded once it returns.
    ASSERT_TRUE(flush().first == nullptr);
    std::lock_guard lock(seen_.mutex);
    ASSERT_EQ(seen_.errors.size(), 1u);
    EXPECT_EQ(seen_.errors[0].message, "Audio could not be transcribed.");
    EXPECT_EQ(seen_.errors[0].code, "audio_unintelligible");
    EXPECT_EQ(seen_.errors[0].sequence_number, 1);
    EXPECT_EQ(seen_.errors[0].item_id, "item_1");
}

TEST_F(RealtimeTranscriptionSessionTest, FlushWithNothingPendingAndFlushRunningOutOfTime) {
    withhold_every_window();
    connect();
    loop_.call([&] { session_->begin_turn(); });
    // A turn without audio gives the flush nothing to commit or wait for, so it ends without an
    // error and with an empty list.
    const auto [none_error, none] = flush();
    EXPECT_EQ(none_error, nullptr);
    EXPECT_TRUE(none.empty());

    frames(10);
    // The 0.2 s are committed by the flush and then withheld, so the 50 ms run out. The list comes
    // back empty even though a window was outstanding.
    const auto [error, sequences] = flush(50ms);
    EXPECT_TRUE(holds<openai::OpenAITimeoutError>(error)) << text_of(error);
    EXPECT_TRUE(sequences.empty());
}

TEST_F(RealtimeTranscriptionSessionTest, CloseReleasesAWaitingFlush) {
    withhold_every_window();
    connect();
    loop_.call([&] { session_->begin_turn(); });
    frames(10);
    std::promise<std::pair<std::exception_ptr, std::vector<int>>> done;
    // Flush and close share one loop call, so nothing else on the loop runs between them. The 60 s
    // limit is far off, which leaves the close as what ends the flush.
    loop_.call([&] {
        session_->flush([&](std::exception_ptr e, std::vector<int> s) { done.set_value({e, s}); }, 60s);
        session_->close();
    });
    auto [error, sequences] = done.get_future().get();
    EXPECT_EQ(error, nullptr);
    // The released flush still names window 1, although its transcript did not arrive.
    EXPECT_EQ(sequences, std::vector<int>{1});
    EXPECT_FALSE(loop_.call([&] { return session_->is_connected(); }));
    // An exception thrown inside the call comes out on the test thread, where error_message can
    // catch it.
    EXPECT_EQ(testing::error_message<StateError>([&] { loop_.call([&] { session_->append_pcm16(kFrame); }); }),
              "Realtime transcription session is closed.");
    ASSERT_TRUE(fake_.wait_until([&] { return record().ended; }));
}

TEST_F(RealtimeTranscriptionSessionTest, AfterTheServiceDropsTheSocketAppendsAreRefused) {
    withhold_every_window();
    connect();
    loop_.call([&] { session_->begin_turn(); });
    frames(10);
    std::promise<std::exception_ptr> flushed;
    // With a limit of 60 s, a quick failure can be told from a timeout.
    loop_.call([&] { session_->flush([&](std::exception_ptr e, std::vector<int>) { flushed.set_value(e); }, 60s); });
    fake_.realtime_drop(index_);
    // The outstanding window cannot come any more: the waiting flush fails at once.
    EXPECT_EQ(text_of(flushed.get_future().get()), "Realtime transcription WebSocket is not connected.");
    // The loss is also reported through on_error, apart from the flush's own result.
    ASSERT_TRUE(seen_.wait([&] { return !seen_.errors.empty(); }));
    EXPECT_FALSE(loop_.call([&] { return session_->is_connected(); }));
    // After a lost socket the refusal says "not connected"; after the owner's own close it says
    // "closed".
    EXPECT_EQ(testing::error_message<StateError>([&] { loop_.call([&] { session_->append_pcm16(kFrame); }); }),
              "Realtime transcription session is not connected.");
}

TEST_F(RealtimeTranscriptionSessionTest, ANewTurnGivesUpTheEarlierTurnsOutstandingWindows) {
    FakeTranscriptionOptions fo;
    // Just the first window is withheld, so that it is still outstanding when the second turn
    // begins.
    fo.script = [](std::size_t n, const std::string&) {
        if (n == 1) {
            FakeTranscriptionWindow w;
            w.outcome = Outcome::withhold;
            w.deltas = {"lost"};
            return w;
        }
        return completes("turn two");
    };
    fake_.set_transcription_options(fo);
    connect();
    loop_.call([&] { session_->begin_turn(); });
    frames(10);
    // The short flush commits window 1 and times out, which leaves the window unanswered rather
    // than settled.
    ASSERT_NE(flush(50ms).first, nullptr);

    loop_.call([&] { session_->begin_turn(); });
    frames(10);
    const auto [error, sequences] = flush();
    ASSERT_EQ(error, nullptr) << text_of(error);
    // Windows keep their numbers across turns; the lost one holds nothing back.
    EXPECT_EQ(sequences, std::vector<int>{2});
    EXPECT_EQ(seen_.completed_sequences(), std::vector<int>{2});

    // Its transcript, arriving late, is dropped.
    fake_.realtime_send_text(index_, R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"item_1","delta":"late"})");
    fake_.realtime_send_text(index_, R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"item_1","transcript":"late"})");
    // A third window on the same socket shows that the late messages were read: its answer comes
    // after them, so once this flush ends they have been handled and dropped.
    loop_.call([&] { session_->begin_turn(); });
    frames(10);
    ASSERT_EQ(flush().first, nullptr);
    EXPECT_EQ(seen_.completed_sequences(), (std::vector<int>{2, 3}));
    std::lock_guard lock(seen_.mutex);
    for (const auto& d : seen_.deltas) EXPECT_NE(d.delta, "late");
}

TEST_F(RealtimeTranscriptionSessionTest, ServiceErrorsAndRefusedHandshakes) {
    // Set up before connecting, so that the search for the key also covers what is logged while
    // the session opens.
    testing::LogCapture log;
    connect();
    fake_.realtime_send_text(index_,
                             R"({"type":"error","error":{"type":"invalid_request_error","code":"bad","message":"Nope )" +
                                 fake_.api_key() + R"("}})");
    ASSERT_TRUE(seen_.wait([&] { return !seen_.errors.empty(); }));
    {
        std::lock_guard lock(seen_.mutex);
        EXPECT_EQ(seen_.errors[0].code, "bad");
        EXPECT_EQ(seen_.errors[0].error_type, "invalid_request_error");
        // A general service error belongs to no window, so it carries no sequence number.
        EXPECT_EQ(seen_.errors[0].sequence_number, std::nullopt);
        EXPECT_EQ(seen_.errors[0].message.find(fake_.api_key()), std::string::npos);
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(fake_.api_key()), std::string::npos) << line;
    EXPECT_GE(log.count("[realtime-stt] server event: {\"type\":\"error\""), 1u);

    FakeTranscriptionOptions refused;
    refused.refuse_status = 403;
    // Applies to the next handshake; the fixture's session is already open and stays so.
    fake_.set_transcription_options(refused);
    std::promise<std::exception_ptr> done;
    // A second session is needed because the fixture's connect asserts success. Like the first, it
    // is created, used and destroyed through the loop.
    std::unique_ptr<RealtimeTranscriptionSession> other;
    loop_.call([&] {
        other = std::make_unique<RealtimeTranscriptionSession>(loop_.loop(), sockets_, options());
        other->connect([&](std::exception_ptr e) { done.set_value(e); });
    });
    const auto error = done.get_future().get();
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(loop_.call([&] { return other->is_connected(); }));
    EXPECT_EQ(testing::error_message<StateError>([&] { loop_.call([&] { other->begin_turn(); }); }),
              "Realtime transcription session is not connected.");
    loop_.call([&] { other.reset(); });
}

TEST(RealtimeTranscriptionSessionOptionsTest, RefusesBadValuesWithTheirFieldNames) {
    testing::StrandLoopThread loop;
    auto sockets = std::make_shared<openai::RealtimeSocketLoop>();
    // One change that spoils otherwise valid options, with the exact text the constructor must
    // throw.
    struct Case {
        std::function<void(RealtimeTranscriptionSessionOptions&)> change;
        std::string message;
    };
    // Strings of blanks are refused like empty ones. The interval is tried just outside its range
    // of 0.12 to 10.0, and the overlap outside 0.0 to 1.0.
    const std::vector<Case> cases{
        {[](auto& o) { o.api_key = "  "; }, "api_key cannot be empty."},
        {[](auto& o) { o.language_code = ""; }, "language_code cannot be empty."},
        {[](auto& o) { o.transcription_model = " "; }, "transcription_model cannot be empty."},
        {[](auto& o) { o.input_sample_rate = 0; }, "input_sample_rate must be a positive integer."},
        {[](auto& o) { o.commit_interval_seconds = 0.1; }, "commit_interval_seconds must be at least 0.12."},
        {[](auto& o) { o.commit_interval_seconds = 10.5; }, "commit_interval_seconds cannot exceed 10.0."},
        {[](auto& o) { o.overlap_seconds = -0.1; }, "overlap_seconds must be at least 0.0."},
        {[](auto& o) { o.overlap_seconds = 1.5; }, "overlap_seconds cannot exceed 1.0."},
        {[](auto& o) {
             // Both values are within their own ranges, so what is refused is their being equal.
             o.commit_interval_seconds = 0.5;
             o.overlap_seconds = 0.5;
         },
         "overlap_seconds must be smaller than commit_interval_seconds."},
        {[](auto& o) { o.noise_reduction = "loud"; }, "noise_reduction must be \"far_field\", \"near_field\" or none."},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh valid options, so an earlier change cannot cause the error.
        RealtimeTranscriptionSessionOptions o;
        o.api_key = "sk-test";
        o.language_code = "de";
        c.change(o);
        EXPECT_EQ(testing::error_message<ValueError>(
                      [&] { RealtimeTranscriptionSession(loop.loop(), sockets, o); }),
                  c.message);
    }
    // The accepted side: no overlap and no noise reduction are valid choices.
    RealtimeTranscriptionSessionOptions o;
    o.api_key = "sk-test";
    o.language_code = "de";
    o.overlap_seconds = 0.0;
    o.noise_reduction.reset();
    EXPECT_EQ(RealtimeTranscriptionSession(loop.loop(), sockets, o).maximum_overlap_bytes(), 0u);
    o.overlap_seconds = 0.24;
    // 0.24 s * 24000 samples * 2 bytes = 11520 bytes.
    EXPECT_EQ(RealtimeTranscriptionSession(loop.loop(), sockets, o).maximum_overlap_bytes(), 11520u);
}

}  // namespace
}  // namespace quorvel::backend
