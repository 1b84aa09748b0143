/*
 * Passes a stop request from a signal handler to waiting work through two process-wide flags; once
 * set, it persists until InterruptibleWork ends.
 */
#include "common/interruption.hpp"

#include <atomic>

namespace quorvel {
namespace {

std::atomic<bool> armed{false};
std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flags are set from a signal handler");

}  // namespace

void request_interruption() noexcept {
    if (armed.load()) requested.store(true);
}

bool interruption_requested() noexcept { return requested.load(); }

void throw_if_interrupted() {
    if (requested.load()) throw OperationInterrupted();
}

InterruptibleWork::InterruptibleWork() noexcept {
    // Clears before arming, so that a request arriving right after arming survives.
    requested.store(false);
    armed.store(true);
}

InterruptibleWork::~InterruptibleWork() {
    armed.store(false);
    requested.store(false);
}

}  // namespace quorvel
