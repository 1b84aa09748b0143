#pragma once

#include <chrono>
#include <filesystem>

#include "infrastructure/sqlite/sql.hpp"
#include "infrastructure/sqlite/statement.hpp"

struct sqlite3;

namespace quorvel::infrastructure::sqlite {

// How long a connection waits for another writer's lock before SQLite reports the database busy.
inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{10000};

// One open connection to the database file, closed when it goes out of scope. Every connection
// waits up to its busy timeout for a locked database and switches foreign-key enforcement on,
// since SQLite enforces foreign keys only on connections that ask for it. Connections are made
// for one operation and never shared between threads.
class Connection {
public:
    Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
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
};

}  // namespace quorvel::infrastructure::sqlite
