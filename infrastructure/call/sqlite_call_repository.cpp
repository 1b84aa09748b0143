#include "infrastructure/call/sqlite_call_repository.hpp"

#include <algorithm>
#include <atomic>

#include "common/logger.hpp"
#include "infrastructure/call/call_snapshot_document.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using domain::CallSession;
using domain::CallSessionPtr;

namespace {

constexpr sqlite::Sql CREATE_SCHEMA =
    "CREATE TABLE IF NOT EXISTS call_sessions ("
    " call_id TEXT PRIMARY KEY,"
    " state TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " revision INTEGER NOT NULL,"
    " snapshot TEXT NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_state ON call_sessions (state);"
    "CREATE INDEX IF NOT EXISTS idx_call_sessions_created_at ON call_sessions (created_at);";

// Revisions order the snapshots of one call. They are taken under the call's own lock, so their
// order is the order in which the snapshots were taken; each is above every earlier one in this
// process and, being seeded from the wall clock and the stored maximum, above those of earlier runs.
std::atomic<std::int64_t> last_revision{0};

void raise_revision_floor(std::int64_t floor) {
    auto current = last_revision.load();
    while (current < floor && !last_revision.compare_exchange_weak(current, floor)) {
    }
}

CallSessionPtr read_row(const sqlite::Row& row) {
    auto call_id = row.text("call_id");
    try {
        return call_snapshot_document::read(json_parse(row.text("snapshot"), "Stored call snapshot"));
    } catch (const ValueError& e) {
        throw ValueError("Stored call " + call_id + " could not be read: " + e.what());
    }
}

// One damaged snapshot must not hide every other call of a list: it is logged and left out.
CallSessionPtr read_listed_row(const sqlite::Row& row) {
    try {
        return read_row(row);
    } catch (const std::exception& e) {
        Logger("[call-store]").warning(std::string("skipped a stored call that cannot be read: ") + e.what());
        return nullptr;
    }
}

std::vector<CallSessionPtr> without_skipped(std::vector<CallSessionPtr> calls) {
    calls.erase(std::remove(calls.begin(), calls.end(), nullptr), calls.end());
    return calls;
}

}  // namespace

SQLiteCallRepository::SQLiteCallRepository(const std::filesystem::path& database_path,
                                           std::chrono::milliseconds busy_timeout)
    : db_(sqlite::open_resolved_database(database_path, busy_timeout)) {
    std::lock_guard lock(mutex_);
    sqlite::set_up_schema(db_, [](sqlite::Connection& c) { c.execute(CREATE_SCHEMA); });
    auto stored = sqlite::query_first(db_, "SELECT COALESCE(MAX(revision), 0) AS revision FROM call_sessions", {},
                                      [](const sqlite::Row& row) { return row.integer("revision"); });
    raise_revision_floor(stored.value_or(0));
}

std::int64_t SQLiteCallRepository::next_revision() {
    std::int64_t now = utc_now().time_since_epoch().count();
    auto current = last_revision.load();
    std::int64_t next;
    do {
        next = std::max(current + 1, now);
    } while (!last_revision.compare_exchange_weak(current, next));
    return next;
}

void SQLiteCallRepository::upsert(const CallSession& session) {
    Json document;
    std::int64_t revision;
    {
        // Not under this store's lock: a caller holding the session's lock may call in here while
        // another thread is inside the store, and taking the two locks in both orders would deadlock.
        auto hold = session.hold();
        document = call_snapshot_document::write(session);
        revision = next_revision();
    }
    std::lock_guard lock(mutex_);
    sqlite::write_one(db_,
                      "INSERT INTO call_sessions (call_id, state, created_at, updated_at, revision, snapshot)"
                      " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                      " ON CONFLICT (call_id) DO UPDATE SET state = excluded.state, updated_at = excluded.updated_at,"
                      " revision = excluded.revision, snapshot = excluded.snapshot"
                      " WHERE excluded.revision > call_sessions.revision",
                      {document.at("call_id").get<std::string>(), document.at("state").get<std::string>(),
                       document.at("created_at").get<std::string>(), utc_now(), revision, json_dumps(document)},
                      "Call snapshot could not be stored.");
}

std::vector<CallSessionPtr> SQLiteCallRepository::list_calls(std::optional<domain::CallState> state) const {
    std::lock_guard lock(mutex_);
    if (state) {
        return without_skipped(sqlite::query_all(
            db_, "SELECT call_id, snapshot FROM call_sessions WHERE state = ?1 ORDER BY created_at DESC",
            {state->value()}, read_listed_row));
    }
    return without_skipped(sqlite::query_all(
        db_, "SELECT call_id, snapshot FROM call_sessions ORDER BY created_at DESC", {}, read_listed_row));
}

CallSessionPtr SQLiteCallRepository::get_by_id(const domain::CallIdValue& call_id) const {
    auto id = call_id.resolve([](const std::string& text) { return domain::CallId::restore(text); });
    std::lock_guard lock(mutex_);
    auto found = sqlite::query_first(db_, "SELECT call_id, snapshot FROM call_sessions WHERE call_id = ?1 LIMIT 1",
                                     {id.as_string()}, read_row);
    return found ? *found : nullptr;
}

void SQLiteCallRepository::remove(const domain::CallId& call_id) {
    std::lock_guard lock(mutex_);
    int removed = sqlite::write_one(db_, "DELETE FROM call_sessions WHERE call_id = ?1", {call_id.as_string()},
                                    "Call snapshot could not be removed.");
    if (removed == 0) throw NotFoundError("Call was not found: " + call_id.as_string() + ".");
}

}  // namespace quorvel::infrastructure
