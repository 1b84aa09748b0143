#pragma once

// What the settings page and the automatic schedule need from the outside world: the check, the
// download, this machine's platform key, the local clock and the time to the next midnight. The
// program uses the build's update host and the real clock; tests install their own parts.

#include <QtCore/QDateTime>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/update/self_update.hpp"

namespace quorvel::desktop {

struct UpdateServices {
    using Checker = std::function<UpdateCheckResult()>;
    using Downloader = std::function<std::filesystem::path(const std::string& url,
                                                           const std::optional<std::string>& expected_sha256,
                                                           const CancelQuery& should_cancel)>;

    Checker check;
    Downloader download;
    std::string platform_key;  // decides which question follows a kept installer
    std::function<QDateTime()> now;  // local time
    std::function<std::int64_t()> milliseconds_until_midnight;
};

// The build's update host, this machine's platform key and the real clock.
UpdateServices default_update_services();

// The parts in use: the defaults unless others were installed.
std::shared_ptr<const UpdateServices> update_services();
// Installs `services` for everything built afterwards; gives the ones it replaced (nothing puts the
// defaults back but installing them).
std::shared_ptr<const UpdateServices> install_update_services(std::shared_ptr<const UpdateServices> services);

}  // namespace quorvel::desktop
