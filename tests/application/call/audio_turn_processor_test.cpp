/*
 * Follows one turn of speech through AudioTurnProcessor: the routing service turns it into a
 * speaker, a source language and a list of recipients, the translator answers for that route, and
 * the answer is checked against the route before it is returned. The call, its participants and
 * the routing are real; only the translator is scripted, and it records what it was given.
 * Refusals come in a fixed order, with the call's state first, then the speaker, then the
 * recipients, and the translator's answer last. A turn refused before translation must leave the
 * translator's call count at zero.
 */
#include <gtest/gtest.h>

#include <functional>

#include "application/call/audio_turn_processor.hpp"
#include "common/errors.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::application;
using namespace quorvel::domain;
using quorvel::testing::error_message;

// CallSessionFields is meant to be filled by naming only what differs from a new call.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// A translator that answers as the contract says (one translation per recipient, in route order)
// unless a test bends the answer.
class ScriptedTranslator final : public AudioTurnTranslator {
public:
    // Tests assign a new function here to bend the answer; the translator is shared with the
    // processor, so the change works after construction.
    std::function<AudioTurnTranslationResult(const IncomingAudioTurn&, const AudioTurnRoute&)> answer =
        [](const IncomingAudioTurn&, const AudioTurnRoute& route) { return contract_answer(route); };
    int calls = 0;
    // Both lists describe the latest call only, since each call replaces them, while the call
    // counter keeps adding up.
    std::vector<std::string> seen_recipients;
    std::vector<std::string> seen_languages;

    // Each optional argument bends one field: speaker replaces the routed speaker, and a non-empty
    // source_code replaces the routed language. There is one translation per recipient, not per
    // language, so two German listeners get two entries.
    static AudioTurnTranslationResult contract_answer(const AudioTurnRoute& route,
                                                      std::optional<ParticipantId> speaker = std::nullopt,
                                                      std::string source_code = "") {
        std::vector<ParticipantTranslation> translations;
        for (const auto& recipient : route.recipients()) {
            translations.emplace_back(recipient->participant_id(), recipient->language_code(),
                                      "text in " + recipient->language_code());
        }
        return AudioTurnTranslationResult(speaker.value_or(route.speaker()->participant_id()),
                                          source_code.empty() ? route.source_language_code() : source_code,
                                          "recognised", std::move(translations), 0.25);
    }

    AudioTurnTranslationResult translate_audio_turn(const IncomingAudioTurn& audio_turn,
                                                    const AudioTurnRoute& route) override {
        // Recorded before the answer is made, so a call whose answer throws is still counted.
        ++calls;
        seen_recipients.clear();
        for (const auto& recipient : route.recipients()) seen_recipients.push_back(recipient->display_name());
        seen_languages = route.target_language_codes();
        return answer(audio_turn, route);
    }
};

class AudioTurnProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto profile = UserProfile::create("Анна", "ru", "de");
        call = std::make_shared<CallSession>(CallSessionFields{
            .profile = profile, .conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC)});
        // The usual pair is a Russian speaker and a German listener. The trailing underscore is
        // needed because operator is a C++ keyword.
        operator_ = add("operator", "Анна", "ru");
        client = add("client", "Hans", "de");
        call->start_connecting();
        call->mark_connected();
        call->activate();
        translator = std::make_shared<ScriptedTranslator>();
        processor = std::make_unique<AudioTurnProcessor>(std::make_shared<AudioTurnRoutingService>(call), translator);
    }

    // Registers the participant and, unless told otherwise, connects it. The returned pointer is
    // the same object the call holds, so muting, disconnecting or changing its language later
    // affects the next routing.
    CallParticipantPtr add(const char* role, const char* name, const char* language, bool connect = true) {
        auto participant = CallParticipant::create(role, name, language);
        call->participant_manager()->register_participant(participant);
        if (connect) participant->connect();
        return participant;
    }

    IncomingAudioTurn turn_of(const CallParticipantPtr& speaker) {
        return IncomingAudioTurn::create(speaker->participant_id(), "temp/turn.webm");
    }

    std::shared_ptr<CallSession> call;
    CallParticipantPtr operator_;
    CallParticipantPtr client;
    std::shared_ptr<ScriptedTranslator> translator;
    std::unique_ptr<AudioTurnProcessor> processor;
};

}  // namespace

TEST_F(AudioTurnProcessorTest, RoutesToEveryListenerOfAnotherLanguageInRegistrationOrder) {
    auto observer = add("observer", "Jan", "sk");
    // Connected and speaking another language, yet missing from the expected recipients: an
    // assistant is not translated for.
    add("assistant", "Bot", "en");
    auto muted_client_language = add("observer", "Ewa", "de");
    // A muted participant may not speak but still listens, so Ewa stays in the route.
    muted_client_language->mute();
    add("observer", "Ivan", "ru");             // same language as the speaker
    add("observer", "Offline", "pl", false);   // not connected

    AudioTurnTranslationResult result = processor->process(turn_of(operator_));
    EXPECT_EQ(translator->calls, 1);
    EXPECT_EQ(translator->seen_recipients, (std::vector<std::string>{"Hans", "Jan", "Ewa"}));
    // German appears once although Hans and Ewa both need it. Languages follow their first
    // appearance among the recipients, so three recipients give two languages.
    EXPECT_EQ(translator->seen_languages, (std::vector<std::string>{"de", "sk"}));
    EXPECT_EQ(result.speaker_id(), operator_->participant_id());
    EXPECT_EQ(result.translations_count(), 3u);
    EXPECT_EQ(result.translations()[1].participant_id(), observer->participant_id());
}

TEST_F(AudioTurnProcessorTest, RouteCarriesTheSpeakersOwnLanguageObject) {
    AudioTurnRoute route = processor->routing_service()->resolve(turn_of(client));
    // Comparing raw pointers checks for the same object, not an equal one; the route accepts only
    // the speaker's own language instance.
    EXPECT_EQ(route.speaker().get(), client.get());
    EXPECT_EQ(route.source_language().get(), LanguageRegistry::GERMAN.get());
    EXPECT_EQ(route.recipients(), (std::vector<CallParticipantPtr>{operator_}));
    EXPECT_EQ(processor->routing_service()->call_session().get(), call.get());
}

TEST_F(AudioTurnProcessorTest, NobodyToTranslateForNeverReachesTheTranslator) {
    client->disconnect();
    EXPECT_EQ(error_message<StateError>([&] { processor->process(turn_of(operator_)); }),
              "Audio turn has no translation recipients.");
    // Reconnecting first leaves the language as the only reason for the second refusal.
    client->connect();
    // The language's own name works as well as its code, and it gives the client the same language
    // as the speaker.
    client->change_language("Русский");
    EXPECT_EQ(error_message<StateError>([&] { processor->process(turn_of(operator_)); }),
              "Audio turn has no translation recipients.");
    EXPECT_EQ(translator->calls, 0);
}

TEST_F(AudioTurnProcessorTest, CallAndSpeakerRefusalsPassUnchanged) {
    const ParticipantId stranger = ParticipantId::create();
    EXPECT_EQ(error_message<NotFoundError>([&] { processor->process(IncomingAudioTurn(stranger)); }),
              "Participant was not found: " + stranger.as_string() + ".");
    operator_->mute();
    EXPECT_THROW(processor->process(turn_of(operator_)), StateError);
    // Lifts the mute so that it plays no part in the paused-call check below.
    operator_->unmute();

    call->pause();
    // The call's state is checked before anybody is looked up.
    EXPECT_EQ(error_message<StateError>([&] { processor->process(IncomingAudioTurn(stranger)); }), "Call is paused.");
    EXPECT_EQ(translator->calls, 0);
}

TEST_F(AudioTurnProcessorTest, ResultMustBelongToTheRoutedSpeakerAndLanguage) {
    // Names the client as speaker although the operator spoke, so the result would be credited to
    // the wrong person.
    translator->answer = [this](const IncomingAudioTurn&, const AudioTurnRoute& route) {
        return ScriptedTranslator::contract_answer(route, client->participant_id());
    };
    EXPECT_EQ(error_message<ValueError>([&] { processor->process(turn_of(operator_)); }),
              "Translation result speaker does not match the routed speaker.");

    translator->answer = [](const IncomingAudioTurn&, const AudioTurnRoute& route) {
        return ScriptedTranslator::contract_answer(route, std::nullopt, "de");
    };
    EXPECT_EQ(error_message<ValueError>([&] { processor->process(turn_of(operator_)); }),
              "Translation result source language does not match the routed source language.");

    // The result normalises its code to "de" before the comparison, so odd spacing and capitals
    // are no mismatch. The client speaks this time, because German must be the routed source
    // language.
    translator->answer = [](const IncomingAudioTurn&, const AudioTurnRoute& route) {
        return ScriptedTranslator::contract_answer(route, std::nullopt, "  DE ");
    };
    EXPECT_EQ(processor->process(turn_of(client)).source_language_code(), "de");
}

TEST_F(AudioTurnProcessorTest, TranslatorErrorsPassUnchanged) {
    // The return type must be written out: a lambda that only throws would be deduced as returning
    // void and would not fit the std::function.
    translator->answer = [](const IncomingAudioTurn&, const AudioTurnRoute&) -> AudioTurnTranslationResult {
        throw StateError("No translation for language: de.");
    };
    EXPECT_EQ(error_message<StateError>([&] { processor->process(turn_of(operator_)); }),
              "No translation for language: de.");
}

TEST(AudioTurnProcessor, ConstructionRefusesMissingParts) {
    EXPECT_EQ(error_message<TypeError>([] { AudioTurnRoutingService(nullptr); }),
              "call_session must be an instance of CallSession.");
    // Both parts are null, so the message shows that the routing service is checked first.
    EXPECT_EQ(error_message<TypeError>([] { AudioTurnProcessor(nullptr, nullptr); }),
              "routing_service must be an instance of AudioTurnRoutingService.");
    // A valid routing service is needed to get past that first check and reach the one for the
    // translator.
    auto call = std::make_shared<CallSession>(
        CallSessionFields{.profile = UserProfile::create("Анна", "ru", "de"),
                          .conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC)});
    EXPECT_EQ(error_message<TypeError>(
                  [&] { AudioTurnProcessor(std::make_shared<AudioTurnRoutingService>(call), nullptr); }),
              "translator must implement AudioTurnTranslator.");
}
