/*
 * Checks how one audio turn becomes a translation for each recipient when recognition, translation
 * and speech run as separate steps. The fixture joins a VoiceTranslationService to the parts of a
 * ClassicPipeline, whose fake server and device count what a turn asked of them. Each test builds
 * a turn and a route, then compares the result, or the error, with those counts and the files on
 * disk. The request log lasts as long as the fixture, so a test that runs several turns has to
 * measure differences.
 */
#include "engine/core/classic_audio_turn_translator.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "engine/audio/wav_file.hpp"
#include "tests/engine/classic_pipeline.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"

namespace quorvel::engine {
namespace {

using application::AudioTurnRoute;
using application::IncomingAudioTurn;
using domain::CallParticipant;
using domain::CallParticipantPtr;
using domain::LanguageRegistry;
using quorvel::testing::ClassicPipeline;
using quorvel::testing::FakeHttpReply;
using quorvel::testing::FakeHttpRequest;

class ClassicAudioTurnTranslatorTest : public ::testing::Test {
protected:
    ClassicAudioTurnTranslatorTest() {
        // Each translation names its target language, so a test can tell which one it got.
        p_.fake.on("POST", "/responses", [](const FakeHttpRequest& request) {
            const std::string instructions = request.json()["instructions"];
            // Both find and size count bytes, so their sum lands just after the marker although
            // its Cyrillic letters take two bytes each in UTF-8. The name runs up to the next full
            // stop: "на язык English." gives " in English ", and the padding shows whether the
            // translated text comes back trimmed.
            const auto at = instructions.find("на язык ") + std::string("на язык ").size();
            return FakeHttpReply::text_response(" in " + instructions.substr(at, instructions.find('.', at) - at) + " ");
        });
        // Covers the recognition of a single turn; the test that runs three turns queues another
        // reply before each.
        p_.fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription("Здравствуйте"));
        recording_ = p_.directory() / "turn.wav";
        write_wav(recording_, WavAudio{16000, 1, std::string(3200, '\x01')});
    }

    ClassicAudioTurnTranslator translator() {
        return ClassicAudioTurnTranslator(std::make_shared<VoiceTranslationService>(
            p_.recorder(), p_.recognizer(), p_.translator(), p_.synthesizer(), p_.clock));
    }

    static CallParticipantPtr participant(const char* role, const char* language) {
        return CallParticipant::create(role, std::string(role) + " person", language);
    }

    // The route as the routing service makes it: distinct target languages in recipient order.
    static AudioTurnRoute route(const CallParticipantPtr& speaker, const std::vector<CallParticipantPtr>& recipients) {
        std::vector<domain::LanguagePtr> targets;
        for (const auto& r : recipients) {
            // Languages are compared as pointers, so this relies on participants with the same
            // code holding the same language object. For recipients en, de, en the third finds the
            // first one's pointer and the targets stay en, de.
            if (std::find(targets.begin(), targets.end(), r->language()) == targets.end()) targets.push_back(r->language());
        }
        return AudioTurnRoute(speaker, speaker->language(), recipients, targets);
    }

    ClassicPipeline p_;
    std::filesystem::path recording_;
    CallParticipantPtr operator_ = participant("operator", "ru");
    CallParticipantPtr client_ = participant("client", "en");
    CallParticipantPtr observer_ = participant("observer", "en");
    CallParticipantPtr german_ = participant("client", "de");
};

TEST_F(ClassicAudioTurnTranslatorTest, AWebSocketTurnIsOnlyRecognisedAndTranslated) {
    // The padding and capitals matter: the transport must still be read as websocket.
    const IncomingAudioTurn turn(operator_->participant_id(), recording_.string(), Json{{"transport", " WebSocket "}});
    const auto result = translator().translate_audio_turn(turn, route(operator_, {client_, german_}));

    // The turn brought its own recording, so the microphone stays shut, and its text is not
    // spoken, so neither a playback device nor a speech request may appear.
    EXPECT_EQ(p_.device->inputs_opened, 0);
    EXPECT_EQ(p_.device->outputs_opened, 0);
    EXPECT_TRUE(p_.requests_to("/audio/speech").empty());
    EXPECT_EQ(result.speaker_id(), operator_->participant_id());
    EXPECT_EQ(result.source_language_code(), "ru");
    EXPECT_EQ(result.recognized_text(), "Здравствуйте");
    EXPECT_EQ(result.get_metadata().dump(), Json({{"translation_mode", "classic"},
                                                  {"recording_path", recording_.string()},
                                                  {"recipients_count", 2},
                                                  {"target_languages_count", 2},
                                                  {"audio_delivery", "websocket_stream"}})
                                                .dump());
    ASSERT_EQ(result.translations_count(), 2u);
    EXPECT_EQ(result.translations()[0].participant_id(), client_->participant_id());
    EXPECT_EQ(result.translations()[0].translated_text(), "in English");
    EXPECT_EQ(result.translations()[1].target_language_code(), "de");
    EXPECT_EQ(result.translations()[1].translated_text(), "in German");
    for (const auto& t : result.translations()) {
        EXPECT_FALSE(t.translated_audio_path());
        EXPECT_EQ(t.get_metadata().dump(), Json({{"recipient_role", "client"}, {"audio_delivery", "websocket_stream"}}).dump());
    }
    // The recording was recognised once, in the speaker's language, from its own file.
    const auto recognitions = p_.requests_to("/audio/transcriptions");
    ASSERT_EQ(recognitions.size(), 1u);
    EXPECT_EQ(recognitions[0].multipart()[1].file_name, "turn.wav");
    EXPECT_EQ(recognitions[0].multipart()[2].body, "ru");
}

TEST_F(ClassicAudioTurnTranslatorTest, AnyOtherTurnIsSpokenOncePerLanguageIntoFilesOfOneTurn) {
    // Missing metadata, a transport that is not a string and an unrelated transport must all end
    // in file delivery; the number must not raise an error.
    for (const Json& metadata : {Json::object(), Json{{"transport", 5}}, Json{{"transport", "file"}}}) {
        SCOPED_TRACE(metadata.dump());
        p_.fake.enqueue_reply("/audio/transcriptions", FakeHttpReply::transcription("Здравствуйте"));
        // The request log keeps growing over the three passes, so each pass subtracts what was
        // there before it.
        const std::size_t translations_before = p_.requests_to("/responses").size();
        const std::size_t speeches_before = p_.requests_to("/audio/speech").size();
        const IncomingAudioTurn turn(operator_->participant_id(), recording_.string(), metadata);
        const auto result = translator().translate_audio_turn(turn, route(operator_, {client_, german_, observer_}));

        // Two languages for three recipients: two translations, two syntheses.
        EXPECT_EQ(p_.requests_to("/responses").size() - translations_before, 2u);
        EXPECT_EQ(p_.requests_to("/audio/speech").size() - speeches_before, 2u);
        EXPECT_EQ(result.get_metadata()["recipients_count"], 3);
        EXPECT_EQ(result.get_metadata()["target_languages_count"], 2);
        EXPECT_EQ(result.get_metadata()["audio_delivery"], "file");
        ASSERT_EQ(result.translations_count(), 3u);
        const auto& english = result.translations()[0];
        const auto& german = result.translations()[1];
        const auto& observer = result.translations()[2];
        EXPECT_EQ(observer.translated_text(), english.translated_text());
        EXPECT_EQ(observer.translated_audio_path(), english.translated_audio_path());
        EXPECT_EQ(observer.get_metadata()["recipient_role"], "observer");
        EXPECT_EQ(observer.get_metadata()["audio_delivery"], "file");

        // Group 1 is the language code and group 2 the 32 hex digits of the turn's id, which must
        // be equal in the English and German names.
        const std::regex name("temp/translated_" + operator_->participant_id_as_string() + "_(en|de)_([0-9a-f]{32})\\.pcm");
        std::smatch en_match, de_match;
        const std::string en_path = english.translated_audio_path().value_or("");
        const std::string de_path = german.translated_audio_path().value_or("");
        ASSERT_TRUE(std::regex_match(en_path, en_match, name)) << en_path;
        ASSERT_TRUE(std::regex_match(de_path, de_match, name)) << de_path;
        EXPECT_EQ(en_match[1], "en");
        EXPECT_EQ(de_match[1], "de");
        EXPECT_EQ(en_match[2], de_match[2]);
        EXPECT_EQ(std::filesystem::file_size(en_path), quorvel::testing::FakeOpenAIServer::default_speech().size());
        EXPECT_TRUE(std::filesystem::exists(de_path));
    }
    // Every turn has an id of its own.
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator(p_.directory() / "temp")) {
        const std::string file = entry.path().filename().string();
        // A name ends in 32 id digits and the four characters of ".pcm", so the id starts 36 from
        // the end. Three passes write two files each; the set folds the six names into three ids.
        ids.insert(file.substr(file.size() - 36, 32));
    }
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(ClassicAudioTurnTranslatorTest, TranslatesWithoutConversationContext) {
    const IncomingAudioTurn turn(operator_->participant_id(), recording_.string(), Json{{"transport", "websocket"}});
    translator().translate_audio_turn(turn, route(operator_, {client_}));
    // The whole input is compared, so any context block placed before or after the phrase would
    // fail here.
    EXPECT_EQ(p_.requests_to("/responses").at(0).json()["input"], "Текущая фраза для перевода:\nЗдравствуйте");
}

TEST_F(ClassicAudioTurnTranslatorTest, ATurnWithoutRecordingIsRecordedForAtMostTwentySeconds) {
    // The speaker never stops: the recording ends at its limit.
    p_.device->scripted_input.assign(700, quorvel::testing::pcm_block(3000));
    const IncomingAudioTurn turn(client_->participant_id());
    quorvel::testing::LogCapture log;
    const auto result = translator().translate_audio_turn(turn, route(client_, {operator_}));

    const std::string expected = "temp/audio_turn_" + client_->participant_id_as_string() + ".wav";
    EXPECT_EQ(result.get_metadata()["recording_path"], expected);
    // At 16000 frames a second a block of 480 lasts 0.03 seconds: 666 blocks make 19.98 seconds,
    // and one more would reach 20.01.
    EXPECT_EQ(read_wav(expected).frames(), 666u * 480u);
    EXPECT_EQ(log.count("Automatic voice recording started."), 1u);
    EXPECT_EQ(log.count("Maximum recording duration reached."), 1u);
    EXPECT_EQ(p_.requests_to("/audio/transcriptions").at(0).multipart()[1].file_name,
              "audio_turn_" + client_->participant_id_as_string() + ".wav");
    EXPECT_EQ(p_.requests_to("/audio/transcriptions").at(0).multipart()[2].body, "en");
}

TEST_F(ClassicAudioTurnTranslatorTest, RefusesMismatchedTurnsAndEmptyRoutesBeforeRecording) {
    // Neither turn carries a recording path, so a check made too late would open the microphone;
    // the zero counts below prove that both refusals come first.
    const IncomingAudioTurn stranger(client_->participant_id());
    EXPECT_EQ(quorvel::testing::error_message<ValueError>(
                  [&] { translator().translate_audio_turn(stranger, route(operator_, {client_})); }),
              "Audio turn participant does not match the routed speaker.");
    const IncomingAudioTurn own(operator_->participant_id());
    EXPECT_EQ(quorvel::testing::error_message<StateError>([&] { translator().translate_audio_turn(own, route(operator_, {})); }),
              "Audio turn has no translation recipients.");
    EXPECT_EQ(p_.device->inputs_opened, 0);
    EXPECT_EQ(p_.fake.request_count(), 0u);
    EXPECT_EQ(quorvel::testing::error_message<TypeError>([] { ClassicAudioTurnTranslator(nullptr); }),
              "translation_service must be an instance of VoiceTranslationService.");
}

TEST_F(ClassicAudioTurnTranslatorTest, ALaterLanguageFailingKeepsTheFilesAlreadySpoken) {
    // The counter sits behind a shared pointer, so copies of the handler count together and the
    // lambda needs no mutable state. The first request, for English, succeeds and later ones get a
    // server error.
    p_.fake.on("POST", "/responses", [calls = std::make_shared<int>(0)](const FakeHttpRequest&) {
        return ++*calls == 1 ? FakeHttpReply::text_response("Hello") : FakeHttpReply::error(500, "Server error.");
    });
    const IncomingAudioTurn turn(operator_->participant_id(), recording_.string());
    EXPECT_THROW(translator().translate_audio_turn(turn, route(operator_, {client_, german_})), Error);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(p_.directory() / "temp")) files.push_back(entry.path().filename().string());
    // English is translated and spoken before German is even translated, so its file exists when
    // the second request fails, and the error does not remove it.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find("_en_"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::engine
