#include "infrastructure/openai/audio_transcriptions.hpp"

#include "infrastructure/openai/openai_errors.hpp"

namespace quorvel::infrastructure::openai {

std::vector<MultipartField> transcription_fields(const TranscriptionRequest& request) {
    std::vector<MultipartField> fields;
    fields.push_back({"model", request.model, std::nullopt, std::nullopt});
    fields.push_back({"file", request.file_bytes, request.file_name, std::nullopt});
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
