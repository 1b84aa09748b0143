#pragma once

#include <memory>

namespace quorvel::backend {

class TranslationSessionFactory;

// The sessions of the OpenAI realtime translation endpoint, at the address OPENAI_BASE_URL names.
std::shared_ptr<const TranslationSessionFactory> make_openai_translation_session_factory();

}  // namespace quorvel::backend
