/*
 * Turns a configured database path into an absolute one and prepares the directory it sits in.
 * Home expansion runs first inside resolve_database_path(), and create_parent_directories()
 * expects the path that results.
 */
#include "infrastructure/sqlite/database_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvel::infrastructure::sqlite {

namespace {

std::string home_of(const std::string& user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
        if (passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
        return {};
    }
    if (passwd* pw = getpwnam(user.c_str()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return {};
}

}  // namespace

std::filesystem::path expand_user(const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.empty() || text[0] != '~') return path;
    // For "~ann/db/x" the slash is at 4, so the user is the 3 characters "ann" and the rest
    // "db/x"; for "~/x" the user is empty.
    auto slash = text.find('/');
    std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = home_of(user);
    if (home.empty()) return path;  // an unknown user leaves the path as written
    if (slash == std::string::npos) return std::filesystem::path(home);
    return std::filesystem::path(home) / text.substr(slash + 1);
}

std::filesystem::path resolve_database_path(const std::filesystem::path& path) {
    // Expansion must come first: absolute() would put the working directory before the "~", which
    // would then no longer lead the text.
    return std::filesystem::weakly_canonical(std::filesystem::absolute(expand_user(path)));
}

void create_parent_directories(const std::filesystem::path& database_path) {
    auto parent = database_path.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
}

}  // namespace quorvel::infrastructure::sqlite
