#pragma once

#include <filesystem>

#include "domain/users/user_profile.hpp"

namespace quorvel::engine {

// Keeps the console user's profile in one JSON file between runs. Every call goes to the disk and
// nothing is cached. A save goes through a temporary file and one rename, so a reader (or a crash)
// never sees half a file; an older version 1 file is rewritten as the current version when loaded.
class UserProfileManager {
public:
    static constexpr int CURRENT_PROFILE_VERSION = 2;
    static constexpr int LEGACY_PROFILE_VERSION = 1;
    static constexpr const char* DEFAULT_TRANSLATION_MODE = "classic";

    explicit UserProfileManager(std::filesystem::path profile_file);

    const std::filesystem::path& profile_file() const { return profile_file_; }

    // Only a regular file counts: a directory of that name is no profile.
    bool profile_exists() const;
    // NotFoundError without a file; IoError when it cannot be read; ValueError for content that is
    // not a valid profile (the underlying error nested where there is one).
    domain::UserProfile load_profile() const;
    // IoError "User profile could not be saved." when writing or renaming fails (the old file stays,
    // no temporary file is left); a directory that cannot be made is the system's own IoError.
    void save_profile(const domain::UserProfile& profile) const;
    // False when there was no file.
    bool delete_profile() const;

    // Where a save writes before the rename: the path with ".tmp" added.
    std::filesystem::path temporary_file() const;

private:
    std::filesystem::path profile_file_;
};

}  // namespace quorvel::engine
