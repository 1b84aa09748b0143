#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "infrastructure/sqlite/sql.hpp"
#include "infrastructure/sqlite/statement.hpp"

struct sqlite3;

namespace quorvel::infrastructure::sqlite {

// How long a connection waits for another writer's lock before SQLite reports the database busy.
inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{10000};

class ConnectionPool;

// One open connection to the database file, for one operation: it is never shared between threads
// and goes out of scope when the operation ends. Every connection waits up to its busy timeout for
// a locked database and switches foreign-key enforcement on, since SQLite enforces foreign keys only
// on connections that ask for it. A connection taken from a pool goes back to it instead of closing
// when it is left clean (no transaction open, no statement alive); else it closes.
class Connection {
public:
    Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
    // A connection of the pool's database: an idle one when the pool has one, else a new one.
    explicit Connection(std::shared_ptr<ConnectionPool> pool);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;

    // Runs fixed SQL text (one or more statements without parameters).
    void execute(Sql sql);
    Statement prepare(Sql sql) { return Statement(db_, sql); }

    // Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
    int changes() const;
    bool in_transaction() const;
    void set_busy_timeout(std::chrono::milliseconds timeout);

    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace quorvel::infrastructure::sqlite
