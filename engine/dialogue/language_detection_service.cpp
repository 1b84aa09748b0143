#include "engine/dialogue/language_detection_service.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"

namespace quorvel::engine {

namespace {

// The catalogue's languages in catalogue order: a tie of scores goes to the one listed first.
constexpr std::array<const char*, 6> kCodes = {"ru", "sk", "en", "de", "pl", "bg"};
constexpr int RU = 0, SK = 1, EN = 2, DE = 3, PL = 4, BG = 5;

struct U32Hash {
    using is_transparent = void;
    std::size_t operator()(std::u32string_view s) const noexcept { return std::hash<std::u32string_view>{}(s); }
};

struct U32Equal {
    using is_transparent = void;
    bool operator()(std::u32string_view a, std::u32string_view b) const noexcept { return a == b; }
};

// Word characters: letters and digits of any script, the underscore, and the whole block from
// U+00C0 to U+017E (which lets × and ÷ join a word the way the Latin letters around them do).
bool is_word_character(char32_t c) {
    if (c == U'_' || (c >= 0xC0 && c <= 0x17E)) return true;
    return text::is_letter(c) || text::is_digit(c);
}

// What the check needs to know of one code point of the scripts it reads, looked up rather than
// asked of ICU on every character: its full case folding and its classes.
struct CodePoint {
    std::u32string folded;
    bool letter = false;
    bool word = false;
    bool whitespace = false;
    std::uint8_t distinctive = 0;  // bit set of the languages the (folded) letter is typical of
};

// Latin, Greek and Cyrillic all lie below this; other scripts take the slower way through ICU.
constexpr char32_t kTableEnd = 0x800;

// Everything the check looks up, built once: stop word -> bit set of the languages it marks,
// distinctive letter -> bit set of the languages it is typical of, and the code point table.
struct Tables {
    std::unordered_map<std::u32string, std::uint8_t, U32Hash, U32Equal> stop_words;
    std::unordered_map<char32_t, std::uint8_t> distinctive;
    std::vector<CodePoint> table;

    void add_words(int language, std::initializer_list<const char*> words) {
        for (const char* w : words) stop_words[text::to_code_points(w)] |= static_cast<std::uint8_t>(1u << language);
    }
    void add_letters(int language, const char* letters) {
        for (char32_t c : text::to_code_points(letters)) {
            if (c != U' ') distinctive[c] |= static_cast<std::uint8_t>(1u << language);
        }
    }

    Tables() {
        add_words(RU, {"я", "вы", "да", "мы", "не", "он", "ты", "как", "нет", "она", "что", "это", "меня", "тебя",
                       "можно", "нужно", "слышу", "говорю", "почему", "здравствуйте"});
        add_words(SK, {"ja", "my", "on", "to", "ty", "vy", "ako", "nie", "ona", "som", "ste", "čo", "deň", "áno",
                       "dobrý", "prečo", "môžem", "prosím", "ďakujem"});
        add_words(EN, {"i", "he", "no", "we", "can", "how", "not", "she", "why", "yes", "you", "hear", "they", "this",
                       "what", "hello", "speak", "thank", "please"});
        add_words(DE, {"du", "ja", "bin", "das", "ich", "ist", "sie", "tag", "was", "wie", "wir", "kann", "nein",
                       "bitte", "danke", "guten", "nicht", "warum", "sprechen", "hören"});
        add_words(PL, {"co", "ja", "my", "on", "to", "ty", "wy", "jak", "nie", "ona", "tak", "dobry", "dlaczego",
                       "mogę", "dzień", "proszę", "słyszę", "dziękuję"});
        add_words(BG, {"аз", "да", "не", "ти", "тя", "вие", "ден", "как", "ние", "той", "защо", "мога", "моля", "това",
                       "добър", "какво", "чувам", "говоря", "благодаря"});
        add_letters(SK, "á ä č ď é í ĺ ľ ň ó ô ŕ š ť ú ý ž");
        add_letters(DE, "ä ö ü");
        add_letters(PL, "ą ć ę ł ń ó ś ź ż");
        add_letters(BG, "ъ щ ю я");
        table.resize(kTableEnd);
        for (char32_t c = 0; c < kTableEnd; ++c) {
            CodePoint& e = table[c];
            // Full folding is free of context (the default, not the Turkic one): folding each
            // character alone gives the folding of the whole text.
            e.folded = (c >= 0xD800 && c <= 0xDFFF) ? std::u32string(1, c)
                                                    : text::to_code_points(text::casefold(text::from_code_point(c)));
            e.letter = text::is_letter(c);
            e.word = is_word_character(c);
            e.whitespace = text::is_whitespace(c);
            if (const auto d = distinctive.find(c); d != distinctive.end()) e.distinctive = d->second;
        }
    }

    // Appends the full case folding of `c`.
    void fold(char32_t c, std::u32string& out) const {
        if (c < kTableEnd) {
            out += table[c].folded;
        } else {
            out += text::to_code_points(text::casefold(text::from_code_point(c)));
        }
    }
    bool letter(char32_t c) const { return c < kTableEnd ? table[c].letter : text::is_letter(c); }
    bool word(char32_t c) const { return c < kTableEnd ? table[c].word : is_word_character(c); }
    bool whitespace(char32_t c) const { return c < kTableEnd ? table[c].whitespace : text::is_whitespace(c); }
    std::uint8_t marks(char32_t c) const { return c < kTableEnd ? table[c].distinctive : 0; }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// Scores are shown with two decimals, and the threshold compares against that form: 0.55 + 0.2
// must be exactly the confident 0.75, whatever the binary rounding of the sum.
double two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

LanguageDetectionResult undecided(const char* reason) { return LanguageDetectionResult{std::nullopt, 0.0, reason}; }

}  // namespace

LanguageDetectionResult LanguageDetectionService::detect(std::string_view input) const {
    const Tables& t = tables();
    std::u32string folded;
    folded.reserve(input.size());
    for (char32_t c : text::to_code_points(input)) t.fold(c, folded);
    std::size_t begin = 0;
    std::size_t end = folded.size();
    while (begin < end && t.whitespace(folded[begin])) ++begin;
    while (end > begin && t.whitespace(folded[end - 1])) --end;
    if (begin == end) return undecided("empty text");
    const std::u32string_view normalized(folded.data() + begin, end - begin);

    // One pass: letter classes for the script check, marker letters for the scoring, and the
    // distinct stop words (as bit sets of the languages they mark) for both decisions.
    std::size_t letters = 0, greek = 0, cyrillic = 0, latin = 0;
    std::array<double, kCodes.size()> score{};
    bool hard_sign = false;
    bool any_word = false;
    std::vector<std::u32string_view> matched;
    std::vector<std::uint8_t> matched_masks;
    std::size_t word_start = std::u32string_view::npos;

    const auto finish_word = [&](std::size_t word_end) {
        if (word_start == std::u32string_view::npos) return;
        const std::u32string_view word = normalized.substr(word_start, word_end - word_start);
        word_start = std::u32string_view::npos;
        any_word = true;
        const auto found = t.stop_words.find(word);
        if (found == t.stop_words.end()) return;
        if (std::find(matched.begin(), matched.end(), word) != matched.end()) return;
        matched.push_back(word);
        matched_masks.push_back(found->second);
    };

    for (std::size_t i = 0; i < normalized.size(); ++i) {
        const char32_t c = normalized[i];
        if (t.letter(c)) {
            ++letters;
            if (c >= 0x370 && c <= 0x3FF) ++greek;
            else if (c >= 0x400 && c <= 0x4FF) ++cyrillic;
            else if ((c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0x24F)) ++latin;
        }
        if (c == U'ъ') hard_sign = true;
        if (const std::uint8_t marks = t.marks(c); marks != 0) {
            for (std::size_t l = 0; l < kCodes.size(); ++l) {
                if (marks & (1u << l)) score[l] += 1.5;
            }
        }
        if (t.word(c)) {
            if (word_start == std::u32string_view::npos) word_start = i;
        } else {
            finish_word(i);
        }
    }
    finish_word(normalized.size());

    if (letters > 0) {
        const double n = static_cast<double>(letters);
        if (static_cast<double>(greek) / n >= 0.35) return LanguageDetectionResult{"el", 0.99, "Greek script detected"};
        if (static_cast<double>(cyrillic) / n >= 0.8) {
            int russian = 0;
            int bulgarian = hard_sign ? 1 : 0;
            for (std::uint8_t mask : matched_masks) {
                if (mask & (1u << RU)) ++russian;
                if (mask & (1u << BG)) ++bulgarian;
            }
            if (russian == 0 && bulgarian == 0) return undecided("Cyrillic detected, but Russian and Bulgarian are ambiguous");
            if (russian > bulgarian) {
                return LanguageDetectionResult{"ru", two_decimals(std::min(0.75 + 0.06 * russian, 0.97)), "Russian word markers"};
            }
            if (bulgarian > russian) {
                return LanguageDetectionResult{"bg", two_decimals(std::min(0.75 + 0.06 * bulgarian, 0.97)),
                                               "Bulgarian word markers"};
            }
            return undecided("Russian and Bulgarian markers are equally likely");
        }
        if (static_cast<double>(latin) / n < 0.8) return undecided("mixed or unknown script");
    }

    if (!any_word) return undecided("no words");
    for (std::uint8_t mask : matched_masks) {
        for (std::size_t l = 0; l < kCodes.size(); ++l) {
            if (mask & (1u << l)) score[l] += 1.0;
        }
    }
    // The first highest score in catalogue order wins; the margin is over the best of the rest.
    std::size_t best = 0;
    for (std::size_t l = 1; l < kCodes.size(); ++l) {
        if (score[l] > score[best]) best = l;
    }
    if (score[best] <= 0.0) return undecided("insufficient language markers");
    double second = -1.0;
    for (std::size_t l = 0; l < kCodes.size(); ++l) {
        if (l != best) second = std::max(second, score[l]);
    }
    const double margin = score[best] - second;
    const double confidence = std::min(0.55 + 0.1 * score[best] + 0.08 * margin, 0.98);
    return LanguageDetectionResult{kCodes[best], two_decimals(confidence), "stop words and distinctive characters"};
}

std::pair<bool, LanguageDetectionResult> LanguageDetectionService::matches_expected_language(
    std::string_view text, const domain::LanguageValue& expected_language) const {
    const domain::LanguagePtr expected = domain::LanguageRegistry::resolve(expected_language);
    LanguageDetectionResult result = detect(text);
    if (!result.is_confident()) return {true, std::move(result)};
    const bool matches = *result.language_code == expected->code();
    return {matches, std::move(result)};
}

}  // namespace quorvel::engine
