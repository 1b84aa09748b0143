#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application/sip/sip_registration_gateway.hpp"
#include "common/clock.hpp"

namespace quorvel::infrastructure {

// Keeps SIP registrations alive while the server runs. A register goes through at once on the
// caller's thread; from then on the thread "sip-registration-runtime" finds, pass by pass, which
// accounts are due to register again before their registration expires, to be probed with OPTIONS
// in between, or to register again after a failed probe or attempt (backing off exponentially), and
// hands that work to a small pool of workers, at most one piece per account at a time: a registrar
// that is dead or answers slowly holds only its own account. `close` stops the threads, de-registers
// every maintained account and closes the delegate.
class ManagedSipRegistrationGateway final : public application::SipRegistrationGateway {
public:
    static constexpr long long DEFAULT_REGISTRATION_EXPIRES = 300;
    static constexpr double DEFAULT_KEEPALIVE_SECONDS = 30.0;
    static constexpr double DEFAULT_REFRESH_RATIO = 0.8;
    static constexpr double DEFAULT_TICK_SECONDS = 1.0;
    static constexpr double DEFAULT_RETRY_MIN_SECONDS = 5.0;
    static constexpr double DEFAULT_RETRY_MAX_SECONDS = 60.0;
    // Exchanges that run at once; each lasts a few time-outs at worst.
    static constexpr std::size_t WORKER_COUNT = 4;
    // De-registrations that `close` runs at once.
    static constexpr std::size_t CLOSE_PARALLELISM = 16;
    static constexpr double DEFAULT_CLOSE_DEADLINE_SECONDS = 5.0;

    struct Settings {
        long long registration_expires = DEFAULT_REGISTRATION_EXPIRES;
        double keepalive_seconds = DEFAULT_KEEPALIVE_SECONDS;
        double refresh_ratio = DEFAULT_REFRESH_RATIO;
        double tick_seconds = DEFAULT_TICK_SECONDS;
        double retry_min_seconds = DEFAULT_RETRY_MIN_SECONDS;
        double retry_max_seconds = DEFAULT_RETRY_MAX_SECONDS;
        // After this, `close` begins no further de-registration.
        double close_deadline_seconds = DEFAULT_CLOSE_DEADLINE_SECONDS;
    };

    // Validates the settings and starts the maintenance thread. The clock gives the due times;
    // without one the process's steady clock is used.
    explicit ManagedSipRegistrationGateway(std::shared_ptr<application::SipRegistrationGateway> delegate);
    ManagedSipRegistrationGateway(std::shared_ptr<application::SipRegistrationGateway> delegate, Settings settings,
                                  std::shared_ptr<const MonotonicClock> clock = nullptr);

    // Reads SIP_SOCKET_TIMEOUT_SECONDS, SIP_REGISTRATION_EXPIRES, SIP_KEEPALIVE_SECONDS,
    // SIP_REREGISTER_RATIO, SIP_RUNTIME_TICK_SECONDS, SIP_RETRY_MIN_SECONDS and SIP_RETRY_MAX_SECONDS
    // and builds the runtime over a socket gateway. A value that does not parse is a StateError.
    static std::unique_ptr<ManagedSipRegistrationGateway> from_environment(
        std::shared_ptr<const MonotonicClock> clock = nullptr);

    ~ManagedSipRegistrationGateway() override;
    ManagedSipRegistrationGateway(const ManagedSipRegistrationGateway&) = delete;
    ManagedSipRegistrationGateway& operator=(const ManagedSipRegistrationGateway&) = delete;

    const Settings& settings() const { return settings_; }
    // The larger of 0.05 s and registration_expires × refresh_ratio.
    double refresh_interval_seconds() const { return refresh_interval_; }
    const std::shared_ptr<application::SipRegistrationGateway>& delegate() const { return delegate_; }

    std::optional<domain::SipRegistration> get_registration(const Uuid& account_id) override;
    std::optional<long long> granted_expires(const Uuid& account_id) override;
    domain::SipRegistration test_registration(const domain::SipAccount& account, const domain::SipProvider& provider,
                                              const std::string& secret) override;
    domain::SipRegistration register_account(const domain::SipAccount& account, const domain::SipProvider& provider,
                                             const std::string& secret) override;
    domain::SipRegistration unregister(const domain::SipAccount& account, const domain::SipProvider& provider,
                                       const std::string& secret) override;
    void close() override;

    // Accounts whose refresh or probe is queued or running on a worker.
    std::size_t work_in_progress() const;

private:
    struct Session;
    using SessionPtr = std::shared_ptr<Session>;

    void run();
    void work();
    void dispatch(const Uuid& account_id, double pass_time);
    void maintain(const SessionPtr& session, bool refresh_due);
    SessionPtr find_locked(const Uuid& account_id) const;
    void apply_register_result(const SessionPtr& session, const domain::SipRegistration& result, double now);
    void schedule_retry_locked(Session& session, double now);
    bool stop_requested();
    void unregister_all(const std::vector<std::pair<Uuid, SessionPtr>>& taken);
    double now() const { return clock_->now(); }

    std::shared_ptr<application::SipRegistrationGateway> delegate_;
    Settings settings_;
    double refresh_interval_;
    std::shared_ptr<const MonotonicClock> clock_;

    mutable std::recursive_mutex mutex_;  // the map, the closed flag and every entry's fields
    std::vector<std::pair<Uuid, SessionPtr>> sessions_;  // in order of insertion
    bool closed_ = false;

    std::mutex stop_mutex_;
    std::condition_variable stop_signal_;
    bool stop_ = false;
    bool thread_finished_ = false;
    std::thread thread_;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_signal_;
    std::deque<std::function<void()>> jobs_;  // one at most per account (its entry's busy flag)
    bool workers_stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace quorvel::infrastructure
