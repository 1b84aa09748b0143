#include "engine/dialogue/language_detection_service.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/errors.hpp"
#include "tests/support/error_message.hpp"

namespace quorvel::engine {
namespace {

std::string two_decimals(double value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

struct DetectionCase {
    const char* text;
    const char* code;  // empty: nothing decided
    const char* confidence;
    const char* reason;
    bool passes_for_german;
};

// The worked results and the edge cases that matter: each row is one rule of the heuristic
// (script shares, the Cyrillic decision, stop words counted once, every marker letter counted,
// ties going to the first language of the catalogue) and what it means for a German speaker.
const DetectionCase kCases[] = {
    {"Hello, how are you?", "en", "0.98", "stop words and distinctive characters", false},
    {"Ich bin hier", "de", "0.91", "stop words and distinctive characters", true},
    {"ja", "sk", "0.65", "stop words and distinctive characters", true},
    {"no", "en", "0.73", "stop words and distinctive characters", true},
    {"Môžem", "sk", "0.98", "stop words and distinctive characters", false},
    {"Straße", "", "0.00", "insufficient language markers", true},
    {"Hello Привет", "", "0.00", "mixed or unknown script", true},
    {"Да, не знам", "", "0.00", "Russian and Bulgarian markers are equally likely", true},
    {"Я вас слышу", "ru", "0.87", "Russian word markers", false},
    {"Καλημέρα σας", "el", "0.99", "Greek script detected", false},
    {"   \t ", "", "0.00", "empty text", true},
    {"!!!", "", "0.00", "no words", true},
    {"12345", "", "0.00", "insufficient language markers", true},
    // One English stop word is not enough, two are; repeating one does not count twice.
    {"yes", "en", "0.73", "stop words and distinctive characters", true},
    {"yes please", "en", "0.91", "stop words and distinctive characters", false},
    {"yes yes yes", "en", "0.73", "stop words and distinctive characters", true},
    // "ja" and "nie" both mark Slovak and Polish: a best score of 2 tied with Polish is just confident.
    {"ja nie", "sk", "0.75", "stop words and distinctive characters", false},
    // Each marker letter counts at every occurrence: "ł" twice gives Polish 3.0 on its own.
    {"łuł", "pl", "0.98", "stop words and distinctive characters", false},
    {"Müde", "de", "0.82", "stop words and distinctive characters", true},
    {"Вы меня", "ru", "0.87", "Russian word markers", false},
    {"Привет", "", "0.00", "Cyrillic detected, but Russian and Bulgarian are ambiguous", true},
    {"Что", "ru", "0.81", "Russian word markers", false},
    {"Сграда ъгъл", "bg", "0.81", "Bulgarian word markers", false},
    {"Благодаря, чувам те", "bg", "0.87", "Bulgarian word markers", false},
    // Greek needs only 35 per cent of the letters, even when the rest is Latin.
    {"αβγδ efghijk", "el", "0.99", "Greek script detected", false},
    {"αβγ efghijkl", "", "0.00", "mixed or unknown script", true},
    // Four Latin letters to one Cyrillic is Latin enough for the scoring, where the Cyrillic word still
    // counts: "я" is a Russian stop word and a Bulgarian marker letter, so Bulgarian leads, unsure.
    {"hear я", "bg", "0.74", "stop words and distinctive characters", true},
    // Case folding applies before the stop words are looked up.
    {"HELLO THANK YOU", "en", "0.98", "stop words and distinctive characters", false},
    {"Danke schön", "de", "0.98", "stop words and distinctive characters", true},
};

TEST(LanguageDetectionServiceTest, DetectsEachCaseAndDecidesForAGermanSpeaker) {
    const LanguageDetectionService service;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const LanguageDetectionResult result = service.detect(c.text);
        EXPECT_EQ(result.language_code.value_or(""), c.code);
        EXPECT_EQ(two_decimals(result.confidence), c.confidence);
        EXPECT_EQ(result.reason, c.reason);

        const auto [passes, detected] = service.matches_expected_language(c.text, "Немецкий");
        EXPECT_EQ(passes, c.passes_for_german);
        EXPECT_EQ(detected.reason, result.reason);
        EXPECT_EQ(detected.language_code, result.language_code);
    }
}

TEST(LanguageDetectionServiceTest, AcceptsTheExpectedLanguageInAnyFormTheCatalogueKnows) {
    const LanguageDetectionService service;
    for (const char* expected : {"ru", "Russian", "Русский", "русский"}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(service.matches_expected_language("Я вас слышу", expected).first);
        EXPECT_FALSE(service.matches_expected_language("Hello, how are you?", expected).first);
    }
    EXPECT_TRUE(service.matches_expected_language("Hello, how are you?", domain::LanguageRegistry::ENGLISH).first);
}

TEST(LanguageDetectionServiceTest, AnUnknownExpectedLanguageFailsBeforeDetecting) {
    const LanguageDetectionService service;
    // Even a text that would be confidently refused fails on the language first.
    const std::string message = quorvel::testing::error_message<ValueError>(
        [&] { (void)service.matches_expected_language("Hello, how are you?", "Klingon"); });
    EXPECT_NE(message.find("Klingon"), std::string::npos) << message;
    EXPECT_EQ(message.rfind("<", 0), std::string::npos) << message;
}

}  // namespace
}  // namespace quorvel::engine
