#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/languages/language_registry.hpp"
#include "engine/settings/app_settings.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

namespace quorvel::engine {

// Turns one recorded audio file into the text spoken in it through the OpenAI transcription
// operation. It accepts exactly the catalogue's languages and sends with every file a prompt of
// strict transcription rules and the caller's hints. No per-request state: one instance serves
// several threads at once. Its callers may substitute another recogniser through `transcribe`.
class SpeechRecognizer {
public:
    static constexpr std::string_view DEFAULT_MODEL = DEFAULT_TRANSCRIPTION_MODEL;

    // Both are trimmed; an empty key or model is a ValueError. The endpoint comes from OPENAI_BASE_URL.
    explicit SpeechRecognizer(std::string api_key, std::string model = std::string(DEFAULT_MODEL),
                              infrastructure::openai::OpenAIHttpLimits limits = {});
    virtual ~SpeechRecognizer() = default;

    // ru, sk, en, de, pl, bg: the catalogue's transcription codes in its order.
    static std::vector<std::string> supported_language_codes();

    // The recognised text, trimmed and never empty. A bad path or language fails before any request;
    // errors of the API client pass unchanged. The file is only read, never deleted.
    virtual std::string transcribe(const std::filesystem::path& audio_path, const domain::LanguageValue& language,
                           const std::optional<std::string>& previous_text = std::nullopt,
                           const std::optional<std::vector<std::string>>& conversation_context = std::nullopt) const;

    // The same for audio already read: `file_name` names the upload (its extension tells the
    // service the format). An empty `audio` is a ValueError.
    std::string transcribe_audio(const std::string& file_name, std::string audio, const domain::LanguageValue& language,
                                 const std::optional<std::string>& previous_text = std::nullopt,
                                 const std::optional<std::vector<std::string>>& conversation_context = std::nullopt) const;

    const std::string& model() const { return model_; }

private:
    std::string model_;
    infrastructure::openai::OpenAIHttpClient client_;
};

}  // namespace quorvel::engine
