#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "application/sip/sip_registration_service.hpp"
#include "backend/api/sip_exchange_limits.hpp"

namespace quorvel::backend {

// Registers again the accounts that should stay connected, so that the server serves while
// providers answer (or do not). A thread of its own hands the accounts, companies taking turns, to
// the SIP exchange pool, within each company's share of it: one company's dead registrars hold only
// that share, while another company's accounts are registered at once. Each account that cannot be
// restored (a REGISTER refused or unanswered included) is logged with its id and the reason, the
// counts when all have been tried.
class SipRestoreInBackground {
public:
    SipRestoreInBackground() = default;
    // Asks the restore to end and waits for the exchanges under way.
    ~SipRestoreInBackground();
    SipRestoreInBackground(const SipRestoreInBackground&) = delete;
    SipRestoreInBackground& operator=(const SipRestoreInBackground&) = delete;

    // Once per start; a restore still running from an earlier start is ended first.
    void start(std::shared_ptr<application::SipRegistrationService> service,
               std::shared_ptr<SipExchangeLimits> exchanges);
    // No further account is started; returns once the exchanges under way have ended.
    void stop();

    // The counts, once every account has been tried (or the restore was stopped).
    application::RestoredRegistrations wait() const;
    std::optional<application::RestoredRegistrations> result() const;

private:
    struct Run;
    static void drive(const std::shared_ptr<Run>& run);

    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    std::optional<application::RestoredRegistrations> result_;
    std::shared_ptr<Run> run_;
    std::thread thread_;
};

}  // namespace quorvel::backend
