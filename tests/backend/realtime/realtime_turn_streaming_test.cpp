// The realtime turn streaming of one connection with its socket-side ports in the test's hands: what
// a listener whose socket fails does to the turn and to the other listeners.

#include "backend/realtime/realtime_turn_streaming.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "common/errors.hpp"
#include "domain/call/call_participant.hpp"
#include "infrastructure/openai/realtime_socket_loop.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/strand_loop_thread.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::backend {
namespace {

using domain::CallParticipant;
using testing::FakeTranscriptionOptions;
using testing::FakeTranscriptionWindow;

// Silent 16-bit mono samples: 1280 bytes are 640 samples, and 640 / 16000 is 0.04 s.
const Bytes kFrame(1280, 0);  // 40 ms at 16 kHz

// What the streaming sent: to the speaker, to each listener, and the speech it asked for.
struct Outbox {
    // Guards the three lists: the ports append to them while the streaming works, and the test
    // body reads them from its own thread.
    std::mutex mutex;
    std::vector<Json> own;
    std::vector<std::pair<domain::ParticipantId, Json>> listeners;
    std::vector<RealtimeTurnPorts::SpeechRequest> speech;
};

// Calls into the streaming go through loop_.call, while the waits for their completions stay on
// the test's thread; a wait inside such a call would hold up the loop the streaming was created
// on. A test has to run build() before it ends, because the destructor uses streaming_ and
// translation_ without a null check.
class RealtimeTurnStreamingTest : public ::testing::Test {
protected:
    RealtimeTurnStreamingTest() {
        // The member initialisers have run by now, so both services exist already; the sessions
        // and the streaming are made later, in build().
        env_.set("OPENAI_BASE_URL", fake_.base_url());
        recording_ = dir_.path() / "turn.wav";
        // A thousand zero bytes with no WAV header: the turn needs a file at this path, and the
        // fake's transcript comes from its script. The temporary stream closes the file at the end
        // of the statement.
        std::ofstream(recording_) << std::string(1000, '\0');
    }
    ~RealtimeTurnStreamingTest() override {
        // The callback refers to this local promise, so the destructor may not go on until it has
        // fired.
        std::promise<void> closed;
        loop_.call([&] { streaming_->close([&] { closed.set_value(); }); });
        closed.get_future().wait();
        // The streaming is released only after close has reported, and before the members go,
        // since its ports capture this and reach out_ and the participants.
        loop_.call([&] {
            streaming_.reset();
            translation_->close();
        });
    }

    void build() {
        loop_.call([&] {
            snapshots_ = PartialTranscriptionSession::create(snapshot_service_, loop_.loop(), "ru");
            translation_ = PartialTranslationSession::create(translation_service_, loop_.loop());
            RealtimeTurnPorts ports;
            ports.send_own = [this](Json m) {
                std::lock_guard lock(out_.mutex);
                out_.own.push_back(std::move(m));
            };
            // Two listeners but one target language, as both speak "de": one translation is meant
            // for both of them, which lets the test compare their fates on the same piece.
            ports.route = [this] {
                return std::make_shared<const application::AudioTurnRoute>(
                    speaker_, speaker_->language(), std::vector<domain::CallParticipantPtr>{first_, second_},
                    std::vector<domain::LanguagePtr>{first_->language()});
            };
            ports.send_to_listener = [this](const domain::ParticipantId& id, const Json& m) {
                // Thrown before anything is recorded, so a message for the first listener leaves
                // no trace in out_.listeners.
                if (id == first_->participant_id()) throw StateError("Listener socket is broken.");
                std::lock_guard lock(out_.mutex);
                out_.listeners.emplace_back(id, m);
                return true;
            };
            // The same name for whatever id is asked; the test finds it again in the speech
            // request.
            ports.listener_language_name = [](const domain::ParticipantId&) {
                return std::optional<std::string>("German");
            };
            ports.speak = [this](const RealtimeTurnPorts::SpeechRequest& r) {
                std::lock_guard lock(out_.mutex);
                out_.speech.push_back(r);
            };
            RealtimeTurnStreaming::Options options;
            options.api_key = fake_.api_key();
            streaming_ = RealtimeTurnStreaming::create(
                loop_.loop(), sockets_, RealtimeTurnIdentity{speaker_->participant_id(), "operator", "ru", "ru"},
                std::move(ports), snapshots_, translation_, committed_, options);
        });
        // As in the destructor, the promise is local and the wait stands outside the loop call.
        // When build() returns, open has reported and a turn can begin.
        std::promise<void> opened;
        loop_.call([&] { streaming_->open([&] { opened.set_value(); }); });
        opened.get_future().get();
    }

    // Declaration order matters here: the services further down take the key from fake_ and a
    // directory from dir_ in their own initialisers, so both must come first.
    testing::FakeOpenAIServer fake_;
    testing::ScopedEnv env_;
    testing::TempDir dir_;
    testing::StrandLoopThread loop_;
    std::shared_ptr<infrastructure::openai::RealtimeSocketLoop> sockets_ =
        std::make_shared<infrastructure::openai::RealtimeSocketLoop>();
    std::shared_ptr<PartialTranscriptionService> snapshot_service_ =
        std::make_shared<PartialTranscriptionService>(engine::AppSettings(fake_.api_key()), dir_.path() / "snapshots");
    std::shared_ptr<PartialTranslationService> translation_service_ =
        std::make_shared<PartialTranslationService>(engine::AppSettings(fake_.api_key()));
    std::shared_ptr<PartialTranscriptionSession> snapshots_;
    std::shared_ptr<PartialTranslationSession> translation_;
    std::shared_ptr<CommittedTranscriptionSession> committed_ = std::make_shared<CommittedTranscriptionSession>();
    std::shared_ptr<RealtimeTurnStreaming> streaming_;
    domain::CallParticipantPtr speaker_ = CallParticipant::create("operator", "Olga", "ru");
    domain::CallParticipantPtr first_ = CallParticipant::create("client", "Hans", "de");
    domain::CallParticipantPtr second_ = CallParticipant::create("client", "Greta", "de");
    std::filesystem::path recording_;
    Outbox out_;
};

TEST_F(RealtimeTurnStreamingTest, AListenerWhoseSendFailsIsSkippedAndTheTurnCompletes) {
    FakeTranscriptionOptions script;
    // Whatever window is asked for, the answer is the same seven words, as a single delta and as
    // the final transcript, so the expected text does not depend on which window is served.
    script.script = [](std::size_t, const std::string&) {
        FakeTranscriptionWindow window;
        window.deltas = {"one two three four five six seven"};
        window.transcript = "one two three four five six seven";
        return window;
    };
    // Set before build(), so the script is in place before the streaming opens.
    fake_.set_transcription_options(script);
    build();
    // One loop call starts the parts under the same turn number, 1, and then feeds the audio, so
    // no other work on that loop can slip in between a start and the first frame.
    loop_.call([&] {
        snapshots_->start_turn();
        streaming_->begin_turn(1, "pcm_s16le");
        translation_->start_turn(1);
        committed_->start_turn(1);
        // 61 frames of 40 ms make 2.44 s of audio.
        for (int i = 0; i < 61; ++i) streaming_->feed(kFrame, recording_, "wav");
    });
    std::promise<void> finished;
    loop_.call([&] {
        // These totals have to agree with what was fed: 61 frames and 61 * 1280 = 78080 bytes, for
        // turn 1.
        streaming_->finish_turn(RealtimeTurnEnd{61, 61 * 1280, 1, recording_, "wav"}, [&] { finished.set_value(); });
    });
    finished.get_future().get();

    // Held to the end of the body and released before the fixture's destructor closes the
    // streaming, whose ports take the same mutex.
    std::lock_guard lock(out_.mutex);
    // Fatal when empty, because back() on an empty vector is undefined.
    ASSERT_FALSE(out_.own.empty());
    EXPECT_EQ(out_.own.back()["type"], "audio.turn.completed");
    EXPECT_EQ(out_.own.back()["translation_pipeline"], "realtime_streaming_stt_v3");
    // The broken listener was passed over; the other one still read and hears the piece.
    ASSERT_EQ(out_.listeners.size(), 1u);
    EXPECT_EQ(out_.listeners[0].first, second_->participant_id());
    EXPECT_EQ(out_.listeners[0].second["source_delta_text"], "one two three four five six seven");
    // One request for two listeners of the same language: the failed send also kept the first
    // listener out of the speech.
    ASSERT_EQ(out_.speech.size(), 1u);
    EXPECT_EQ(out_.speech[0].listener, second_->participant_id());
    EXPECT_EQ(out_.speech[0].target_language_name, "German");
}

}  // namespace
}  // namespace quorvel::backend
