/*
 * Keeps invitations in one SQLite table whose constraints, not this code, decide what may coexist.
 * The constructor prepares the path and creates the schema, so the other methods can count on the
 * table being there. Writes bind the twelve columns in one fixed order and turn constraint
 * violations into a conflict message; reads select the same columns and rebuild the domain object
 * through `from_row`. `update_if_pending` is the write for competing callers, since it tests the
 * status and changes the row in one statement.
 */
#include "infrastructure/invitations/sqlite_invitation_repository.hpp"

#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "infrastructure/sqlite/codec.hpp"
#include "infrastructure/sqlite/database_path.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::Invitation;

namespace {

// The last index is unique only over pending rows: one company can hold many accepted, cancelled
// or expired invitations for an address but a single pending one. Each statement uses IF NOT
// EXISTS, so it can run at every start, but for the same reason an edit here does not alter a
// table that already exists. A new status or role must also be allowed by the CHECK lists, or its
// rows are refused.
constexpr sqlite::Sql CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS invitations ("
    " invitation_id TEXT PRIMARY KEY,"
    " company_id TEXT NOT NULL,"
    " created_by_account_id TEXT NOT NULL,"
    " email TEXT NOT NULL,"
    " role TEXT NOT NULL,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " status TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " expires_at TEXT NOT NULL,"
    " accepted_at TEXT,"
    " cancelled_at TEXT,"
    " CHECK (status IN ('pending', 'accepted', 'cancelled', 'expired')),"
    // The super administrator's role can never be handed out by invitation.
    " CHECK (role IN ('company_administrator', 'supervisor', 'operator')),"
    " CHECK (length(token_hash) = 64)"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_invitations_company_id ON invitations (company_id);"
    "CREATE INDEX IF NOT EXISTS idx_invitations_company_email ON invitations (company_id, email);"
    "CREATE INDEX IF NOT EXISTS idx_invitations_status ON invitations (status);"
    "CREATE INDEX IF NOT EXISTS idx_invitations_expires_at ON invitations (expires_at);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_invitations_pending_email ON invitations (company_id, email)"
    " WHERE status = 'pending';";

// A macro, so that the list joins the surrounding SQL literals at compile time. Its order has to
// match the values bound in `add`; `from_row` looks columns up by name and does not depend on it.
#define QUORVEL_INVITATION_COLUMNS                                                                            \
    "invitation_id, company_id, created_by_account_id, email, role, token_hash, status, created_at, updated_at, " \
    "expires_at, accepted_at, cancelled_at"

// Status and role texts must be known to the enums; an unknown one raises an exception instead of
// yielding a half-filled invitation. Only the two columns that may be NULL, `accepted_at` and
// `cancelled_at`, are read as optional.
Invitation from_row(const sqlite::Row& row) {
    return Invitation(Invitation::Fields{
        .invitation_id = sqlite::read_uuid(row, "invitation_id"),
        .company_id = sqlite::read_uuid(row, "company_id"),
        .created_by_account_id = sqlite::read_uuid(row, "created_by_account_id"),
        .email = row.text("email"),
        .role = domain::enum_from_value<domain::AuthAccountRole>(row.text("role")),
        .token_hash = row.text("token_hash"),
        .status = domain::enum_from_value<domain::InvitationStatus>(row.text("status")),
        .created_at = sqlite::read_instant(row, "created_at"),
        .updated_at = sqlite::read_instant(row, "updated_at"),
        .expires_at = sqlite::read_instant(row, "expires_at"),
        .accepted_at = sqlite::read_optional_instant(row, "accepted_at"),
        .cancelled_at = sqlite::read_optional_instant(row, "cancelled_at"),
    });
}

std::filesystem::path checked_path(const std::filesystem::path& path) {
    if (text::is_blank(path.string())) throw ValueError("database_path cannot be empty.");
    return sqlite::expand_user(path);
}

// Expands the path before creating its directory, so that both the directory and the database land
// at the expanded place; SQLite does not create missing directories itself.
sqlite::Database prepared_database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    auto expanded = checked_path(path);
    sqlite::create_parent_directories(expanded);
    return sqlite::Database(expanded, busy_timeout);
}

// Every column but the id; the id is ?1, and a caller may add to the WHERE clause.
#define QUORVEL_INVITATION_UPDATE                                                                                    \
    "UPDATE invitations SET company_id = ?2, created_by_account_id = ?3, email = ?4, role = ?5, token_hash = ?6,"   \
    " status = ?7, created_at = ?8, updated_at = ?9, expires_at = ?10, accepted_at = ?11, cancelled_at = ?12"       \
    " WHERE invitation_id = ?1"

// Shared by both update methods, which differ only in the WHERE clause. The values follow ?1 to
// ?12 of the UPDATE text, with the id first, so a clause added by a caller can use no further
// parameters. The result is the number of rows changed, 0 or 1, because the id is the primary key.
int write_update(const sqlite::Database& db, sqlite::Sql sql, const Invitation& i) {
    return sqlite::write_one(db, sql,
                             {i.invitation_id(), i.company_id(), i.created_by_account_id(), i.email(),
                              domain::to_string(i.role()), i.token_hash(), domain::to_string(i.status()),
                              i.created_at(), i.updated_at(), i.expires_at(), i.accepted_at(), i.cancelled_at()},
                             "Invitation could not be updated because a conflicting record already exists.");
}

}  // namespace

SQLiteInvitationRepository::SQLiteInvitationRepository(const std::filesystem::path& database_path,
                                                       std::chrono::milliseconds busy_timeout)
    : db_(prepared_database(database_path, busy_timeout)) {
    // Runs after `db_` has been initialised. The unit of work that registers users creates no
    // tables, so it depends on this having run first.
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) { c.execute(CREATE_SCHEMA); });
}

// Fails with the conflict message when the id or token hash is already stored, or when the company
// already has a pending invitation for the same address. An expired or cancelled one does not
// stand in the way.
void SQLiteInvitationRepository::add(const Invitation& i) {
    sqlite::write_one(db_,
                      "INSERT INTO invitations (" QUORVEL_INVITATION_COLUMNS
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                      {i.invitation_id(), i.company_id(), i.created_by_account_id(), i.email(),
                       domain::to_string(i.role()), i.token_hash(), domain::to_string(i.status()), i.created_at(),
                       i.updated_at(), i.expires_at(), i.accepted_at(), i.cancelled_at()},
                      "Invitation could not be added because a conflicting record already exists.");
}

// Replaces the whole row whatever its current status, so a stale object overwrites newer changes.
// Use `update_if_pending` where another caller may have settled the invitation meanwhile.
void SQLiteInvitationRepository::update(const Invitation& i) {
    if (write_update(db_, QUORVEL_INVITATION_UPDATE, i) == 0) throw NotFoundError("Invitation was not found.");
}

// Of two callers that both read the invitation as pending, the first changes one row and gets
// true. The second matches no row, because the status is no longer 'pending', and gets false. The
// lookup after a miss separates that case from an unknown id, which throws.
bool SQLiteInvitationRepository::update_if_pending(const Invitation& i) {
    if (write_update(db_, QUORVEL_INVITATION_UPDATE " AND status = 'pending'", i) == 1) return true;
    // Invitations are never deleted, so one that is there now was there at the write.
    if (!get_by_id(i.invitation_id())) throw NotFoundError("Invitation was not found.");
    return false;
}

std::optional<Invitation> SQLiteInvitationRepository::get_by_id(const Uuid& invitation_id) const {
    return sqlite::query_first(
        db_, "SELECT " QUORVEL_INVITATION_COLUMNS " FROM invitations WHERE invitation_id = ?1 LIMIT 1", {invitation_id},
        from_row);
}

std::optional<Invitation> SQLiteInvitationRepository::get_by_token_hash(std::string_view token_hash) const {
    // Brings the caller's hash into the normalised form before the exact text comparison, so
    // another spelling of the same hash still finds its row.
    auto digest = domain::normalize_token_hash(token_hash);
    return sqlite::query_first(
        db_, "SELECT " QUORVEL_INVITATION_COLUMNS " FROM invitations WHERE token_hash = ?1 LIMIT 1", {digest}, from_row);
}

// Goes by the stored status alone and does not look at `expires_at`, so an invitation past its
// time but not yet marked expired is still returned. Callers have to check the expiry themselves.
std::optional<Invitation> SQLiteInvitationRepository::get_pending_by_email(const Uuid& company_id,
                                                                           std::string_view email) const {
    auto normalized = domain::normalize_email_address(email);
    // Tested after normalising, so input that normalising reduces to nothing is refused as well as
    // an empty string.
    if (normalized.empty()) throw ValueError("email cannot be empty.");
    return sqlite::query_first(db_,
                               "SELECT " QUORVEL_INVITATION_COLUMNS
                               " FROM invitations WHERE company_id = ?1 AND email = ?2 AND status = 'pending'"
                               " ORDER BY created_at DESC LIMIT 1",
                               {company_id, normalized}, from_row);
}

// `created_at` is a text column, so the sort compares strings; newest first holds as long as the
// times are all stored in one format.
std::vector<Invitation> SQLiteInvitationRepository::list_company(const Uuid& company_id) const {
    return sqlite::query_all(db_,
                             "SELECT " QUORVEL_INVITATION_COLUMNS
                             " FROM invitations WHERE company_id = ?1 ORDER BY created_at DESC",
                             {company_id}, from_row);
}

// Without a company id the second query counts the whole table. Both queries count invitations of
// every status, not just pending ones.
std::size_t SQLiteInvitationRepository::count(const std::optional<Uuid>& company_id) const {
    return sqlite::query_count_by(db_, company_id, "SELECT COUNT(*) AS count FROM invitations WHERE company_id = ?1",
                                  "SELECT COUNT(*) AS count FROM invitations");
}

}  // namespace quorvel::infrastructure
