#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "domain/whatsapp/whatsapp_integration_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// WhatsApp integrations in the table whatsapp_integrations of the server's database file, one per
// company (a unique index) and tied to the company's row (deleted with it). The companies table
// must exist before the first write. Each operation opens a connection of its own and runs wholly
// under the instance's lock.
class SQLiteWhatsAppIntegrationRepository final : public domain::WhatsAppIntegrationRepository {
public:
    // Resolves the path, creates its directory and the table with its indexes if they are missing.
    explicit SQLiteWhatsAppIntegrationRepository(const std::filesystem::path& database_path,
                                                 std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    // Inserts, or updates every column but the id and the first creation time. A second integration
    // for a company, or an unknown company, is a ValueError "Company already has a WhatsApp
    // integration or the integration references invalid data.".
    void save(const domain::WhatsAppIntegration& integration) override;
    std::optional<domain::WhatsAppIntegration> get_by_company_id(std::string_view company_id) const override;
    bool delete_integration(const domain::WhatsAppIntegrationId& integration_id) override;

private:
    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
