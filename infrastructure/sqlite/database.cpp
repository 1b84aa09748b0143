/*
 * Resolves the path before anything else, so the directory created and the path the pool opens are
 * the same one.
 */
#include "infrastructure/sqlite/database.hpp"

#include "infrastructure/sqlite/database_path.hpp"

namespace quorvel::infrastructure::sqlite {

Database open_resolved_database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    auto resolved = resolve_database_path(path);
    create_parent_directories(resolved);
    return Database(std::move(resolved), busy_timeout);
}

}  // namespace quorvel::infrastructure::sqlite
