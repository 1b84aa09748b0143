#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "common/clock.hpp"
#include "domain/whatsapp/whatsapp_integration.hpp"
#include "domain/whatsapp/whatsapp_integration_repository.hpp"

namespace quorvel::application {

// A company's WhatsApp integration as its administrators manage it: create a pending one, read it,
// remove it. Keeps no state besides its store and takes no lock: the store's rule of one record per
// company settles two creations that race.
class WhatsAppIntegrationService {
public:
    // A null repository is a TypeError "repository must implement WhatsAppIntegrationRepository.".
    explicit WhatsAppIntegrationService(std::shared_ptr<domain::WhatsAppIntegrationRepository> repository,
                                        const WallClock& clock = SystemWallClock::instance());

    // The company id is trimmed. ValueError "company_id cannot be empty.", or "Company already has a
    // WhatsApp integration." when it has one; the store's ValueError when it refuses the record (a
    // creation that lost a race, a company that does not exist).
    domain::WhatsAppIntegration create_pending(std::string_view company_id,
                                               domain::WhatsAppProvider provider = domain::WhatsAppProvider::META_DIRECT);

    // The company id is trimmed; ValueError "company_id cannot be empty.".
    std::optional<domain::WhatsAppIntegration> get_for_company(std::string_view company_id) const;

    // Whether a record was removed.
    bool delete_integration(const domain::WhatsAppIntegrationId& integration_id);

private:
    std::shared_ptr<domain::WhatsAppIntegrationRepository> repository_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
