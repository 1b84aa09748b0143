/*
 * Checks the records that carry one turn of speech: the incoming turn, the route chosen for it,
 * each participant's translation and the result that gathers them. Their constructors normalise
 * texts and refuse bad values, so code that receives a record need not repeat those checks. Many
 * refusal tests pass several bad arguments at once, and the message then shows which field is
 * examined first. The dictionary tests fix key names, key order and number format as well as
 * values.
 */
#include <gtest/gtest.h>

#include "application/call/audio_turn_route.hpp"
#include "application/call/audio_turn_translation_result.hpp"
#include "application/call/incoming_audio_turn.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::application;
using namespace quorvel::domain;
using quorvel::testing::error_message;

TEST(IncomingAudioTurn, CreateNormalisesIdPathAndMetadata) {
    const ParticipantId id = ParticipantId::create();
    Json metadata{{"transport", "websocket"}};
    // A padded, upper-case id still parses to the same id, and a path of spaces counts as no
    // recording.
    IncomingAudioTurn turn = IncomingAudioTurn::create(" " + text::upper(id.as_string()) + " ", "   ", metadata);
    // Changing the caller's object afterwards shows that the turn keeps its own copy of the
    // metadata.
    metadata["transport"] = "changed";
    EXPECT_EQ(turn.participant_id(), id);
    EXPECT_EQ(turn.participant_id_as_string(), id.as_string());
    EXPECT_FALSE(turn.recording_path().has_value());
    EXPECT_EQ(turn.get_metadata(), (Json{{"transport", "websocket"}}));

    IncomingAudioTurn recorded = IncomingAudioTurn::create(id, " temp/turn.webm ");
    EXPECT_EQ(recorded.recording_path(), "temp/turn.webm");
    // Metadata left out becomes an empty object, not null, so readers can look up keys without a
    // special case.
    EXPECT_EQ(recorded.get_metadata(), Json::object());
    EXPECT_EQ(IncomingAudioTurn::create(id.value()).participant_id(), id);
}

TEST(IncomingAudioTurn, Refusals) {
    // Metadata must be a JSON object. An array is refused even when empty, and an explicit null is
    // not taken to mean "none given".
    EXPECT_EQ(error_message<TypeError>([] { IncomingAudioTurn::create(ParticipantId::create(), std::nullopt, Json::array()); }),
              "metadata must be a dictionary.");
    EXPECT_EQ(error_message<TypeError>([] { IncomingAudioTurn(ParticipantId::create(), std::nullopt, nullptr); }),
              "metadata must be a dictionary.");
    EXPECT_EQ(error_message<ValueError>([] { IncomingAudioTurn::create("not an id"); }),
              "Participant ID must contain a valid UUID.");
}

TEST(AudioTurnRoute, SourceLanguageMustBeTheSpeakersOwnObject) {
    auto speaker = CallParticipant::create("operator", "Анна", "ru");
    auto client = CallParticipant::create("client", "Hans", "de");
    AudioTurnRoute route(speaker, speaker->language(), {client}, {client->language()});
    EXPECT_TRUE(route.requires_translation());
    EXPECT_EQ(route.speaker_id(), speaker->participant_id_as_string());
    EXPECT_EQ(route.source_language_code(), "ru");
    EXPECT_EQ(route.target_language_codes(), (std::vector<std::string>{"de"}));

    // The copy holds the same values at another address and is refused, because the route compares
    // identity. Callers must pass the speaker's own language pointer, not an equal one looked up
    // or built elsewhere.
    auto equal_copy = std::make_shared<const Language>(*speaker->language());
    EXPECT_EQ(error_message<ValueError>([&] { AudioTurnRoute(speaker, equal_copy, {client}, {client->language()}); }),
              "source_language must be the speaker language instance.");
}

TEST(AudioTurnRoute, RequiresBothRecipientsAndLanguages) {
    auto speaker = CallParticipant::create("operator", "Анна", "ru");
    auto client = CallParticipant::create("client", "Hans", "de");
    // The route accepts lists that do not match in length; it only reports that there is nothing
    // to translate when either list is empty.
    EXPECT_FALSE(AudioTurnRoute(speaker, speaker->language(), {client}, {}).requires_translation());
    EXPECT_FALSE(AudioTurnRoute(speaker, speaker->language(), {}, {client->language()}).requires_translation());
    EXPECT_FALSE(AudioTurnRoute(speaker, speaker->language(), {}, {}).requires_translation());
}

TEST(AudioTurnRoute, NullMembersAreTypeErrorsInFieldOrder) {
    auto speaker = CallParticipant::create("operator", "Анна", "ru");
    const LanguagePtr ru = speaker->language();
    // Each row makes one more argument valid, so the reported field moves from speaker to source
    // language, recipients and target languages. The last row uses the speaker as a recipient
    // merely to have a non-null one.
    struct Case {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[&] { AudioTurnRoute(nullptr, nullptr, {nullptr}, {nullptr}); }, "speaker must be an instance of CallParticipant."},
        {[&] { AudioTurnRoute(speaker, nullptr, {nullptr}, {nullptr}); }, "source_language must be an instance of Language."},
        {[&] { AudioTurnRoute(speaker, ru, {nullptr}, {nullptr}); }, "Every recipient must be an instance of CallParticipant."},
        {[&] { AudioTurnRoute(speaker, ru, {speaker}, {nullptr}); }, "Every target language must be an instance of Language."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_message<TypeError>(c.build), c.message);
}

TEST(ParticipantTranslation, NormalisesAndWritesItsDictionary) {
    const ParticipantId id = ParticipantId::create();
    // The code is trimmed and put in lower case, the text is only trimmed, and the blank audio
    // path becomes absent.
    ParticipantTranslation translation(id, "  DE ", " Hallo ", "   ", Json{{"voice", "coral"}});
    EXPECT_EQ(translation.target_language_code(), "de");
    EXPECT_EQ(translation.translated_text(), "Hallo");
    // Comparing the dumped text checks key order too, and shows that an absent path is written as
    // null rather than left out.
    EXPECT_EQ(translation.to_dict().dump(),
              R"({"participant_id":")" + id.as_string() +
                  R"(","target_language_code":"de","translated_text":"Hallo","translated_audio_path":null,"metadata":{"voice":"coral"}})");
    EXPECT_EQ(ParticipantTranslation(id, "de", "Hallo", " out.pcm ").to_dict()["translated_audio_path"], "out.pcm");
}

TEST(ParticipantTranslation, RefusalsInFieldOrder) {
    const ParticipantId id = ParticipantId::create();
    // All three checked values are bad here, and the language code is reported. The next two cases
    // repair the code and then the text, which brings out the later checks in turn.
    EXPECT_EQ(error_message<ValueError>([&] { ParticipantTranslation(id, " ", " ", std::nullopt, nullptr); }),
              "target_language_code cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { ParticipantTranslation(id, "de", "\t", std::nullopt, nullptr); }),
              "translated_text cannot be empty.");
    EXPECT_EQ(error_message<TypeError>([&] { ParticipantTranslation(id, "de", "x", std::nullopt, "text"); }),
              "metadata must be a dictionary.");
}

TEST(AudioTurnTranslationResult, NormalisesAndWritesItsDictionary) {
    const ParticipantId speaker = ParticipantId::create();
    const ParticipantId listener = ParticipantId::create();
    // The duration is passed as the integer 3 but is written as "3.0" below, so it is held as a
    // floating-point number.
    AudioTurnTranslationResult result(speaker, " RU ", " привет ", {ParticipantTranslation(listener, "de", "Hallo")}, 3);
    EXPECT_EQ(result.source_language_code(), "ru");
    EXPECT_EQ(result.recognized_text(), "привет");
    EXPECT_EQ(result.translations_count(), 1u);
    const Json dict = result.to_dict();
    std::vector<std::string> keys;
    // Keys are gathered in iteration order. The expected list is not alphabetical, so it holds
    // only while the JSON type keeps insertion order.
    for (const auto& item : dict.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"speaker_id", "source_language_code", "recognized_text", "translations",
                                              "translations_count", "total_duration_seconds", "metadata"}));
    EXPECT_EQ(dict["speaker_id"], speaker.as_string());
    EXPECT_EQ(dict["translations"][0], ParticipantTranslation(listener, "de", "Hallo").to_dict());
    EXPECT_EQ(dict["translations_count"], 1);
    EXPECT_EQ(dict["total_duration_seconds"].dump(), "3.0");
    // An empty list of translations is valid for the record itself; whether a turn has anybody to
    // translate for is decided in routing.
    EXPECT_EQ(AudioTurnTranslationResult(speaker, "ru", "x", {}).translations_count(), 0u);
}

TEST(AudioTurnTranslationResult, RefusalsInFieldOrder) {
    const ParticipantId id = ParticipantId::create();
    // As the rows go on, the language code, then the text, become valid while the rest stays bad,
    // so each message names the first field still wrong.
    struct Case {
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {[&] { AudioTurnTranslationResult(id, "", "", {}, -1, nullptr); }, "source_language_code cannot be empty."},
        {[&] { AudioTurnTranslationResult(id, "ru", " ", {}, -1, nullptr); }, "recognized_text cannot be empty."},
        {[&] { AudioTurnTranslationResult(id, "ru", "x", {}, -0.5, nullptr); }, "total_duration_seconds cannot be negative."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_message<ValueError>(c.build), c.message);
    // Stands apart from the table because it raises TypeError, not ValueError. Getting this far
    // also shows that a duration of zero is allowed.
    EXPECT_EQ(error_message<TypeError>([&] { AudioTurnTranslationResult(id, "ru", "x", {}, 0.0, Json::array()); }),
              "metadata must be a dictionary.");
}
