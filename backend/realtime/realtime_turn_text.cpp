/*
 * Compares words in a normalized form but returns the words as received, so case and edge
 * punctuation influence matching without altering delivered text. Overlap stripping looks for an
 * exact repeat first and falls back to a similarity score built on the recursive block matcher.
 * The tail of a final transcript is found by a strict word-by-word prefix check instead. No state
 * is kept between calls: the caller supplies the earlier text and the age of the batch.
 */
#include "backend/realtime/realtime_turn_text.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend::realtime_text {

namespace {

bool edge_mark(char32_t c) {
    static const std::u32string marks = U".,!?;:\"'`()[]{}«»„“”";
    return marks.find(c) != std::u32string::npos;
}

// The total length of the matching blocks: the longest common block (earliest in a, then in b on
// ties), then the same on the parts left and right of it.
template <typename T>
std::size_t matching_total(const std::vector<T>& a, const std::vector<T>& b, std::size_t alo, std::size_t ahi,
                           std::size_t blo, std::size_t bhi) {
    if (alo >= ahi || blo >= bhi) return 0;
    std::size_t best_i = alo, best_j = blo, best = 0;
    // Lengths of common runs ending at (i, j), one row at a time.
    std::vector<std::size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
    for (std::size_t i = alo; i < ahi; ++i) {
        for (std::size_t j = blo; j < bhi; ++j) {
            // Column 0 stands for "before blo" and stays zero, so prev[k - 1] is valid for the
            // first word too.
            const std::size_t k = j - blo + 1;
            cur[k] = a[i] == b[j] ? prev[k - 1] + 1 : 0;
            // The strict comparison keeps the first block found among equally long ones.
            if (cur[k] > best) {
                best = cur[k];
                best_i = i + 1 - best;
                best_j = j + 1 - best;
            }
        }
        std::swap(prev, cur);
        std::fill(cur.begin(), cur.end(), 0);
    }
    // Without this return, the right-hand call would get the same ranges again and recurse without
    // end.
    if (best == 0) return 0;
    return best + matching_total(a, b, alo, best_i, blo, best_j) +
           matching_total(a, b, best_i + best, ahi, best_j + best, bhi);
}

template <typename T>
double ratio(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.empty() || b.empty()) return 0.0;
    const std::size_t m = matching_total(a, b, 0, a.size(), 0, b.size());
    // For "abcd" and "bcde" the block "bcd" gives m = 3, so the ratio is 6 / 8 = 0.75.
    return 2.0 * static_cast<double>(m) / static_cast<double>(a.size() + b.size());
}

// Keeps one entry per input word, even when a word of pure punctuation becomes empty, so positions
// here still index the original words.
std::vector<std::string> normalized_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const auto& w : words) out.push_back(normalized_word(w));
    return out;
}

}  // namespace

std::string collapse(std::string_view s) { return text::join(text::split_whitespace(s), " "); }

std::string normalized_word(std::string_view word) {
    // Trimming works on code points because marks such as « take several bytes in UTF-8. Marks
    // inside a word stay.
    std::u32string cps = text::to_code_points(text::casefold(text::strip(word)));
    std::size_t begin = 0, end = cps.size();
    while (begin < end && edge_mark(cps[begin])) ++begin;
    while (end > begin && edge_mark(cps[end - 1])) --end;
    return text::from_code_points(std::u32string_view(cps).substr(begin, end - begin));
}

double sequence_similarity(const std::u32string& a, const std::u32string& b) {
    return ratio(std::vector<char32_t>(a.begin(), a.end()), std::vector<char32_t>(b.begin(), b.end()));
}

double sequence_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) { return ratio(a, b); }

double word_list_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
    double chars = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        chars += sequence_similarity(text::to_code_points(a[i]), text::to_code_points(b[i]));
    }
    return 0.55 * ratio(a, b) + 0.45 * (chars / static_cast<double>(a.size()));
}

std::string strip_window_overlap(std::string_view previous, std::string_view current) {
    const auto c = text::split_whitespace(current);
    if (c.empty()) return {};
    const auto p = text::split_whitespace(previous);
    if (p.empty()) return text::join(c, " ");
    const auto np = normalized_words(p);
    const auto nc = normalized_words(c);
    // Bounding by both sizes keeps the iterator arithmetic below in range.
    const std::size_t m = std::min({p.size(), c.size(), std::size_t{10}});
    const auto rest = [&](std::size_t k) { return text::join(std::vector<std::string>(c.begin() + static_cast<std::ptrdiff_t>(k), c.end()), " "); };
    // Longest first, so the whole repeat is removed: after "we go home", "Home. Now" fails at two
    // words, matches at one and returns "Now".
    for (std::size_t k = m; k >= 1; --k) {
        if (std::equal(np.end() - static_cast<std::ptrdiff_t>(k), np.end(), nc.begin())) return rest(k);
    }
    // Runs only once every exact length has failed, so a short exact overlap wins over a longer
    // similar one.
    for (std::size_t k = m; k >= 2; --k) {
        std::vector<std::string> tail(np.end() - static_cast<std::ptrdiff_t>(k), np.end());
        std::vector<std::string> head(nc.begin(), nc.begin() + static_cast<std::ptrdiff_t>(k));
        const auto empty = [](const std::string& w) { return w.empty(); };
        // Empty entries equal each other and would raise the score without any real word matching.
        if (std::any_of(tail.begin(), tail.end(), empty) || std::any_of(head.begin(), head.end(), empty)) continue;
        // Short runs need a closer match. With "world" against "word" as the only difference, four
        // words score about 0.85 and pass, while three score about 0.80 and do not.
        const double threshold = k >= 4 ? 0.78 : 0.86;
        if (word_list_similarity(tail, head) >= threshold) return rest(k);
    }
    return text::join(c, " ");
}

bool should_flush_batch(std::string_view batch, double age) {
    // NaN compares false with everything, so the negative check alone would let it through.
    if (std::isnan(age)) throw TypeError("pending_age_seconds must be a number.");
    if (age < 0) throw ValueError("pending_age_seconds cannot be negative.");
    const std::string t = collapse(batch);
    const auto n = text::split_whitespace(t).size();
    // A single word waits whatever its age or punctuation; this also keeps t.back() from being
    // called on an empty string.
    if (n <= 1) return false;
    if (n >= 7) return true;
    const char last = t.back();
    if (n >= 3 && (last == '.' || last == '!' || last == '?')) return true;
    if (n >= 6 && (last == ':' || last == ';')) return true;
    // Age lowers the word count needed: four words go at 1.75, two or three at 2.6.
    if (n >= 4 && age >= 1.75) return true;
    return n >= 2 && age >= 2.6;
}

std::string final_tail(std::string_view final_text, std::string_view delivered_text) {
    const auto f = text::split_whitespace(final_text);
    if (f.empty()) return {};
    const auto d = text::split_whitespace(delivered_text);
    if (d.empty()) return text::join(f, " ");
    // Besides ruling out a prefix, this keeps f[i] in range below.
    if (d.size() > f.size()) return {};
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (normalized_word(f[i]) != normalized_word(d[i])) return {};
    }
    // Equal lengths give "", the same result as a mismatch, so callers can't tell the two apart.
    return text::join(std::vector<std::string>(f.begin() + static_cast<std::ptrdiff_t>(d.size()), f.end()), " ");
}

}  // namespace quorvel::backend::realtime_text
