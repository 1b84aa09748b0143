#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

struct sqlite3;

namespace quorvel::infrastructure::sqlite {

// The idle connections of one database, kept for the next operation: opening a connection reads
// the whole schema and maps the WAL index, which costs far more than a typical query. Each
// connection still serves one operation at a time; only clean connections come back (no
// transaction open, no statement alive), with the database's own busy timeout restored.
class ConnectionPool {
public:
    static constexpr std::size_t DEFAULT_MAX_IDLE = 4;

    ConnectionPool(std::filesystem::path path, std::chrono::milliseconds busy_timeout,
                   std::size_t max_idle = DEFAULT_MAX_IDLE);
    ~ConnectionPool();  // closes the idle connections
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }

    // An idle connection, or null when there is none.
    sqlite3* take();
    // Keeps a clean connection for the next operation (up to max_idle); closes any other.
    void give_back(sqlite3* db);

    std::size_t idle_count() const;

private:
    std::filesystem::path path_;
    std::chrono::milliseconds busy_timeout_;
    std::size_t max_idle_;
    mutable std::mutex mutex_;
    std::vector<sqlite3*> idle_;
};

}  // namespace quorvel::infrastructure::sqlite
