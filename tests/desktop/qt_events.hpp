#pragma once

// Waiting in a test for what the code under test announces through queued signals, which only reach
// their receivers while the test's own thread runs its events.

#include <QtCore/QCoreApplication>

#include <chrono>

#include "tests/support/eventually.hpp"

namespace quorvel::testing {

// Runs the GUI thread's events until `done` holds; false when it never did.
template <typename P>
bool until(P done, int timeout_ms = 20000) {
    return eventually(
        [&] {
            QCoreApplication::processEvents();
            return done();
        },
        std::chrono::milliseconds(timeout_ms));
}

}  // namespace quorvel::testing
