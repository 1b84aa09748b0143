/*
 * Stores WhatsApp integrations in one SQLite table and rebuilds them from its rows. The
 * constructor creates the schema, so the other operations can rely on the table being there. A
 * save turns the entity into fifteen bound values, and a lookup goes the other way through
 * from_row(); both share one column list. Writes go through write_one(), which gives each its own
 * transaction and turns constraint violations into a ValueError.
 */
#include "infrastructure/whatsapp/sqlite_whatsapp_integration_repository.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "infrastructure/sqlite/codec.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::WhatsAppIntegration;

namespace {

// Runs at every construction, so each statement has IF NOT EXISTS. That also means a column added
// here does not reach a table that already exists; such a table needs an ALTER TABLE, as
// add_missing_columns() runs. The unique index on company_id is what limits a company to one
// integration.
constexpr sqlite::Sql kCreateSchema =
    "CREATE TABLE IF NOT EXISTS whatsapp_integrations ("
    " integration_id TEXT PRIMARY KEY,"
    " company_id TEXT NOT NULL,"
    " provider TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " business_account_id TEXT,"
    " phone_number_id TEXT,"
    " phone_number TEXT,"
    " display_name TEXT,"
    " messaging_enabled INTEGER NOT NULL DEFAULT 0,"
    " calling_enabled INTEGER NOT NULL DEFAULT 0,"
    " inbound_calling_enabled INTEGER NOT NULL DEFAULT 0,"
    " outbound_calling_enabled INTEGER NOT NULL DEFAULT 0,"
    " webhook_verified INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT,"
    " updated_at TEXT,"
    " FOREIGN KEY (company_id) REFERENCES companies (company_id) ON DELETE CASCADE"
    ");"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_whatsapp_integrations_company ON whatsapp_integrations (company_id);"
    "CREATE INDEX IF NOT EXISTS idx_whatsapp_integrations_waba ON whatsapp_integrations (business_account_id);"
    "CREATE INDEX IF NOT EXISTS idx_whatsapp_integrations_phone_number_id"
    " ON whatsapp_integrations (phone_number_id);";

// A macro, because Sql accepts only compile-time text and adjacent literals join at compile time.
// The order must match the value list in save(): integration_id is ?1 and updated_at is ?15.
// Reading does not depend on the order, since from_row() looks columns up by name.
#define QUORVEL_WHATSAPP_COLUMNS                                                                          \
    "integration_id, company_id, provider, status, business_account_id, phone_number_id, phone_number," \
    " display_name, messaging_enabled, calling_enabled, inbound_calling_enabled, outbound_calling_enabled," \
    " webhook_verified, created_at, updated_at"

// Used for whatever constraint a write breaks, since the translation does not look at the kind;
// hence the wording covers both a duplicate and bad data.
const std::string kIntegrityFailure =
    "Company already has a WhatsApp integration or the integration references invalid data.";

// An absent id stays an empty optional, which Value binds as NULL rather than as empty text.
template <class Id>
std::optional<std::string> id_text(const std::optional<Id>& id) {
    if (!id) return std::nullopt;
    return id->as_string();
}

// The inverse of id_text(): NULL becomes an absent id, and any other text goes through the
// constructor of Id.
template <class Id>
std::optional<Id> read_id(const sqlite::Row& row, std::string_view column) {
    const auto text = row.optional_text(column);
    if (!text) return std::nullopt;
    return Id(*text);
}

// A NULL in integration_id, company_id, provider or status raises a ValueError through
// Row::text(), whereas the optional ids, phone number and display name come back empty.
WhatsAppIntegration from_row(const sqlite::Row& row) {
    return WhatsAppIntegration(WhatsAppIntegration::Fields{
        .integration_id = domain::WhatsAppIntegrationId::restore(row.text("integration_id")),
        .company_id = row.text("company_id"),
        .provider = domain::enum_from_value<domain::WhatsAppProvider>(row.text("provider")),
        .status = domain::enum_from_value<domain::WhatsAppIntegrationStatus>(row.text("status")),
        .business_account_id = read_id<domain::WhatsAppBusinessAccountId>(row, "business_account_id"),
        .phone_number_id = read_id<domain::WhatsAppPhoneNumberId>(row, "phone_number_id"),
        .phone_number = row.optional_text("phone_number"),
        .display_name = row.optional_text("display_name"),
        .messaging_enabled = sqlite::read_flag(row, "messaging_enabled"),
        .calling_enabled = sqlite::read_flag(row, "calling_enabled"),
        .inbound_calling_enabled = sqlite::read_flag(row, "inbound_calling_enabled"),
        .outbound_calling_enabled = sqlite::read_flag(row, "outbound_calling_enabled"),
        .webhook_verified = sqlite::read_flag(row, "webhook_verified"),
        .created_at = sqlite::read_optional_instant(row, "created_at"),
        .updated_at = sqlite::read_optional_instant(row, "updated_at"),
    });
}

}  // namespace

SQLiteWhatsAppIntegrationRepository::SQLiteWhatsAppIntegrationRepository(const std::filesystem::path& database_path,
                                                                         std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    // The table and its indexes are created in one transaction, so a failure part-way leaves none
    // of them behind.
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) { c.execute(kCreateSchema); });
}

// The upsert handles a conflict on integration_id only. Saving a new id for a company that already
// has a row hits the unique index instead and ends as the ValueError. Since created_at is left out
// of the update, a row first stored with NULL there keeps NULL even if a later save carries a
// time.
void SQLiteWhatsAppIntegrationRepository::save(const WhatsAppIntegration& i) {
    std::lock_guard lock(mutex_);
    // The first creation time stays whatever a later save carries.
    sqlite::write_one(db_,
                      "INSERT INTO whatsapp_integrations (" QUORVEL_WHATSAPP_COLUMNS
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)"
                      " ON CONFLICT (integration_id) DO UPDATE SET company_id = excluded.company_id,"
                      " provider = excluded.provider, status = excluded.status,"
                      " business_account_id = excluded.business_account_id,"
                      " phone_number_id = excluded.phone_number_id, phone_number = excluded.phone_number,"
                      " display_name = excluded.display_name, messaging_enabled = excluded.messaging_enabled,"
                      " calling_enabled = excluded.calling_enabled,"
                      " inbound_calling_enabled = excluded.inbound_calling_enabled,"
                      " outbound_calling_enabled = excluded.outbound_calling_enabled,"
                      " webhook_verified = excluded.webhook_verified, updated_at = excluded.updated_at",
                      {i.integration_id().value(), i.company_id(), domain::to_string(i.provider()),
                       domain::to_string(i.status()), id_text(i.business_account_id()), id_text(i.phone_number_id()),
                       i.phone_number(), i.display_name(), i.messaging_enabled(), i.calling_enabled(),
                       i.inbound_calling_enabled(), i.outbound_calling_enabled(), i.webhook_verified(), i.created_at(),
                       i.updated_at()},
                      kIntegrityFailure);
}

std::optional<WhatsAppIntegration> SQLiteWhatsAppIntegrationRepository::get_by_company_id(
    std::string_view company_id) const {
    const std::string id = text::strip(company_id);
    // An id that strips to nothing is a caller's error, kept apart from the empty result that
    // means the company has no integration. It is refused before the lock is taken or a connection
    // opened.
    if (id.empty()) throw ValueError("company_id cannot be empty.");
    std::lock_guard lock(mutex_);
    // The unique index allows at most one match, so the ordering and limit matter only if that
    // index is absent; then the row with the lowest rowid is chosen.
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_WHATSAPP_COLUMNS
                               " FROM whatsapp_integrations WHERE company_id = ?1 ORDER BY rowid LIMIT 1",
                               {id}, from_row);
}

bool SQLiteWhatsAppIntegrationRepository::delete_integration(const domain::WhatsAppIntegrationId& integration_id) {
    std::lock_guard lock(mutex_);
    // The id is the primary key, so the count is 1 when the row existed and 0 when it did not;
    // deleting an unknown id therefore returns false instead of throwing.
    return sqlite::write_one(db_, "DELETE FROM whatsapp_integrations WHERE integration_id = ?1",
                             {integration_id.value()}, kIntegrityFailure) > 0;
}

}  // namespace quorvel::infrastructure
