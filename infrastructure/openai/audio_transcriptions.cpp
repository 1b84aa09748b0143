#include "infrastructure/openai/audio_transcriptions.hpp"

#include <utility>

#include "common/text.hpp"
#include "infrastructure/openai/openai_errors.hpp"

namespace quorvel::infrastructure::openai {

std::string audio_content_type(std::string_view file_name) {
    // The formats the transcription operation reads.
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".wav", "audio/wav"},   {".mp3", "audio/mpeg"}, {".mpeg", "audio/mpeg"}, {".mpga", "audio/mpeg"},
        {".m4a", "audio/mp4"},   {".mp4", "audio/mp4"},  {".ogg", "audio/ogg"},   {".webm", "audio/webm"},
        {".flac", "audio/flac"},
    };
    const std::string name = text::ascii_lower(std::string(file_name));
    for (const auto& [extension, type] : kTypes) {
        if (name.ends_with(extension)) return std::string(type);
    }
    return "application/octet-stream";
}

std::vector<MultipartField> transcription_fields(const TranscriptionRequest& request) {
    std::vector<MultipartField> fields;
    fields.push_back({"model", request.model, std::nullopt, std::nullopt});
    // The service tells the format by the name and the part's type; without a type the part goes
    // out as text/plain, which a strict reader may refuse.
    fields.push_back({"file", request.file_bytes, request.file_name, audio_content_type(request.file_name)});
    fields.push_back({"language", request.language, std::nullopt, std::nullopt});
    fields.push_back({"prompt", request.prompt, std::nullopt, std::nullopt});
    return fields;
}

Json create_transcription(const OpenAIHttpClient& client, const TranscriptionRequest& request) {
    OpenAIHttpRequest http;
    http.path = "/audio/transcriptions";
    http.multipart = transcription_fields(request);
    Json answer = client.send(http).json();
    if (!answer.is_object()) throw OpenAIResponseError("OpenAI returned a transcription that is not an object.");
    return answer;
}

}  // namespace quorvel::infrastructure::openai
