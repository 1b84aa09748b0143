#pragma once

// The two threads of an update: one check, and one download of an offered installer. Both report
// through queued signals, so their owners' state is touched only on the owners' thread. The settings
// page and the automatic schedule each own their own workers.

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/update/self_update.hpp"
#include "desktop/update/update_services.hpp"

Q_DECLARE_METATYPE(quorvel::desktop::UpdateCheckResult)

namespace quorvel::desktop {

class UpdateCheckWorker : public QThread {
    Q_OBJECT

public:
    explicit UpdateCheckWorker(QObject* parent = nullptr);
    UpdateCheckWorker(UpdateServices::Checker check, QObject* parent);
    // Waits for a running check: a thread is never destroyed under its work.
    ~UpdateCheckWorker() override;

signals:
    void result_ready(const quorvel::desktop::UpdateCheckResult& result);

protected:
    void run() override;

private:
    UpdateServices::Checker check_;
};

class UpdateDownloadWorker : public QThread {
    Q_OBJECT

public:
    UpdateDownloadWorker(const QString& url, const QString& sha256, QObject* parent = nullptr);
    UpdateDownloadWorker(std::string url, std::optional<std::string> sha256, UpdateServices::Downloader download,
                         QObject* parent);
    // Cancels and waits for a running download, then removes a downloaded file that nobody moved
    // away, so that a download finished while its owner was going leaves nothing behind.
    ~UpdateDownloadWorker() override;

    const std::string& url() const { return url_; }
    const std::optional<std::string>& sha256() const { return sha256_; }

    // The running download stops at once, and its temporary file is removed.
    void cancel() { requestInterruption(); }

signals:
    void download_finished(const QString& path);
    void download_failed(const QString& error);

protected:
    void run() override;

private:
    std::string url_;
    std::optional<std::string> sha256_;
    UpdateServices::Downloader download_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> downloaded_;
};

}  // namespace quorvel::desktop
