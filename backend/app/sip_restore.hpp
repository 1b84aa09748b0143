#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "application/sip/sip_registration_service.hpp"

namespace quorvel::backend {

// Registers again, on a thread of its own, the accounts that should stay connected, so that the
// server serves while providers answer (or do not). Each account that cannot be restored is
// logged with its id and the reason, the counts when all have been tried.
class SipRestoreInBackground {
public:
    SipRestoreInBackground() = default;
    // Asks the restore to end and waits for the account in hand.
    ~SipRestoreInBackground();
    SipRestoreInBackground(const SipRestoreInBackground&) = delete;
    SipRestoreInBackground& operator=(const SipRestoreInBackground&) = delete;

    // Once per start; a restore still running from an earlier start is ended first.
    void start(std::shared_ptr<application::SipRegistrationService> service);
    // No further account is started; returns once the one in hand has been handed over.
    void stop();

    // The counts, once every account has been tried (or the restore was stopped).
    application::RestoredRegistrations wait() const;
    std::optional<application::RestoredRegistrations> result() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    std::optional<application::RestoredRegistrations> result_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quorvel::backend
