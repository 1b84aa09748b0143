#include "backend/app/sip_restore.hpp"

#include <string>

#include "common/logger.hpp"
#include "common/thread_name.hpp"

namespace quorvel::backend {

namespace {

const Logger& logger() {
    static const Logger instance("[server]");
    return instance;
}

}  // namespace

SipRestoreInBackground::~SipRestoreInBackground() { stop(); }

void SipRestoreInBackground::start(std::shared_ptr<application::SipRegistrationService> service) {
    stop();
    {
        std::lock_guard lock(mutex_);
        result_.reset();
    }
    stopping_ = false;
    thread_ = std::thread([this, service = std::move(service)] {
        set_current_thread_name("sip-restore");
        const auto counts = service->restore_desired_registrations(
            [](const Uuid& account_id, const std::string& reason) {
                logger().warning("SIP registration not restored account=" + account_id.to_string() + ": " + reason);
            },
            [this] { return stopping_.load(); });
        logger().info("SIP registrations restored: " + std::to_string(counts.started) +
                      ", failed: " + std::to_string(counts.failed));
        std::lock_guard lock(mutex_);
        result_ = counts;
        done_.notify_all();
    });
}

void SipRestoreInBackground::stop() {
    stopping_ = true;
    if (!thread_.joinable()) return;
    // The restore never owns this object, so it is never the thread that ends it; were it ever so,
    // joining itself would abort the process, and letting it run out is all that is left.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

application::RestoredRegistrations SipRestoreInBackground::wait() const {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
}

std::optional<application::RestoredRegistrations> SipRestoreInBackground::result() const {
    std::lock_guard lock(mutex_);
    return result_;
}

}  // namespace quorvel::backend
