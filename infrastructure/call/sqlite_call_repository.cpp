/*
 * Keeps one row per call in call_sessions: the session as a JSON snapshot, with the columns that
 * lists filter and sort by beside it. Both upserts end in store(), which takes snapshot and
 * revision under the session's lock and then writes under the store's mutex; a row is replaced
 * only by a higher revision, so a late write of an older snapshot changes nothing. Reads rebuild
 * sessions from the snapshot text through read_snapshot(). The constructor has to bring the schema
 * up to date and raise the process-wide revision counter before the first store.
 */
#include "infrastructure/call/sqlite_call_repository.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "infrastructure/call/call_snapshot_document.hpp"
#include "infrastructure/sqlite/queries.hpp"
#include "infrastructure/sqlite/schema.hpp"

namespace quorvel::infrastructure {

using domain::CallSession;
using domain::CallSessionPtr;

namespace {

// An existing table is left as it is by IF NOT EXISTS, so a column added here must also be added
// in migrate_schema() to reach databases that already have the table.
constexpr sqlite::Sql CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS call_sessions ("
    " call_id TEXT PRIMARY KEY,"
    " state TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " revision INTEGER NOT NULL,"
    " snapshot TEXT NOT NULL,"
    " company_id TEXT,"
    " operator_account_id TEXT,"
    " creator_company_id TEXT,"
    " creator_account_id TEXT"
    ");";

// Lists are read per company, newest first, so that one company's history never has to be read to
// list another's.
constexpr sqlite::Sql CREATE_INDEXES =
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_state ON call_sessions (state);"
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_created_at ON call_sessions (created_at);"
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_company ON call_sessions (company_id, created_at);"
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_operator"
    " ON call_sessions (company_id, operator_account_id, created_at);"
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_creator ON call_sessions (creator_company_id);";

// Databases written before calls were kept by company: the company and operator of every stored
// phone call are taken from its snapshot once, when the columns are added. A snapshot that is not
// valid JSON keeps empty columns (it fails when it is read, as before) instead of stopping the start.
constexpr sqlite::Sql FILL_COMPANY_COLUMNS =
    "UPDATE call_sessions SET"
    " company_id = json_extract(snapshot, '$.telephony.company_id'),"
    " operator_account_id = json_extract(snapshot, '$.telephony.operator_account_id')"
    " WHERE json_valid(snapshot) AND json_type(snapshot, '$.telephony') = 'object'";

// Order matters here: the columns are looked up before any are added, since afterwards company_id
// is present in every database, and the indexes come last because they name columns that an older
// table gains only in this function.
void migrate_schema(sqlite::Connection& c) {
    c.execute(CREATE_TABLE);
    const auto columns = sqlite::table_columns(c, "call_sessions");
    const bool had_company = std::find(columns.begin(), columns.end(), "company_id") != columns.end();
    sqlite::add_missing_columns(
        c, "call_sessions",
        {{"company_id", "ALTER TABLE call_sessions ADD COLUMN company_id TEXT"},
         {"operator_account_id", "ALTER TABLE call_sessions ADD COLUMN operator_account_id TEXT"},
         {"creator_company_id", "ALTER TABLE call_sessions ADD COLUMN creator_company_id TEXT"},
         {"creator_account_id", "ALTER TABLE call_sessions ADD COLUMN creator_account_id TEXT"}});
    // A new table already has company_id from CREATE_TABLE, so the fill runs only for a table that
    // lacked the column, and later starts skip it.
    if (!had_company) c.execute(FILL_COMPANY_COLUMNS);
    c.execute(CREATE_INDEXES);
}

// Revisions order the snapshots of one call. They are taken under the call's own lock, so their
// order is the order in which the snapshots were taken; each is above every earlier one in this
// process and, being seeded from the wall clock and the stored maximum, above those of earlier runs.
std::atomic<std::int64_t> last_revision{0};

// Only ever raises the counter: with 500 stored, a floor of 700 makes it 700 and a floor of 300
// leaves it alone. A failed exchange reloads current, so the loop also ends when another thread
// has already reached the floor.
void raise_revision_floor(std::int64_t floor) {
    auto current = last_revision.load();
    while (current < floor && !last_revision.compare_exchange_weak(current, floor)) {
    }
}

// Puts the call id into the error, because the parser's own message cannot tell which of many rows
// was damaged. Only ValueError is reworded; other exceptions pass through unchanged.
CallSessionPtr read_snapshot(const std::string& call_id, const std::string& snapshot) {
    try {
        return call_snapshot_document::read(json_parse(snapshot, "Stored call snapshot"));
    } catch (const ValueError& e) {
        throw ValueError("Stored call " + call_id + " could not be read: " + e.what());
    }
}

CallSessionPtr read_row(const sqlite::Row& row) { return read_snapshot(row.text("call_id"), row.text("snapshot")); }

}  // namespace

SQLiteCallRepository::SQLiteCallRepository(const std::filesystem::path& database_path,
                                           std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    sqlite::set_up_schema(db_, migrate_schema);
    // MAX over an empty table is NULL, which COALESCE turns into 0. Without this seed, a clock set
    // back between two runs would hand out revisions below the stored ones, and store() would
    // silently skip the new snapshots.
    auto stored = sqlite::query_first(db_, "SELECT COALESCE(MAX(revision), 0) AS revision FROM call_sessions", {},
                                      [](const sqlite::Row& row) { return row.integer("revision"); });
    raise_revision_floor(stored.value_or(0));
}

// Returns the clock's tick count, or one more than the last revision when the clock has not moved
// past it: after 1000, a clock at 990 gives 1001 and a clock at 1500 gives 1500. When another
// thread changes the counter first, the exchange reloads current and the value is worked out
// again, so two callers never get the same number.
std::int64_t SQLiteCallRepository::next_revision() {
    std::int64_t now = utc_now().time_since_epoch().count();
    auto current = last_revision.load();
    std::int64_t next;
    do {
        next = std::max(current + 1, now);
    } while (!last_revision.compare_exchange_weak(current, next));
    return next;
}

void SQLiteCallRepository::upsert(const CallSession& session) { store(session, nullptr); }

void SQLiteCallRepository::upsert_created(const CallSession& session, const domain::CallCreator& creator) {
    store(session, &creator);
}

// Works in two phases, each under its own lock, so writes may reach the table in another order
// than the snapshots were taken. If one thread takes revision 10 and another takes 11 and writes
// first, the later write of 10 fails the WHERE of the upsert and the row keeps 11. That is no
// error: the number of changed rows is not looked at.
void SQLiteCallRepository::store(const CallSession& session, const domain::CallCreator* creator) {
    Json document;
    std::int64_t revision;
    std::optional<domain::CallTelephonyContext> telephony;
    {
        // Not under this store's lock: a caller holding the session's lock may call in here while
        // another thread is inside the store, and taking the two locks in both orders would deadlock.
        auto hold = session.hold();
        // Document, telephony context and revision must come from one hold of the session. If the
        // revision were drawn after letting go, an older snapshot could get the higher number and
        // win.
        document = call_snapshot_document::write(session);
        telephony = session.telephony_context();
        revision = next_revision();
    }
    // The two pairs behave differently on a later write: company and operator are overwritten with
    // whatever this snapshot has, while an absent creator leaves the stored one in place through
    // COALESCE.
    std::optional<Uuid> company, operator_account, creator_company, creator_account;
    if (telephony) {
        company = telephony->company_id();
        operator_account = telephony->operator_account_id();
    }
    if (creator) {
        creator_company = creator->company_id;
        creator_account = creator->account_id;
    }
    // On a conflict created_at is not among the updated columns and keeps its first value.
    // updated_at is the time of this write, not a time taken from the session.
    std::lock_guard lock(mutex_);
    // The creator is written with the call's first snapshot only; later snapshots keep it.
    sqlite::write_one(db_,
                      "INSERT INTO call_sessions (call_id, state, created_at, updated_at, revision, snapshot,"
                      " company_id, operator_account_id, creator_company_id, creator_account_id)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
                      " ON CONFLICT (call_id) DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at,"
                      " revision = excluded.revision, snapshot = excluded.snapshot,"
                      " company_id = excluded.company_id, operator_account_id = excluded.operator_account_id,"
                      " creator_company_id = COALESCE(excluded.creator_company_id, call_sessions.creator_company_id),"
                      " creator_account_id = COALESCE(excluded.creator_account_id, call_sessions.creator_account_id)"
                      " WHERE excluded.revision > call_sessions.revision",
                      {document.at("call_id").get<std::string>(), document.at("state").get<std::string>(),
                       document.at("created_at").get<std::string>(), utc_now(), revision, json_dumps(document),
                       company, operator_account, creator_company, creator_account},
                      "Call snapshot could not be stored.");
}

// The sessions are rebuilt by read_row while the store's lock is held, so a long list keeps other
// users of this store waiting until its last snapshot is read.
std::vector<CallSessionPtr> SQLiteCallRepository::list_calls(std::optional<domain::CallState> state) const {
    std::lock_guard lock(mutex_);
    if (state) {
        return sqlite::query_all(db_,
                                 "SELECT call_id, snapshot FROM call_sessions WHERE state = ?1 ORDER BY created_at DESC",
                                 {state->value()}, read_row);
    }
    return sqlite::query_all(db_, "SELECT call_id, snapshot FROM call_sessions ORDER BY created_at DESC", {}, read_row);
}

// Picks one of three statements by how narrow the scope is. Without a company the keys of all
// calls are listed, and an operator id set without a company has no effect, because the company is
// tested first. An absent state is bound as NULL, which makes the state condition true for every
// row.
std::vector<domain::StoredCallKey> SQLiteCallRepository::list_call_keys(const domain::CallListScope& scope,
                                                                       std::optional<domain::CallState> state,
                                                                       std::size_t max_count) const {
    const auto key = [](const sqlite::Row& row) {
        return domain::StoredCallKey{row.text("call_id"), row.text("created_at")};
    };
    std::optional<std::string> state_text;
    if (state) state_text = std::string(state->value());
    // A count above the signed 64-bit maximum would turn negative in the cast, and SQLite reads a
    // negative LIMIT as no limit at all. A count of 0 gives an empty list.
    const auto limit = static_cast<std::int64_t>(std::min<std::size_t>(max_count, std::numeric_limits<std::int64_t>::max()));
    std::lock_guard lock(mutex_);
    if (!scope.company_id) {
        return sqlite::query_all(db_,
                                 "SELECT call_id, created_at FROM call_sessions WHERE (?1 IS NULL OR state = ?1)"
                                 " ORDER BY created_at DESC LIMIT ?2",
                                 {state_text, limit}, key);
    }
    if (!scope.operator_account_id) {
        return sqlite::query_all(db_,
                                 "SELECT call_id, created_at FROM call_sessions"
                                 " WHERE company_id = ?1 AND (?2 IS NULL OR state = ?2)"
                                 " ORDER BY created_at DESC LIMIT ?3",
                                 {*scope.company_id, state_text, limit}, key);
    }
    return sqlite::query_all(db_,
                             "SELECT call_id, created_at FROM call_sessions"
                             " WHERE company_id = ?1 AND operator_account_id = ?2 AND (?3 IS NULL OR state = ?3)"
                             " ORDER BY created_at DESC LIMIT ?4",
                             {*scope.company_id, *scope.operator_account_id, state_text, limit}, key);
}

std::optional<domain::CallCreator> SQLiteCallRepository::creator_of(const domain::CallId& call_id) const {
    std::lock_guard lock(mutex_);
    // The result is an optional within an optional: the outer one is empty when the call has no
    // row, the inner one when the row lacks either half of the creator. The return merges both
    // cases into an empty result.
    auto found = sqlite::query_first(
        db_, "SELECT creator_company_id, creator_account_id FROM call_sessions WHERE call_id = ?1 LIMIT 1",
        {call_id.as_string()}, [](const sqlite::Row& row) -> std::optional<domain::CallCreator> {
            const auto company = row.optional_text("creator_company_id");
            const auto account = row.optional_text("creator_account_id");
            if (!company || !account) return std::nullopt;
            return domain::CallCreator{Uuid::parse(*company), Uuid::parse(*account)};
        });
    return found ? *found : std::nullopt;
}

// Ids without a row are simply absent from the result, and a repeated id yields one entry. Ids are
// compared as given, so they must be written exactly as stored.
std::map<std::string, domain::StoredCallRead> SQLiteCallRepository::get_many(
    const std::vector<std::string>& call_ids) const {
    std::map<std::string, domain::StoredCallRead> found;
    if (call_ids.empty()) return found;
    // The ids travel as one JSON array parameter, so that a page of any size is one statement.
    Json ids = Json::array();
    for (const auto& id : call_ids) ids.push_back(id);
    std::vector<std::pair<std::string, std::string>> rows;
    {
        // Only the raw text is copied out under the lock; decoding the snapshots afterwards keeps
        // a large page from blocking writers.
        std::lock_guard lock(mutex_);
        rows = sqlite::query_all(db_,
                                 "SELECT call_id, snapshot FROM call_sessions"
                                 " WHERE call_id IN (SELECT value FROM json_each(?1))",
                                 {json_dumps(ids)},
                                 [](const sqlite::Row& row) { return std::pair{row.text("call_id"), row.text("snapshot")}; });
    }
    for (auto& [id, snapshot] : rows) {
        try {
            found[id] = domain::StoredCallRead{read_snapshot(id, snapshot), {}};
        } catch (const ValueError& e) {
            // A damaged snapshot becomes an entry with a null session and the error text, so one
            // bad row does not cost the caller the rest of the page.
            found[id] = domain::StoredCallRead{nullptr, e.what()};
        }
    }
    return found;
}

CallSessionPtr SQLiteCallRepository::get_by_id(const domain::CallIdValue& call_id) const {
    // Resolved before the lock is taken, so malformed text throws without touching the database.
    // The stored form of the id is what the query compares with.
    auto id = call_id.resolve([](const std::string& text) { return domain::CallId::restore(text); });
    std::lock_guard lock(mutex_);
    auto found = sqlite::query_first(db_, "SELECT call_id, snapshot FROM call_sessions WHERE call_id = ?1 LIMIT 1",
                                     {id.as_string()}, read_row);
    // Null means that no row exists; a row whose snapshot is damaged throws from read_row instead.
    return found ? *found : nullptr;
}

void SQLiteCallRepository::remove(const domain::CallId& call_id) {
    std::lock_guard lock(mutex_);
    int removed = sqlite::write_one(db_, "DELETE FROM call_sessions WHERE call_id = ?1", {call_id.as_string()},
                                    "Call snapshot could not be removed.");
    // call_id is the primary key, so the delete removes one row or none, and none means the id is
    // unknown.
    if (removed == 0) throw NotFoundError("Call was not found: " + call_id.as_string() + ".");
}

}  // namespace quorvel::infrastructure
