#pragma once

#include <optional>
#include <string_view>

#include "domain/whatsapp/whatsapp_integration.hpp"

namespace quorvel::domain {

// Storage of WhatsApp integrations: at most one per company; a second one is refused with a
// ValueError.
class WhatsAppIntegrationRepository {
public:
    virtual ~WhatsAppIntegrationRepository() = default;

    // Creates the record, or replaces the one with the same id.
    virtual void save(const WhatsAppIntegration& integration) = 0;
    // The company id is trimmed; ValueError "company_id cannot be empty.".
    virtual std::optional<WhatsAppIntegration> get_by_company_id(std::string_view company_id) const = 0;
    // Whether there was a record to remove.
    virtual bool delete_integration(const WhatsAppIntegrationId& integration_id) = 0;
};

}  // namespace quorvel::domain
