#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/transaction.hpp"

namespace quorvel::testing {

// Another writer on the same database file: a thread that opens its own connection, takes SQLite's
// write lock with BEGIN IMMEDIATE and holds it for `hold`, then rolls back. The constructor returns
// once the lock is held.
class SqliteWriteLock {
public:
    SqliteWriteLock(const std::filesystem::path& database, std::chrono::milliseconds hold) {
        std::promise<void> held;
        auto held_future = held.get_future();
        thread_ = std::thread([database, hold, held = std::move(held)]() mutable {
            infrastructure::sqlite::Connection connection(database, std::chrono::milliseconds(0));
            infrastructure::sqlite::Transaction tx(connection, infrastructure::sqlite::Transaction::Mode::immediate);
            held.set_value();
            std::this_thread::sleep_for(hold);
        });
        held_future.get();
    }
    ~SqliteWriteLock() { thread_.join(); }
    SqliteWriteLock(const SqliteWriteLock&) = delete;
    SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

private:
    std::thread thread_;
};

}  // namespace quorvel::testing
