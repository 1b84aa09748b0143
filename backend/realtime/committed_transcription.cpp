/*
 * Turns the successive hypotheses of one turn into numbered segments of settled words.
 * start_turn() opens a turn; accept() then splits each hypothesis into words, picks a settled
 * start and cuts what lies beyond confirmed_ into segments. Words are compared through
 * committed_word_key(), so a changed comma or capital does not unsettle them. previous_ carries
 * the last hypothesis into the next call, and finish_turn() or close() ends acceptance. Nothing
 * here locks, so calls must come one at a time.
 */
#include "backend/realtime/committed_transcription.hpp"

#include <algorithm>

#include "backend/realtime/partial_transcription.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

namespace {

// Splits and rejoins, so "  a   b " becomes "a b", and a text of blanks alone becomes empty, which
// required() then rejects.
std::string collapsed(std::string_view s) { return text::join(text::split_whitespace(s), " "); }

std::string required(std::string_view value, const char* name) {
    std::string t = collapsed(value);
    if (t.empty()) throw ValueError(std::string(name) + " cannot be empty.");
    return t;
}

long long positive(long long value, const char* name) {
    if (value <= 0) throw ValueError(std::string(name) + " must be greater than zero.");
    return value;
}

bool edge_character(char32_t c) { return !(text::is_letter(c) || text::is_digit(c) || c == U'_'); }

// How many words both lists share from their start.
std::size_t shared_start(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && committed_word_key(a[n]) == committed_word_key(b[n])) ++n;
    return n;
}

// An empty prefix matches any list, which lets the first words of a turn settle while confirmed_
// is still empty.
bool begins_with(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
    return prefix.size() <= words.size() && shared_start(words, prefix) == prefix.size();
}

}  // namespace

// Only the ends are trimmed: "Don't," gives "don't" with its inner apostrophe kept. The trimming
// works on code points so that a multi-byte letter is never cut in half.
std::string committed_word_key(std::string_view word) {
    const std::string folded = text::casefold(word);
    std::u32string cps = text::to_code_points(folded);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && edge_character(cps[begin])) ++begin;
    while (end > begin && edge_character(cps[end - 1])) --end;
    // A word such as "..." has edge characters only; returning it whole keeps it different from
    // "?!", where two empty keys would compare equal.
    if (begin == end) return folded;
    return text::from_code_points(std::u32string_view(cps).substr(begin, end - begin));
}

// For done.") the loop peels off the bracket and the quote, then finds the full stop. A word made
// of closing marks alone leaves nothing to look at and is no sentence end.
bool ends_sentence(std::string_view word) {
    static const std::u32string closing = U"\"')]}>»”’";
    std::u32string cps = text::to_code_points(word);
    std::size_t end = cps.size();
    while (end > 0 && closing.find(cps[end - 1]) != std::u32string::npos) --end;
    if (end == 0) return false;
    const char32_t c = cps[end - 1];
    return c == U'.' || c == U'!' || c == U'?' || c == U'…';
}

CommittedTranscriptionSegment::CommittedTranscriptionSegment(std::string_view committed_text,
                                                             std::string_view delta_text, long long segment_number,
                                                             long long revision, long long turn_number)
    : committed_text_(required(committed_text, "committed_text")),
      delta_text_(required(delta_text, "delta_text")),
      segment_number_(positive(segment_number, "segment_number")),
      revision_(positive(revision, "revision")),
      turn_number_(positive(turn_number, "turn_number")) {}

// accept() relies on these checks: a maximum of at least 1 makes each pass of its loop advance,
// and positive sizes survive the casts to std::size_t.
CommittedTranscriptionSession::CommittedTranscriptionSession(int minimum_segment_words, int maximum_segment_words)
    : minimum_(minimum_segment_words), maximum_(maximum_segment_words) {
    positive(minimum_segment_words, "minimum_segment_words");
    positive(maximum_segment_words, "maximum_segment_words");
    if (maximum_segment_words < minimum_segment_words) {
        throw ValueError("maximum_segment_words cannot be smaller than minimum_segment_words.");
    }
}

std::string CommittedTranscriptionSession::delivered_text() const { return text::join(confirmed_, " "); }

// May also be called during a turn, whose state is then dropped. With last_revision_ at 0 the
// first revision taken can be 1, and segment numbers start again at 1.
void CommittedTranscriptionSession::start_turn(long long turn_number) {
    if (closed_) throw StateError("Committed transcription session is closed.");
    positive(turn_number, "turn_number");
    active_ = true;
    turn_number_ = turn_number;
    segment_number_ = 0;
    last_revision_ = 0;
    confirmed_.clear();
    previous_.clear();
    has_previous_ = false;
}

std::vector<CommittedTranscriptionSegment> CommittedTranscriptionSession::accept_many(
    const PartialTranscriptionResult& result) {
    return accept(result.text(), result.stable_text(), result.revision(), result.turn_number());
}

std::vector<CommittedTranscriptionSegment> CommittedTranscriptionSession::accept(std::string_view text_value,
                                                                                 std::string_view stable_text,
                                                                                 long long revision,
                                                                                 long long turn_number) {
    if (closed_) throw StateError("Committed transcription session is closed.");
    // Returns before previous_ is touched, so a late or repeated revision cannot count as the
    // second hypothesis that settles a word.
    if (!active_ || turn_number != turn_number_ || revision <= last_revision_) return {};
    const std::vector<std::string> current = text::split_whitespace(text_value);
    const std::vector<std::string> stable = text::split_whitespace(stable_text);

    std::vector<std::string> stable_candidate;
    bool has_stable = false;
    // The stable text counts only if the hypothesis starts with it and it continues the words
    // already confirmed.
    if (!stable.empty() && begins_with(current, stable) && begins_with(stable, confirmed_)) {
        stable_candidate = stable;
        has_stable = true;
    }
    std::vector<std::string> repeated_candidate;
    bool has_repeated = false;
    if (has_previous_ && begins_with(previous_, confirmed_) && begins_with(current, confirmed_)) {
        const std::size_t shared = shared_start(previous_, current);
        if (shared > confirmed_.size()) {
            // The words are taken from the newer hypothesis, so its spelling and punctuation win
            // where the two differ.
            repeated_candidate.assign(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(shared));
            has_repeated = true;
        }
    }
    std::vector<std::string> candidate;
    // The longer candidate wins, and a tie goes to the stable one: 4 stable words against 6
    // repeated ones gives the 6.
    if (has_stable && (!has_repeated || stable_candidate.size() >= repeated_candidate.size())) {
        candidate = std::move(stable_candidate);
    } else if (has_repeated) {
        candidate = std::move(repeated_candidate);
    }

    // Stored even when nothing settles below, because the next hypothesis is compared with this
    // one.
    previous_ = current;
    has_previous_ = true;
    last_revision_ = revision;

    std::vector<CommittedTranscriptionSegment> out;
    if (candidate.size() <= confirmed_.size() || !begins_with(candidate, confirmed_)) return out;
    const bool sentence = ends_sentence(candidate.back());
    std::size_t c = confirmed_.size();
    while (c < candidate.size()) {
        const std::size_t available = candidate.size() - c;
        // With sizes 2 and 5, 6 new words give a segment of 5, and the sixth stays out of
        // confirmed_ for a later call to settle. If the candidate ends a sentence, that single
        // word goes out at once.
        if (available < static_cast<std::size_t>(minimum_) && !sentence) break;
        const std::size_t n = std::min(available, static_cast<std::size_t>(maximum_));
        // Replaces the whole list rather than appending, so earlier words take the candidate's
        // spelling too; their keys are unchanged.
        confirmed_.assign(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(c + n));
        ++segment_number_;
        std::vector<std::string> delta(confirmed_.end() - static_cast<std::ptrdiff_t>(n), confirmed_.end());
        out.emplace_back(text::join(confirmed_, " "), text::join(delta, " "), segment_number_, revision, turn_number);
        c += n;
    }
    return out;
}

// Keeps confirmed_ and the counters, so delivered_text() still answers after the turn; accept()
// returns nothing until the next start_turn().
void CommittedTranscriptionSession::finish_turn() {
    active_ = false;
    previous_.clear();
    has_previous_ = false;
}

// Unlike finish_turn(), this also empties the delivered text, and closed_ is never reset, so
// start_turn() and accept() throw from here on.
void CommittedTranscriptionSession::close() {
    if (closed_) return;
    closed_ = true;
    active_ = false;
    turn_number_ = 0;
    segment_number_ = 0;
    last_revision_ = 0;
    confirmed_.clear();
    previous_.clear();
    has_previous_ = false;
}

}  // namespace quorvel::backend
