/*
 * Keeps SIP providers in one SQLite table and rebuilds domain objects from its rows. Each provider
 * is written with its name and with a key that sip_provider_name_key derives from it; uniqueness
 * within a company and get_by_name both work on that key, so writes and lookups have to derive it
 * alike. The constructor creates the table and then adds later columns, before a method can use
 * them.
 */
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"

#include "infrastructure/sqlite/codec.hpp"
#include "infrastructure/sqlite/queries.hpp"
#include "infrastructure/sqlite/schema.hpp"

namespace quorvel::infrastructure {

using domain::SipProvider;
using domain::SipTransport;

namespace {

// The checks apply to every write: port 0 and 65536 fail, 1 and 65535 pass. A new transport or
// status has to be added to its list here, yet a table that already exists keeps its old checks,
// because IF NOT EXISTS skips it.
constexpr sqlite::Sql CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS sip_providers ("
    " provider_id TEXT PRIMARY KEY,"
    " company_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " normalized_name TEXT NOT NULL,"
    " host TEXT NOT NULL,"
    " port INTEGER NOT NULL,"
    " transport TEXT NOT NULL,"
    " registration_transport TEXT,"
    " call_transport TEXT,"
    " outbound_proxy TEXT,"
    " realm TEXT,"
    " registration_required INTEGER NOT NULL,"
    " status TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " CHECK (port >= 1 AND port <= 65535),"
    " CHECK (registration_required IN (0, 1)),"
    " CHECK (transport IN ('udp', 'tcp', 'tls', 'ws', 'wss')),"
    " CHECK (status IN ('active', 'suspended', 'archived')),"
    " UNIQUE (company_id, normalized_name)"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_sip_providers_company_id ON sip_providers (company_id);"
    "CREATE INDEX IF NOT EXISTS idx_sip_providers_status ON sip_providers (status);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sip_providers_company_name ON sip_providers (company_id, normalized_name);";

// Every column of the record, in table order; normalized_name is written but never read back.
#define QUORVEL_SIP_PROVIDER_COLUMNS                                                                  \
    "provider_id, company_id, name, host, port, transport, registration_transport, call_transport, " \
    "outbound_proxy, realm, registration_required, status, created_at, updated_at"

// Passes NULL on as an empty optional before enum_from_value sees it, so no transport is invented
// for a row without one.
std::optional<SipTransport> read_optional_transport(const sqlite::Row& row, std::string_view column) {
    auto text = row.optional_text(column);
    if (!text) return std::nullopt;
    return domain::enum_from_value<SipTransport>(*text);
}

// The reverse of read_optional_transport: an empty optional is bound as NULL, so a choice that was
// never made reads back as absent and not as some default.
std::optional<std::string> transport_text(const std::optional<SipTransport>& t) {
    if (!t) return std::nullopt;
    return std::string(domain::to_string(*t));
}

// Columns are fetched by name, but the initialisers have to keep the order in which Fields
// declares them. The cast of port to int loses nothing, as the table admits only 1 to 65535.
SipProvider from_row(const sqlite::Row& row) {
    return SipProvider(SipProvider::Fields{
        .provider_id = sqlite::read_uuid(row, "provider_id"),
        .company_id = sqlite::read_uuid(row, "company_id"),
        .name = row.text("name"),
        .host = row.text("host"),
        .port = static_cast<int>(row.integer("port")),
        .transport = domain::enum_from_value<SipTransport>(row.text("transport")),
        .registration_transport = read_optional_transport(row, "registration_transport"),
        .call_transport = read_optional_transport(row, "call_transport"),
        .outbound_proxy = row.optional_text("outbound_proxy"),
        .realm = row.optional_text("realm"),
        .registration_required = sqlite::read_flag(row, "registration_required"),
        .status = domain::enum_from_value<domain::SipProviderStatus>(row.text("status")),
        .created_at = sqlite::read_instant(row, "created_at"),
        .updated_at = sqlite::read_instant(row, "updated_at"),
    });
}

}  // namespace

SQLiteSipProviderRepository::SQLiteSipProviderRepository(const std::filesystem::path& database_path,
                                                         std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) {
        // This can run before the columns below exist because its indexes do not name them; an
        // index on call_transport placed here would fail on a table that lacks it. The added
        // columns allow NULL, so stored rows need no default.
        c.execute(CREATE_SCHEMA);
        // Files made before per-purpose transports existed gain them after updated_at.
        sqlite::add_missing_columns(
            c, "sip_providers",
            {{"registration_transport", "ALTER TABLE sip_providers ADD COLUMN registration_transport TEXT"},
             {"call_transport", "ALTER TABLE sip_providers ADD COLUMN call_transport TEXT"}});
    });
}

void SQLiteSipProviderRepository::add(const SipProvider& p) {
    std::lock_guard lock(mutex_);
    // Lists its columns in full, since the shared list leaves out normalized_name: 15 values are
    // written against 14 columns read. The key is the fourth, right after the name.
    sqlite::write_one(db_,
                      "INSERT INTO sip_providers (provider_id, company_id, name, normalized_name, host, port, transport,"
                      " registration_transport, call_transport, outbound_proxy, realm, registration_required, status,"
                      " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
                      {p.provider_id(), p.company_id(), p.name(), domain::sip_provider_name_key(p.name()), p.host(),
                       p.port(), domain::to_string(p.transport()), transport_text(p.registration_transport()),
                       transport_text(p.call_transport()), p.outbound_proxy(), p.realm(), p.registration_required(),
                       domain::to_string(p.status()), p.created_at(), p.updated_at()},
                      "SIP provider already exists.");
}

// Changes the row in place. INSERT OR REPLACE would first delete it, and the cascade on
// sip_accounts would then delete the provider's accounts.
void SQLiteSipProviderRepository::update(const SipProvider& p) {
    std::lock_guard lock(mutex_);
    // The key is recomputed with the name, otherwise a renamed provider would still be found under
    // its old name. A row does not clash with itself, so saving it under its present name works.
    int changed = sqlite::write_one(
        db_,
        "UPDATE sip_providers SET company_id = ?2, name = ?3, normalized_name = ?4, host = ?5, port = ?6,"
        " transport = ?7, registration_transport = ?8, call_transport = ?9, outbound_proxy = ?10, realm = ?11,"
        " registration_required = ?12, status = ?13, updated_at = ?14 WHERE provider_id = ?1",
        {p.provider_id(), p.company_id(), p.name(), domain::sip_provider_name_key(p.name()), p.host(), p.port(),
         domain::to_string(p.transport()), transport_text(p.registration_transport()), transport_text(p.call_transport()),
         p.outbound_proxy(), p.realm(), p.registration_required(), domain::to_string(p.status()), p.updated_at()},
        "SIP provider name already exists for this company.");
    // A matched row counts as changed even if its values stay the same, so 0 means an unknown
    // provider_id.
    if (changed == 0) throw ValueError("SIP provider was not found.");
}

std::optional<SipProvider> SQLiteSipProviderRepository::get_by_id(const Uuid& provider_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_first(
        db_, "SELECT " QUORVEL_SIP_PROVIDER_COLUMNS " FROM sip_providers WHERE provider_id = ?1 LIMIT 1", {provider_id},
        from_row);
}

std::optional<SipProvider> SQLiteSipProviderRepository::get_by_name(const Uuid& company_id,
                                                                    std::string_view name) const {
    auto key = domain::sip_provider_name_key(name);
    // Tests the key and not the raw name, so that input which normalises to nothing is refused
    // before the lock is taken.
    if (key.empty()) throw ValueError("SIP provider name cannot be empty.");
    std::lock_guard lock(mutex_);
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_SIP_PROVIDER_COLUMNS
                               " FROM sip_providers WHERE company_id = ?1 AND normalized_name = ?2 LIMIT 1",
                               {company_id, key}, from_row);
}

std::vector<SipProvider> SQLiteSipProviderRepository::list_all(const std::optional<Uuid>& company_id) const {
    std::lock_guard lock(mutex_);
    // Only the first statement has a parameter, the company id as ?1. Both have the same type, so
    // the compiler would not notice them swapped.
    return sqlite::query_all_by(
        db_, company_id,
        "SELECT " QUORVEL_SIP_PROVIDER_COLUMNS " FROM sip_providers WHERE company_id = ?1 ORDER BY created_at DESC",
        "SELECT " QUORVEL_SIP_PROVIDER_COLUMNS " FROM sip_providers ORDER BY created_at DESC", from_row);
}

std::size_t SQLiteSipProviderRepository::count(const std::optional<Uuid>& company_id) const {
    std::lock_guard lock(mutex_);
    // The filter matches that of list_all, so both cover the same providers for the same
    // company_id.
    return sqlite::query_count_by(db_, company_id, "SELECT COUNT(*) AS count FROM sip_providers WHERE company_id = ?1",
                                  "SELECT COUNT(*) AS count FROM sip_providers");
}

}  // namespace quorvel::infrastructure
