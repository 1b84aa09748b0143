/*
 * Keeps the rules of a company's WhatsApp integration and prints it field by field. Pending
 * integrations go through the same constructor as others, so the trimming and the flag check
 * cannot be bypassed by that route.
 */
#include "domain/whatsapp/whatsapp_integration.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

// The checks work on the member after the move; a throw here means that no object comes into
// being.
WhatsAppIntegration::WhatsAppIntegration(Fields fields) : f_(std::move(fields)) {
    f_.company_id = text::strip(f_.company_id);
    if (f_.company_id.empty()) throw ValueError("company_id cannot be empty.");
    f_.phone_number = rules::optional_stripped(f_.phone_number);
    f_.display_name = rules::optional_stripped(f_.display_name);
    // The rule runs one way: calling may be enabled with both directions off, but neither
    // direction may be on without it.
    if ((f_.inbound_calling_enabled || f_.outbound_calling_enabled) && !f_.calling_enabled) {
        throw ValueError("Inbound/outbound calling cannot be enabled when calling_enabled is False.");
    }
}

WhatsAppIntegration WhatsAppIntegration::create_pending(std::string_view company_id, WhatsAppProvider provider,
                                                        const WallClock& clock) {
    // Read once, so that created_at and updated_at are equal in a new record.
    const Instant now = clock.now();
    return WhatsAppIntegration(Fields{
        .integration_id = WhatsAppIntegrationId::create(),
        .company_id = std::string(company_id),
        .provider = provider,
        .status = WhatsAppIntegrationStatus::PENDING,
        .created_at = now,
        .updated_at = now,
    });
}

// The inbound and outbound flags are not consulted, so true does not mean that either direction is
// enabled.
bool WhatsAppIntegration::is_ready_for_calls() const {
    return is_connected() && f_.calling_enabled && f_.business_account_id.has_value() &&
           f_.phone_number_id.has_value();
}

std::ostream& operator<<(std::ostream& out, const WhatsAppIntegration& i) {
    // Generic because the two optional ids have different types; an absent id stays absent instead
    // of becoming empty text.
    const auto text_of = [](const auto& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        return id->as_string();
    };
    RecordPrinter(out, "WhatsAppIntegration")
        .field("integration_id", i.integration_id().value())
        .field("company_id", i.company_id())
        .field("provider", i.provider())
        .field("status", i.status())
        .field("business_account_id", text_of(i.business_account_id()))
        .field("phone_number_id", text_of(i.phone_number_id()))
        .field("phone_number", i.phone_number())
        .field("display_name", i.display_name())
        .field("messaging_enabled", i.messaging_enabled())
        .field("calling_enabled", i.calling_enabled())
        .field("inbound_calling_enabled", i.inbound_calling_enabled())
        .field("outbound_calling_enabled", i.outbound_calling_enabled())
        .field("webhook_verified", i.webhook_verified())
        .field("created_at", i.created_at())
        .field("updated_at", i.updated_at());
    return out;
}

}  // namespace quorvel::domain
