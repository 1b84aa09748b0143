#include "infrastructure/sip/managed_sip_registration_gateway.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <system_error>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "infrastructure/sip/socket_sip_registration_gateway.hpp"

namespace quorvel::infrastructure {

using domain::SipAccount;
using domain::SipProvider;
using domain::SipRegistration;

// The maintenance entry of one account. Account, provider and secret never change after the entry is
// made, so the network work reads them without the lock; the due times and the delay change only
// under the runtime's lock.
struct ManagedSipRegistrationGateway::Session {
    Session(SipAccount a, SipProvider p, std::string s) : account(std::move(a)), provider(std::move(p)), secret(std::move(s)) {}
    ~Session() { OPENSSL_cleanse(secret.data(), secret.size()); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SipAccount account;
    const SipProvider provider;
    std::string secret;  // held only while the account is maintained; never logged or returned
    double next_refresh_at = 0;
    double next_keepalive_at = 0;
    double retry_delay_seconds = 0;
    bool busy = false;  // a refresh or probe of this entry is queued or running
};

namespace {

// A thread cannot wait for itself: when the runtime is dropped from one of its own threads, that
// thread is let go and ends at its next look at the stop flags.
void join_or_let_go(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

const Logger& logger() {
    static const Logger instance("[sip-registration]");
    return instance;
}

void require_positive_number(double value, const char* name) {
    if (!std::isfinite(value)) throw TypeError(std::string(name) + " must be a number.");
    if (value <= 0) throw ValueError(std::string(name) + " must be greater than zero.");
}

struct SteadyClockHolder {
    static std::shared_ptr<const MonotonicClock> instance() {
        // The process-wide steady clock lives for the whole program; the deleter leaves it alone.
        return std::shared_ptr<const MonotonicClock>(&SteadyMonotonicClock::instance(), [](const MonotonicClock*) {});
    }
};

// The runtime's settings refuse what they cannot read, a blank value included; the ranges are the
// constructor's to check.
double runtime_number(const char* name, double fallback) {
    return number_setting<StateError>(name, fallback, std::string(name) + " must contain a number.");
}

}  // namespace

ManagedSipRegistrationGateway::ManagedSipRegistrationGateway(std::shared_ptr<application::SipRegistrationGateway> delegate)
    : ManagedSipRegistrationGateway(std::move(delegate), Settings{}) {}

ManagedSipRegistrationGateway::ManagedSipRegistrationGateway(std::shared_ptr<application::SipRegistrationGateway> delegate,
                                                             Settings settings,
                                                             std::shared_ptr<const MonotonicClock> clock)
    : delegate_(std::move(delegate)), settings_(settings), clock_(clock ? std::move(clock) : SteadyClockHolder::instance()) {
    if (!delegate_) throw TypeError("delegate must be an instance of SipRegistrationGateway.");
    if (settings_.registration_expires <= 0) throw ValueError("registration_expires must be greater than zero.");
    require_positive_number(settings_.keepalive_seconds, "keepalive_seconds");
    require_positive_number(settings_.tick_seconds, "tick_seconds");
    require_positive_number(settings_.retry_min_seconds, "retry_min_seconds");
    require_positive_number(settings_.retry_max_seconds, "retry_max_seconds");
    require_positive_number(settings_.close_deadline_seconds, "close_deadline_seconds");
    if (!std::isfinite(settings_.refresh_ratio)) throw TypeError("refresh_ratio must be a number.");
    if (!(settings_.refresh_ratio >= 0.1 && settings_.refresh_ratio < 1.0)) {
        throw ValueError("refresh_ratio must be between 0.1 and 1.0.");
    }
    if (settings_.retry_max_seconds < settings_.retry_min_seconds) {
        throw ValueError("retry_max_seconds cannot be less than retry_min_seconds.");
    }
    refresh_interval_ = std::max(0.05, static_cast<double>(settings_.registration_expires) * settings_.refresh_ratio);
    for (std::size_t i = 0; i < WORKER_COUNT; ++i) workers_.emplace_back([this] { work(); });
    thread_ = std::thread([this] { run(); });
}

std::unique_ptr<ManagedSipRegistrationGateway> ManagedSipRegistrationGateway::from_environment(
    std::shared_ptr<const MonotonicClock> clock) {
    const double timeout = runtime_number("SIP_SOCKET_TIMEOUT_SECONDS", 3.0);
    const long long expires = integer_setting<StateError>("SIP_REGISTRATION_EXPIRES", 300,
                                                          "SIP_REGISTRATION_EXPIRES must contain an integer.");
    Settings settings;
    settings.registration_expires = expires;
    settings.keepalive_seconds = runtime_number("SIP_KEEPALIVE_SECONDS", 30.0);
    settings.refresh_ratio = runtime_number("SIP_REREGISTER_RATIO", 0.8);
    settings.tick_seconds = runtime_number("SIP_RUNTIME_TICK_SECONDS", 1.0);
    settings.retry_min_seconds = runtime_number("SIP_RETRY_MIN_SECONDS", 5.0);
    settings.retry_max_seconds = runtime_number("SIP_RETRY_MAX_SECONDS", 60.0);
    auto socket_gateway = std::make_shared<SocketSipRegistrationGateway>(timeout, expires);
    return std::make_unique<ManagedSipRegistrationGateway>(std::move(socket_gateway), settings, std::move(clock));
}

ManagedSipRegistrationGateway::~ManagedSipRegistrationGateway() {
    try {
        close();
    } catch (...) {
        // A destructor must not throw; close already released everything it could.
    }
    join_or_let_go(thread_);
    {
        std::lock_guard lock(jobs_mutex_);
        workers_stop_ = true;
        jobs_.clear();
    }
    jobs_signal_.notify_all();
    // A worker still inside an exchange ends it within its time-outs; its result finds no entry.
    for (auto& worker : workers_) join_or_let_go(worker);
}

// --- pass-through ----------------------------------------------------------------------------------

std::optional<SipRegistration> ManagedSipRegistrationGateway::get_registration(const Uuid& account_id) {
    return delegate_->get_registration(account_id);
}

std::optional<long long> ManagedSipRegistrationGateway::granted_expires(const Uuid& account_id) {
    return delegate_->granted_expires(account_id);
}

SipRegistration ManagedSipRegistrationGateway::test_registration(const SipAccount& account, const SipProvider& provider,
                                                                 const std::string& secret) {
    return delegate_->test_registration(account, provider, secret);
}

// --- register and unregister -----------------------------------------------------------------------

SipRegistration ManagedSipRegistrationGateway::register_account(const SipAccount& account, const SipProvider& provider,
                                                                const std::string& secret) {
    auto session = std::make_shared<Session>(account, provider, secret);
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw StateError("SIP registration runtime is closed.");
        const double t = now();
        session->next_refresh_at = t + settings_.retry_min_seconds;
        session->next_keepalive_at = t + settings_.retry_min_seconds;
        session->retry_delay_seconds = settings_.retry_min_seconds;
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.first == account.account_id(); });
        if (it != sessions_.end()) {
            it->second = session;  // a replaced entry keeps its place in the order
        } else {
            sessions_.emplace_back(account.account_id(), session);
        }
    }
    SipRegistration result = [&] {
        try {
            return delegate_->register_account(account, provider, secret);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (find_locked(account.account_id()) == session) schedule_retry_locked(*session, now());
            throw;
        }
    }();
    apply_register_result(session, result, now());
    return result;
}

SipRegistration ManagedSipRegistrationGateway::unregister(const SipAccount& account, const SipProvider& provider,
                                                          const std::string& secret) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) throw StateError("SIP registration runtime is closed.");
        std::erase_if(sessions_, [&](const auto& e) { return e.first == account.account_id(); });
    }
    return delegate_->unregister(account, provider, secret);
}

// --- maintenance -----------------------------------------------------------------------------------

ManagedSipRegistrationGateway::SessionPtr ManagedSipRegistrationGateway::find_locked(const Uuid& account_id) const {
    for (const auto& [id, session] : sessions_) {
        if (id == account_id) return session;
    }
    return nullptr;
}

void ManagedSipRegistrationGateway::schedule_retry_locked(Session& session, double t) {
    const double delay = session.retry_delay_seconds;
    session.next_refresh_at = t + delay;
    session.next_keepalive_at = t + delay;
    session.retry_delay_seconds = std::clamp(delay * 2, settings_.retry_min_seconds, settings_.retry_max_seconds);
}

// Applies a REGISTER's outcome to the entry it was made for; a result for an entry that has been
// replaced or removed meanwhile is dropped.
void ManagedSipRegistrationGateway::apply_register_result(const SessionPtr& session, const SipRegistration& result,
                                                          double t) {
    // The registrar's grant governs: refreshing on our own request's schedule would let a binding it
    // shortened lapse before the refresh. Asked before the lock, which is never held across a call out.
    const std::optional<long long> granted =
        result.is_registered() ? delegate_->granted_expires(session->account.account_id()) : std::nullopt;
    std::lock_guard lock(mutex_);
    if (find_locked(session->account.account_id()) != session) return;
    if (result.is_registered()) {
        session->next_refresh_at =
            t + (granted ? std::max(0.05, static_cast<double>(*granted) * settings_.refresh_ratio) : refresh_interval_);
        session->next_keepalive_at = t + settings_.keepalive_seconds;
        session->retry_delay_seconds = settings_.retry_min_seconds;
    } else {
        schedule_retry_locked(*session, t);
    }
}

bool ManagedSipRegistrationGateway::stop_requested() {
    std::lock_guard lock(stop_mutex_);
    return stop_;
}

void ManagedSipRegistrationGateway::run() {
    set_current_thread_name("sip-registration-runtime");
    const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(settings_.tick_seconds));
    while (true) {
        {
            std::unique_lock lock(stop_mutex_);
            if (stop_signal_.wait_for(lock, tick, [this] { return stop_; })) break;
        }
        const double pass_time = now();
        std::vector<Uuid> ids;
        {
            std::lock_guard lock(mutex_);
            if (closed_) break;
            for (const auto& entry : sessions_) ids.push_back(entry.first);
        }
        bool stopping = false;
        for (const Uuid& id : ids) {
            if (stop_requested()) {
                stopping = true;
                break;
            }
            dispatch(id, pass_time);
        }
        if (stopping) break;
    }
    std::lock_guard lock(stop_mutex_);
    thread_finished_ = true;
    stop_signal_.notify_all();
}

// Decides under the lock what the account needs at the pass's time t and queues it for a worker,
// unless the account's previous work has not finished yet.
void ManagedSipRegistrationGateway::dispatch(const Uuid& account_id, double pass_time) {
    SessionPtr session;
    bool refresh_due = false;
    {
        std::lock_guard lock(mutex_);
        session = find_locked(account_id);
        if (!session || session->busy) return;
        refresh_due = pass_time >= session->next_refresh_at;
        const bool probe_due = pass_time >= session->next_keepalive_at;
        if (!refresh_due && !probe_due) return;
        session->busy = true;
    }
    {
        std::lock_guard lock(jobs_mutex_);
        jobs_.push_back([this, session, refresh_due] {
            try {
                maintain(session, refresh_due);
            } catch (...) {
                // Background failures are answered with a retry, not logged: the records carry them.
                std::lock_guard lock(mutex_);
                if (find_locked(session->account.account_id()) == session) schedule_retry_locked(*session, now());
            }
            std::lock_guard lock(mutex_);
            session->busy = false;
        });
    }
    jobs_signal_.notify_one();
}

void ManagedSipRegistrationGateway::work() {
    set_current_thread_name("sip-registration-worker");
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(jobs_mutex_);
            jobs_signal_.wait(lock, [this] { return workers_stop_ || !jobs_.empty(); });
            if (workers_stop_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

std::size_t ManagedSipRegistrationGateway::work_in_progress() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& entry) { return entry.second->busy; }));
}

// A due refresh wins over a due probe.
void ManagedSipRegistrationGateway::maintain(const SessionPtr& session, bool refresh_due) {
    if (refresh_due) {
        SipRegistration result = delegate_->register_account(session->account, session->provider, session->secret);
        apply_register_result(session, result, now());
        return;
    }
    const Uuid& account_id = session->account.account_id();
    SipRegistration test = delegate_->test_registration(session->account, session->provider, session->secret);
    const double after_probe = now();
    if (test.last_test_succeeded() == true) {
        std::lock_guard lock(mutex_);
        if (find_locked(account_id) == session) session->next_keepalive_at = after_probe + settings_.keepalive_seconds;
        return;
    }
    SipRegistration result = delegate_->register_account(session->account, session->provider, session->secret);
    apply_register_result(session, result, after_probe);
}

// --- close -----------------------------------------------------------------------------------------

// De-registers the accounts a few at a time, so that registrars that never answer cost the stop one
// exchange's time-out rather than one per account. No account is begun once the deadline has
// passed; those are left to expire at their registrars.
void ManagedSipRegistrationGateway::unregister_all(const std::vector<std::pair<Uuid, SessionPtr>>& taken) {
    if (taken.empty()) return;
    const double deadline = now() + settings_.close_deadline_seconds;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> skipped{0};
    auto unregister_next = [&] {
        for (std::size_t i = next++; i < taken.size(); i = next++) {
            if (now() >= deadline) {
                ++skipped;
                continue;
            }
            const auto& session = taken[i].second;
            try {
                delegate_->unregister(session->account, session->provider, session->secret);
            } catch (...) {
                // One account that cannot be de-registered must not keep the others or the stop waiting.
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t count = std::min(taken.size(), CLOSE_PARALLELISM);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back([&] {
                set_current_thread_name("sip-unregister");
                unregister_next();
            });
        } catch (const std::system_error&) {
            break;  // fewer helpers: the accounts are still all taken, a little later
        }
    }
    unregister_next();
    for (auto& helper : helpers) helper.join();
    if (skipped > 0) {
        logger().warning(std::to_string(skipped.load()) +
                         " SIP registration(s) left to expire: the stop's time for de-registering ran out");
    }
}

void ManagedSipRegistrationGateway::close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    {
        std::unique_lock lock(stop_mutex_);
        stop_ = true;
        stop_signal_.notify_all();
        // A thread inside a slow exchange is not waited for beyond this: it drops its result when it
        // finds its entry gone, and it is joined below once the exchange has ended.
        const auto limit = std::chrono::duration<double>(std::max(2.0, 3 * settings_.tick_seconds));
        stop_signal_.wait_for(lock, limit, [this] { return thread_finished_; });
    }
    {
        // Work not started yet is dropped; work under way finds its entry gone when it ends.
        std::lock_guard lock(jobs_mutex_);
        jobs_.clear();
    }
    std::vector<std::pair<Uuid, SessionPtr>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(sessions_);
    }
    unregister_all(taken);
    taken.clear();
    std::exception_ptr delegate_failure;
    try {
        delegate_->close();
    } catch (...) {
        delegate_failure = std::current_exception();
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (delegate_failure) std::rethrow_exception(delegate_failure);
}

}  // namespace quorvel::infrastructure
