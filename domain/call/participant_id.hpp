#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace quorvel::domain {

// A participant's identity within one call; the same person gets a new id in every call.
class ParticipantId {
public:
    explicit ParticipantId(Uuid value) noexcept : value_(value) {}

    static ParticipantId create() { return ParticipantId(Uuid::random_v4()); }
    static ParticipantId restore(const Uuid& value) noexcept { return ParticipantId(value); }
    // Any written form of a UUID; ValueError "Participant ID cannot be empty." or
    // "Participant ID must contain a valid UUID.".
    static ParticipantId restore(std::string_view text);

    const Uuid& value() const noexcept { return value_; }
    std::string as_string() const { return value_.to_string(); }
    std::string to_string() const { return value_.to_string(); }

    auto operator<=>(const ParticipantId&) const = default;

private:
    Uuid value_;
};

}  // namespace quorvel::domain

template <>
struct std::hash<quorvel::domain::ParticipantId> {
    std::size_t operator()(const quorvel::domain::ParticipantId& id) const noexcept {
        return std::hash<quorvel::Uuid>{}(id.value());
    }
};
