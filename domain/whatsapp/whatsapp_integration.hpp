#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "domain/whatsapp/whatsapp_integration_id.hpp"
#include "domain/whatsapp/whatsapp_integration_status.hpp"
#include "domain/whatsapp/whatsapp_provider.hpp"
#include "domain/whatsapp/whatsapp_text_id.hpp"

namespace quorvel::domain {

// A company's WhatsApp Business integration. The server talks to no WhatsApp service, so the only
// integration it makes is a pending one; the account fields are there for a connected one.
class WhatsAppIntegration {
public:
    struct Fields {
        WhatsAppIntegrationId integration_id{Uuid{}};
        std::string company_id;
        WhatsAppProvider provider = WhatsAppProvider::META_DIRECT;
        WhatsAppIntegrationStatus status = WhatsAppIntegrationStatus::PENDING;
        std::optional<WhatsAppBusinessAccountId> business_account_id;
        std::optional<WhatsAppPhoneNumberId> phone_number_id;
        std::optional<std::string> phone_number;
        std::optional<std::string> display_name;
        bool messaging_enabled = false;
        bool calling_enabled = false;
        bool inbound_calling_enabled = false;
        bool outbound_calling_enabled = false;
        bool webhook_verified = false;
        std::optional<Instant> created_at;
        std::optional<Instant> updated_at;

        bool operator==(const Fields&) const = default;
    };

    // The company id and the two texts are trimmed (a blank text becomes absent). ValueError:
    // "company_id cannot be empty.", "Inbound/outbound calling cannot be enabled when
    // calling_enabled is False.".
    explicit WhatsAppIntegration(Fields fields);

    // A fresh id, status pending, nothing connected, every flag false, both times now.
    static WhatsAppIntegration create_pending(std::string_view company_id,
                                              WhatsAppProvider provider = WhatsAppProvider::META_DIRECT,
                                              const WallClock& clock = SystemWallClock::instance());

    const Fields& fields() const { return f_; }
    const WhatsAppIntegrationId& integration_id() const { return f_.integration_id; }
    const std::string& company_id() const { return f_.company_id; }
    WhatsAppProvider provider() const { return f_.provider; }
    WhatsAppIntegrationStatus status() const { return f_.status; }
    const std::optional<WhatsAppBusinessAccountId>& business_account_id() const { return f_.business_account_id; }
    const std::optional<WhatsAppPhoneNumberId>& phone_number_id() const { return f_.phone_number_id; }
    const std::optional<std::string>& phone_number() const { return f_.phone_number; }
    const std::optional<std::string>& display_name() const { return f_.display_name; }
    bool messaging_enabled() const { return f_.messaging_enabled; }
    bool calling_enabled() const { return f_.calling_enabled; }
    bool inbound_calling_enabled() const { return f_.inbound_calling_enabled; }
    bool outbound_calling_enabled() const { return f_.outbound_calling_enabled; }
    bool webhook_verified() const { return f_.webhook_verified; }
    const std::optional<Instant>& created_at() const { return f_.created_at; }
    const std::optional<Instant>& updated_at() const { return f_.updated_at; }

    bool is_connected() const { return domain::is_connected(f_.status); }
    // Connected, calling enabled, and both WhatsApp identifiers known.
    bool is_ready_for_calls() const;

    bool operator==(const WhatsAppIntegration&) const = default;

private:
    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const WhatsAppIntegration& integration);

}  // namespace quorvel::domain
