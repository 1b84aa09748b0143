#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace quorvel::domain {

class WhatsAppIntegrationId {
public:
    explicit WhatsAppIntegrationId(Uuid value) noexcept : value_(value) {}

    static WhatsAppIntegrationId create() { return WhatsAppIntegrationId(Uuid::random_v4()); }
    static WhatsAppIntegrationId restore(const Uuid& value) noexcept { return WhatsAppIntegrationId(value); }
    // Trimmed, then any written form of a UUID. ValueError "value cannot be empty." or the UUID
    // parser's own message.
    static WhatsAppIntegrationId restore(std::string_view text);

    const Uuid& value() const noexcept { return value_; }
    std::string as_string() const { return value_.to_string(); }

    auto operator<=>(const WhatsAppIntegrationId&) const = default;

private:
    Uuid value_;
};

}  // namespace quorvel::domain
