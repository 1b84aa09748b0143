/*
 * Tests how successive guesses at one spoken turn become segments that are never taken back. Words
 * settle when two hypotheses in a row agree on them, or when the stable text already holds them,
 * and they leave in groups of two to five, or singly if the word ends a sentence. A session
 * expects start_turn first, then accept with rising revisions for that turn, then finish_turn or
 * another start_turn; close is final. The table replays whole turns step by step, and the
 * remaining tests cover the word helpers, the lifecycle and the argument checks.
 */
#include "backend/realtime/committed_transcription.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "tests/support/error_message.hpp"

namespace quorvel::backend {
namespace {

// One step of a turn: text is compared with the previous hypothesis, while words in stable settle
// without waiting for a second one.
struct Hypothesis {
    std::string text;
    std::string stable;
    long long revision;
    // The delta texts of the segments it settles.
    std::vector<std::string> deltas;
};

struct SegmentCase {
    const char* name;
    std::vector<Hypothesis> hypotheses;
    std::string delivered;
};

class SettlingWords : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(SettlingWords, HypothesesSettleWordsInShortSegments) {
    CommittedTranscriptionSession session;
    session.start_turn(1);
    // Runs across all hypotheses of the turn: segments are numbered from 1 without gaps, also when
    // one accept returns several.
    long long number = 0;
    for (const auto& h : GetParam().hypotheses) {
        const auto segments = session.accept(h.text, h.stable, h.revision, 1);
        std::vector<std::string> deltas;
        for (const auto& s : segments) {
            deltas.push_back(s.delta_text());
            EXPECT_EQ(s.segment_number(), ++number);
            EXPECT_EQ(s.revision(), h.revision);
            EXPECT_EQ(s.turn_number(), 1);
        }
        EXPECT_EQ(deltas, h.deltas) << "after \"" << h.text << "\"";
    }
    EXPECT_EQ(session.delivered_text(), GetParam().delivered);
    EXPECT_EQ(session.segment_number(), number);
}

// In repeated_start, revision 2 repeats four words of revision 1, so those go out and "John and"
// waits for revision 3. In stable_text_in_fives, twelve stable words leave as 5, 5 and 2. In
// sentence_end_lets_one_word_go, revision 4 has six stable words but they contradict the four
// delivered, so nothing follows. In stale_revision_changes_nothing, the second revision 2 is
// ignored entirely, so revision 3 is still compared with "alpha beta" and settles it.
INSTANTIATE_TEST_SUITE_P(
    Table, SettlingWords,
    ::testing::Values(
        SegmentCase{"repeated_start",
                    {{"hello my name is", "", 1, {}},
                     {"hello my name is John and", "", 2, {"hello my name is"}},
                     {"hello my name is John and I", "", 3, {"John and"}},
                     // Only "I" is new and no sentence ends: it waits.
                     {"hello my name is John and I work", "", 4, {}}},
                    "hello my name is John and"},
        SegmentCase{"stable_text_in_fives",
                    {{"a b c d e f g h i j k l m", "a b c d e f g h i j k l", 1, {"a b c d e", "f g h i j", "k l"}}},
                    "a b c d e f g h i j k l"},
        SegmentCase{"sentence_end_lets_one_word_go",
                    {{"we meet on Monday.", "", 1, {}},
                     {"we meet on Monday. Then", "", 2, {"we meet on Monday."}},
                     {"we meet on Monday. Then more", "", 3, {}},
                     {"a b c d e Monday.", "a b c d e Monday.", 4, {}}},
                    "we meet on Monday."},
        SegmentCase{"six_words_with_full_stop",
                    {{"one two three four five Monday.", "one two three four five Monday.", 1, {"one two three four five", "Monday."}}},
                    "one two three four five Monday."},
        SegmentCase{"six_words_without_full_stop",
                    {{"one two three four five Monday", "one two three four five Monday", 1, {"one two three four five"}}},
                    "one two three four five"},
        // A single word goes alone only when it ends a sentence, closing marks after it included.
        SegmentCase{"closing_quote_after_question_mark",
                    {{"done?»", "done?»", 1, {"done?»"}}},
                    "done?»"},
        SegmentCase{"single_word_waits",
                    {{"done", "done", 1, {}}},
                    ""},
        SegmentCase{"question_mark_after_closing_quote",
                    {{"x y z done?» next", "", 1, {}}, {"x y z done?» later", "", 2, {"x y z done?»"}}},
                    "x y z done?»"},
        SegmentCase{"words_compare_without_case_and_punctuation",
                    {{"Hello, my", "", 1, {}}, {"hello my friend", "", 2, {"hello my"}}},
                    "hello my"},
        SegmentCase{"stale_revision_changes_nothing",
                    {{"alpha beta", "", 2, {}}, {"gamma delta", "", 2, {}}, {"alpha beta gamma", "", 3, {"alpha beta"}}},
                    "alpha beta"},
        SegmentCase{"contradiction_settles_nothing_but_becomes_previous",
                    {{"one two three", "", 1, {}},
                     {"one two three four", "", 2, {"one two three"}},
                     {"other words here", "", 3, {}},
                     {"other words here too", "", 4, {}}},
                    "one two three"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing marks may stand before or after the sentence mark, but a letter behind it, as in
// "done.a", rules the word out, and so does a closing mark with no sentence mark.
TEST(CommittedTranscriptionSessionTest, SentenceEndsOnlyBeforeClosingMarks) {
    for (const char* yes : {"done.", "done!", "done?", "done…", "done?»", "done.\"", "done!)", "done.”’", "done»?"}) {
        EXPECT_TRUE(ends_sentence(yes)) << yes;
    }
    for (const char* no : {"done", "done»?x", "done,", "»", "done.a"}) EXPECT_FALSE(ends_sentence(no)) << no;
    EXPECT_EQ(committed_word_key("«Hello»,"), "hello");
    // A word made only of punctuation keeps its own text as its key, since stripping it would
    // leave nothing to compare.
    EXPECT_EQ(committed_word_key("..."), "...");
}

TEST(CommittedTranscriptionSessionTest, TurnsAndLifecycle) {
    CommittedTranscriptionSession session;
    EXPECT_TRUE(session.accept("a b c", "a b c", 1, 1).empty());  // no turn started
    session.start_turn(1);
    // Three stable words fit in one segment, so exactly one comes back.
    ASSERT_EQ(session.accept("a b c", "a b c", 1, 1).size(), 1u);
    // A result for a turn other than the running one is dropped and does not move last_revision,
    // which is still 1 below.
    EXPECT_TRUE(session.accept("a b c d e", "a b c d e", 2, 2).empty());  // another turn's result
    // Finishing stops further words, but the delivered text and the counters stay readable until
    // the next start_turn resets them.
    session.finish_turn();
    EXPECT_TRUE(session.accept("a b c d e", "a b c d e", 3, 1).empty());
    EXPECT_EQ(session.delivered_text(), "a b c");
    EXPECT_EQ(session.segment_number(), 1);
    EXPECT_EQ(session.last_revision(), 1);
    session.start_turn(2);
    EXPECT_EQ(session.delivered_text(), "");
    EXPECT_EQ(session.last_revision(), 0);
    session.close();
    // A second close is allowed and does nothing more.
    session.close();
    EXPECT_EQ(testing::error_message<StateError>([&] { session.start_turn(3); }),
              "Committed transcription session is closed.");
    // After close, accept throws, unlike after finish_turn, where it returns no segments.
    EXPECT_EQ(testing::error_message<StateError>([&] { session.accept("a b", "", 1, 2); }),
              "Committed transcription session is closed.");
    // The arguments are the minimum and then the maximum number of words, so 3 and 2 contradict
    // each other.
    EXPECT_EQ(testing::error_message<ValueError>([] { CommittedTranscriptionSession(3, 2); }),
              "maximum_segment_words cannot be smaller than minimum_segment_words.");
    EXPECT_EQ(testing::error_message<ValueError>([] { CommittedTranscriptionSession(0, 2); }),
              "minimum_segment_words must be greater than zero.");
    // Text of spaces alone counts as empty, because whitespace is normalised before the check.
    EXPECT_EQ(testing::error_message<ValueError>([] { CommittedTranscriptionSegment(" ", "a", 1, 1, 1); }),
              "committed_text cannot be empty.");
    EXPECT_EQ(testing::error_message<ValueError>([] { CommittedTranscriptionSegment("a", "a", 1, 0, 1); }),
              "revision must be greater than zero.");
    // Outer whitespace is trimmed and each inner run, line breaks included, becomes one space.
    EXPECT_EQ(CommittedTranscriptionSegment(" a \n b ", "b", 1, 1, 1).committed_text(), "a b");
}

}  // namespace
}  // namespace quorvel::backend
