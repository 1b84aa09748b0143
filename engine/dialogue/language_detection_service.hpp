#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/languages/language_registry.hpp"

namespace quorvel::engine {

// What the local check decided about one text. `confidence` is a heuristic score from 0.0 to 0.99,
// not a probability; `reason` says in a few English words how the result was reached.
struct LanguageDetectionResult {
    static constexpr double CONFIDENT_THRESHOLD = 0.75;

    std::optional<std::string> language_code;
    double confidence = 0.0;
    std::string reason;

    bool is_confident() const { return language_code.has_value() && confidence >= CONFIDENT_THRESHOLD; }
};

// A fast local check, with no model and no network, of whether a recognised text is in the
// language its speaker was expected to speak. It only catches obvious mismatches (a wrong alphabet,
// letters typical of another language, a clear majority of another language's frequent short
// words) and lets everything uncertain pass. Knows the catalogue's six languages and, by script
// alone, Greek. Stateless and safe to share between threads.
class LanguageDetectionService {
public:
    LanguageDetectionResult detect(std::string_view text) const;

    // Whether the text may be taken as being in the expected language, with the detection behind
    // the answer: only a confident detection of another language refuses it. An expected language
    // the catalogue does not know fails with the catalogue's error before anything is detected.
    std::pair<bool, LanguageDetectionResult> matches_expected_language(
        std::string_view text, const domain::LanguageValue& expected_language) const;
};

}  // namespace quorvel::engine
