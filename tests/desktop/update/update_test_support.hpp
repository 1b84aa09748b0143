#pragma once

// What the update tests share: a test's own temporary, home and data folders, a loopback HTTPS update
// host named "localhost" that the endpoint trusts through its extra certificates, and a gate that holds
// an injected check or download on its worker thread until the test opens it.

#include <QtCore/QCryptographicHash>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/update/self_update.hpp"
#include "desktop/update/update_services.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_http_peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/text_file.hpp"

namespace quorvel::testing {

inline std::string sha256_hex(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// Update files often go into folders a test has not made yet.
inline void write_file_creating_folder(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    write_text_file(path, bytes);
}

inline ServerCertificate localhost_certificate() {
    return TestCertificateAuthority::instance().server_certificate("DNS:localhost");
}

inline std::string local_url(const ScriptedHttpPeer& host, const std::string& path) {
    return "https://localhost:" + std::to_string(host.port()) + path;
}

inline desktop::UpdateEndpoint endpoint_for(const ScriptedHttpPeer& host, const std::string& platform = "windows") {
    desktop::UpdateEndpoint endpoint;
    endpoint.manifest_url = local_url(host, "/version.json");
    endpoint.allowed_host = "localhost";
    endpoint.platform_key = platform;
    endpoint.extra_ca_certificates = {TestCertificateAuthority::instance().ca_file()};
    return endpoint;
}

// TMPDIR, HOME and the XDG folders of one test, inside its own folder.
class UpdateFolders {
public:
    UpdateFolders() {
        // The authority keeps its files in the process's temporary folder: made before that moves.
        localhost_certificate();
        std::filesystem::create_directories(temp_folder());
        env_.set("TMPDIR", temp_folder().string())
            .set("HOME", (dir_.path() / "home").string())
            .set("XDG_DATA_HOME", (dir_.path() / "data").string())
            .set("XDG_CONFIG_HOME", (dir_.path() / "config").string())
            .set("XDG_CACHE_HOME", (dir_.path() / "cache").string());
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path temp_folder() const { return dir_.path() / "tmp"; }
    std::filesystem::path data_folder() const { return dir_.path() / "data"; }
    std::vector<std::filesystem::path> temporary_files() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(temp_folder())) files.push_back(entry.path());
        return files;
    }
    static std::filesystem::path updates_folder() {
        return std::filesystem::path(
                   QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString()) /
               "updates";
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// The settings store of one test in a folder of its own. Qt fixes the store's folder once per
// process, so the folder in use before is put back afterwards. Made before the test's folders move.
class ScopedSettingsFolder {
public:
    ScopedSettingsFolder()
        : previous_(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) {}
    ~ScopedSettingsFolder() { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, previous_); }
    ScopedSettingsFolder(const ScopedSettingsFolder&) = delete;
    ScopedSettingsFolder& operator=(const ScopedSettingsFolder&) = delete;

    void use(const std::filesystem::path& folder) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
        QSettings().clear();
    }

private:
    QString previous_;
};

// Installs the update services of one test for everything built meanwhile.
class ScopedUpdateServices {
public:
    explicit ScopedUpdateServices(std::shared_ptr<const desktop::UpdateServices> services)
        : previous_(desktop::install_update_services(std::move(services))) {}
    ~ScopedUpdateServices() { desktop::install_update_services(previous_); }
    ScopedUpdateServices(const ScopedUpdateServices&) = delete;
    ScopedUpdateServices& operator=(const ScopedUpdateServices&) = delete;

private:
    std::shared_ptr<const desktop::UpdateServices> previous_;
};

// Holds worker threads inside an injected step until the test opens it; counts who came in.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    // Blocks until `count` threads have come in; false when they never do.
    bool wait_entered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

}  // namespace quorvel::testing
