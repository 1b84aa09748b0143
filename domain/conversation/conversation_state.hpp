/*
 * Wraps a three-valued enum in a small value type with named constants, tests and text conversion.
 * Text comes in through from_value and goes out through value, and the rest works on the stored
 * Kind. Moves between states are not checked here; that is left to the code that holds the state.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::domain {

// Whether a conversation runs, is paused, or has finished for good.
class ConversationState {
public:
    enum class Kind : std::uint8_t { active, paused, finished };

    // Deliberately usable as an implicit conversion, so a Kind, such as an element of all(), can
    // be passed where a ConversationState is expected.
    constexpr ConversationState(Kind kind) : kind_(kind) {}

    static const ConversationState ACTIVE;
    static const ConversationState PAUSED;
    static const ConversationState FINISHED;

    static constexpr std::array<Kind, 3> all() { return {Kind::active, Kind::paused, Kind::finished}; }

    // Trims and case-folds, then reads English and Russian names ("completed", "завершён" ...).
    static ConversationState from_value(std::string_view value);
    // Lets a caller pass a ready state where text is also accepted; it comes back unchanged.
    static ConversationState from_value(ConversationState state) { return state; }

    constexpr Kind kind() const { return kind_; }
    std::string_view value() const;  // "active", "paused" or "finished"
    std::string to_string() const { return std::string(value()); }

    constexpr bool is_active() const { return kind_ == Kind::active; }
    constexpr bool is_paused() const { return kind_ == Kind::paused; }
    constexpr bool is_finished() const { return kind_ == Kind::finished; }

    constexpr bool operator==(const ConversationState&) const = default;

private:
    Kind kind_;
};

// Defined after the class because a constexpr object needs a complete type; inline allows the
// definitions to sit in a header included by many sources.
inline constexpr ConversationState ConversationState::ACTIVE{ConversationState::Kind::active};
inline constexpr ConversationState ConversationState::PAUSED{ConversationState::Kind::paused};
inline constexpr ConversationState ConversationState::FINISHED{ConversationState::Kind::finished};

}  // namespace quorvel::domain
