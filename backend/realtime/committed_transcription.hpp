#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend {

class PartialTranscriptionResult;

// A run of newly settled words of a turn, ready to be translated.
class CommittedTranscriptionSegment {
public:
    // Texts are collapsed to single blanks and must not be empty ("committed_text cannot be
    // empty."); numbers must be above zero ("segment_number must be greater than zero.").
    CommittedTranscriptionSegment(std::string_view committed_text, std::string_view delta_text, long long segment_number,
                                  long long revision, long long turn_number);

    const std::string& committed_text() const { return committed_text_; }  // every word settled so far
    const std::string& delta_text() const { return delta_text_; }          // the words new with this one
    long long segment_number() const { return segment_number_; }
    long long revision() const { return revision_; }
    long long turn_number() const { return turn_number_; }

    bool operator==(const CommittedTranscriptionSegment&) const = default;

private:
    std::string committed_text_;
    std::string delta_text_;
    long long segment_number_;
    long long revision_;
    long long turn_number_;
};

// Decides, hypothesis after hypothesis of one turn's snapshot transcription, which words are settled
// (held by the stable text, or standing at the start of two hypotheses in a row) and cuts the newly
// settled words into segments of a few words. Settled words are never taken back. Used on its
// connection's task loop only.
class CommittedTranscriptionSession {
public:
    static constexpr int DEFAULT_MINIMUM_SEGMENT_WORDS = 2;
    static constexpr int DEFAULT_MAXIMUM_SEGMENT_WORDS = 5;

    // Sizes above zero; "maximum_segment_words cannot be smaller than minimum_segment_words.".
    explicit CommittedTranscriptionSession(int minimum_segment_words = DEFAULT_MINIMUM_SEGMENT_WORDS,
                                           int maximum_segment_words = DEFAULT_MAXIMUM_SEGMENT_WORDS);

    long long segment_number() const { return segment_number_; }
    long long last_revision() const { return last_revision_; }
    std::string delivered_text() const;
    bool is_active() const { return active_; }
    bool is_closed() const { return closed_; }

    // StateError "Committed transcription session is closed." once closed.
    void start_turn(long long turn_number);
    // One hypothesis of the turn (its whole text and its stable start); the segments it settles.
    std::vector<CommittedTranscriptionSegment> accept(std::string_view text, std::string_view stable_text,
                                                      long long revision, long long turn_number);
    std::vector<CommittedTranscriptionSegment> accept_many(const PartialTranscriptionResult& result);
    void finish_turn();
    void close();

private:
    int minimum_;
    int maximum_;
    bool closed_ = false;
    bool active_ = false;
    long long turn_number_ = 0;
    long long segment_number_ = 0;
    long long last_revision_ = 0;
    std::vector<std::string> confirmed_;
    std::vector<std::string> previous_;
    bool has_previous_ = false;
};

// The comparison form of a word: case-folded, without the runs of characters other than letters,
// digits and "_" at either end (the case-folded word when nothing would be left).
std::string committed_word_key(std::string_view word);
// True when the word ends with ".", "!", "?" or "…", followed by any closing quotes or brackets.
bool ends_sentence(std::string_view word);

}  // namespace quorvel::backend
