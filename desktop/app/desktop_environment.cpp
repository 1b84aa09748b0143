/*
 * Fills the process environment from .env files and a built-in default, and reads the backend
 * address back from it. The two loading functions change the environment, so they have to run
 * before the address is asked for.
 */
#include "desktop/app/desktop_environment.hpp"

#include <cstdlib>
#include <system_error>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

#ifndef QUORVEL_DESKTOP_DEFAULT_BACKEND_API_URL
#define QUORVEL_DESKTOP_DEFAULT_BACKEND_API_URL "https://platform.quorvel.example"
#endif

namespace quorvel::desktop {

std::string default_backend_api_url() { return QUORVEL_DESKTOP_DEFAULT_BACKEND_API_URL; }

std::filesystem::path tree_root_of(const std::filesystem::path& executable) {
    // Normalising first keeps ".." from counting as a folder: "/opt/app/x/../bin/tool" gives
    // "/opt/app".
    return std::filesystem::absolute(executable).lexically_normal().parent_path().parent_path();
}

void load_entry_environment(const std::filesystem::path& tree_root) {
    load_dotenv(tree_root / ".env");
    // The final 0 tells setenv to leave an existing value alone.
    if (!get_env("BACKEND_API_URL")) ::setenv("BACKEND_API_URL", default_backend_api_url().c_str(), 0);
}

std::optional<std::filesystem::path> load_working_directory_environment(const std::filesystem::path& start) {
    std::error_code ignored;
    std::filesystem::path folder = std::filesystem::absolute(start, ignored).lexically_normal();
    while (true) {
        const auto candidate = folder / ".env";
        if (std::filesystem::is_regular_file(candidate, ignored)) {
            load_dotenv(candidate);
            return candidate;
        }
        // The root folder is its own parent, which ends the climb.
        if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
        folder = folder.parent_path();
    }
}

std::string backend_api_url_or_blank() {
    const auto value = get_env("BACKEND_API_URL");
    // The default stands in for an unset variable only; one set to blanks comes back empty.
    return value ? text::strip(*value) : default_backend_api_url();
}

std::string configured_backend_api_url() {
    std::string url = backend_api_url_or_blank();
    if (url.empty()) throw ValueError("BACKEND_API_URL is not configured.");
    return url;
}

}  // namespace quorvel::desktop
