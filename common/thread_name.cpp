/*
 * Keeps each thread's full name in thread-local storage and hands the operating system a form
 * short enough for it to accept. Because the slot belongs to the calling thread, no locking is
 * needed and one thread can't read another's name here.
 */
#include "common/thread_name.hpp"

#include <pthread.h>

namespace quorvel {

namespace {

// Cuts to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t bytes) {
    // Once this check has passed, s[bytes] is a valid index. It is the first byte to be cut off;
    // if it continues a sequence, the cut moves back to that sequence's lead byte.
    if (s.size() <= bytes) return s;
    while (bytes > 0 && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) --bytes;
    return s.substr(0, bytes);
}

// The last `bytes` bytes at most, starting on a UTF-8 sequence boundary.
std::string_view utf8_suffix(std::string_view s, std::size_t bytes) {
    if (s.size() <= bytes) return s;
    // Moves forward past continuation bytes, so the result may be shorter than asked but never
    // longer.
    std::size_t start = s.size() - bytes;
    while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
    return s.substr(start);
}

constexpr std::size_t MAX_SUFFIX = 8;

std::string& logical_name_slot() {
    thread_local std::string name;
    return name;
}

}  // namespace

std::string os_thread_name(std::string_view logical_name) {
    if (logical_name.size() <= OS_THREAD_NAME_LIMIT) return std::string(logical_name);
    const std::size_t dash = logical_name.rfind('-');
    // Without a dash, or with nothing after the last one, there is no suffix to save, so the name
    // is simply cut.
    if (dash == std::string_view::npos || dash + 1 == logical_name.size()) {
        return std::string(utf8_prefix(logical_name, OS_THREAD_NAME_LIMIT));
    }
    const std::string_view suffix = utf8_suffix(logical_name.substr(dash + 1), MAX_SUFFIX);
    // The head gets what the dash and suffix leave. "worker-abcdefghijkl" keeps "efghijkl",
    // leaving 15 - 1 - 8 = 6 bytes for "worker".
    const std::string_view head = utf8_prefix(logical_name.substr(0, dash), OS_THREAD_NAME_LIMIT - 1 - suffix.size());
    return std::string(head) + "-" + std::string(suffix);
}

void set_current_thread_name(std::string_view logical_name) {
    // The full name is stored first and doesn't depend on whether the system call succeeds; its
    // result is ignored.
    logical_name_slot() = std::string(logical_name);
    const std::string name = os_thread_name(logical_name);
    pthread_setname_np(pthread_self(), name.c_str());
}

const std::string& current_thread_name() { return logical_name_slot(); }

}  // namespace quorvel
