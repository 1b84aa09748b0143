#pragma once

// This process's open descriptors as the operating system lists them, for tests that check a
// component gives back every socket or file it opened.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel::testing {

// How many open descriptors point at a target starting with `prefix` ("socket:" for sockets, a
// directory path ending in '/' for the files under it).
inline std::size_t open_descriptors_to(const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.native().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

inline std::size_t open_socket_count() { return open_descriptors_to("socket:"); }

}  // namespace quorvel::testing
