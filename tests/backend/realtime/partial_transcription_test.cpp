/*
 * Drives the transcription service and session against a fake HTTP server, with a clock that moves
 * when a test advances it. A test offers a file on the loop thread, the session uploads it to the
 * fake, and the recognised text returns through a handler that stores it for the test thread to
 * wait on. Turn state and revisions live in the session, so the tests reach it through the loop.
 * Answers held behind a gate let a test act while a recognition is running; those tests wait for
 * the request to arrive before doing anything else.
 */
#include "backend/realtime/partial_transcription.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_task_loop.hpp"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpReply;

// The last two words two hypotheses share are held back as a guard. In the first row five words
// agree, so three become stable and "d e f" stays open. In the second just "a b" agree, which
// leaves nothing new, and the committed "a b c" is kept while the whole current text is unstable.
// An empty or shorter current text does not shrink what was committed, as the last two rows show.
TEST(PartialTranscriptionServiceTest, StableTextGrowsOnlyWithTheSharedStartOfHypotheses) {
    PartialTranscriptionService service(std::nullopt);
    const struct {
        const char* previous;
        const char* current;
        const char* committed;
        const char* stable;
        const char* unstable;
    } cases[] = {
        {"a b c d e", "a b c d e f", "", "a b c", "d e f"},
        {"a b c d e f", "a b x y", "a b c", "a b c", "a b x y"},  // contradicts the stable text
        {"a b x y", "A, b c. d", "a b c", "A, b c.", "d"},        // case and edge punctuation ignored
        {"a b", "a b", "", "", "a b"},                            // the guard words hold back
        {"a  b", "", "a", "a", ""},
        {"", "one two", "one two three", "one two three", "one two"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service.build_stable_parts(c.previous, c.current, c.committed),
                  std::make_pair(std::string(c.stable), std::string(c.unstable)))
            << c.current;
    }
}

// Results handed to the session's handler, waited for from the test thread.
class Results {
public:
    // The returned handler captures this, so the Results object has to outlive the calls made
    // through it.
    PartialTranscriptionSession::ResultHandler handler() {
        return [this](const PartialTranscriptionResult& r) {
            std::lock_guard lock(mutex_);
            results_.push_back(r);
            // Notifying under the lock keeps the waiting thread from returning before the
            // notification is complete.
            changed_.notify_all();
        };
    }
    // Blocks until n results have arrived and returns a copy of the nth, counted from 1. The
    // predicate is checked first, so a result that came in earlier is returned at once.
    PartialTranscriptionResult wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return results_.size() >= n; });
        return results_.at(n - 1);
    }
    // Does not wait, so a count means something after the session is idle or a flush has reported
    // back.
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PartialTranscriptionResult> results_;
};

// Gives a test a session already in turn 1, wired to the fake server and the manual clock. Members
// are destroyed in reverse order, so the session and service go before the loop, folder and server
// they use.
class PartialTranscriptionSessionTest : public ::testing::Test {
protected:
    PartialTranscriptionSessionTest() {
        env.set("OPENAI_BASE_URL", fake.base_url());
        service = std::make_shared<PartialTranscriptionService>(engine::AppSettings(fake.api_key()), dir / "snapshots");
        // The deleter does nothing because the loop is a fixture member; the pointer lends it
        // without owning it. The language is passed with spaces and capitals so that a test can
        // see it reduced to "en".
        session = PartialTranscriptionSession::create(service, std::shared_ptr<TaskLoop>(&loop, [](TaskLoop*) {}), " EN ",
                                                      clock);
        loop.call([&] { session->start_turn(); });
    }

    // The content is filler, not audio: the size decides whether an offer is accepted, and the
    // fill character tells one upload from another. The temporary stream closes at the end of its
    // statement, so the file is complete when the path is returned.
    fs::path file(const std::string& name, std::size_t size, char fill = 'x') {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
        return path;
    }
    // Schedules on the loop thread and returns the session's answer. An exception from schedule
    // reaches the caller, which the check on a closed session relies on.
    bool offer(const fs::path& path) {
        return loop.call([&] { return session->schedule(path, ".WAV", results.handler()); });
    }
    // Registers the callback on the loop but blocks outside it; waiting inside the call would hold
    // up the very loop that has to finish the work.
    void wait_idle() {
        std::promise<void> idle;
        loop.call([&] { session->wait_until_idle([&] { idle.set_value(); }); });
        idle.get_future().wait();
    }
    // Nothing of a snapshot is left on disk (the file is read where it is: none is written at all).
    bool no_snapshot_left() const { return !fs::exists(dir / "snapshots") || fs::is_empty(dir / "snapshots"); }
    // Counts requests that have reached the server, including those whose answer is still held, so
    // it can show that a recognition has started.
    std::size_t transcriptions() {
        std::size_t n = 0;
        for (const auto& r : fake.requests()) n += r.path == "/audio/transcriptions";
        return n;
    }
    // A transcription answer held back until the gate opens.
    static FakeHttpReply held(const std::string& text, std::shared_ptr<testing::FakeReleaseGate> gate) {
        FakeHttpReply reply = FakeHttpReply::transcription(text);
        reply.chunks = {reply.body};
        // Zero holds the answer before its first chunk, so no text arrives until the gate is
        // released.
        reply.hold_after_chunks = 0;
        reply.gate = std::move(gate);
        return reply;
    }

    testing::FakeOpenAIServer fake;
    testing::ScopedEnv env;
    testing::TempDir dir;
    ManualMonotonicClock clock{100.0};
    testing::TestTaskLoop loop;
    std::shared_ptr<PartialTranscriptionService> service;
    std::shared_ptr<PartialTranscriptionSession> session;
    Results results;
};

TEST_F(PartialTranscriptionSessionTest, SmallFilesAreNotSentAndCopiesAreAlwaysDeleted) {
    EXPECT_EQ(session->language_code(), "en");
    // One byte below the limit: 15,999 bytes are refused here and 16,000 are accepted further
    // down.
    EXPECT_FALSE(offer(file("small.wav", 15999)));
    EXPECT_FALSE(offer(dir / "missing.wav"));
    EXPECT_EQ(transcriptions(), 0u);

    fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::error(500, "broken"));
    EXPECT_TRUE(offer(file("turn.wav", 16000)));
    wait_idle();
    EXPECT_EQ(results.size(), 0u);  // a failed recognition is dropped; the next snapshot tries again
    const auto request = fake.requests().back();
    ASSERT_EQ(request.path, "/audio/transcriptions");
    for (const auto& part : request.multipart()) {
        if (part.name == "file") {
            // Searching backwards from position 0 can match just at the start, so this tests for a
            // prefix: the upload carries its own name, not "turn.wav".
            EXPECT_EQ(part.file_name.value_or("").rfind("partial_", 0), 0u);
        }
        if (part.name == "language") {
            EXPECT_EQ(part.body, "en");
        }
    }
    // Moves past the minimum interval, so the new offer is not refused for coming too soon.
    clock.advance(1.0);
    EXPECT_TRUE(offer(dir / "turn.wav"));
    EXPECT_EQ(results.wait_for(1).text(), "Fake transcription.");
    wait_idle();
    EXPECT_TRUE(no_snapshot_left());
}

TEST_F(PartialTranscriptionSessionTest, OffersDuringASlowRecognitionLeaveOnlyTheLastWaiting) {
    auto gate = std::make_shared<testing::FakeReleaseGate>();
    fake.enqueue_reply("/audio/transcriptions", held("first", gate));
    ASSERT_TRUE(offer(file("a.wav", 16000, 'a')));
    // The first file must be in recognition before the others are offered, otherwise it could
    // still be the one waiting. The clock stands still from here on, so offers made during a
    // recognition are accepted regardless of the interval.
    ASSERT_TRUE(fake.wait_until([&] { return transcriptions() == 1; }));
    EXPECT_TRUE(offer(file("b.wav", 16000, 'b')));
    EXPECT_TRUE(offer(file("c.wav", 16000, 'c')));
    EXPECT_TRUE(offer(file("d.wav", 16000, 'd')));
    gate->release();
    EXPECT_EQ(results.wait_for(1).text(), "first");
    wait_idle();
    // Four accepted offers give two requests: "a", which was running, and "d", which took the
    // waiting place from "b" and "c".
    ASSERT_EQ(transcriptions(), 2u);
    for (const auto& part : fake.requests().back().multipart()) {
        if (part.name == "file") {
            EXPECT_EQ(part.body, std::string(16000, 'd'));
        }
    }
}

TEST_F(PartialTranscriptionSessionTest, SnapshotsOfAGrowingTurnAreRecognisedAsTheyWereWhenOffered) {
    AudioTurnBuffer buffer(dir / "turns", "pcm_s16le");
    std::string audio;
    const auto speak = [&](std::size_t frames) {
        for (std::size_t i = 0; i < frames; ++i) {
            // The letter follows the frame's index, 'a' for frame 0 and 'm' for frame 12, so a
            // lost or shifted frame would change the bytes compared below.
            const std::string frame(1280, static_cast<char>('a' + audio.size() / 1280 % 26));
            buffer.append(frame);
            audio += frame;
        }
    };
    const auto offer_snapshot = [&] {
        // The snapshot is taken on the calling thread and copied into the lambda, which fixes what
        // is offered before any later frame is appended.
        return loop.call([&, snapshot = *buffer.snapshot()] { return session->schedule(snapshot, "wav", results.handler()); });
    };
    const auto uploaded = [&](std::size_t request) {
        std::vector<std::string> files;
        for (const auto& r : fake.requests()) {
            if (r.path != "/audio/transcriptions") continue;
            for (const auto& part : r.multipart()) {
                if (part.name == "file") files.push_back(part.body);
            }
        }
        return files.at(request);
    };
    speak(12);  // 15,404 bytes with the header: too small to be worth a recognition
    EXPECT_FALSE(offer_snapshot());

    auto gate = std::make_shared<testing::FakeReleaseGate>();
    fake.enqueue_reply("/audio/transcriptions", held("first", gate));
    // The thirteenth frame brings the file to 13 * 1280 + 44 = 16,684 bytes, enough for an offer
    // to be accepted.
    speak(1);
    ASSERT_TRUE(offer_snapshot());
    const std::string first = pcm16_wav_header(static_cast<std::uint32_t>(audio.size())) + audio;
    speak(5);  // while the first recognition reads the file
    ASSERT_TRUE(fake.wait_until([&] { return transcriptions() == 1; }));
    ASSERT_TRUE(offer_snapshot());  // waits for the first
    // Taken at 18 frames, or 23,040 bytes of audio. By the time this snapshot is read the turn has
    // 23 frames and has been finalised, yet the upload must match these bytes and a header with
    // this length.
    const std::string second = pcm16_wav_header(static_cast<std::uint32_t>(audio.size())) + audio;
    speak(5);
    buffer.finalize("call", "speaker");  // the turn ends before the waiting snapshot is read
    gate->release();
    EXPECT_EQ(results.wait_for(1).text(), "first");
    wait_idle();
    ASSERT_EQ(transcriptions(), 2u);
    EXPECT_EQ(uploaded(0), first);
    EXPECT_EQ(uploaded(1), second);
}

TEST_F(PartialTranscriptionSessionTest, AnIdleSessionSpacesRecognitionsByTheInterval) {
    const auto path = file("turn.wav", 16000);
    ASSERT_TRUE(offer(path));
    wait_idle();
    // At 0.2 seconds after the first recognition the offer is refused; at 0.5 it is accepted.
    clock.advance(0.2);
    EXPECT_FALSE(offer(path));
    clock.advance(0.3);
    EXPECT_TRUE(offer(path));
    wait_idle();
    EXPECT_EQ(transcriptions(), 2u);
}

TEST_F(PartialTranscriptionSessionTest, SuccessiveHypothesesSettleTheirStartAndRepeatNothing) {
    const auto path = file("turn.wav", 16000);
    // The first hypothesis has nothing to be compared with, so all of it is unstable. Later rows
    // depend on the stable text left by the rows before them, so their order matters.
    const struct {
        const char* heard;
        const char* stable;
        const char* unstable;
    } steps[] = {
        {"a b c d e", "", "a b c d e"},
        {"a b c d e f", "a b c", "d e f"},
        {"a b x y", "a b c", "a b x y"},
        {"A, b c. d", "A, b c.", "d"},
    };
    std::size_t n = 0;
    for (const auto& step : steps) {
        fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription(step.heard));
        clock.advance(1.0);
        ASSERT_TRUE(offer(path));
        const auto r = results.wait_for(++n);
        EXPECT_EQ(r.text(), step.heard);
        EXPECT_EQ(r.stable_text(), step.stable);
        EXPECT_EQ(r.unstable_text(), step.unstable);
        EXPECT_EQ(r.has_stable_text(), std::string(step.stable) != "");
        EXPECT_EQ(r.revision(), static_cast<long long>(n));
        EXPECT_EQ(r.turn_number(), 1);
    }
    // The same hypothesis again hands out nothing, though it uses up a revision.
    fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription("A, b c. d"));
    clock.advance(1.0);
    ASSERT_TRUE(offer(path));
    wait_idle();
    EXPECT_EQ(results.size(), n);
    // Four steps and the repetition make five revisions, although four results were handed out.
    EXPECT_EQ(loop.call([&] { return session->revision(); }), 5);
}

TEST_F(PartialTranscriptionSessionTest, FlushRecognisesTheFinalFileAndWaitsForItsResult) {
    const auto path = file("turn.wav", 16000);
    ASSERT_TRUE(offer(path));
    wait_idle();
    fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription("final words"));
    std::promise<bool> flushed;
    loop.call([&] {
        session->finish_scheduling();
        // Ordinary offers are refused once scheduling is finished, while the flush below is still
        // carried out.
        EXPECT_FALSE(session->schedule(path, "wav", results.handler()));
        // Well within the interval of the last recognition.
        session->flush_latest(path, "wav", results.handler(), [&](bool made) { flushed.set_value(made); });
    });
    EXPECT_TRUE(flushed.get_future().get());
    // Read without waiting: the result has to be delivered before the flush reports true.
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(results.wait_for(2).text(), "final words");

    std::promise<bool> after_turn;
    loop.call([&] {
        session->finish_turn();
        session->flush_latest(path, "wav", results.handler(), [&](bool made) { after_turn.set_value(made); });
    });
    // After the turn is finished a flush still calls back, but with false and without sending a
    // request, so the count stays at two.
    EXPECT_FALSE(after_turn.get_future().get());
    EXPECT_EQ(transcriptions(), 2u);
}

TEST_F(PartialTranscriptionSessionTest, TheFinalFileIsHandedToItsHandlerEvenWhenItRepeatsThePreview) {
    // A short turn heard whole by its one preview: its final result is the only one that finishes
    // the turn's text, so it must not be swallowed as a repetition.
    const auto path = file("turn.wav", 16000);
    ASSERT_TRUE(offer(path));
    EXPECT_EQ(results.wait_for(1).text(), testing::FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
    std::promise<bool> flushed;
    loop.call([&] {
        session->finish_scheduling();
        session->flush_latest(path, "wav", results.handler(), [&](bool made) { flushed.set_value(made); });
    });
    EXPECT_TRUE(flushed.get_future().get());
    // Both results carry the same text. An ordinary snapshot repeating its predecessor would have
    // handed out nothing.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.wait_for(2).text(), testing::FakeOpenAIServer::DEFAULT_TRANSCRIPTION);
}

TEST_F(PartialTranscriptionSessionTest, ARecognitionOfAnEarlierTurnHandsNothingOut) {
    auto gate = std::make_shared<testing::FakeReleaseGate>();
    fake.enqueue_reply("/audio/transcriptions", held("old turn", gate));
    ASSERT_TRUE(offer(file("turn.wav", 16000)));
    ASSERT_TRUE(fake.wait_until([&] { return transcriptions() == 1; }));
    // Starting a turn returns its number. The held answer belongs to turn 1, so it is dropped when
    // it arrives in turn 2.
    EXPECT_EQ(loop.call([&] { return session->start_turn(); }), 2);
    gate->release();
    wait_idle();
    EXPECT_EQ(results.size(), 0u);

    // Closing gives up a running recognition the same way; the session then refuses offers.
    auto second_gate = std::make_shared<testing::FakeReleaseGate>();
    fake.enqueue_reply("/audio/transcriptions", held("closed", second_gate));
    clock.advance(1.0);
    ASSERT_TRUE(offer(dir / "turn.wav"));
    ASSERT_TRUE(fake.wait_until([&] { return transcriptions() == 2; }));
    loop.call([&] { session->close(); });
    // The gate is still shut here, so a closed session becomes idle without waiting for the
    // server's answer.
    wait_idle();
    EXPECT_EQ(testing::error_message<StateError>([&] { offer(dir / "turn.wav"); }),
              "Partial transcription session is closed.");
    // The answer is let go after closing, and the loop is stopped before counting, so a late
    // delivery would show up in the size.
    second_gate->release();
    loop.stop();
    EXPECT_EQ(results.size(), 0u);
    EXPECT_TRUE(no_snapshot_left());
}

}  // namespace
}  // namespace quorvel::backend
