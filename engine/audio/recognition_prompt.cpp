/*
 * Builds the text prompt that accompanies a recording. The language rule and the warning about
 * context come first, then the optional earlier phrases and the previous hypothesis, and the
 * output instruction comes last. Optional texts are collapsed and shortened one by one before they
 * are joined, and the joined prompt is shortened once more. The functions keep no state, so their
 * results depend only on their arguments and the constants here.
 */
#include "engine/audio/recognition_prompt.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace quorvel::engine::recognition_prompt {

namespace {

// Keyed by transcription code. The array size must match the number of entries: a larger size
// would leave entries with an empty code and an empty rule, and a smaller one does not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> LANGUAGE_PROMPTS{{
    {"ru",
     "Аудиозапись содержит речь на русском языке. Точно запиши только фактически произнесённые слова русскими "
     "буквами. Не переводи речь. Не пересказывай её. Не исправляй смысл фразы. Не добавляй слова, которых не "
     "слышно. Если отдельное слово неразборчиво, не заменяй его похожим по смыслу словом. Сохраняй имена, числа, "
     "отрицания, вопросы и порядок слов настолько точно, насколько это позволяет запись."},
    {"sk",
     "Zvukový záznam obsahuje reč v slovenskom jazyku. Presne prepíš iba skutočne vyslovené slová po slovensky. "
     "Reč neprekladaj ani neparafrázuj. Nedopĺňaj slová, ktoré nie sú počuteľné. Nejasné slovo nenahrádzaj "
     "podobným slovom podľa významu. Presne zachovaj mená, čísla, zápor, otázky a poradie slov."},
    {"en",
     "The audio contains speech in English. Transcribe only the words that were actually spoken. Do not "
     "translate, summarize, paraphrase, complete, or improve the sentence. Do not invent words that are not "
     "clearly supported by the audio. Do not replace an unclear word with a meaning-related guess. Preserve "
     "names, numbers, negations, questions, and word order as accurately as possible."},
    {"de",
     "Die Audiodatei enthält deutsche Sprache. Transkribiere nur die tatsächlich gesprochenen Wörter auf "
     "Deutsch. Übersetze, fasse zusammen oder paraphrasiere den Satz nicht. Füge keine nicht hörbaren Wörter "
     "hinzu. Ersetze ein undeutliches Wort nicht durch eine sinngemäße Vermutung. Bewahre Namen, Zahlen, "
     "Verneinungen, Fragen und die Wortreihenfolge möglichst genau."},
    {"pl",
     "Nagranie zawiera wypowiedź w języku polskim. Zapisz dokładnie tylko faktycznie wypowiedziane słowa po "
     "polsku. Nie tłumacz, nie streszczaj i nie parafrazuj wypowiedzi. Nie dodawaj słów, których nie słychać. "
     "Nie zastępuj niewyraźnego słowa podobnym znaczeniowo przypuszczeniem. Dokładnie zachowaj nazwy, liczby, "
     "przeczenia, pytania i kolejność słów."},
    {"bg",
     "Аудиозаписът съдържа реч на български език. Запиши точно само действително произнесените думи на "
     "български. Не превеждай, не обобщавай и не перифразирай изречението. Не добавяй думи, които не се чуват. "
     "Не заменяй неясна дума с предположение с подобно значение. Запази възможно най-точно имената, числата, "
     "отрицанията, въпросите и реда на думите."},
}};

// Goes into the prompt whether or not context follows, and is in Russian for every language, like
// the headers and instructions below.
constexpr std::string_view SOURCE_OF_TRUTH_RULE =
    "Главный источник истины — только текущая аудиозапись. Контекст ниже может содержать ошибки и используется "
    "лишь как подсказка для имён, терминов и непрерывности речи. Не копируй слова из контекста, если они не "
    "подтверждаются текущим аудио.";

constexpr std::string_view CONTEXT_HEADER = "Предыдущие реплики разговора:";
constexpr std::string_view PREVIOUS_HEADER = "Предыдущая предварительная гипотеза этой же текущей реплики:";
// Follows the hypothesis directly, so that the model reads it as a draft to be checked against the
// audio and not as the answer.
constexpr std::string_view PREVIOUS_INSTRUCTION =
    "Проверь её по текущей полной аудиозаписи. Исправь неверно распознанные слова, не повторяй фрагменты и верни "
    "одну цельную транскрипцию.";
constexpr std::string_view CLOSING_INSTRUCTION =
    "Верни только итоговый текст услышанной речи без пояснений, заголовков, кавычек и служебных комментариев.";

}  // namespace

// The code must match exactly, including its case. The returned view points at a string literal,
// so it stays valid for the whole run.
std::optional<std::string_view> language_prompt(std::string_view transcription_code) {
    for (const auto& [code, rule] : LANGUAGE_PROMPTS) {
        if (code == transcription_code) return rule;
    }
    return std::nullopt;
}

// A language missing from the table still gets a strict rule, in English, with its name inserted
// twice.
std::string language_rule(const domain::Language& language) {
    if (const auto rule = language_prompt(language.transcription_code())) return std::string(*rule);
    const std::string& name = language.english_name();
    return "The audio contains speech in " + name + ". Transcribe only the words actually spoken in " + name +
           ". Do not translate, summarize, paraphrase, complete, or improve the sentence. Do not invent words that "
           "are not supported by the audio. Do not replace unclear words with meaning-related guesses. Preserve "
           "names, numbers, negations, questions, and word order as accurately as possible.";
}

std::string collapse_whitespace(std::string_view text) { return text::join(text::split_whitespace(text), " "); }

// Counts code points, not bytes, so a multi-byte UTF-8 character is never split: the last 2 of
// "абвг" are "вг", which take 4 bytes. The early return also keeps the subtraction below from
// wrapping round when the text is shorter than count.
std::string last_characters(std::string_view text, std::size_t count) {
    const std::u32string points = text::to_code_points(text);
    if (points.size() <= count) return std::string(text);
    return text::from_code_points(std::u32string_view(points).substr(points.size() - count));
}

// White space is collapsed before the cut, so long gaps do not use up the limit. Of 1200 collapsed
// characters the first 200 are dropped, which keeps the most recent words.
std::optional<std::string> normalize_previous_text(const std::optional<std::string>& previous_text) {
    if (!previous_text) return std::nullopt;
    std::string collapsed = collapse_whitespace(*previous_text);
    if (collapsed.empty()) return std::nullopt;
    return last_characters(collapsed, MAX_PREVIOUS_TEXT_CHARACTERS);
}

std::vector<std::string> normalize_context(const std::optional<std::vector<std::string>>& conversation_context) {
    std::vector<std::string> items;
    if (!conversation_context) return items;
    for (const auto& item : *conversation_context) {
        std::string collapsed = collapse_whitespace(item);
        // Dropped before the items are counted, so blank phrases do not push real ones out of the
        // last six.
        if (collapsed.empty()) continue;
        items.push_back(last_characters(collapsed, MAX_CONTEXT_ITEM_CHARACTERS));
    }
    // With eight items the first two go. The size test is needed because stepping back six places
    // from the end of a shorter vector would leave its range.
    if (items.size() > MAX_CONTEXT_ITEMS) items.erase(items.begin(), items.end() - MAX_CONTEXT_ITEMS);
    return items;
}

std::string build(const domain::Language& language, const std::optional<std::string>& previous_text,
                  const std::optional<std::vector<std::string>>& conversation_context) {
    std::vector<std::string> sections;
    sections.push_back(language_rule(language));
    sections.emplace_back(SOURCE_OF_TRUTH_RULE);
    const std::vector<std::string> context = normalize_context(conversation_context);
    if (!context.empty()) {
        std::string section(CONTEXT_HEADER);
        // Numbers start at 1 after the older items have been dropped, so the oldest phrase kept is
        // always number 1.
        for (std::size_t i = 0; i < context.size(); ++i) section += "\n" + std::to_string(i + 1) + ". " + context[i];
        sections.push_back(std::move(section));
    }
    if (const auto previous = normalize_previous_text(previous_text)) {
        sections.push_back(std::string(PREVIOUS_HEADER) + "\n" + *previous + "\n" + std::string(PREVIOUS_INSTRUCTION));
    }
    sections.emplace_back(CLOSING_INSTRUCTION);
    // The cut takes characters from the front, so the closing instruction and the text nearest to
    // it stay. Full inputs do reach it: six phrases of 500 characters and a hypothesis of 1000
    // already make 4000, above the limit of 3500.
    return last_characters(text::join(sections, "\n\n"), MAX_PROMPT_CHARACTERS);
}

}  // namespace quorvel::engine::recognition_prompt
