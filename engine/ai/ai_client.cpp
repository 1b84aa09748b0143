/*
 * Translates phrases by sending instructions and an assembled input text to an OpenAI model. The
 * context decides between two modes: translating one whole phrase, or continuing a translation
 * that is already being spoken. translate cleans the context and picks the instructions;
 * build_translation_input repeats the same test on the same context, so instructions and input
 * agree. generate_text sends both, logs sizes and timing but not the texts, and refuses an empty
 * answer.
 */
#include "engine/ai/ai_client.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/exception_kind.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/text_responses.hpp"

namespace quorvel::engine {

namespace openai = infrastructure::openai;

namespace {

// Built on first use; C++ guarantees that this happens once even when several threads arrive
// together.
const Logger& logger() {
    static const Logger instance("[translation-ai]");
    return instance;
}

// These headers separate context from the text to translate and echo the wording of the
// instructions below, so change both together.
constexpr std::string_view kPhraseHeader = "Текущая фраза для перевода:";
constexpr std::string_view kContextHeader = "Предыдущие реплики для понимания контекста:";
constexpr std::string_view kContinuationMode = "Режим: продолжение уже идущего синхронного перевода.";
constexpr std::string_view kProcessedSourceHeader = "Уже обработанный исходный текст:";
constexpr std::string_view kSpokenStateHeader = "Состояние уже произнесённого перевода:";
constexpr std::string_view kNewFragmentHeader = "НОВЫЙ исходный фрагмент, который нужно перевести сейчас:";
constexpr std::string_view kContinuationAnswer =
    "Ответ: только НОВОЕ продолжение перевода. Не повторяй уже произнесённую часть.";
// Counts context items, including any that turn out blank.
constexpr std::size_t kClassicContextItems = 4;
// Counts non-empty source texts, not context items.
constexpr std::size_t kContinuationSourceFragments = 6;

std::string classic_instructions(const std::string& source, const std::string& target) {
    return "Ты профессиональный переводчик для операторов колл-центра. Переводи с языка " + source + " на язык " +
           target +
           ". Переводи только текущую фразу. Предыдущие реплики используй только для понимания контекста, имён, "
           "местоимений и терминов. Не повторяй предыдущие реплики. Сохраняй смысл, имена, числа и деловой тон. "
           "Не добавляй объяснения, комментарии, кавычки или вступления. Возвращай только готовый перевод.";
}

// Repeats and corrections are forbidden because the answer is spoken right after words the
// listener may already have heard.
std::string continuation_instructions(const std::string& source, const std::string& target) {
    return "Ты профессиональный синхронный переводчик для телефонного разговора в колл-центре. Переводи с языка " +
           source + " на язык " + target +
           ". Текущий входной текст — это только НОВАЯ часть длинной продолжающейся реплики. Часть перевода уже "
           "могла быть произнесена получателю вслух. Используй предыдущий исходный текст и уже произнесённый "
           "перевод для грамматики и смысла. Верни ТОЛЬКО перевод новой части, который естественно продолжает уже "
           "произнесённый перевод. Никогда не повторяй уже произнесённые слова. Не начинай предложение заново. Не "
           "исправляй задним числом уже произнесённый перевод. Не пересказывай весь накопленный смысл. Не "
           "добавляй слова, которых ещё нет в новой исходной части, кроме минимально необходимых для грамматики "
           "целевого языка. Не добавляй объяснения, комментарии, кавычки или вступления. Возвращай только новый "
           "текст для немедленного TTS.";
}

// Returns the trimmed copy; the name only serves the message, as in "text cannot be empty."
std::string required(const std::string& value, const char* name) {
    std::string trimmed = text::strip(value);
    if (trimmed.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return trimmed;
}

// A missing key and a blank value both come back as empty text, so callers need a single test.
std::string record_value(const ContextRecord& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? std::string() : text::strip(it->second);
}

// The marker may stand anywhere in the text, but its case must match.
bool has_marker(std::string_view item) {
    return item.find(AIClient::LIVE_TRANSLATION_MARKER) != std::string_view::npos ||
           item.find(AIClient::LIVE_INTERPRETATION_MARKER) != std::string_view::npos;
}

// One marked text or one record in continuation mode, at any position, switches the whole request.
// The mode value is trimmed and casefolded first, so " Realtime_Continuation " matches too.
bool is_continuation(const TranslationContext& context) {
    for (const auto& item : context) {
        if (const auto* t = std::get_if<std::string>(&item)) {
            if (has_marker(*t)) return true;
        } else if (text::casefold(record_value(std::get<ContextRecord>(item), "mode")) == "realtime_continuation") {
            return true;
        }
    }
    return false;
}

std::string phrase_only(const std::string& text) { return std::string(kPhraseHeader) + "\n" + text; }

std::string classic_input(const std::string& text, const TranslationContext& context) {
    // With 6 items, first is 2 and items 2 to 5 are used. With 3 items it is 0; the size test
    // keeps the unsigned subtraction from wrapping round.
    const std::size_t first = context.size() > kClassicContextItems ? context.size() - kClassicContextItems : 0;
    std::vector<std::string> blocks;
    for (std::size_t i = first; i < context.size(); ++i) {
        if (const auto* t = std::get_if<std::string>(&context[i])) {
            const std::string line = text::strip(*t);
            if (!line.empty()) blocks.push_back("Контекст: " + line);
            continue;
        }
        const auto& record = std::get<ContextRecord>(context[i]);
        const std::string original = record_value(record, "original");
        const std::string translated = record_value(record, "translated");
        // A record with just one side filled is kept, and the other label stays blank.
        if (original.empty() && translated.empty()) continue;
        blocks.push_back("Оригинал: " + original + "\nПеревод: " + translated);
    }
    // Context that held nothing usable gives the same input as no context.
    if (blocks.empty()) return phrase_only(text);
    return std::string(kContextHeader) + "\n" + text::join(blocks, "\n\n") + "\n\n" + phrase_only(text);
}

// Sorts the context into source texts, kept in order, and the state of the spoken translation,
// then writes them as sections ahead of the new fragment. Sections with nothing to say are left
// out.
std::string continuation_input(const std::string& text, const TranslationContext& context) {
    std::vector<std::string> history;
    std::optional<std::string> spoken_state;
    for (const auto& item : context) {
        if (const auto* t = std::get_if<std::string>(&item)) {
            std::string line = text::strip(*t);
            if (line.empty()) continue;
            if (has_marker(line)) {
                // Only the last state in context order survives, whether it comes from a marked
                // text or from a record.
                spoken_state = std::move(line);
            } else {
                history.push_back(std::move(line));
            }
            continue;
        }
        const auto& record = std::get<ContextRecord>(item);
        std::string original = record_value(record, "original");
        if (!original.empty()) history.push_back(std::move(original));
        const std::string translated = record_value(record, "translated");
        if (!translated.empty()) {
            // Puts a record's translation into the form of a marked text, so the model sees one
            // kind of state.
            spoken_state = std::string(AIClient::LIVE_TRANSLATION_MARKER) + ". Already spoken translation: " + translated;
        }
    }
    std::vector<std::string> sections{std::string(kContinuationMode)};
    if (!history.empty()) {
        // Applied after blanks and marked texts are sorted out: of 8 source texts, the first 2 are
        // dropped and the last 6 are joined with spaces into running text.
        const std::size_t first = history.size() > kContinuationSourceFragments ? history.size() - kContinuationSourceFragments : 0;
        sections.push_back(std::string(kProcessedSourceHeader) + "\n" +
                           text::join(std::vector<std::string>(history.begin() + static_cast<std::ptrdiff_t>(first), history.end()), " "));
    }
    if (spoken_state) sections.push_back(std::string(kSpokenStateHeader) + "\n" + *spoken_state);
    sections.push_back(std::string(kNewFragmentHeader) + "\n" + text);
    sections.push_back(std::string(kContinuationAnswer));
    return text::join(sections, "\n\n");
}

// Uses the steady clock, so changes to the system time cannot distort a duration. 1234.56 ms is
// written as "1234.6".
std::string milliseconds_since(std::chrono::steady_clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", ms);
    return buffer;
}

// The kind of a failure as the log reports it: the API client's own name, or the C++ type's.
std::string error_type_of(const std::exception& e) {
    if (const auto* api = dynamic_cast<const openai::OpenAIError*>(&e)) return api->error_type();
    return exception_kind_name(e);
}

}  // namespace

AIClient::AIClient(std::string api_key, std::string model, openai::OpenAIHttpLimits limits,
                   std::string reasoning_effort)
    : model_(std::move(model)),
      client_([&]() -> std::string {
          // Checked inside the initialiser because client_ is built before the constructor body
          // runs. The key is moved out here, so api_key must not be read afterwards.
          if (text::is_blank(api_key)) throw ValueError("API-ключ OpenAI не передан.");
          return std::move(api_key);
      }(), limits) {
    reasoning_effort = text::strip(reasoning_effort);
    // An effort given for a model that does not reason is dropped without an error, and requests
    // then go out without it.
    if (!reasoning_effort.empty() && is_reasoning_model(model_)) reasoning_effort_ = std::move(reasoning_effort);
}

// Decides by name alone. "gpt-4o" fails the first test on its '4' and the second on its leading
// 'g'.
bool AIClient::is_reasoning_model(std::string_view model) {
    const std::string name = text::lower(text::strip(model));
    // "gpt-5", "gpt-5.4-mini", "gpt-6-sol"…: every generation from 5 on reasons.
    if (name.starts_with("gpt-") && name.size() > 4 && name[4] >= '5' && name[4] <= '9') return true;
    // "o1", "o3-mini", "o4-mini-2025-04-16".
    return name.size() >= 2 && name[0] == 'o' && name[1] >= '1' && name[1] <= '9';
}

std::string AIClient::generate_text(const std::string& instructions, const std::string& input_text) const {
    const std::string trimmed_instructions = text::strip(instructions);
    const std::string trimmed_input = text::strip(input_text);
    if (trimmed_instructions.empty()) throw ValueError("Инструкции для AI-модели не могут быть пустыми.");
    if (trimmed_input.empty()) throw ValueError("Нельзя отправить модели пустой текст.");

    const std::string instructions_chars = std::to_string(text::length(trimmed_instructions));
    const std::string input_chars = std::to_string(text::length(trimmed_input));
    const auto start = std::chrono::steady_clock::now();
    logger().info("request_start model=" + model_ + " instructions_chars=" + instructions_chars +
                  " input_chars=" + input_chars + " max_output_tokens=" + std::to_string(MAX_OUTPUT_TOKENS));

    openai::TextResponseRequest request{model_, trimmed_instructions, trimmed_input, false, MAX_OUTPUT_TOKENS,
                                        reasoning_effort_};
    std::string answer;
    try {
        // Trimmed here so that an answer of blanks counts as empty below.
        answer = text::strip(openai::create_text_response(client_, request));
    } catch (const std::exception& e) {
        logger().info("request_failed model=" + model_ + " request_ms=" + milliseconds_since(start) +
                      " error_type=" + error_type_of(e));
        // Rethrows the same exception object, so callers can still catch it by its real type.
        throw;
    }
    logger().info("request_done model=" + model_ + " request_ms=" + milliseconds_since(start) +
                  " instructions_chars=" + instructions_chars + " input_chars=" + input_chars +
                  " output_chars=" + std::to_string(text::length(answer)));
    // Tested after the log line and outside the try block: an empty answer is logged as
    // request_done with output_chars=0, then thrown as an error.
    if (answer.empty()) throw ValueError("AI-модель вернула пустой ответ.");
    return answer;
}

std::string AIClient::translate(const std::string& text, const std::string& source_language,
                                const std::string& target_language, const TranslationContext& context) {
    const std::string phrase = required(text, "text");
    const std::string source = required(source_language, "source_language");
    const std::string target = required(target_language, "target_language");

    // Blank texts are dropped before the classic window is cut, so they cannot push out useful
    // items. Records are copied unchanged, since their values are trimmed when read.
    TranslationContext normalised;
    normalised.reserve(context.size());
    for (const auto& item : context) {
        if (const auto* t = std::get_if<std::string>(&item)) {
            std::string line = text::strip(*t);
            if (!line.empty()) normalised.emplace_back(std::move(line));
        } else {
            normalised.push_back(item);
        }
    }
    // Must test the same list that is passed on below, or the instructions could ask for a
    // continuation while the input shows a single phrase.
    const std::string instructions =
        is_continuation(normalised) ? continuation_instructions(source, target) : classic_instructions(source, target);
    return generate_text(instructions, build_translation_input(phrase, normalised));
}

// Trims and checks the phrase itself, and both builders skip blank items, so the context need not
// be normalised beforehand.
std::string AIClient::build_translation_input(const std::string& text, const TranslationContext& context) const {
    const std::string phrase = required(text, "text");
    if (context.empty()) return phrase_only(phrase);
    return is_continuation(context) ? continuation_input(phrase, context) : classic_input(phrase, context);
}

}  // namespace quorvel::engine
