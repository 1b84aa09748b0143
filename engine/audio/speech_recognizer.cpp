/*
 * Turns a recording into text with one transcription request. A file is checked and read whole,
 * then takes the same path as audio already in memory: the language is resolved, the prompt is
 * built for it, the request is sent and the answer's text is trimmed. Input problems are reported
 * before anything is sent. The language registry decides which codes are accepted, both for the
 * check and for the list in error messages.
 */
#include "engine/audio/speech_recognizer.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "engine/audio/recognition_prompt.hpp"
#include "infrastructure/openai/audio_transcriptions.hpp"

namespace quorvel::engine {

namespace {

// The trimmed key is what the client receives, so blanks or a line break around a pasted key do no
// harm.
std::string checked_key(std::string api_key) {
    std::string key = text::strip(api_key);
    if (key.empty()) throw ValueError("API-ключ OpenAI не передан в SpeechRecognizer.");
    return key;
}

std::string checked_model(const std::string& model) {
    std::string m = text::strip(model);
    if (m.empty()) throw ValueError("Модель распознавания речи не может быть пустой.");
    return m;
}

std::string codes_text() { return text::join(SpeechRecognizer::supported_language_codes(), ", "); }

// The file must be a non-empty regular file.
void check_audio_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    std::error_code ec;
    // The error_code form does not throw for a missing file; the returned status tells the cases
    // apart. Symbolic links are followed, so a link to a regular file is accepted.
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) throw NotFoundError("Аудиофайл не найден: " + shown);
    if (!std::filesystem::is_regular_file(status)) throw ValueError("Указанный путь не является файлом: " + shown);
    const auto size = std::filesystem::file_size(path, ec);
    // Tested before the size, because a failed file_size returns a huge value that would pass the
    // check for zero.
    if (ec) throw IoError("Не удалось получить размер аудиофайла: " + shown);
    if (size == 0) throw ValueError("Аудиофайл пуст: " + shown);
}

// Read whole in one go: a turn file of several megabytes is read for every recognition.
std::string read_audio_file(const std::filesystem::path& path) {
    const std::string shown = path.string();
    // Opening at the end makes tellg() return the size, so the buffer is allocated once; seekg(0)
    // then goes back for the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw IoError("Не удалось открыть аудиофайл: " + shown);
    const std::streamoff size = in.tellg();
    if (size < 0) throw IoError("Не удалось прочитать аудиофайл: " + shown);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    // A file that has become shorter since its size was taken ends the read early and is an error,
    // not a recording padded with zeros.
    if (!in.read(bytes.data(), size)) throw IoError("Не удалось прочитать аудиофайл: " + shown);
    return bytes;
}

domain::LanguagePtr resolve_language(const domain::LanguageValue& language) {
    domain::LanguagePtr resolved;
    try {
        resolved = domain::LanguageRegistry::resolve(language);
    } catch (const ValueError&) {
        // The registry's error is replaced by one that lists the accepted codes; a value that is
        // not text is shown as ''.
        const std::string given = language.is_text() ? text::quoted(language.text()) : std::string("''");
        throw ValueError("Неподдерживаемый язык для распознавания: " + given + ". Допустимые коды: " + codes_text() + ".");
    }
    // Resolving is not enough: the language's transcription code must also be among the registry's
    // supported ones.
    const auto codes = SpeechRecognizer::supported_language_codes();
    if (std::find(codes.begin(), codes.end(), resolved->transcription_code()) == codes.end()) {
        throw ValueError("Неподдерживаемый код языка для распознавания: " + text::quoted(resolved->transcription_code()) +
                         ". Допустимые коды: " + codes_text() + ".");
    }
    return resolved;
}

}  // namespace

SpeechRecognizer::SpeechRecognizer(std::string api_key, std::string model, infrastructure::openai::OpenAIHttpLimits limits)
    : model_(checked_model(model)), client_(checked_key(std::move(api_key)), limits) {}

// Built from the registry at each call, in the registry's order, so there is no second list to
// maintain.
std::vector<std::string> SpeechRecognizer::supported_language_codes() {
    std::vector<std::string> codes;
    for (const auto& language : domain::LanguageRegistry::get_supported_languages()) {
        codes.push_back(language->transcription_code());
    }
    return codes;
}

std::string SpeechRecognizer::transcribe(const std::filesystem::path& audio_path, const domain::LanguageValue& language,
                                         const std::optional<std::string>& previous_text,
                                         const std::optional<std::vector<std::string>>& conversation_context) const {
    check_audio_file(audio_path);
    // The result is unused here: the call makes an unsupported language fail before the whole file
    // is read. transcribe_audio resolves it again for the request.
    resolve_language(language);
    return transcribe_audio(audio_path.filename().string(), read_audio_file(audio_path), language, previous_text,
                            conversation_context);
}

std::string SpeechRecognizer::transcribe_audio(const std::string& file_name, std::string audio,
                                               const domain::LanguageValue& language,
                                               const std::optional<std::string>& previous_text,
                                               const std::optional<std::vector<std::string>>& conversation_context) const {
    const domain::LanguagePtr resolved = resolve_language(language);
    // Repeated for callers that pass bytes directly and so skip the file checks.
    if (audio.empty()) throw ValueError("Аудиофайл пуст: " + file_name);
    infrastructure::openai::TranscriptionRequest request;
    request.model = model_;
    request.file_name = file_name;
    request.file_bytes = std::move(audio);
    request.language = resolved->transcription_code();
    request.prompt = recognition_prompt::build(*resolved, previous_text, conversation_context);
    log_line("Recognition language code: " + request.language);

    const Json answer = infrastructure::openai::create_transcription(client_, request);
    // A missing or non-string field is a TypeError, whereas text that is present but blank is a
    // ValueError below.
    const auto text_field = answer.find("text");
    if (text_field == answer.end() || !text_field->is_string()) {
        throw TypeError("Ответ распознавателя не содержит строкового поля text.");
    }
    std::string recognised = text::strip(text_field->get<std::string>());
    if (recognised.empty()) throw ValueError("Распознавание завершилось, но текст не был получен.");
    return recognised;
}

}  // namespace quorvel::engine
