/*
 * Tests the path of a speech request from the queue to a listener's socket. The queue keeps a
 * session for each listener, which runs on a loop and takes requests one at a time; the service
 * streams speech from a fake server, and the registry supplies the socket to send it to. The
 * socket here records frames instead of sending them. The tests script the server's replies before
 * enqueueing, hold one at a gate when they need a stream in flight, and then judge by the recorded
 * frames and by how many speech requests reached the server.
 */
#include "backend/realtime/listener_speech_streams.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/errors.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/strand_loop_thread.hpp"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpReply;

// A listener's socket that keeps every frame, for a test thread to wait on.
class ListenerSocket final : public WebSocketSession {
public:
    const HttpRequest& request() const override { return request_; }
    void send_text(std::string text) override { add({Json::parse(text)}); }
    void send_binary(std::string bytes) override { add({Json(), bytes}); }
    // Both frames are added under one lock, so nothing can come between a chunk message and its
    // audio, and a test woken by the message finds the bytes already there.
    void send_text_then_binary(std::string text, std::string bytes) override {
        std::lock_guard lock(mutex_);
        frames_.push_back({Json::parse(text), {}});
        frames_.push_back({Json(), std::move(bytes)});
        changed_.notify_all();
    }
    // Nothing is really written, so written is called as soon as the frames are stored, and a
    // sender that waits for it can go on at once.
    void send_text_then_binary(std::string text, std::string bytes, std::function<void()> written) override {
        send_text_then_binary(std::move(text), std::move(bytes));
        written();
    }
    void close(std::uint16_t, std::string) override {}
    // This socket never closes. A listener leaves in these tests by being disconnected from the
    // registry.
    bool is_open() const override { return true; }
    // Runs fn at once on the calling thread; there is no loop behind this socket.
    void post(std::function<void()> fn) override { fn(); }
    // The delayed call is dropped and never runs.
    ScheduledCall post_after(std::chrono::milliseconds, std::function<void()>) override { return {}; }
    void run_blocking(std::function<void()> work, std::function<void(std::exception_ptr)> done) override {
        work();
        done(nullptr);
    }
    ReadingHold hold_reading() override { return {}; }
    std::shared_ptr<TaskLoop> task_loop() override { return nullptr; }

    struct Frame {
        Json json;  // null for a binary frame
        std::string bytes;
    };
    // Returns a copy, so a test can walk the frames while the sending thread may still be adding
    // to them.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Gives the text messages in order of arrival, all of them when no type is named. Binary
    // frames are left out, so positions here do not match those in frames().
    std::vector<Json> messages(const std::string& type = {}) const {
        std::vector<Json> out;
        for (const auto& f : frames()) {
            if (!f.json.is_null() && (type.empty() || f.json["type"] == type)) out.push_back(f.json);
        }
        return out;
    }
    // Waits until at least n messages of this type have arrived since the socket was made, not n
    // new ones, so messages that came before the call count too. Returns false after ten seconds,
    // which is why callers assert on it.
    bool wait_for(const std::string& type, std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            std::size_t c = 0;
            for (const auto& f : frames_) c += !f.json.is_null() && f.json["type"] == type ? 1 : 0;
            return c >= n;
        });
    }

private:
    void add(Frame f) {
        {
            // The lock ends before the notification, so a woken test thread does not run straight
            // into a mutex that is still held.
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(f));
        }
        changed_.notify_all();
    }
    HttpRequest request_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
};

// Only the length matters: the tests compare byte counts and not the sound.
std::string pcm(std::size_t bytes) {
    return std::string(bytes, '\x01');
}

class ListenerSpeechStreamsTest : public ::testing::Test {
protected:
    // Connects the listener before each test, so requests made by request() have a socket to go
    // to. The speakers are never connected.
    ListenerSpeechStreamsTest() { registry_->connect(call_, listener_, socket_); }

    // Fills in a valid request in which only the text, the speaker and the segment number vary.
    StreamingTTSRequest request(const std::string& text, domain::ParticipantId speaker, long long segment = 1) {
        return StreamingTTSRequest(call_, listener_, speaker, "ru", "de", "German", text, "committed_segment", segment,
                                   1, 1);
    }

    // Counts the calls that reached the speech endpoint, which tells whether a request was dropped
    // before any synthesis was paid for.
    std::size_t speech_requests() {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.path == "/audio/speech" ? 1 : 0;
        return n;
    }

    testing::FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
    // The speech service reads the service's address when it is made.
    bool addressed_ = (env_.set("OPENAI_BASE_URL", fake_.base_url()), true);
    testing::StrandLoopThread loops_;
    std::shared_ptr<AudioConnectionRegistry> registry_ = std::make_shared<AudioConnectionRegistry>();
    // The speech endpoint's replies are what these tests script.
    std::shared_ptr<const StreamingTTSService> service_ = std::make_shared<StreamingTTSService>(
        engine::AppSettings(fake_.api_key(), {}, {}, {}, engine::VoiceSynthesisSettings{"gpt-4o-mini-tts", "coral"}));
    domain::CallId call_ = domain::CallId::create();
    domain::ParticipantId listener_ = domain::ParticipantId::create();
    domain::ParticipantId speaker_ = domain::ParticipantId::create();
    domain::ParticipantId other_speaker_ = domain::ParticipantId::create();
    std::shared_ptr<ListenerSocket> socket_ = std::make_shared<ListenerSocket>();
    // Declared last and so destroyed first, while the loops, the service and the registry it uses
    // are still alive.
    StreamingTTSQueue queue_{service_, registry_};

    bool enqueue(StreamingTTSRequest r) { return queue_.enqueue(std::move(r), *loops_.loop()); }

    // The next speech reply sends one chunk of three and holds the rest until the gate opens, so a
    // stream can be caught in flight.
    std::shared_ptr<testing::FakeReleaseGate> hold_next_speech_after_first_chunk() {
        // Shared between the reply on the server's side and the test, which opens it by calling
        // release.
        auto gate = std::make_shared<testing::FakeReleaseGate>();
        // Three chunks of 2880 bytes, 8640 in all; the hold after chunk 1 keeps back the other
        // 5760. Only the next speech request gets this reply.
        FakeHttpReply held = FakeHttpReply::speech(pcm(2880 * 3), {2880});
        held.hold_after_chunks = 1;
        held.gate = gate;
        fake_.enqueue_reply("/audio/speech", held);
        return gate;
    }
};

TEST_F(ListenerSpeechStreamsTest, AListenersRequestsPlayOneAfterAnotherInArrivalOrder) {
    // 5860 bytes in chunks of at most 2880 make 2880, 2880 and 100, hence the three chunk messages
    // expected for the first stream.
    fake_.enqueue_reply("/audio/speech", FakeHttpReply::speech(pcm(2880 * 2 + 100), {2880}));
    fake_.enqueue_reply("/audio/speech", FakeHttpReply::speech(pcm(2880), {2880}));
    ASSERT_TRUE(enqueue(request("Guten Tag", speaker_, 1)));
    ASSERT_TRUE(enqueue(request("Wie geht es", other_speaker_, 2)));
    // The streams run one after another, so the second end message means that both are complete
    // and the frames can be read as final.
    ASSERT_TRUE(socket_->wait_for("translation.audio.stream.end", 2));

    std::vector<std::string> order;
    std::vector<std::string> ids;
    long long expected_sequence = 0;
    const auto frames = socket_->frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        // Each binary frame is skipped together with its chunk message below, so meeting one here
        // means that it came without a message.
        ASSERT_FALSE(f.json.is_null()) << "a binary frame without its chunk message at " << i;
        const std::string type = f.json["type"];
        order.push_back(type);
        if (type == "translation.audio.stream.start") {
            ids.push_back(f.json["stream_id"]);
            expected_sequence = 0;
        }
        if (type != "translation.audio.stream.start" && type != "translation.audio.stream.end") {
            EXPECT_EQ(f.json["stream_id"], ids.back());
        }
        if (type == "translation.audio.chunk") {
            // Sequence numbers start at 1 and begin again with each stream, because the counter is
            // set to 0 at every start message.
            EXPECT_EQ(f.json["sequence"], ++expected_sequence);
            ASSERT_LT(i + 1, frames.size());
            EXPECT_TRUE(frames[i + 1].json.is_null());
            EXPECT_EQ(frames[i + 1].bytes.size(), f.json["audio_bytes"].get<std::size_t>());
            // Steps over the audio frame just checked.
            ++i;
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"translation.audio.stream.start", "translation.audio.chunk",
                                               "translation.audio.chunk", "translation.audio.chunk",
                                               "translation.audio.stream.end", "translation.audio.stream.start",
                                               "translation.audio.chunk", "translation.audio.stream.end"}));
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids[0].size(), 32u);

    const auto starts = socket_->messages("translation.audio.stream.start");
    std::vector<std::string> keys;
    // The keys are compared in the order they are written, so moving a field fails the test just
    // as adding or dropping one does.
    for (auto it = starts[0].begin(); it != starts[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "stream_id", "speaker_id", "source_language_code",
                                              "target_language_code", "stream_scope", "segment_number", "revision",
                                              "turn_number", "audio_format", "sample_rate", "channels",
                                              "sample_width_bytes"}));
    EXPECT_EQ(starts[0]["speaker_id"], speaker_.as_string());
    EXPECT_EQ(starts[1]["speaker_id"], other_speaker_.as_string());
    EXPECT_EQ(starts[0]["stream_scope"], "committed_segment");
    const auto ends = socket_->messages("translation.audio.stream.end");
    EXPECT_EQ(ends[0]["chunks_count"], 3);
    // The end message gives the whole stream: 2880 + 2880 + 100 = 5860 bytes.
    EXPECT_EQ(ends[0]["audio_bytes"], 2880 * 2 + 100);
    EXPECT_EQ(ends[0]["sample_rate"], 24000);
}

TEST_F(ListenerSpeechStreamsTest, NothingIsSynthesisedForAListenerWithoutASocket) {
    const auto absent = domain::ParticipantId::create();
    // The refusal is the return value, not an exception, and it comes before anything is sent to
    // the speech service.
    EXPECT_FALSE(enqueue(StreamingTTSRequest(call_, absent, speaker_, "ru", "de", "German", "Hallo")));
    ASSERT_TRUE(enqueue(request("Hallo", speaker_)));
    ASSERT_TRUE(socket_->wait_for("translation.audio.stream.end", 1));
    // The one request is the connected listener's. By its end message, the refused one would have
    // been ahead of it in time and would show in this count.
    EXPECT_EQ(speech_requests(), 1u);
    // No session was left behind for it.
    EXPECT_EQ(queue_.size(), 1u);
    std::promise<bool> removed;
    // The answer comes through a callback, and waiting for it keeps the promise alive long enough.
    // It is false because the absent listener has no session.
    queue_.remove(call_, absent, [&](bool r) { removed.set_value(r); });
    EXPECT_FALSE(removed.get_future().get());

    // After it connects, the listener is spoken to normally.
    auto later = std::make_shared<ListenerSocket>();
    registry_->connect(call_, absent, later);
    ASSERT_TRUE(enqueue(StreamingTTSRequest(call_, absent, speaker_, "ru", "de", "German", "Hallo")));
    ASSERT_TRUE(later->wait_for("translation.audio.stream.end", 1));
}

TEST_F(ListenerSpeechStreamsTest, AListenerWhoLeavesMidStreamGetsNothingMoreAndCostsNoFurtherSynthesis) {
    const auto gate = hold_next_speech_after_first_chunk();
    ASSERT_TRUE(enqueue(request("eins", speaker_, 1)));
    ASSERT_TRUE(enqueue(request("zwei", speaker_, 2)));
    // Proves that the first stream is in flight, with one chunk delivered and the rest held,
    // before the listener is taken away.
    ASSERT_TRUE(socket_->wait_for("translation.audio.chunk", 1));
    // Must come before the gate opens. Otherwise the remaining chunks could still find the socket
    // and be delivered.
    registry_->disconnect(AudioConnectionKey{call_, listener_});
    gate->release();
    // The removal is queued behind the waiting request on the session's loop: once it is done, both
    // requests have been dealt with.
    std::promise<bool> removed;
    queue_.remove(call_, listener_, [&](bool r) { removed.set_value(r); });
    ASSERT_TRUE(removed.get_future().get());
    // The one chunk sent before the disconnect is all there is: the stream stops without an end or
    // a failed message, as nobody is left to tell.
    EXPECT_EQ(socket_->messages("translation.audio.chunk").size(), 1u);
    EXPECT_TRUE(socket_->messages("translation.audio.stream.end").empty());
    EXPECT_TRUE(socket_->messages("translation.audio.stream.failed").empty());
    EXPECT_EQ(socket_->messages("translation.audio.stream.start").size(), 1u);
    // The second request was dropped before synthesis, so only the first reached the speech
    // service.
    EXPECT_EQ(speech_requests(), 1u);
}

TEST_F(ListenerSpeechStreamsTest, AFailureAfterTwoChunksReportsTheirCountsAndTheNextRequestFollows) {
    FakeHttpReply broken = FakeHttpReply::speech(pcm(2880 * 4), {2880});
    // The body promises four chunks, 11520 bytes, but breaks off after two, so the failure must
    // report 2 chunks and 5760 bytes.
    broken.cut_after_chunks = 2;
    fake_.enqueue_reply("/audio/speech", broken);
    ASSERT_TRUE(enqueue(request("kaputt", speaker_, 1)));
    ASSERT_TRUE(enqueue(request("weiter", speaker_, 2)));
    // Only the second request can end normally, and it runs after the first, so the failure has
    // been recorded by the time this returns.
    ASSERT_TRUE(socket_->wait_for("translation.audio.stream.end", 1));
    const auto failed = socket_->messages("translation.audio.stream.failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["chunks_count"], 2);
    EXPECT_EQ(failed[0]["audio_bytes"], 2880 * 2);
    EXPECT_FALSE(failed[0]["message"].get<std::string>().empty());
    // The listener gets a readable message, and no separate error field is passed on.
    EXPECT_FALSE(failed[0].contains("error"));
    EXPECT_EQ(socket_->messages("translation.audio.stream.end")[0]["segment_number"], 2);
}

TEST_F(ListenerSpeechStreamsTest, RemovingAListenerMidStreamDropsWhatWaitsAndSaysSoOnce) {
    const auto gate = hold_next_speech_after_first_chunk();
    ASSERT_TRUE(enqueue(request("eins", speaker_, 1)));
    ASSERT_TRUE(enqueue(request("zwei", speaker_, 2)));
    ASSERT_TRUE(enqueue(request("drei", speaker_, 3)));
    ASSERT_TRUE(socket_->wait_for("translation.audio.chunk", 1));

    std::promise<bool> removed;
    // Called while the first stream is held at the gate and two more requests wait. The answer
    // comes only after the running stream has stopped, so the test must open the gate before it
    // waits for it.
    queue_.remove(call_, listener_, [&](bool r) { removed.set_value(r); });
    auto done = removed.get_future();
    // The stream stops at its next piece; the service's body is held, so let it go on.
    gate->release();
    ASSERT_TRUE(done.get());
    const auto interrupted = socket_->messages("translation.audio.stream.interrupted");
    ASSERT_EQ(interrupted.size(), 1u);
    // The whole message is compared: it names no stream, because it speaks for the session and
    // covers the two waiting requests as well.
    EXPECT_EQ(interrupted[0], (Json{{"type", "translation.audio.stream.interrupted"}, {"reason", "session_closed"}}));
    EXPECT_TRUE(socket_->messages("translation.audio.stream.end").empty());
    EXPECT_EQ(socket_->messages("translation.audio.stream.start").size(), 1u);
    EXPECT_EQ(speech_requests(), 1u);

    // Nothing to remove any more; a new request makes a new session.
    std::promise<bool> again;
    queue_.remove(call_, listener_, [&](bool r) { again.set_value(r); });
    EXPECT_FALSE(again.get_future().get());
    // The held reply has been used up, so this request gets the server's ordinary speech and runs
    // to its end.
    ASSERT_TRUE(enqueue(request("vier", speaker_, 4)));
    ASSERT_TRUE(socket_->wait_for("translation.audio.stream.end", 1));
    // Still the one from the first removal: neither the second, empty removal nor the new session
    // adds another.
    EXPECT_EQ(socket_->messages("translation.audio.stream.interrupted").size(), 1u);
}

TEST_F(ListenerSpeechStreamsTest, RequestsAreCheckedAndBelongToTheirListener) {
    // Built directly, without the queue, because the queue picks the session by the request's own
    // call and listener and so would not produce a mismatch.
    StreamingTTSSession session(service_, registry_, call_, listener_, loops_.loop());
    EXPECT_EQ(testing::error_message<ValueError>([&] {
                  session.enqueue(
                      StreamingTTSRequest(domain::CallId::create(), listener_, speaker_, "ru", "de", "German", "x"));
              }),
              "request identity does not belong to this session.");
    struct Case {
        // Builds a request and discards it; only the exception from its constructor matters.
        std::function<void()> make;
        std::string message;
    };
    // Each case breaks one argument and leaves the others valid, so the message shows which check
    // fired. Blank text counts as empty, and numbers must be at least 1, so a revision of 0 and a
    // segment of -1 are both refused.
    const std::vector<Case> cases{
        {[&] { StreamingTTSRequest(call_, listener_, speaker_, " ", "de", "German", "x"); },
         "source_language_code cannot be empty."},
        {[&] { StreamingTTSRequest(call_, listener_, speaker_, "ru", "de", "", "x"); },
         "target_language_name cannot be empty."},
        {[&] { StreamingTTSRequest(call_, listener_, speaker_, "ru", "de", "German", "  "); }, "text cannot be empty."},
        {[&] { StreamingTTSRequest(call_, listener_, speaker_, "ru", "de", "German", "x", " "); },
         "stream_scope cannot be empty."},
        {[&] { StreamingTTSRequest(call_, listener_, speaker_, "ru", "de", "German", "x", "s", 1, 0); },
         "revision must be greater than zero."},
        {[&] { StreamingTTSRequest(call_, listener_, speaker_, "ru", "de", "German", "x", "s", -1); },
         "segment_number must be greater than zero."},
    };
    for (const auto& c : cases) EXPECT_EQ(testing::error_message<ValueError>(c.make), c.message);
    // Surrounding spaces are trimmed when the request is made, so " Hallo " is stored as "Hallo".
    EXPECT_EQ(StreamingTTSRequest(call_, listener_, speaker_, " ru ", "de", "German", " Hallo ").text, "Hallo");
}

}  // namespace
}  // namespace quorvel::backend
