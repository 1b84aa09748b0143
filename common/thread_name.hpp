#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Linux keeps at most 15 bytes of a thread's name and refuses longer ones outright. Threads keep
// their full logical name (e.g. "sip-local-playback-20000") for log lines; the operating system
// gets a shortened form that still ends in the distinguishing suffix after the last '-':
// "sip-local-20000", "sip-rtp-r-20000". Names of 15 bytes or fewer pass unchanged.
constexpr std::size_t OS_THREAD_NAME_LIMIT = 15;
std::string os_thread_name(std::string_view logical_name);

// Names the calling thread for the operating system (debuggers, top -H); best effort. The full
// logical name stays with the thread for log lines: current_thread_name().
void set_current_thread_name(std::string_view logical_name);

// The logical name last given to set_current_thread_name on this thread, or empty.
const std::string& current_thread_name();

}  // namespace quorvel
