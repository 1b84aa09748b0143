#pragma once

// How the desktop program finds its settings before any window opens: the tree root's .env, then the
// default server address, then the nearest .env of the working directory. No variable that is already
// set is ever replaced, so the real environment wins over both files.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::desktop {

// The desktop program's own version (the platform's is the server's).
inline constexpr const char* APP_VERSION = "1.0.2";
inline constexpr const char* APPLICATION_NAME = "Quorvel Platform";
inline constexpr const char* ORGANIZATION_NAME = "Quorvel Platform";

// The hosted server's address, fixed when the program is built (a deployment setting).
std::string default_backend_api_url();

// The folder above the one holding the executable.
std::filesystem::path tree_root_of(const std::filesystem::path& executable);

// Reads `tree_root`/.env without overriding, then gives BACKEND_API_URL its default when it is still
// unset. A variable set to blanks stays blank: the application refuses it later with its own message.
void load_entry_environment(const std::filesystem::path& tree_root);

// The first .env in `start` or one of its parents, read without overriding; nothing when none exists.
std::optional<std::filesystem::path> load_working_directory_environment(const std::filesystem::path& start);

// BACKEND_API_URL trimmed, the default when unset; ValueError "BACKEND_API_URL is not configured." when
// it is blank.
std::string configured_backend_api_url();

// BACKEND_API_URL trimmed, the default when unset, empty when blank (for the checks that word their
// own refusal).
std::string backend_api_url_or_blank();

}  // namespace quorvel::desktop
