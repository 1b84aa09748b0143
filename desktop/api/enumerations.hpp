/*
 * Defines the enumerations and, for each, a compile-time table pairing members with their texts.
 * Two function templates search that table in opposite directions, so one entry serves both
 * writing and reading. A lookup that finds nothing throws ValueError with the enumeration's name
 * in the message.
 */
#pragma once

// The API's status and role values. Each member carries its lower-case text, which is what travels
// in JSON both ways; reading is exact (case-sensitive), so a value the desktop does not know fails
// the record instead of being guessed.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"

namespace quorvel::desktop {

// A member added to one of these enumerations also needs a pair in its table below. The compiler
// does not notice a missing pair; `enum_value` then throws for that member, and `enum_from_value`
// cannot produce it.
enum class CompanyStatus { ACTIVE, SUSPENDED, ARCHIVED };
enum class CompanyLicenseType { TRIAL, MONTHLY, ANNUAL, ENTERPRISE, PARTNER, LIFETIME };
enum class PlatformUserRole { COMPANY_ADMINISTRATOR, SUPERVISOR, OPERATOR };
// Has the same members as CompanyStatus but stays a separate type, so the compiler rejects one
// where the other is expected.
enum class PlatformUserStatus { ACTIVE, SUSPENDED, ARCHIVED };
enum class SipTransport { UDP, TCP, TLS, WS, WSS };
enum class SipProviderStatus { ACTIVE, SUSPENDED, ARCHIVED };
enum class SipAccountStatus { ACTIVE, SUSPENDED, ARCHIVED };
enum class SipRegistrationState { OFFLINE, REGISTERING, REGISTERED, FAILED };
enum class WhatsAppIntegrationStatus { PENDING, CONNECTED, DISABLED, ERROR };
enum class WhatsAppProvider { META_DIRECT, TWILIO };
// The spelling of the texts matters as well: "cancelled" is read, while "canceled" is refused.
enum class InvitationStatus { PENDING, ACCEPTED, CANCELLED, EXPIRED };

// Declared without a body, so using the lookups with an enumeration that has no table fails at
// compile time instead of at run time.
template <typename E>
struct EnumValues;

// The table is a variadic argument because the preprocessor splits arguments at commas even inside
// braces; `__VA_ARGS__` puts the pieces back together with their commas. `std::to_array` deduces
// the length, so adding a pair needs no count to be updated. The macro must be used inside this
// namespace, where the primary template lives, and is undefined after the last table.
#define QUORVEL_DESKTOP_ENUM_VALUES(Type, Name, ...)                                    \
    template <>                                                                          \
    struct EnumValues<Type> {                                                            \
        static constexpr std::string_view name = Name;                                   \
        static constexpr auto values = std::to_array<std::pair<Type, std::string_view>>(__VA_ARGS__); \
    };

// The outer braces form the array and each inner pair one entry. Texts must stay unique within a
// table, since reading returns the first match and a second member with the same text could never
// be read back.
QUORVEL_DESKTOP_ENUM_VALUES(CompanyStatus, "CompanyStatus",
                            {{CompanyStatus::ACTIVE, "active"}, {CompanyStatus::SUSPENDED, "suspended"},
                             {CompanyStatus::ARCHIVED, "archived"}})
QUORVEL_DESKTOP_ENUM_VALUES(CompanyLicenseType, "CompanyLicenseType",
                            {{CompanyLicenseType::TRIAL, "trial"}, {CompanyLicenseType::MONTHLY, "monthly"},
                             {CompanyLicenseType::ANNUAL, "annual"}, {CompanyLicenseType::ENTERPRISE, "enterprise"},
                             {CompanyLicenseType::PARTNER, "partner"}, {CompanyLicenseType::LIFETIME, "lifetime"}})
QUORVEL_DESKTOP_ENUM_VALUES(PlatformUserRole, "PlatformUserRole",
                            {{PlatformUserRole::COMPANY_ADMINISTRATOR, "company_administrator"},
                             {PlatformUserRole::SUPERVISOR, "supervisor"}, {PlatformUserRole::OPERATOR, "operator"}})
QUORVEL_DESKTOP_ENUM_VALUES(PlatformUserStatus, "PlatformUserStatus",
                            {{PlatformUserStatus::ACTIVE, "active"}, {PlatformUserStatus::SUSPENDED, "suspended"},
                             {PlatformUserStatus::ARCHIVED, "archived"}})
QUORVEL_DESKTOP_ENUM_VALUES(SipTransport, "SipTransport",
                            {{SipTransport::UDP, "udp"}, {SipTransport::TCP, "tcp"}, {SipTransport::TLS, "tls"},
                             {SipTransport::WS, "ws"}, {SipTransport::WSS, "wss"}})
QUORVEL_DESKTOP_ENUM_VALUES(SipProviderStatus, "SipProviderStatus",
                            {{SipProviderStatus::ACTIVE, "active"}, {SipProviderStatus::SUSPENDED, "suspended"},
                             {SipProviderStatus::ARCHIVED, "archived"}})
QUORVEL_DESKTOP_ENUM_VALUES(SipAccountStatus, "SipAccountStatus",
                            {{SipAccountStatus::ACTIVE, "active"}, {SipAccountStatus::SUSPENDED, "suspended"},
                             {SipAccountStatus::ARCHIVED, "archived"}})
QUORVEL_DESKTOP_ENUM_VALUES(SipRegistrationState, "SipRegistrationState",
                            {{SipRegistrationState::OFFLINE, "offline"},
                             {SipRegistrationState::REGISTERING, "registering"},
                             {SipRegistrationState::REGISTERED, "registered"}, {SipRegistrationState::FAILED, "failed"}})
QUORVEL_DESKTOP_ENUM_VALUES(WhatsAppIntegrationStatus, "WhatsAppIntegrationStatus",
                            {{WhatsAppIntegrationStatus::PENDING, "pending"},
                             {WhatsAppIntegrationStatus::CONNECTED, "connected"},
                             {WhatsAppIntegrationStatus::DISABLED, "disabled"}, {WhatsAppIntegrationStatus::ERROR, "error"}})
QUORVEL_DESKTOP_ENUM_VALUES(WhatsAppProvider, "WhatsAppProvider",
                            {{WhatsAppProvider::META_DIRECT, "meta_direct"}, {WhatsAppProvider::TWILIO, "twilio"}})
QUORVEL_DESKTOP_ENUM_VALUES(InvitationStatus, "InvitationStatus",
                            {{InvitationStatus::PENDING, "pending"}, {InvitationStatus::ACCEPTED, "accepted"},
                             {InvitationStatus::CANCELLED, "cancelled"}, {InvitationStatus::EXPIRED, "expired"}})

#undef QUORVEL_DESKTOP_ENUM_VALUES

// The member's text value.
template <typename E>
std::string_view enum_value(E member) {
    // A linear search, so the order of the pairs need not follow the declaration order of the
    // members.
    for (const auto& [candidate, text] : EnumValues<E>::values) {
        if (candidate == member) return text;
    }
    // Reached for a value without a pair, such as an integer cast to the enumeration outside its
    // named members.
    throw ValueError(std::string(EnumValues<E>::name) + " has no such member.");
}

// The member whose text equals `value` exactly; any other text is a ValueError.
template <typename E>
E enum_from_value(std::string_view value) {
    // The same table searched by text: "udp" gives SipTransport::UDP, whereas "UDP", " udp" and
    // empty text match nothing and fall through to the error.
    for (const auto& [member, text] : EnumValues<E>::values) {
        if (text == value) return member;
    }
    // Quotes the refused text, so "foo" read as a SipTransport reports "'foo' is not a valid
    // SipTransport."
    throw ValueError("'" + std::string(value) + "' is not a valid " + std::string(EnumValues<E>::name) + ".");
}

}  // namespace quorvel::desktop
