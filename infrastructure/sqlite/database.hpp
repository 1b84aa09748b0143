#pragma once

#include <chrono>
#include <filesystem>

#include "infrastructure/sqlite/connection.hpp"

namespace quorvel::infrastructure::sqlite {

// Where a repository's database lives and how its connections are opened. Every operation asks
// for a connection of its own, which closes when the operation ends, whatever the outcome.
class Database {
public:
    Database(std::filesystem::path path, std::chrono::milliseconds busy_timeout)
        : path_(std::move(path)), busy_timeout_(busy_timeout) {}

    const std::filesystem::path& path() const { return path_; }
    std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }

    Connection connect() const { return Connection(path_, busy_timeout_); }

private:
    std::filesystem::path path_;
    std::chrono::milliseconds busy_timeout_;
};

// The usual set-up of a repository: the path resolved, its directory created.
Database open_resolved_database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);

}  // namespace quorvel::infrastructure::sqlite
