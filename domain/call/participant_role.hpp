#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::domain {

// The part a participant plays in a call. One operator, one client and one assistant at most per
// call; any number of observers, who listen but have no speech stream of their own.
class ParticipantRole {
public:
    enum Value : std::uint8_t { OPERATOR, CLIENT, ASSISTANT, OBSERVER };

    constexpr ParticipantRole(Value value) noexcept : value_(value) {}

    // Reads "operator", "Customer", "AI-Assistant", "наблюдатель", ...; ValueError for anything else.
    static ParticipantRole from_value(std::string_view text);

    constexpr operator Value() const noexcept { return value_; }
    std::string_view value() const noexcept;

    bool is_operator() const noexcept { return value_ == OPERATOR; }
    bool is_client() const noexcept { return value_ == CLIENT; }
    bool is_assistant() const noexcept { return value_ == ASSISTANT; }
    bool is_observer() const noexcept { return value_ == OBSERVER; }

private:
    Value value_;
};

}  // namespace quorvel::domain
