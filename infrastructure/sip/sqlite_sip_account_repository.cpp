/*
 * Stores SIP accounts in one SQLite table and turns its rows back into domain objects. The
 * constructor brings the table up to date before a method can run. Writes bind the account's
 * fields to numbered parameters, so their order has to match the SQL text, while reads go through
 * from_row, which looks columns up by name. Text for a name or username lookup is checked before
 * the mutex is taken.
 */
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"

#include "common/text.hpp"
#include "infrastructure/sqlite/codec.hpp"
#include "infrastructure/sqlite/queries.hpp"
#include "infrastructure/sqlite/schema.hpp"

namespace quorvel::infrastructure {

using domain::SipAccount;

namespace {

// SQLite does not look for the referenced tables when it creates this one, but writing a row needs
// them. The company key has no delete action, so with foreign keys enforced a company that still
// has accounts cannot be deleted. A new column also has to go into add_missing_columns, the column
// list, from_row, add and update.
constexpr sqlite::Sql CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS sip_accounts ("
    " account_id TEXT PRIMARY KEY,"
    " company_id TEXT NOT NULL,"
    " provider_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " username TEXT NOT NULL,"
    " auth_username TEXT,"
    " encrypted_secret TEXT NOT NULL,"
    " from_user TEXT,"
    " outbound_caller_id TEXT,"
    " registration_enabled INTEGER NOT NULL,"
    " status TEXT NOT NULL,"
    " desired_registration_state TEXT NOT NULL DEFAULT 'disconnected',"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " FOREIGN KEY (company_id) REFERENCES companies (company_id),"
    " FOREIGN KEY (provider_id) REFERENCES sip_providers (provider_id) ON DELETE CASCADE"
    ")";

// NOCASE folds only A to Z: account names are unique per company and provider regardless of ASCII
// letter case, while other letters and user names compare exactly.
constexpr sqlite::Sql CREATE_INDEXES =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sip_accounts_provider_name"
    " ON sip_accounts (company_id, provider_id, name COLLATE NOCASE);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sip_accounts_provider_username"
    " ON sip_accounts (company_id, provider_id, username);"
    "CREATE INDEX IF NOT EXISTS idx_sip_accounts_provider ON sip_accounts (provider_id);";

// A macro, so that the compiler joins it with the neighbouring literals into one SQL text. The
// order matters to add, which binds account_id as ?1 and so on up to updated_at as ?14.
#define QUORVEL_SIP_ACCOUNT_COLUMNS                                                                           \
    "account_id, company_id, provider_id, name, username, auth_username, encrypted_secret, from_user, "     \
    "outbound_caller_id, registration_enabled, status, desired_registration_state, created_at, updated_at"

SipAccount from_row(const sqlite::Row& row) {
    // Designated initialisers have to follow the order in which Fields declares its members, so
    // desired_registration_state stands last here although its column precedes created_at.
    return SipAccount(SipAccount::Fields{
        .account_id = sqlite::read_uuid(row, "account_id"),
        .company_id = sqlite::read_uuid(row, "company_id"),
        .provider_id = sqlite::read_uuid(row, "provider_id"),
        .name = row.text("name"),
        .username = row.text("username"),
        .auth_username = row.optional_text("auth_username"),
        .encrypted_secret = row.text("encrypted_secret"),
        .from_user = row.optional_text("from_user"),
        .outbound_caller_id = row.optional_text("outbound_caller_id"),
        .registration_enabled = sqlite::read_flag(row, "registration_enabled"),
        .status = domain::enum_from_value<domain::SipAccountStatus>(row.text("status")),
        .created_at = sqlite::read_instant(row, "created_at"),
        .updated_at = sqlite::read_instant(row, "updated_at"),
        .desired_registration_state =
            domain::enum_from_value<domain::SipRegistrationIntent>(row.text("desired_registration_state")),
    });
}

// Stops a blank lookup before it reaches the database, where it would look like a missing account.
// For example "  sales " becomes "sales", while "   " strips to nothing and throws with the
// caller's message.
std::string required_lookup_text(std::string_view value, const char* empty_message) {
    auto stripped = text::strip(value);
    if (stripped.empty()) throw ValueError(empty_message);
    return stripped;
}

}  // namespace

SQLiteSipAccountRepository::SQLiteSipAccountRepository(const std::filesystem::path& database_path,
                                                       std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) {
        // An existing table is left untouched by this, which is why the column added later needs
        // its own step below. SQLite accepts a NOT NULL column in ALTER TABLE only with a non-null
        // default.
        c.execute(CREATE_TABLE);
        // Accounts stored before the registration intent existed read back as "disconnected".
        sqlite::add_missing_columns(c, "sip_accounts",
                                    {{"desired_registration_state",
                                      "ALTER TABLE sip_accounts ADD COLUMN desired_registration_state TEXT NOT NULL "
                                      "DEFAULT 'disconnected'"}});
        c.execute(CREATE_INDEXES);
    });
}

void SQLiteSipAccountRepository::add(const SipAccount& a) {
    std::lock_guard lock(mutex_);
    // An INSERT can break the primary key, a unique index or a foreign key, and the message covers
    // them all. Enums are stored as text, the form that from_row parses.
    sqlite::write_one(db_,
                      "INSERT INTO sip_accounts (" QUORVEL_SIP_ACCOUNT_COLUMNS
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                      {a.account_id(), a.company_id(), a.provider_id(), a.name(), a.username(), a.auth_username(),
                       a.encrypted_secret(), a.from_user(), a.outbound_caller_id(), a.registration_enabled(),
                       domain::to_string(a.status()), domain::to_string(a.desired_registration_state()),
                       a.created_at(), a.updated_at()},
                      "SIP account already exists or references invalid data.");
}

void SQLiteSipAccountRepository::update(const SipAccount& a) {
    std::lock_guard lock(mutex_);
    // account_id only selects the row and created_at is not in the SET list, so an update changes
    // neither. That leaves 13 parameters against 14 in add: updated_at is ?13 here and ?14 there.
    int changed = sqlite::write_one(
        db_,
        "UPDATE sip_accounts SET company_id = ?2, provider_id = ?3, name = ?4, username = ?5, auth_username = ?6,"
        " encrypted_secret = ?7, from_user = ?8, outbound_caller_id = ?9, registration_enabled = ?10, status = ?11,"
        " desired_registration_state = ?12, updated_at = ?13 WHERE account_id = ?1",
        {a.account_id(), a.company_id(), a.provider_id(), a.name(), a.username(), a.auth_username(),
         a.encrypted_secret(), a.from_user(), a.outbound_caller_id(), a.registration_enabled(),
         domain::to_string(a.status()), domain::to_string(a.desired_registration_state()), a.updated_at()},
        "SIP account name or username already exists for the provider.");
    // SQLite counts a matched row as changed even when the new values equal the old ones, so 0
    // means that no row has this account_id.
    if (changed == 0) throw ValueError("SIP account was not found.");
}

std::optional<SipAccount> SQLiteSipAccountRepository::get_by_id(const Uuid& account_id) const {
    std::lock_guard lock(mutex_);
    return sqlite::query_first(
        db_, "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS " FROM sip_accounts WHERE account_id = ?1 LIMIT 1", {account_id},
        from_row);
}

std::optional<SipAccount> SQLiteSipAccountRepository::get_by_name(const Uuid& company_id, const Uuid& provider_id,
                                                                  std::string_view name) const {
    auto trimmed = required_lookup_text(name, "name cannot be empty.");
    std::lock_guard lock(mutex_);
    // The collation has to be the one in the unique index on name: it lets SQLite use that index
    // and allows one match at most. "SALES" finds "Sales", but "É" does not find "é".
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS
                               " FROM sip_accounts WHERE company_id = ?1 AND provider_id = ?2"
                               " AND name = ?3 COLLATE NOCASE LIMIT 1",
                               {company_id, provider_id, trimmed}, from_row);
}

std::optional<SipAccount> SQLiteSipAccountRepository::get_by_username(const Uuid& company_id, const Uuid& provider_id,
                                                                      std::string_view username) const {
    auto trimmed = required_lookup_text(username, "username cannot be empty.");
    std::lock_guard lock(mutex_);
    // No collation is named, so SQLite compares exactly, as the username index does: "Bob" and
    // "bob" can be two accounts of one provider.
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS
                               " FROM sip_accounts WHERE company_id = ?1 AND provider_id = ?2 AND username = ?3 LIMIT 1",
                               {company_id, provider_id, trimmed}, from_row);
}

// Rows are ordered by the text in created_at, latest first; the order among equal times is not
// defined. No index holds created_at, so SQLite has to sort the matching rows.
std::vector<SipAccount> SQLiteSipAccountRepository::list_all(const std::optional<Uuid>& company_id,
                                                             const std::optional<Uuid>& provider_id) const {
    std::lock_guard lock(mutex_);
    // One fixed statement per combination of filters, so that each can use its index.
    if (company_id && provider_id) {
        return sqlite::query_all(db_,
                                 "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS
                                 " FROM sip_accounts WHERE company_id = ?1 AND provider_id = ?2 ORDER BY created_at DESC",
                                 {*company_id, *provider_id}, from_row);
    }
    // Comes after the test for both filters: placed first, it would ignore a given provider_id.
    if (company_id) {
        return sqlite::query_all(db_,
                                 "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS
                                 " FROM sip_accounts WHERE company_id = ?1 ORDER BY created_at DESC",
                                 {*company_id}, from_row);
    }
    // The unique indexes begin with company_id, so a search by provider alone relies on
    // idx_sip_accounts_provider.
    if (provider_id) {
        return sqlite::query_all(db_,
                                 "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS
                                 " FROM sip_accounts WHERE provider_id = ?1 ORDER BY created_at DESC",
                                 {*provider_id}, from_row);
    }
    return sqlite::query_all(db_, "SELECT " QUORVEL_SIP_ACCOUNT_COLUMNS " FROM sip_accounts ORDER BY created_at DESC",
                             {}, from_row);
}

// Uses the same four cases and WHERE clauses as list_all, so that a count agrees with the list for
// equal filters; change both together.
std::size_t SQLiteSipAccountRepository::count(const std::optional<Uuid>& company_id,
                                              const std::optional<Uuid>& provider_id) const {
    std::lock_guard lock(mutex_);
    std::int64_t n = 0;
    if (company_id && provider_id) {
        n = sqlite::query_count(db_, "SELECT COUNT(*) AS count FROM sip_accounts WHERE company_id = ?1 AND provider_id = ?2",
                                {*company_id, *provider_id});
    } else if (company_id) {
        n = sqlite::query_count(db_, "SELECT COUNT(*) AS count FROM sip_accounts WHERE company_id = ?1", {*company_id});
    } else if (provider_id) {
        n = sqlite::query_count(db_, "SELECT COUNT(*) AS count FROM sip_accounts WHERE provider_id = ?1", {*provider_id});
    } else {
        n = sqlite::query_count(db_, "SELECT COUNT(*) AS count FROM sip_accounts", {});
    }
    // COUNT(*) is never negative, so the conversion to an unsigned type keeps its value.
    return static_cast<std::size_t>(n);
}

}  // namespace quorvel::infrastructure
