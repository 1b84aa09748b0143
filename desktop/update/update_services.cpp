/*
 * Keeps one process-wide set of update parts behind a mutex. The set is built from the real check,
 * download and clock functions on first request, unless a caller has installed another one.
 * Readers get shared ownership, so a set that is replaced while in use lives until its last holder
 * lets go.
 */
#include "desktop/update/update_services.hpp"

#include <mutex>

namespace quorvel::desktop {

namespace {

std::mutex services_mutex;
std::shared_ptr<const UpdateServices> installed_services;

}  // namespace

UpdateServices default_update_services() {
    UpdateServices services;
    services.check = [] { return check_for_updates(); };
    services.download = [](const std::string& url, const std::optional<std::string>& expected_sha256,
                           const CancelQuery& should_cancel) {
        return download_update(url, expected_sha256, should_cancel);
    };
    services.platform_key = current_platform_key();
    services.now = [] { return QDateTime::currentDateTime(); };
    services.milliseconds_until_midnight = [] { return milliseconds_until_midnight(); };
    return services;
}

std::shared_ptr<const UpdateServices> update_services() {
    std::lock_guard lock(services_mutex);
    // Null counts as nothing installed. Building under the lock gives two simultaneous first
    // callers the same set.
    if (!installed_services) installed_services = std::make_shared<const UpdateServices>(default_update_services());
    return installed_services;
}

std::shared_ptr<const UpdateServices> install_update_services(std::shared_ptr<const UpdateServices> services) {
    std::lock_guard lock(services_mutex);
    auto previous = std::move(installed_services);
    installed_services = std::move(services);
    return previous;
}

}  // namespace quorvel::desktop
