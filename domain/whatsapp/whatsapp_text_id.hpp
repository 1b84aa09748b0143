#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

// An identifier that WhatsApp Business issues, kept as its text. Each kind is a type of its own, so
// an account id can never be mistaken for a phone-number id with the same text.
template <class Kind>
class WhatsAppTextId {
public:
    // Trimmed; ValueError "value cannot be empty.".
    explicit WhatsAppTextId(std::string_view value) : value_(text::strip(value)) {
        if (value_.empty()) throw ValueError("value cannot be empty.");
    }

    const std::string& as_string() const { return value_; }

    bool operator==(const WhatsAppTextId&) const = default;

private:
    std::string value_;
};

template <class Kind>
std::ostream& operator<<(std::ostream& out, const WhatsAppTextId<Kind>& id) {
    return out << id.as_string();
}

struct WhatsAppBusinessAccountKind;
struct WhatsAppPhoneNumberKind;
using WhatsAppBusinessAccountId = WhatsAppTextId<WhatsAppBusinessAccountKind>;
using WhatsAppPhoneNumberId = WhatsAppTextId<WhatsAppPhoneNumberKind>;

}  // namespace quorvel::domain
