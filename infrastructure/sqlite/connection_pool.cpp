#include "infrastructure/sqlite/connection_pool.hpp"

#include <sqlite3.h>

#include <utility>

namespace quorvel::infrastructure::sqlite {

ConnectionPool::ConnectionPool(std::filesystem::path path, std::chrono::milliseconds busy_timeout, std::size_t max_idle)
    : path_(std::move(path)), busy_timeout_(busy_timeout), max_idle_(max_idle) {}

ConnectionPool::~ConnectionPool() {
    for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

sqlite3* ConnectionPool::take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    sqlite3* db = idle_.back();
    idle_.pop_back();
    return db;
}

void ConnectionPool::give_back(sqlite3* db) {
    // A connection left inside a transaction or with a statement still prepared belongs to an
    // operation that did not end cleanly: it is closed, which also rolls back what it held.
    const bool clean = sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr &&
                       sqlite3_busy_timeout(db, static_cast<int>(busy_timeout_.count())) == SQLITE_OK;
    if (clean) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < max_idle_) {
            idle_.push_back(db);
            return;
        }
    }
    sqlite3_close_v2(db);
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace quorvel::infrastructure::sqlite
