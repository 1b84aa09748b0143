/*
 * Checks the text rules of realtime turns on plain strings and word lists, with no service or loop
 * involved. The overlap cases cut from a new window the words the previous one already gave, first
 * by exact match and then by similarity, and the similarity test pins the scores behind that
 * second pass. The batching cases decide when pending text is released, and the tail cases find
 * what is still undelivered at the end. Comparison ignores case, punctuation and spacing
 * throughout, while the returned text keeps its own spelling with single spaces.
 */
#include "backend/realtime/realtime_turn_text.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "tests/support/error_message.hpp"

namespace quorvel::backend::realtime_text {
namespace {

struct OverlapCase {
    const char* previous;
    const char* current;
    const char* expected;
};

TEST(RealtimeTurnTextTest, StripsTheWordsTwoWindowsShare) {
    // The end of the previous text is matched against the start of the current one. In the first
    // row "station tomorrow" ends one and begins the other, so "at nine" is left.
    const std::vector<OverlapCase> cases{
        {"we will meet at the station tomorrow", "station tomorrow at nine", "at nine"},
        {"see you tomorrow.", "Tomorrow at nine", "at nine"},
        // Four similar words (about 0.855, over 0.78).
        {"please send the invoice today", "send the invoices today before noon", "before noon"},
        // Three similar words (about 0.807) stay under 0.86.
        {"send the invoice today", "the invoices today please", "the invoices today please"},
        // A window that repeats the last one adds nothing.
        {"one two three", "One, two three!", ""},
        {"", "  fresh   start ", "fresh start"},
        {"anything", "   ", ""},
        // A single shared word is enough for the exact pass.
        {"it is late", "late again", "again"},
        // Quotes of several scripts are not part of a word.
        {"он сказал «привет»", "Привет, как дела", "как дела"},
        {"a b c d e f g h i j k", "b c d e f g h i j k new", "new"},  // ten words at most
    };
    // The current text is printed on failure to show which row broke.
    for (const auto& c : cases) EXPECT_EQ(strip_window_overlap(c.previous, c.current), c.expected) << c.current;
}

// Both invoice scores fit 0.55 times the share of aligned words plus 0.45 times the mean likeness
// of words by position. With four words that is 0.55 * 3/4 + 0.45 * (3 + 14/15) / 4 = 0.855; with
// three it is 0.55 * 2/3 + 0.45 * (2 + 14/15) / 3, about 0.807.
TEST(RealtimeTurnTextTest, SimilarityOfTheExamples) {
    const auto words = [](const char* s) {
        std::vector<std::string> out;
        for (const auto& w : text::split_whitespace(s)) out.push_back(normalized_word(w));
        return out;
    };
    EXPECT_NEAR(word_list_similarity(words("send the invoice today"), words("send the invoices today")), 0.855, 1e-9);
    EXPECT_NEAR(word_list_similarity(words("the invoice today"), words("the invoices today")), 0.807, 1e-3);
    // Lists of different length score zero, even when one is the start of the other.
    EXPECT_EQ(word_list_similarity(words("a b"), words("a")), 0.0);
    // Two empty lists count as unlike, so nothing can match on no words.
    EXPECT_EQ(word_list_similarity({}, {}), 0.0);
    // Ties go to the block that starts first in A, then in B.
    EXPECT_NEAR(sequence_similarity(std::vector<std::string>{"x", "a", "b"}, {"a", "b", "x"}), 2.0 * 2 / 6, 1e-12);
}

TEST(RealtimeTurnTextTest, BatchingRule) {
    struct Case {
        const char* text;
        double age;
        bool flush;
    };
    const std::vector<Case> cases{
        {"I need help.", 0.0, true},     {"yes I think so", 1.74, false}, {"yes I think so", 1.75, true},
        {"thank you", 2.59, false},      {"thank you", 2.6, true},        {"hello", 100.0, false},
        {"", 100.0, false},              {"a b c d e f g", 0.0, true},    {"a b c d e f:", 0.0, true},
        {"a b c d e:", 0.0, false},      {"a b?", 0.0, false},            {"wait   what  !", 0.0, true},
    };
    for (const auto& c : cases) EXPECT_EQ(should_flush_batch(c.text, c.age), c.flush) << c.text << " at " << c.age;
    EXPECT_EQ(testing::error_message<ValueError>([] { should_flush_batch("a b", -0.1); }),
              "pending_age_seconds cannot be negative.");
    // NaN compares false with everything, so a test for negative ages alone would let it through;
    // it has its own error type.
    EXPECT_EQ(testing::error_message<TypeError>([] { should_flush_batch("a b", std::nan("")); }),
              "pending_age_seconds must be a number.");
}

TEST(RealtimeTurnTextTest, FinalTailAfterTheDeliveredWords) {
    EXPECT_EQ(final_tail("I would like to order a pizza", "I would like"), "to order a pizza");
    // The first word already differs, so the result is empty rather than a guess at where the
    // delivered part ended.
    EXPECT_EQ(final_tail("We would like to order", "I would like"), "");
    EXPECT_EQ(final_tail("i, WOULD like   more", "I would like"), "more");
    EXPECT_EQ(final_tail("short", "longer delivered text"), "");
    // With nothing delivered the whole text is the tail, its spacing collapsed.
    EXPECT_EQ(final_tail("all  of it", ""), "all of it");
    EXPECT_EQ(final_tail("   ", "x"), "");
    EXPECT_EQ(final_tail("I would like", "I would like"), "");
}

}  // namespace
}  // namespace quorvel::backend::realtime_text
