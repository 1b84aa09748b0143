#include "infrastructure/sqlite/connection.hpp"

#include <sqlite3.h>

#include "infrastructure/sqlite/connection_pool.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"

namespace quorvel::infrastructure::sqlite {

Connection::Connection(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {
    db_ = pool_->take();
    if (db_ == nullptr) {
        Connection fresh(pool_->path(), pool_->busy_timeout());
        std::swap(db_, fresh.db_);
    }
}

Connection::Connection(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // The handle carries the reason even when opening failed; it must be closed all the same.
        sqlite3* failed = db_;
        db_ = nullptr;
        try {
            throw_sqlite_error(failed, rc, "unable to open database file " + path.string());
        } catch (...) {
            sqlite3_close_v2(failed);
            throw;
        }
    }
    sqlite3_extended_result_codes(db_, 1);
    try {
        set_busy_timeout(busy_timeout);
        execute("PRAGMA foreign_keys = ON");
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

Connection::~Connection() {
    if (db_ == nullptr) return;
    if (pool_) {
        pool_->give_back(db_);
    } else {
        sqlite3_close_v2(db_);
    }
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), pool_(std::move(other.pool_)) {
    other.db_ = nullptr;
}

void Connection::execute(Sql sql) {
    // The text is a compile-time constant, so it is safe to hand to sqlite3_exec as a whole script.
    std::string text(sql.text());
    char* error = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
}

int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // The same handler that "PRAGMA busy_timeout = N" installs, set without formatting SQL.
    int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
}

}  // namespace quorvel::infrastructure::sqlite
