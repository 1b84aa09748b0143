#pragma once

// The program updates itself in separate steps, each started by its callers: a check of the update
// manifest, a download that is verified against the manifest's SHA-256 while it streams, keeping
// the verified installer between runs, and starting it only on the user's word after verifying it
// once more. Nothing here installs anything by itself. The check and the download block on the
// network and belong on worker threads; the rest runs anywhere. Qt-free to its callers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace quorvel::desktop {

inline constexpr std::int64_t MAX_DOWNLOAD_SIZE = 1073741824;  // 1 GiB, the largest installer

// The build's update host (CMake cache values; a reserved example name by default).
extern const char* const UPDATE_MANIFEST_URL;
extern const char* const ALLOWED_HOST;

// Where a check and a download go, and what they trust.
struct UpdateEndpoint {
    std::string manifest_url;
    std::string allowed_host;  // the only host an installer is downloaded from (any port)
    std::string platform_key;  // "windows", "macos_arm64"; empty on a platform without updates
    std::vector<std::filesystem::path> extra_ca_certificates;  // PEM files trusted besides the system's
    std::int64_t max_download_size = MAX_DOWNLOAD_SIZE;
};

// This machine's manifest key: "windows", "macos_arm64", or empty.
std::string current_platform_key();
// The build's host with this machine's platform key and the system's trust store only.
UpdateEndpoint build_update_endpoint();

struct UpdateCheckResult {
    std::string status;  // "available", "current", "unavailable", "unsupported", "error"
    std::optional<std::string> version;  // with "available"
    std::optional<std::string> url;      // with "available", when the manifest has it
    std::optional<std::string> sha256;   // with "available", when the manifest has it
    std::optional<std::string> message;  // with every other status
};

// A download stopped because its caller asked it to.
class UpdateInterrupted : public Error {
public:
    using Error::Error;
};

// A network or HTTP failure, with the HTTP client's own text.
class UpdateTransferError : public Error {
public:
    using Error::Error;
};

// Never fails: every failure becomes "error".
UpdateCheckResult check_for_updates();
UpdateCheckResult check_for_updates(const UpdateEndpoint& endpoint);

// Returns the verified temporary file; removes it on every failure. `should_cancel` is asked before
// each received piece, at the end, and every few milliseconds while the transfer waits, so a cancel
// aborts a stalled transfer at once.
using CancelQuery = std::function<bool()>;
std::filesystem::path download_update(const std::string& url, const std::optional<std::string>& expected_sha256,
                                      const CancelQuery& should_cancel = {});
std::filesystem::path download_update(const UpdateEndpoint& endpoint, const std::string& url,
                                      const std::optional<std::string>& expected_sha256,
                                      const CancelQuery& should_cancel = {});

// The last segment of an installer address's path: the name the installer is kept under.
std::string update_file_name(const std::string& url);

// Moves a verified download into the kept-installer folder under `filename`; returns the kept path.
std::filesystem::path save_downloaded_update(const std::filesystem::path& downloaded_path, const std::string& filename);
// The kept installer of that name whose SHA-256 matches, or nothing. Never fails.
std::optional<std::filesystem::path> find_downloaded_update(const std::string& filename,
                                                            const std::string& expected_sha256);

enum class InstallerKind { windows_exe, macos_dmg };
// The checks made just before an installer is started: digest form, an existing file with the
// kind's suffix, and its SHA-256. Returns the resolved path.
std::filesystem::path verify_installer_before_start(InstallerKind kind, const std::filesystem::path& installer_path,
                                                    const std::string& expected_sha256);
void launch_windows_installer(const std::filesystem::path& installer_path, const std::string& expected_sha256);
void open_macos_installer(const std::filesystem::path& installer_path, const std::string& expected_sha256);

// Whole milliseconds (at least 1) from `now` to the next 00:00 at the UTC offset `utc_offset`.
std::int64_t milliseconds_until_midnight(std::chrono::system_clock::time_point now, std::chrono::seconds utc_offset);
// From the local time now, at the UTC offset in force at this moment.
std::int64_t milliseconds_until_midnight();

}  // namespace quorvel::desktop
