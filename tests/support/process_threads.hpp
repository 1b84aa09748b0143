#pragma once

// The threads of this process as the operating system lists them, for tests that hold the number
// of threads flat however many calls or connections run.

#include <cstddef>
#include <filesystem>

namespace quorvel::testing {

inline std::size_t process_thread_count() {
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task"); it != std::filesystem::directory_iterator();
         ++it) {
        ++count;
    }
    return count;
}

}  // namespace quorvel::testing
