/*
 * Covers the parsing of English and Russian text into a translation mode, the exact wording of
 * refusals, and the round trip from a mode to its text and back.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "domain/translation/translation_mode.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::testing::error_message;

// Input is trimmed and matched regardless of case, Cyrillic included. The separator may be a
// space, hyphen or underscore.
TEST(TranslationMode, AliasTable) {
    struct Case {
        const char* input;
        TranslationMode expected;
    } cases[] = {
        {"classic", TranslationMode::CLASSIC},        {" STANDARD ", TranslationMode::CLASSIC},
        {"Классический", TranslationMode::CLASSIC},   {"классика", TranslationMode::CLASSIC},
        {"realtime", TranslationMode::REALTIME},      {" Real Time\t", TranslationMode::REALTIME},
        {"REAL-TIME", TranslationMode::REALTIME},     {"real_time", TranslationMode::REALTIME},
        {"реалтайм", TranslationMode::REALTIME},      {"Реальное Время", TranslationMode::REALTIME},
        {"ai_live", TranslationMode::AI_LIVE},        {"AI-LIVE", TranslationMode::AI_LIVE},
        {"ai live", TranslationMode::AI_LIVE},        {"Live", TranslationMode::AI_LIVE},
        {"живой AI", TranslationMode::AI_LIVE},       {"ЖИВОЙ ИИ", TranslationMode::AI_LIVE},
    };
    for (const auto& c : cases) EXPECT_EQ(TranslationMode::from_value(c.input), c.expected) << c.input;
}

TEST(TranslationMode, RefusalsQuoteTheCallersText) {
    const char* suffix = ". Available modes: classic, realtime, ai_live.";
    // Separators are matched, not dropped, so two spaces in "real  time" or none in "ailive" fail.
    // The message quotes the input untrimmed, and switches to double quotes when the text holds an
    // apostrophe.
    struct Case {
        const char* input;
        std::string quoted;
    } cases[] = {
        {"real  time", "'real  time'"},
        {"ailive", "'ailive'"},
        {" реальноевремя ", "' реальноевремя '"},
        {"o'clock", "\"o'clock\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message<ValueError>([&] { TranslationMode::from_value(c.input); }),
                  "Unknown translation mode: " + c.quoted + suffix);
    }
    // Blank input has its own message, without the list of modes.
    for (const char* blank : {"", "  \t"}) {
        EXPECT_EQ(error_message<ValueError>([&] { TranslationMode::from_value(blank); }),
                  "Translation mode cannot be empty.");
    }
}

TEST(TranslationMode, TextValuesAndPredicates) {
    EXPECT_EQ(TranslationMode::CLASSIC.value(), "classic");
    EXPECT_EQ(TranslationMode::REALTIME.to_string(), "realtime");
    EXPECT_EQ(TranslationMode::AI_LIVE.value(), "ai_live");
    for (auto kind : TranslationMode::all()) {
        TranslationMode mode(kind);
        EXPECT_EQ(TranslationMode::from_value(mode.value()), mode);
        // The bools add up as integers, so a sum of 1 means exactly one predicate holds for the
        // mode.
        EXPECT_EQ(mode.is_classic() + mode.is_realtime() + mode.is_ai_live(), 1);
    }
    EXPECT_TRUE(TranslationMode::REALTIME.is_realtime());
}
