#pragma once

#include <compare>
#include <functional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace quorvel::domain {

// A call's identity. Its canonical text is the key under which the registry, the call store, the
// phone bridges and the log lines know the call.
class CallId {
public:
    explicit CallId(Uuid value) noexcept : value_(value) {}

    static CallId create() { return CallId(Uuid::random_v4()); }
    static CallId restore(const Uuid& value) noexcept { return CallId(value); }
    // Any written form of a UUID; ValueError "Call ID cannot be empty." or
    // "Call ID must contain a valid UUID.".
    static CallId restore(std::string_view text);

    const Uuid& value() const noexcept { return value_; }
    std::string as_string() const { return value_.to_string(); }
    std::string to_string() const { return value_.to_string(); }

    auto operator<=>(const CallId&) const = default;

private:
    Uuid value_;
};

}  // namespace quorvel::domain

template <>
struct std::hash<quorvel::domain::CallId> {
    std::size_t operator()(const quorvel::domain::CallId& id) const noexcept {
        return std::hash<quorvel::Uuid>{}(id.value());
    }
};
