#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace quorvel::domain {

// Identity of a conversation, kept apart from user, call and participant ids by its type.
class ConversationId {
public:
    explicit ConversationId(const Uuid& value) : value_(value) {}

    static ConversationId create() { return ConversationId(Uuid::random_v4()); }
    static ConversationId restore(const Uuid& value) { return ConversationId(value); }
    // Stored text in any accepted UUID form, blanks around it ignored; blank text and text that
    // is not a UUID are ValueErrors.
    static ConversationId restore(std::string_view value);

    const Uuid& value() const { return value_; }
    std::string as_string() const { return value_.to_string(); }
    std::string to_string() const { return as_string(); }

    auto operator<=>(const ConversationId&) const = default;

private:
    Uuid value_;
};

}  // namespace quorvel::domain

template <>
struct std::hash<quorvel::domain::ConversationId> {
    std::size_t operator()(const quorvel::domain::ConversationId& id) const noexcept {
        return std::hash<quorvel::Uuid>{}(id.value());
    }
};
