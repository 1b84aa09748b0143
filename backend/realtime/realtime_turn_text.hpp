#pragma once

#include <string>
#include <string_view>
#include <vector>

// The word arithmetic of a realtime turn: what a transcription window adds to the one before it,
// when the gathered words are worth translating, and what a final transcript adds to what was
// already delivered.
namespace quorvel::backend::realtime_text {

// Trimmed, case-folded, and stripped at both ends of . , ! ? ; : " ' ` ( ) [ ] { } « » „ “ ”.
std::string normalized_word(std::string_view word);

// Ratcliff/Obershelp similarity of two sequences (2M / (|A| + |B|)); 0.0 when either is empty.
double sequence_similarity(const std::u32string& a, const std::u32string& b);
double sequence_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

// 0.55 × the similarity of the word lists + 0.45 × the mean similarity of the aligned words'
// characters; 0.0 when either is empty or their lengths differ.
double word_list_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The words of `current` that do not repeat the end of `previous` (exact match of up to ten words,
// else a similar match of two or more), joined with single blanks as received.
std::string strip_window_overlap(std::string_view previous, std::string_view current);

// Whether a batch of pending words goes to translation now. ValueError
// "pending_age_seconds cannot be negative."; TypeError "pending_age_seconds must be a number." for NaN.
bool should_flush_batch(std::string_view text, double pending_age_seconds);

// What the final text adds after the delivered words, or "" when it does not begin with them.
std::string final_tail(std::string_view final_text, std::string_view delivered_text);

// Whitespace runs collapsed to single blanks, ends trimmed.
std::string collapse(std::string_view text);

}  // namespace quorvel::backend::realtime_text
