/*
 * Counts a conversation's turns and translation time and converts them to and from JSON. The
 * constructor enforces the rules on the counters, and from_dict goes through it, so restored data
 * meets the same checks as data passed directly. Afterwards register_turn keeps the totals in step
 * by raising the overall count together with one speaker's count. Duration and average are
 * computed on request from the stored values.
 */
#include "domain/conversation/conversation_statistics.hpp"

#include <algorithm>
#include <string>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {
namespace {

void check_counter(std::int64_t value, const char* field) {
    if (value < 0) throw ValueError(std::string(field) + " cannot be negative.");
}

// A missing key and a value that is not a string give the same TypeError. Text without an offset
// is refused because it does not name one definite instant.
Instant time_field(const Json& data, const char* field) {
    const Json* value = data.contains(field) ? &data.at(field) : nullptr;
    if (value == nullptr || !value->is_string()) throw TypeError(std::string(field) + " must be a datetime instance.");
    ParsedInstant parsed = parse_iso(value->get<std::string>());
    if (!parsed.has_zone) throw ValueError(std::string(field) + " must contain timezone information.");
    return parsed.instant;
}

std::int64_t counter_field(const Json& data, const char* field) {
    const Json* value = data.contains(field) ? &data.at(field) : nullptr;
    if (value == nullptr || !value->is_number_integer()) throw TypeError(std::string(field) + " must be an integer.");
    // Unsigned JSON numbers can exceed the signed range. Without this test 9223372036854775808,
    // one above INT64_MAX, would turn negative in the conversion below.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        throw ValueError(std::string(field) + " is too large.");
    }
    return value->get<std::int64_t>();
}

}  // namespace

ConversationStatistics::ConversationStatistics(std::optional<Instant> started_at,
                                               std::optional<Instant> last_activity_at, std::int64_t turns_count,
                                               std::int64_t operator_turns_count, std::int64_t customer_turns_count,
                                               double total_translation_time_seconds)
    : turns_count_(turns_count),
      operator_turns_count_(operator_turns_count),
      customer_turns_count_(customer_turns_count),
      total_translation_time_seconds_(total_translation_time_seconds) {
    // Read once, so that two omitted times are equal and a new conversation starts with a duration
    // of zero.
    const Instant now = utc_now();
    started_at_ = started_at.value_or(now);
    last_activity_at_ = last_activity_at.value_or(now);
    check_counter(turns_count, "turns_count");
    check_counter(operator_turns_count, "operator_turns_count");
    check_counter(customer_turns_count, "customer_turns_count");
    if (total_translation_time_seconds < 0.0) throw ValueError("total_translation_time_seconds cannot be negative.");
    std::int64_t sum = 0;
    // Signed overflow is undefined in C++, so the sum is made with a checked addition and an
    // overflow counts as a mismatch. With 2 operator and 3 customer turns, only a turns_count of 5
    // passes.
    if (__builtin_add_overflow(operator_turns_count, customer_turns_count, &sum) || turns_count != sum) {
        throw ValueError("turns_count must equal operator_turns_count plus customer_turns_count.");
    }
}

// Each field is checked for presence and kind first; negative values and sums that do not match
// are left to the constructor.
ConversationStatistics ConversationStatistics::from_dict(const Json& data) {
    if (!data.is_object()) throw TypeError("Conversation statistics must be a dictionary.");
    const Instant started_at = time_field(data, "started_at");
    const Instant last_activity_at = time_field(data, "last_activity_at");
    const std::int64_t turns = counter_field(data, "turns_count");
    const std::int64_t operator_turns = counter_field(data, "operator_turns_count");
    const std::int64_t customer_turns = counter_field(data, "customer_turns_count");
    const Json* total = data.contains("total_translation_time_seconds") ? &data.at("total_translation_time_seconds")
                                                                         : nullptr;
    // Accepts whole numbers as well as fractions, so a total written as 3 is read as 3.0.
    if (total == nullptr || !total->is_number()) throw TypeError("total_translation_time_seconds must be a number.");
    return ConversationStatistics(started_at, last_activity_at, turns, operator_turns, customer_turns,
                                  total->get<double>());
}

void ConversationStatistics::register_turn(std::string_view speaker, double translation_time_seconds) {
    // Strips blanks as well as folding case, so " Operator " counts as the operator.
    const std::string who = text::casefold(text::strip(speaker));
    if (who != "operator" && who != "customer") throw ValueError("speaker must be 'operator' or 'customer'.");
    if (translation_time_seconds < 0.0) throw ValueError("translation_time_seconds cannot be negative.");
    // Every check comes before this line, so a refused call leaves the counters and the last
    // activity time as they were.
    ++turns_count_;
    // Raises exactly one of the two speaker counters, which keeps their sum equal to turns_count_.
    ++(who == "operator" ? operator_turns_count_ : customer_turns_count_);
    total_translation_time_seconds_ += translation_time_seconds;
    touch();
}

void ConversationStatistics::touch() { last_activity_at_ = utc_now(); }

// The constructor does not compare the two times, and the wall clock can be set back, so the last
// activity may lie before the start; the result is then 0.0 instead of negative.
double ConversationStatistics::duration_seconds() const {
    return std::max(0.0, seconds_between(started_at_, last_activity_at_));
}

// Without turns the answer is 0.0, which avoids a division by zero. Three turns with 4.5 seconds
// in total give 1.5.
double ConversationStatistics::average_translation_time_seconds() const {
    return turns_count_ == 0 ? 0.0 : total_translation_time_seconds_ / static_cast<double>(turns_count_);
}

// The last two entries are derived, and from_dict does not read them, so changing them in stored
// data has no effect on a rebuilt object.
Json ConversationStatistics::to_dict() const {
    return Json{
        {"started_at", to_iso(started_at_)},
        {"last_activity_at", to_iso(last_activity_at_)},
        {"turns_count", turns_count_},
        {"operator_turns_count", operator_turns_count_},
        {"customer_turns_count", customer_turns_count_},
        {"total_translation_time_seconds", total_translation_time_seconds_},
        {"duration_seconds", duration_seconds()},
        {"average_translation_time_seconds", average_translation_time_seconds()},
    };
}

}  // namespace quorvel::domain
