#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "domain/call/call_repository.hpp"
#include "domain/call/call_session.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// The call store: a snapshot of every call in the table call_sessions of the server's database
// file, so that finished calls can still be listed and read after a restart and calls that a
// restart left unfinished can be failed. Each row holds the call's id, its state and times for
// filtering and ordering, a revision, the snapshot document (call_snapshot_document.hpp), the
// company and operator of a phone call (indexed, so that a company's list reads only its own rows)
// and the company and account that created a call without telephony.
class SQLiteCallRepository final : public domain::CallRepository {
public:
    explicit SQLiteCallRepository(const std::filesystem::path& database_path,
                                  std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    // Stores the session's current snapshot under its id, replacing any earlier one. Called from
    // many threads at once, also for one call: the snapshot taken last wins, whichever write lands
    // last. The caller may hold the session's lock.
    void upsert(const domain::CallSession& session) override;
    // The same, keeping the creator beside the call from its first snapshot on.
    void upsert_created(const domain::CallSession& session, const domain::CallCreator& creator) override;
    // Every stored call, or those in `state`, newest first. A damaged snapshot fails the list with
    // a ValueError naming the call.
    std::vector<domain::CallSessionPtr> list_calls(std::optional<domain::CallState> state = std::nullopt) const override;
    // Newest first, from the company indexes: the rows of other companies are never read.
    std::vector<domain::StoredCallKey> list_call_keys(const domain::CallListScope& scope,
                                                      std::optional<domain::CallState> state,
                                                      std::size_t max_count) const override;
    // The creator kept beside a call created without telephony; nothing for any other call.
    std::optional<domain::CallCreator> creator_of(const domain::CallId& call_id) const;
    // One query on one connection for the whole page; the snapshots are read after the lock is let go.
    std::map<std::string, domain::StoredCallRead> get_many(const std::vector<std::string>& call_ids) const override;
    // Text is any written form of the id; malformed text is a ValueError.
    domain::CallSessionPtr get_by_id(const domain::CallIdValue& call_id) const override;
    // NotFoundError when nothing is stored under the id.
    void remove(const domain::CallId& call_id) override;

private:
    std::int64_t next_revision();
    void store(const domain::CallSession& session, const domain::CallCreator* creator);

    sqlite::Database db_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
