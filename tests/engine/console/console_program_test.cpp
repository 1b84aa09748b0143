// The desktop program's console mode, driven in a pseudo-terminal against the fake OpenAI service:
// everything but sound. Each test runs the real program in a working folder of its own, with every
// engine variable set, so no .env anywhere can change what it sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/json.hpp"
#include "engine/audio/wav_file.hpp"
#include "engine/users/user_profile_manager.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_openai_conversation.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/pty_session.hpp"
#include "tests/support/scripted_http_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/text_file.hpp"
#include "tests/support/test_paths.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Fixed so that a test can recognise the same user on the screen and in the file. The second-run
// test also spells it out inside an expected text, so the two must change together.
constexpr const char* USER_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The program runs as a separate process, so the tests judge it from outside: by its terminal
// text, the files it leaves and the requests that reach the fake. Consoles are local to the tests
// and are therefore gone before the folder and the fake server are destroyed.
class ConsoleProgramTest : public ::testing::Test {
protected:
    // Builds the child's variables at the moment of the call. A test that sets openai_base_url_
    // must do so before starting its console, because a running process keeps the environment it
    // was given.
    std::map<std::string, std::string> environment(const std::string& api_key) const {
        return {
            {"OPENAI_API_KEY", api_key},
            {"OPENAI_BASE_URL", openai_base_url_.empty() ? fake_.base_url() : openai_base_url_},
            {"OPENAI_TEXT_MODEL", "text-test"},
            {"OPENAI_TRANSCRIPTION_MODEL", "stt-test"},
            {"OPENAI_TTS_MODEL", "tts-test"},
            {"OPENAI_TTS_VOICE", "coral"},
            {"OPENAI_REALTIME_MODEL", "realtime-test"},
            {"OPENAI_REALTIME_VOICE", "coral"},
            {"AUDIO_SAMPLE_RATE", "16000"},
            {"AUDIO_CHANNELS", "1"},
            {"AUDIO_RECORDING_DURATION_SECONDS", "5"},
            {"OPERATOR_RECORDING_PATH", (dir_.path() / "temp" / "operator.wav").string()},
            {"CUSTOMER_RECORDING_PATH", (dir_.path() / "temp" / "customer.wav").string()},
            {"OPERATOR_TRANSLATION_AUDIO_PATH", (dir_.path() / "temp" / "for_operator.pcm").string()},
            {"CUSTOMER_TRANSLATION_AUDIO_PATH", (dir_.path() / "temp" / "for_customer.pcm").string()},
            {"TRANSLATION_HISTORY_FILE", history_file().string()},
            {"USER_PROFILE_FILE", profile_file().string()},
        };
    }

    // The defaults give an ordinary run with a usable key. The folder passed last is the child's
    // working directory, the same one that holds the files named in its environment.
    std::unique_ptr<PtySession> start(const std::string& api_key = "sk-fake-test-key-0123456789",
                                      std::vector<std::string> argv = {QUORVEL_DESKTOP_BINARY, "--console"}) {
        return std::make_unique<PtySession>(argv, environment(api_key), dir_.path());
    }

    // The same console on the file sound card: the microphone hears a short silence, a tone that
    // the recorder takes for speech (unless `speech` is false), then silence for good.
    std::unique_ptr<PtySession> start_with_sound(bool speech = true) {
        engine::WavAudio phrase;
        const auto append = [&](double seconds, int amplitude) {
            // The fraction is cut off. At 16000 Hz, for example, 0.3 s gives 4800 frames and 0.6 s
            // gives 9600.
            const int frames = static_cast<int>(seconds * phrase.sample_rate);
            for (int i = 0; i < frames; ++i) {
                // Going through the unsigned type makes the byte split well defined for negative
                // samples. An amplitude of 6000 gives 0x1770, stored as 70 17; -6000 gives 0xE890,
                // stored as 90 E8, low byte first as WAV expects.
                const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude));
                phrase.pcm += static_cast<char>(v & 0xff);
                phrase.pcm += static_cast<char>(v >> 8);
            }
        };
        append(0.3, 0);
        if (speech) append(0.6, 6000);
        // Written before the launch, because the child receives the file by path on its command
        // line.
        engine::write_wav(microphone_file(), phrase);
        // This is a different binary from the one start() runs. It takes the two sound files as
        // arguments and needs no "--console".
        return std::make_unique<PtySession>(
            std::vector<std::string>{QUORVEL_CONSOLE_TEST_DEVICE, "--microphone", microphone_file().string(),
                                     "--speaker", speaker_file().string()},
            environment("sk-fake-test-key-0123456789"), dir_.path());
    }

    fs::path microphone_file() const { return dir_.path() / "microphone.wav"; }
    fs::path speaker_file() const { return dir_.path() / "speaker.pcm"; }

    // Answers the saved profile's two questions with "use it".
    static void keep_saved_profile(PtySession& console) {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and fails at its next expectation. The first question is about the profile, the second
        // about its mode, and the helper returns once the main prompt is on the screen.
        ASSERT_TRUE(console.expect("Choose option (1/2/3): "));
        console.send_line("1");
        ASSERT_TRUE(console.expect("Choose option (1/2): "));
        console.send_line("1");
        ASSERT_TRUE(console.expect("Choose a command or type a phrase: "));
    }

    // The fixture does not create the "data" folder. A program run that stores history has to make
    // it, and a test that writes the file beforehand must create the folder first.
    fs::path history_file() const { return dir_.path() / "data" / "history.json"; }
    fs::path profile_file() const { return dir_.path() / "user_profile.json"; }

    // Saves through the engine's own manager, so the file has the format the program reads. The
    // languages are fixed at ru and sk, which is why the tests expect Русский and Словацкий; only
    // the mode varies.
    void save_profile(const std::string& mode) const {
        engine::UserProfileManager(profile_file())
            .save_profile(domain::UserProfile::restore(std::string_view(USER_ID), "Анна", "ru", "sk", mode));
    }

    // Copies the typed-phrase requests out of all the traffic the fake has seen, so an index
    // counts translations from the start of the test.
    std::vector<FakeHttpRequest> responses_requests() const {
        std::vector<FakeHttpRequest> out;
        for (auto& r : fake_.requests()) {
            if (r.path == "/responses") out.push_back(r);
        }
        return out;
    }

    // Also the consoles' working directory, so relative paths used by the program end up here too.
    TempDir dir_;
    std::string openai_base_url_;  // the fake's when empty
    FakeOpenAIServer fake_;
    // Built on fake_, so it must stay declared after it: members are constructed in this order and
    // destroyed in reverse.
    FakeRealtimeConversation conversation_{fake_};
};

// A key made only of spaces counts as missing.
TEST_F(ConsoleProgramTest, ABlankKeyStopsTheStartBeforeAnyMenu) {
    // "--console" anywhere selects the console; a Qt application made from these arguments would
    // abort on the platform that does not exist.
    auto console = start("   ", {QUORVEL_DESKTOP_BINARY, "-platform", "no-such-platform", "--console", "-x"});
    ASSERT_TRUE(console->expect("==============================\nBrimwell started\n"));
    ASSERT_TRUE(console->expect("Application cannot start.\nReason: OPENAI_API_KEY was not found in the environment.\n"));
    // A refused start still ends with exit code 0, so the reason on the screen is what tells it
    // apart from a normal exit.
    EXPECT_EQ(console->wait_exit(), 0);
    // Searches the whole output: the word would appear if the profile menu had been reached.
    EXPECT_EQ(console->output().find("profile"), std::string::npos) << console->output();
    EXPECT_FALSE(fs::exists(profile_file()));
}

// One long session in a fresh folder. Later steps build on earlier ones: the request indexes and
// the turn total depend on exactly three phrases being translated along the way.
TEST_F(ConsoleProgramTest, AFirstRunCreatesTheProfileAndTranslatesTypedPhrasesWithTheirContext) {
    auto console = start();
    ASSERT_TRUE(console->expect("Saved user profile was not found.\n\nCreate user profile:\nWhat is your name? "));
    // A blank name is refused and the question is asked again, without leaving the start.
    console->send_line("  ");
    ASSERT_TRUE(console->expect("User name cannot be empty.\nWhat is your name? "));
    // The surrounding spaces must be trimmed: the greeting and the saved file below both hold the
    // bare name.
    console->send_line(" Анна ");
    ASSERT_TRUE(console->expect("Operator language: Русский\n\nCustomer language:\n1 - Словацкий (Slovenčina)\n"));
    ASSERT_TRUE(console->expect("5 - Болгарский (Български)\nChoose customer language: "));
    // The two numbers just outside the range 1 to 5 check both of its ends.
    for (const char* answer : {"0", "6"}) {
        console->send_line(answer);
        ASSERT_TRUE(console->expect("Please choose a number from 1 to 5.\nChoose customer language: ")) << answer;
    }
    // Text that is not a number gets a different message from a number out of range.
    console->send_line("one");
    ASSERT_TRUE(console->expect("Please enter the number of a supported language.\nChoose customer language: "));
    // The answer is read as a number, so "01" is 1 and selects Slovak. The saved-profile menu is
    // stricter and refuses the same input.
    console->send_line("01");
    ASSERT_TRUE(console->expect("Translation mode:\n1 - Classic\n2 - Realtime\nChoose mode (1/2): "));
    console->send_line("3");
    ASSERT_TRUE(console->expect("Please enter 1 for Classic or 2 for Realtime.\nChoose mode (1/2): "));
    console->send_line("1");
    ASSERT_TRUE(console->expect("\nUser profile saved successfully.\n"));
    ASSERT_TRUE(console->expect("Assistant created.\n\nBrimwell\nHello, Анна! Operator language: Русский. "
                                "Customer language: Словацкий.\n"));
    ASSERT_TRUE(console->expect("Translation mode: classic\n"));
    ASSERT_TRUE(console->expect("\nChoose a command or type a phrase: "));
    // Read only after the success message has appeared, when the file must be complete.
    const Json profile = Json::parse(read_text_file(profile_file()));
    EXPECT_EQ(profile["user"]["name"], "Анна");
    EXPECT_EQ(profile["language_pair"]["target_language"], "Словацкий");
    EXPECT_EQ(profile["preferences"]["preferred_translation_mode"], "classic");

    // Queued before the phrase is sent, because the program may ask for the translation as soon as
    // it reads the line.
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("Dobrý deň"));
    console->send_line("Добрый день");
    ASSERT_TRUE(console->expect("Operator translation (Словацкий): Dobrý deň\n"));
    // The read follows the printed translation directly, so the turn has to be stored by the time
    // its line is shown.
    const Json history = Json::parse(read_text_file(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["speaker"], "operator");
    EXPECT_EQ(history[0]["original"], "Добрый день");
    EXPECT_EQ(history[0]["translated"], "Dobrý deň");
    EXPECT_EQ(history[0]["translation_mode"], "classic");

    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("Ako sa máte?"));
    console->send_line("Как дела?");
    ASSERT_TRUE(console->expect("Operator translation (Словацкий): Ako sa máte?\n"));
    {
        const auto requests = responses_requests();
        ASSERT_EQ(requests.size(), 2u);
        const std::string first = requests[0].json().dump(-1, ' ', false);
        EXPECT_NE(first.find("Русский"), std::string::npos) << first;
        EXPECT_NE(first.find("Словацкий"), std::string::npos) << first;
        // The second request carries the first exchange as its context.
        const std::string second = requests[1].json().dump(-1, ' ', false);
        EXPECT_NE(second.find("Dobrý deň"), std::string::npos) << second;
    }

    console->send_line("pause");
    ASSERT_TRUE(console->expect("Conversation paused.\n"));
    // The Russian command with a capital letter reaches the same action as "pause", and repeating
    // it only reports the current state.
    console->send_line("Пауза");
    ASSERT_TRUE(console->expect("Conversation is already paused.\n"));
    console->send_line("Ещё фраза");
    ASSERT_TRUE(console->expect("Conversation is paused. Use resume / продолжить to continue.\n"));
    console->send_line("resume");
    ASSERT_TRUE(console->expect("Conversation resumed.\n"));
    console->send_line("resume");
    ASSERT_TRUE(console->expect("Conversation is already active.\n"));
    // Still two: the phrase typed during the pause was refused locally and never sent for
    // translation.
    EXPECT_EQ(responses_requests().size(), 2u);

    console->send_line("Очистить контекст");
    ASSERT_TRUE(console->expect("Conversation context cleared.\n"));
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("Dovidenia"));
    console->send_line("До свидания");
    ASSERT_TRUE(console->expect("Operator translation (Словацкий): Dovidenia\n"));
    {
        // Index 2 is the third phrase; at() throws if that request is absent instead of reading
        // past the end. The first translation must no longer be in it, although the second request
        // carried it.
        const std::string third = responses_requests().at(2).json().dump(-1, ' ', false);
        EXPECT_EQ(third.find("Dobrý deň"), std::string::npos) << third;
    }

    // An empty line is answered with a hint and is neither translated nor counted as a turn.
    console->send_line("");
    ASSERT_TRUE(console->expect("Please enter a phrase or command.\n"));
    console->send_line("history");
    // Clearing the context did not touch the history: phrases from before and after it are both
    // listed.
    ASSERT_TRUE(console->expect("Translation history:\n[Operator] Русский → Словацкий (classic)\n"));
    ASSERT_TRUE(console->expect("Добрый день → Dobrý deň\n"));
    ASSERT_TRUE(console->expect("До свидания → Dovidenia\n"));
    console->send_line("stats");
    ASSERT_TRUE(console->expect("Conversation statistics:\n"));
    // The three translated phrases count. The phrase refused during the pause and the empty line
    // do not, and clearing the context did not reset the total.
    ASSERT_TRUE(console->expect("Total turns: 3\nOperator turns: 3\nCustomer turns: 0\n"));
    console->send_line("статус");
    ASSERT_TRUE(console->expect("Call status:\n"));
    ASSERT_TRUE(console->expect("Call state: active\n"));
    ASSERT_TRUE(console->expect("Direction: Русский → Словацкий\nTranslation mode: classic\nUser: Анна\n"));

    console->send_line("dialogue");
    // The refusal comes straight from the loop, with no question to answer first.
    ASSERT_TRUE(console->expect("Continuous dialogue is available only in Realtime mode.\n"
                                "Reason: Current translation mode is classic.\n"));
    console->send_line("voice");
    ASSERT_TRUE(console->expect("\nOperator mode: Русский → Словацкий\nPress Enter when the operator is ready to speak..."));
    console->send_line("");
    ASSERT_TRUE(console->expect("Start speaking. Recording will stop automatically after silence.\n"));
    // This console has no file sound card, and the turn is expected to fail once recording begins.
    // Only the start of the message is matched, and the prompt that follows shows that the failure
    // does not end the loop.
    ASSERT_TRUE(console->expect("Voice translation failed.\nReason: "));
    ASSERT_TRUE(console->expect("Choose a command or type a phrase: "));

    // Commands are trimmed and matched without regard to case.
    console->send_line("  EXIT ");
    ASSERT_TRUE(console->expect("Goodbye!\n"));
    EXPECT_EQ(console->wait_exit(), 0);
}

// Starts with a profile and a history file already in place, as left by an earlier run.
TEST_F(ConsoleProgramTest, ASecondRunOffersTheSavedProfileAndShowsTheEarlierHistory) {
    save_profile("classic");
    fs::create_directories(history_file().parent_path());
    // The entry has only the two texts, to see how the fields it lacks are filled in. The stream
    // is a temporary, so the file is flushed and closed before the program starts.
    std::ofstream(history_file()) << R"([{"original": "Старая фраза", "translated": "Stará fráza"}])";

    auto console = start();
    ASSERT_TRUE(console->expect("Saved user profile found:\n\nName: Анна\nUser ID: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
                                "Languages: Русский → Словацкий\nPreferred mode: Classic\n"));
    ASSERT_TRUE(console->expect("Profile options:\n1 - Use saved profile\n2 - Create new profile\n"
                                "3 - Delete saved profile\nChoose option (1/2/3): "));
    // This menu compares the text itself, so "01" is not 1 here. After the error the whole profile
    // is shown again, not just the question.
    console->send_line("01");
    ASSERT_TRUE(console->expect("Please enter 1, 2, or 3.\n\nSaved user profile found:\n"));
    ASSERT_TRUE(console->expect("Choose option (1/2/3): "));
    // Spaces around a valid choice are ignored.
    console->send_line(" 1 ");
    ASSERT_TRUE(console->expect("Saved profile selected.\n\nSaved translation mode: Classic\n\n"
                                "Translation mode options:\n1 - Use saved mode\n2 - Choose another mode\n"
                                "Choose option (1/2): "));
    console->send_line("9");
    ASSERT_TRUE(console->expect("Please enter 1 or 2.\n\nSaved translation mode: Classic\n"));
    // Going through the mode question saves the profile again, even though the mode chosen is the
    // one it already had.
    console->send_line("2");
    ASSERT_TRUE(console->expect("Choose mode (1/2): "));
    console->send_line("1");
    ASSERT_TRUE(console->expect("User profile saved successfully.\n"));
    ASSERT_TRUE(console->expect("Hello, Анна!"));
    // Saving the profile again must keep the user's id; a new one would turn the same person into
    // another user.
    EXPECT_EQ(Json::parse(read_text_file(profile_file()))["user"]["id"], USER_ID);

    console->send_line("история");
    // The missing fields appear as defaults: the operator as speaker, the current language pair,
    // classic mode, a conversation called "legacy" and a time of zero.
    ASSERT_TRUE(console->expect("Translation history:\n[Operator] Русский → Словацкий (classic)\n"
                                "Conversation: legacy\nСтарая фраза → Stará fráza\nTranslation time: 0.00 seconds\n"));
    // The end of input at the main prompt closes the program like an exit, with a line that
    // explains why.
    console->end_input();
    ASSERT_TRUE(console->expect("\nInput stream was closed.\nGoodbye!\n"));
    EXPECT_EQ(console->wait_exit(), 0);
}

// Ctrl+C has two outcomes with different messages: in the start menus it cancels the start, and at
// the main prompt it interrupts the running loop.
TEST_F(ConsoleProgramTest, CtrlCEndsTheStartInTheMenuAndTheLoopAtItsPrompt) {
    {
        // The inner block ends this console before the second one starts in the same folder.
        auto console = start();
        ASSERT_TRUE(console->expect("What is your name? "));
        console->interrupt();
        ASSERT_TRUE(console->expect("\nApplication start cancelled.\n"));
        EXPECT_EQ(console->wait_exit(), 0);
        // Cancelling before the questions are finished must leave no partial profile behind.
        EXPECT_FALSE(fs::exists(profile_file()));
    }
    // With a saved profile the second run can reach the main prompt by two menu answers.
    save_profile("classic");
    auto console = start();
    ASSERT_TRUE(console->expect("Choose option (1/2/3): "));
    console->send_line("1");
    ASSERT_TRUE(console->expect("Choose option (1/2): "));
    console->send_line("1");
    ASSERT_TRUE(console->expect("Choose a command or type a phrase: "));
    console->interrupt();
    ASSERT_TRUE(console->expect("\nApplication interrupted by the user.\nGoodbye!\n"));
    EXPECT_EQ(console->wait_exit(), 0);
}

// Uses realtime mode because it opens its connection during the start, before the main prompt.
TEST_F(ConsoleProgramTest, CtrlCCancelsTheStartWhileTheRealtimeConnectionOpens) {
    save_profile("realtime");
    ScriptedHttpPeer silent({PeerAction::silence()});  // takes the socket's handshake and never answers
    // Set before start(), which copies the address into the child's environment. The peer is
    // declared before the console and therefore outlives it.
    openai_base_url_ = silent.base_url() + "/v1";
    auto console = start();
    ASSERT_TRUE(console->expect("Choose option (1/2/3): "));
    console->send_line("1");
    ASSERT_TRUE(console->expect("Choose option (1/2): "));
    console->send_line("1");
    // Waits until the handshake request has reached the peer. Without this the interrupt could
    // arrive while the menu is still being handled and the test would check the wrong moment.
    ASSERT_TRUE(eventually([&] { return !silent.requests().empty(); }, EVENT_WAIT));
    console->interrupt();
    // At once, not when the connection's 30 s run out.
    ASSERT_TRUE(console->expect("\nApplication start cancelled.\n", EVENT_WAIT)) << console->output();
    EXPECT_EQ(console->wait_exit(), 0);
    // The user's cancellation must not be reported as a failed connection.
    EXPECT_EQ(console->output().find("Application cannot start."), std::string::npos);
}

// Each case stops the program at a different stage of its work: waiting for a text translation,
// recording, recognising, or fetching speech. In the spoken cases the stages before the stalled
// one are served by the fake's default replies.
TEST_F(ConsoleProgramTest, CtrlCStopsAPhraseOrASpokenTurnAtOnceAndEndsTheLoop) {
    struct Case {
        const char* name;
        bool speech;               // whether the microphone ever hears speech
        const char* stalled_path;  // the request the fake never answers; none: the recording waits
        const char* command;
    };
    // In the recording case the microphone gives nothing but silence, so no phrase begins and the
    // recorder goes on waiting. It therefore needs no stalled request.
    const std::vector<Case> cases = {
        {"translation of a typed phrase", true, "/responses", "Добрый день"},
        {"recording", false, nullptr, "voice"},
        {"recognition", true, "/audio/transcriptions", "voice"},
        {"speech", true, "/audio/speech", "voice"},
    };
    // Saved once for all cases; each one starts a fresh process that keeps this profile.
    save_profile("classic");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto console = start_with_sound(c.speech);
        keep_saved_profile(*console);
        // The fake is shared by the cases and its request list keeps growing. Counting from a
        // baseline keeps a case correct even if an earlier one asked for the same path.
        std::size_t asked_before = 0;
        if (c.stalled_path) {
            for (const auto& r : fake_.requests()) asked_before += r.path == c.stalled_path ? 1 : 0;
            // The stalled reply is queued before the command, so the request finds it waiting
            // rather than a default answer.
            FakeHttpReply stalled;
            stalled.stall = true;
            fake_.enqueue_reply(c.stalled_path, stalled);
        }
        console->send_line(c.command);
        // The command is wrapped in a string so that its text is compared, not the address of the
        // literal. A spoken turn also needs Enter before it records.
        if (std::string(c.command) == "voice") {
            ASSERT_TRUE(console->expect("Press Enter when the operator is ready to speak..."));
            console->send_line("");
            ASSERT_TRUE(console->expect("Start speaking. Recording will stop automatically after silence.\n"));
        }
        if (c.stalled_path) {
            // The interrupt must land while the program is waiting for the answer, so the test
            // first sees the request arrive. In the recording case the "Start speaking" line above
            // plays that part.
            ASSERT_TRUE(fake_.wait_until([&] {
                std::size_t asked = 0;
                for (const auto& r : fake_.requests()) asked += r.path == c.stalled_path ? 1 : 0;
                return asked > asked_before;
            }, EVENT_WAIT));
        }
        console->interrupt();
        // The time limit is what proves the stop is prompt: the stalled request is never answered,
        // so waiting for it could not end the program.
        ASSERT_TRUE(console->expect("\nApplication interrupted by the user.\nGoodbye!\n", EVENT_WAIT))
            << console->output();
        EXPECT_EQ(console->wait_exit(), 0);
        // The action was stopped, not run to its failure.
        EXPECT_EQ(console->output().find("Reason: "), std::string::npos) << console->output();
    }
}

TEST_F(ConsoleProgramTest, ADamagedProfileIsReplacedByANewOne) {
    // The JSON breaks off after its first member. The temporary stream closes the file at the end
    // of the statement, before the program reads it.
    std::ofstream(profile_file()) << "{\"version\": 2,";
    auto console = start();
    ASSERT_TRUE(console->expect("\nSaved user profile could not be loaded.\nReason: User profile file contains invalid JSON.\n"
                                "A new profile will be created.\n\nCreate user profile:\nWhat is your name? "));
    // At a question of the start menu, the end of input counts as cancelling the start, unlike at
    // the main prompt, where it leads to the closing words.
    console->end_input();
    ASSERT_TRUE(console->expect("\nApplication start cancelled.\n"));
    EXPECT_EQ(console->wait_exit(), 0);
}

// The second choice of "3" needs the file again, so the test removes it, puts it back, and then
// lets the program delete it.
TEST_F(ConsoleProgramTest, DeletingTheSavedProfileLeadsToANewOneAndAMissingFileBackToTheMenu) {
    save_profile("realtime");
    auto console = start();
    ASSERT_TRUE(console->expect("Preferred mode: Realtime\n"));
    ASSERT_TRUE(console->expect("Choose option (1/2/3): "));
    // Someone else removed the file in the meantime.
    fs::remove(profile_file());
    // The program loaded the profile before the file vanished. Deleting now reports that nothing
    // was found, yet the menu still shows the name it holds in memory.
    console->send_line("3");
    ASSERT_TRUE(console->expect("Saved user profile was not found.\n\nSaved user profile found:\n\nName: Анна\n"));
    ASSERT_TRUE(console->expect("Choose option (1/2/3): "));
    // Restored while the program waits at its menu, so that the next deletion has something to
    // remove.
    save_profile("realtime");
    console->send_line("3");
    ASSERT_TRUE(console->expect("Saved profile deleted.\n\nCreate user profile:\nWhat is your name? "));
    // The message alone would not prove the deletion, so the file itself is checked.
    EXPECT_FALSE(fs::exists(profile_file()));
    console->end_input();
    ASSERT_TRUE(console->expect("\nApplication start cancelled.\n"));
    EXPECT_EQ(console->wait_exit(), 0);
}

// Losing the saved profile costs the user only the convenience of the next start; the current one
// has to work with the answers just given.
TEST_F(ConsoleProgramTest, AProfileThatCannotBeSavedOnlyWarnsAndTheStartGoesOn) {
    // A file stands where the profile's folder should be.
    std::ofstream(dir_.path() / "blocker") << "x";
    // The path is changed in a copy of the usual variables, so the console is created directly:
    // start() would build its own environment. A folder cannot be created beneath a regular file,
    // which makes the save fail.
    auto env = environment("sk-fake-test-key-0123456789");
    env["USER_PROFILE_FILE"] = (dir_.path() / "blocker" / "user_profile.json").string();
    PtySession console({QUORVEL_DESKTOP_BINARY, "--console"}, env, dir_.path());
    ASSERT_TRUE(console.expect("What is your name? "));
    console.send_line("Анна");
    ASSERT_TRUE(console.expect("Choose customer language: "));
    console.send_line("3");
    ASSERT_TRUE(console.expect("Choose mode (1/2): "));
    console.send_line("1");
    ASSERT_TRUE(console.expect("\nWarning: user profile could not be saved.\nReason: "));
    ASSERT_TRUE(console.expect("\nThe application will continue with the current profile.\n"));
    // The greeting uses the name and language typed a moment ago, so they are kept in memory
    // despite the failed save. Number 3 in the language list is German.
    ASSERT_TRUE(console.expect("Hello, Анна! Operator language: Русский. Customer language: Немецкий.\n"));
    console.send_line("exit");
    ASSERT_TRUE(console.expect("Goodbye!\n"));
    EXPECT_EQ(console.wait_exit(), 0);
}

// Follows one spoken turn from microphone file to speaker file: recording, transcription,
// translation, speech and history.
TEST_F(ConsoleProgramTest, AClassicSpokenTurnIsRecognisedTranslatedSpokenAndRecorded) {
    save_profile("classic");
    auto console = start_with_sound();
    keep_saved_profile(*console);
    // Each reply is tied to its path, so the transcription and the translation cannot be mixed up.
    // No speech reply is queued, and the fake's default audio is used.
    fake_.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription("Добрый день"));
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("Dobrý deň"));
    console->send_line("voice");
    ASSERT_TRUE(console->expect("Press Enter when the operator is ready to speak..."));
    console->send_line("");
    ASSERT_TRUE(console->expect("Start speaking. Recording will stop automatically after silence.\n"));
    ASSERT_TRUE(console->expect("Operator translation (Словацкий): Dobrý deň\n")) << console->output();
    // The prompt returns after the turn is over. Reading the speaker file earlier could catch it
    // only partly written.
    ASSERT_TRUE(console->expect("Choose a command or type a phrase: "));

    // The speech the fake answered went to the speaker whole.
    EXPECT_EQ(read_text_file(speaker_file()), FakeOpenAIServer::default_speech());
    const Json history = Json::parse(read_text_file(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["speaker"], "operator");
    EXPECT_EQ(history[0]["original"], "Добрый день");
    EXPECT_EQ(history[0]["translated"], "Dobrý deň");
    EXPECT_EQ(history[0]["source_language"], "Русский");
    EXPECT_EQ(history[0]["target_language"], "Словацкий");
    // The recogniser was asked in the speaker's language.
    bool russian = false;
    // Looks through the transcription uploads for a form field that carries the language. The
    // service receives the code "ru", while the history above stores the language's display name.
    for (const auto& request : fake_.requests()) {
        if (request.path != "/audio/transcriptions") continue;
        for (const auto& part : request.multipart()) russian = russian || (part.name == "language" && part.body == "ru");
    }
    EXPECT_TRUE(russian);

    console->send_line("exit");
    ASSERT_TRUE(console->expect("Goodbye!\n"));
    EXPECT_EQ(console->wait_exit(), 0);
}

// Uses the console without a sound card: both spoken commands are refused because of the mode, and
// typed phrases still work.
TEST_F(ConsoleProgramTest, RealtimeRefusesSpokenTurnsAndClosesItsConnectionAtExit) {
    auto console = start();
    ASSERT_TRUE(console->expect("What is your name? "));
    console->send_line("Анна");
    ASSERT_TRUE(console->expect("Choose customer language: "));
    console->send_line("1");
    ASSERT_TRUE(console->expect("Choose mode (1/2): "));
    console->send_line("2");
    ASSERT_TRUE(console->expect("User profile saved successfully.\n"));
    ASSERT_TRUE(console->expect("Translation mode: realtime\n"));
    ASSERT_TRUE(console->expect("Choose a command or type a phrase: "));
    // The connection is made once, during the start, before any command is given.
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.handshakes() == 1u; }));

    console->send_line("voice");
    ASSERT_TRUE(console->expect("Press Enter when the operator is ready to speak..."));
    // The refusal comes only after Enter, so the ready question has to be answered even though no
    // turn can follow.
    console->send_line("");
    ASSERT_TRUE(console->expect("Voice translation failed.\nReason: AudioTurnProcessor is not available for the current mode.\n"));
    console->send_line("client");
    // The customer's command turns the language direction round.
    ASSERT_TRUE(console->expect("\nCustomer mode: Словацкий → Русский\nPress Enter when the customer is ready to speak..."));
    console->send_line("");
    ASSERT_TRUE(console->expect("Voice translation failed.\nReason: AudioTurnProcessor is not available for the current mode.\n"));

    // Typed phrases in realtime mode still go through the ordinary text request, not the realtime
    // connection.
    fake_.enqueue_reply("/responses", FakeHttpReply::text_response("Dobrý deň"));
    console->send_line("Добрый день");
    ASSERT_TRUE(console->expect("Operator translation (Словацкий): Dobrý deň\n"));

    console->send_line("exit");
    ASSERT_TRUE(console->expect("Goodbye!\n"));
    EXPECT_EQ(console->wait_exit(), 0);
    // The fake may notice the end of the session slightly after the process has exited, so the
    // test waits for it instead of looking once.
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(0).ended; }));
}

// One console runs two dialogues: the first goes through four scripted turns and is stopped with
// Enter, the second is stopped with Ctrl+C.
TEST_F(ConsoleProgramTest, TheContinuousDialogueAlternatesRefusesAnotherLanguageAndStopsOnEnterOrCtrlC) {
    save_profile("realtime");
    auto console = start_with_sound();
    keep_saved_profile(*console);
    FakeConversationTurn operator_turn;
    operator_turn.transcript = "Добрый день, как у вас дела?";
    operator_turn.translation = "Dobrý deň, ako sa máte?";
    // Greek speech in the customer's place, where Slovak is expected. The turn is refused, and the
    // customer is asked again instead of the operator.
    FakeConversationTurn greek_turn;
    greek_turn.transcript = "Καλημέρα σας";
    greek_turn.translation = "Добрый день";
    FakeConversationTurn customer_turn;
    customer_turn.transcript = "Ďakujem, mám sa dobre.";
    customer_turn.translation = "Спасибо, у меня всё хорошо.";
    FakeConversationTurn held_turn;
    held_turn.transcript = "Ivan Petrov 42";
    held_turn.translation = "Ivan Petrov 42";
    // The fake withholds this turn's answer until release() is called, which gives the test a
    // fixed moment at which to press Enter.
    held_turn.hold_after_speech_stopped = true;
    // The order of the queue is the order of the dialogue: operator, refused customer, accepted
    // customer, then the operator again with the held turn.
    for (const auto& turn : {operator_turn, greek_turn, customer_turn, held_turn}) conversation_.enqueue_turn(turn);

    console->send_line("dialogue");
    ASSERT_TRUE(console->expect("\nContinuous dialogue started.\nThe speakers will alternate automatically.\n"));
    ASSERT_TRUE(console->expect("\nCurrent speaker: Operator\nРусский → Словацкий\n"
                                "Speak now. The turn will end automatically after silence.\n"));
    ASSERT_TRUE(console->expect("\nOperator translation (Словацкий): Dobrý deň, ako sa máte?\n"));
    ASSERT_TRUE(console->expect("\nCurrent speaker: Customer\nСловацкий → Русский\n"));
    ASSERT_TRUE(console->expect("\nUnexpected input language.\nExpected: Словацкий\nDetected code: el\n"
                                "Detection confidence: 0.99\n"));
    ASSERT_TRUE(console->expect("\nCurrent speaker: Customer\nСловацкий → Русский\n"));
    ASSERT_TRUE(console->expect("\nCustomer translation (Русский): Спасибо, у меня всё хорошо.\n"));
    ASSERT_TRUE(console->expect("\nCurrent speaker: Operator\n"));
    // The next turn's answer is held: Enter stops the dialogue after it.
    ASSERT_TRUE(conversation_.wait_until([&] { return conversation_.session(0).turns_answered >= 3; }));
    // By now three turns have been answered, the refused one included, and the operator's held
    // turn is next.
    console->send_line("");
    ASSERT_TRUE(console->expect("Stopping dialogue after the current turn...\n"));
    // Released only after the program has confirmed the stop. Otherwise the turn could finish
    // first and the dialogue would move on to the next speaker.
    conversation_.release();
    ASSERT_TRUE(console->expect("Continuous dialogue stopped.\n"));
    ASSERT_TRUE(console->expect("Choose a command or type a phrase: "));
    // The held turn ended the dialogue: nobody was asked to speak after the stop.
    EXPECT_LT(console->output().rfind("Current speaker"), console->output().rfind("Stopping dialogue"));

    const Json history = Json::parse(read_text_file(history_file()));
    // Four turns were spoken but three are stored: the one in the wrong language leaves no record,
    // and the held one is kept because it finished before the stop.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["speaker"], "operator");
    EXPECT_EQ(history[1]["speaker"], "customer");
    EXPECT_EQ(history[1]["original"], "Ďakujem, mám sa dobre.");
    EXPECT_EQ(history[2]["speaker"], "operator");
    EXPECT_FALSE(read_text_file(speaker_file()).empty());

    // Ctrl+C stops only the dialogue; the loop goes on.
    console->send_line("диалог");
    // Waiting for the speaker line makes sure that the interrupt reaches the dialogue and not the
    // main prompt, where Ctrl+C would end the program.
    ASSERT_TRUE(console->expect("\nCurrent speaker: Operator\n"));
    console->interrupt();
    ASSERT_TRUE(console->expect("Continuous dialogue stopped.\n"));
    ASSERT_TRUE(console->expect("Choose a command or type a phrase: "));
    // The call itself must survive the interrupted dialogue, so its state is still active.
    console->send_line("status");
    ASSERT_TRUE(console->expect("Call state: active\n"));

    console->send_line("exit");
    ASSERT_TRUE(console->expect("Goodbye!\n"));
    EXPECT_EQ(console->wait_exit(), 0);
    EXPECT_TRUE(conversation_.wait_until([&] { return conversation_.session(0).ended; }));
}

}  // namespace
}  // namespace quorvel::testing
