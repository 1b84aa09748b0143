#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "infrastructure/openai/openai_http_client.hpp"

// The file transcription operation: one multipart POST to {base}/audio/transcriptions.
namespace quorvel::infrastructure::openai {

struct TranscriptionRequest {
    std::string model;
    // Uploaded under this name; its extension tells the service the audio format.
    std::string file_name;
    std::string file_bytes;
    std::string language;
    std::string prompt;
};

// The content type a file part carries for the file's extension (case ignored): "audio/wav" for
// .wav, the other formats the service reads likewise, "application/octet-stream" for the rest.
std::string audio_content_type(std::string_view file_name);

// The multipart fields, in order: model, file (with its content type), language, prompt.
std::vector<MultipartField> transcription_fields(const TranscriptionRequest& request);

// Sends the request and returns the answer (its default JSON form, with "text"). An answer that is
// not a JSON object is an OpenAIResponseError.
Json create_transcription(const OpenAIHttpClient& client, const TranscriptionRequest& request);

}  // namespace quorvel::infrastructure::openai
