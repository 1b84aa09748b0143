#pragma once

#include <cstddef>

namespace quorvel {

// The processors this process may run on: its affinity mask (what `taskset` or a container's
// cpuset leaves it), not every processor of the machine. Thread pools sized from it stay in
// proportion to the cores the server actually gets; more threads than that only take turns.
std::size_t usable_cpu_cores();

}  // namespace quorvel
