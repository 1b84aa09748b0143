#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace quorvel::domain {

// Counters of a conversation's finished turns. The turn count always equals the operator's plus
// the customer's turns.
class ConversationStatistics {
public:
    // Both times default to one and the same "now". Negative counters or time, and counters that
    // do not add up, are ValueErrors.
    explicit ConversationStatistics(std::optional<Instant> started_at = std::nullopt,
                                    std::optional<Instant> last_activity_at = std::nullopt,
                                    std::int64_t turns_count = 0, std::int64_t operator_turns_count = 0,
                                    std::int64_t customer_turns_count = 0,
                                    double total_translation_time_seconds = 0.0);

    // Rebuilds statistics from their dictionary form; the derived keys are ignored. Values of the
    // wrong JSON kind are TypeErrors, times without an offset ValueErrors.
    static ConversationStatistics from_dict(const Json& data);

    // speaker is "operator" or "customer" in any letter case; the time must not be negative.
    // Nothing is counted unless both are valid.
    void register_turn(std::string_view speaker, double translation_time_seconds = 0.0);
    void touch();

    Instant started_at() const { return started_at_; }
    Instant last_activity_at() const { return last_activity_at_; }
    std::int64_t turns_count() const { return turns_count_; }
    std::int64_t operator_turns_count() const { return operator_turns_count_; }
    std::int64_t customer_turns_count() const { return customer_turns_count_; }
    double total_translation_time_seconds() const { return total_translation_time_seconds_; }

    // Up to the last activity, not up to now; never negative.
    double duration_seconds() const;
    double average_translation_time_seconds() const;

    Json to_dict() const;

    bool operator==(const ConversationStatistics&) const = default;

private:
    Instant started_at_;
    Instant last_activity_at_;
    std::int64_t turns_count_;
    std::int64_t operator_turns_count_;
    std::int64_t customer_turns_count_;
    double total_translation_time_seconds_;
};

}  // namespace quorvel::domain
