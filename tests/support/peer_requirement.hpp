#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::testing {

// A test that needs a peer program: skipped where the program is missing, except under CI=true,
// where a missing peer is a failure.
#define QUORVEL_REQUIRE_PEER(available, what)                                   \
    do {                                                                         \
        if (!(available)) {                                                      \
            const char* ci = std::getenv("CI");                                  \
            if (ci && std::string(ci) == "true") FAIL() << what << " is missing"; \
            GTEST_SKIP() << what << " is not installed";                         \
        }                                                                        \
    } while (false)

}  // namespace quorvel::testing
