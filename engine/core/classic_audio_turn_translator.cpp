/*
 * Produces one translated text, and a speech file where the turn calls for it, for each recipient
 * of a routed turn. A first pass translates per target language into a map keyed by normalised
 * language code; a second pass hands each recipient the entry for their own code. Recording,
 * recognition, translation and speech are separate calls to the shared service, so its whole-turn
 * method and performance report play no part here. Per-turn data stays in locals.
 */
#include "engine/core/classic_audio_turn_translator.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quorvel::engine {

namespace {

// Speech is synthesised unless the turn came over the audio WebSocket, whose deliverer streams it.
bool should_synthesize(const Json& metadata) {
    // A missing or non-string "transport" counts as file delivery. Trimming and case folding make
    // " WebSocket " match too, which gives false.
    const auto transport = metadata.find("transport");
    if (transport == metadata.end() || !transport->is_string()) return true;
    return text::casefold(text::strip(transport->get<std::string>())) != "websocket";
}

std::string temp_path(const std::string& name) { return (std::filesystem::path("temp") / name).string(); }

// An absent audio_path means that no speech was synthesised for this language, and it reaches the
// recipients in that form.
struct LanguageTranslation {
    std::string text;
    std::optional<std::string> audio_path;
};

}  // namespace

ClassicAudioTurnTranslator::ClassicAudioTurnTranslator(std::shared_ptr<VoiceTranslationService> translation_service,
                                                       const MonotonicClock& clock)
    : translation_service_(std::move(translation_service)), clock_(&clock) {
    // Tests the member, because the parameter has already been moved from.
    if (!translation_service_) throw TypeError("translation_service must be an instance of VoiceTranslationService.");
}

application::AudioTurnTranslationResult ClassicAudioTurnTranslator::translate_audio_turn(
    const application::IncomingAudioTurn& audio_turn, const application::AudioTurnRoute& route) {
    // Both guards run before the microphone or any collaborator is used, so a refused turn has no
    // side effects.
    if (audio_turn.participant_id() != route.speaker()->participant_id()) {
        throw ValueError("Audio turn participant does not match the routed speaker.");
    }
    if (!route.requires_translation()) throw StateError("Audio turn has no translation recipients.");
    // Taken before a possible microphone recording, so the reported total includes that time as
    // well.
    const double start = clock_->now();
    const std::string speaker_id = route.speaker_id();
    const domain::LanguagePtr& source = route.source_language();

    std::string recording_path;
    if (audio_turn.recording_path()) {
        recording_path = *audio_turn.recording_path();
    } else {
        recording_path = translation_service_->record_voice(temp_path("audio_turn_" + speaker_id + ".wav"),
                                                            RECORDING_LIMIT_SECONDS);
    }
    // Blank speech raises ValueError here, which ends the turn before anything is translated.
    const std::string recognised = translation_service_->recognize_voice(recording_path, source->transcription_code());

    const bool synthesize = should_synthesize(audio_turn.get_metadata());
    const std::string audio_delivery = synthesize ? "file" : "websocket_stream";
    // One id per turn, shared by its languages: turns processed at once never write the same file.
    const std::string turn_id = Uuid::random_v4().hex();
    std::map<std::string, LanguageTranslation> by_code;
    for (const auto& target : route.target_languages()) {
        // Must be normalised exactly as the recipient codes are below, or the lookup misses: " EN
        // " and "en" both become "en".
        const std::string code = text::lower(text::strip(target->code()));
        LanguageTranslation translation;
        // An audio turn carries no conversation context: each turn stands alone.
        translation.text =
            translation_service_->translate_text(recognised, source->english_name(), target->english_name(), {});
        if (synthesize) {
            translation.audio_path = temp_path("translated_" + speaker_id + "_" + code + "_" + turn_id + ".pcm");
            translation_service_->speak_translation(translation.text, target->english_name(), *translation.audio_path);
        }
        by_code[code] = std::move(translation);
    }

    std::vector<application::ParticipantTranslation> translations;
    // Recipients of one language share a text and an audio path: codes en, en and de need two
    // translations but yield three entries.
    for (const auto& recipient : route.recipients()) {
        const std::string code = text::lower(text::strip(recipient->language_code()));
        const auto found = by_code.find(code);
        // One recipient without a matching target language fails the whole turn; no partial result
        // is returned.
        if (found == by_code.end()) {
            throw StateError("No translated result exists for recipient language " + text::quoted(code) + ".");
        }
        Json metadata = Json::object();
        metadata["recipient_role"] = std::string(recipient->role_as_string());
        metadata["audio_delivery"] = audio_delivery;
        translations.emplace_back(recipient->participant_id(), code, found->second.text, found->second.audio_path,
                                  std::move(metadata));
    }
    const double total = clock_->now() - start;

    Json metadata = Json::object();
    metadata["translation_mode"] = "classic";
    metadata["recording_path"] = recording_path;
    metadata["recipients_count"] = route.recipients().size();
    metadata["target_languages_count"] = route.target_languages().size();
    metadata["audio_delivery"] = audio_delivery;
    // A negative elapsed time is reported as 0.0.
    return application::AudioTurnTranslationResult(route.speaker()->participant_id(), source->code(), recognised,
                                                   std::move(translations), total < 0 ? 0.0 : total, std::move(metadata));
}

}  // namespace quorvel::engine
