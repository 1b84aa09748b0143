/*
 * Restores an integration id from text, giving blank input its own error before the UUID parser
 * sees it.
 */
#include "domain/whatsapp/whatsapp_integration_id.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

WhatsAppIntegrationId WhatsAppIntegrationId::restore(std::string_view text) {
    const std::string stripped = text::strip(text);
    if (stripped.empty()) throw ValueError("value cannot be empty.");
    return WhatsAppIntegrationId(Uuid::parse(stripped));
}

}  // namespace quorvel::domain
