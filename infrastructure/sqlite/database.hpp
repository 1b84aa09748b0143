#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/connection_pool.hpp"

namespace quorvel::infrastructure::sqlite {

// Where a repository's database lives and how its connections are opened. Every operation asks
// for a connection of its own, which it gives up when the operation ends, whatever the outcome.
//
// The connections of finished operations are kept for later ones (ConnectionPool), shared by every
// copy of the Database.
class Database {
public:
    Database(std::filesystem::path path, std::chrono::milliseconds busy_timeout)
        : pool_(std::make_shared<ConnectionPool>(std::move(path), busy_timeout)) {}

    const std::filesystem::path& path() const { return pool_->path(); }
    std::chrono::milliseconds busy_timeout() const { return pool_->busy_timeout(); }

    Connection connect() const { return Connection(pool_); }

    const ConnectionPool& pool() const { return *pool_; }

private:
    std::shared_ptr<ConnectionPool> pool_;
};

// The usual set-up of a repository: the path resolved, its directory created.
Database open_resolved_database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

}  // namespace quorvel::infrastructure::sqlite
