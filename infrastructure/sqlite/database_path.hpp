#pragma once

#include <filesystem>

namespace quorvel::infrastructure::sqlite {

// A leading "~" or "~user" becomes that user's home directory; any other path is returned as is.
std::filesystem::path expand_user(const std::filesystem::path& path);

// The path expanded, made absolute and with symbolic links resolved (as far as they exist).
std::filesystem::path resolve_database_path(const std::filesystem::path& path);

// Creates the directory that will hold the database file, with every missing parent.
// An existing directory is fine; a failure is the operating system's error.
void create_parent_directories(const std::filesystem::path& database_path);

}  // namespace quorvel::infrastructure::sqlite
