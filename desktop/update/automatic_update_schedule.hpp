#pragma once

// The daily automatic update: with automatic downloads switched on, one check at start unless that
// day's check already ended without "error", one after every local midnight, and an offered installer
// downloaded and kept in the background. It never starts an installer and shows nothing in a window:
// it only prints its lines.

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>
#include <string>

#include "desktop/update/update_services.hpp"

namespace quorvel::desktop {

class UpdateCheckWorker;
class UpdateDownloadWorker;

// The local date of the last automatic check that ended without "error", as ISO text.
inline constexpr const char* LAST_AUTOMATIC_CHECK_KEY = "updates/last_automatic_check";

class AutomaticUpdateSchedule : public QObject {
    Q_OBJECT

public:
    explicit AutomaticUpdateSchedule(std::shared_ptr<const UpdateServices> services, QObject* parent = nullptr);
    // Waits for the workers like the quit handler, so that no thread outlives its owner.
    ~AutomaticUpdateSchedule() override;

    // Arms the midnight timer, then checks at once when today's check is still missing.
    void start();
    void on_midnight_update_check();
    void on_automatic_update_result(const UpdateCheckResult& result);
    // Stops the timer, cancels a running download and waits for it, then waits for a running check.
    void finish_automatic_update_workers();

    const QTimer& midnight_timer() const { return midnight_timer_; }
    UpdateCheckWorker* check_worker() const { return check_worker_; }
    UpdateDownloadWorker* download_worker() const { return download_worker_; }

private:
    void arm_midnight_timer();
    void on_download_finished(const QString& path);
    void on_download_failed(const QString& error);

    std::shared_ptr<const UpdateServices> services_;
    QTimer midnight_timer_;
    UpdateCheckWorker* check_worker_ = nullptr;
    UpdateDownloadWorker* download_worker_ = nullptr;
    std::string download_file_name_;
    QString check_date_;
};

}  // namespace quorvel::desktop
