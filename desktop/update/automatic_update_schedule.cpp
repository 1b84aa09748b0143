/*
 * Runs a daily update check and chains a download behind it. A single-shot timer fires at local
 * midnight; its handler starts the check worker if the setting allows it, then arms the timer
 * again. The check's result records the day and, when an installer is offered that is not already
 * kept on disk, starts a download worker, whose signals lead to saving the file or logging the
 * failure. Shutting down stops the timer first and then waits for whatever is running.
 */
#include "desktop/update/automatic_update_schedule.hpp"

#include <QtCore/QSettings>

#include <algorithm>
#include <climits>

#include "common/logger.hpp"
#include "desktop/update/update_workers.hpp"

namespace quorvel::desktop {

namespace {

// An absent value reads as false wherever this key is used, so nothing is checked automatically
// until true has been stored.
const char* const AUTOMATIC_INSTALL = "updates/automatic_install";

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

AutomaticUpdateSchedule::AutomaticUpdateSchedule(std::shared_ptr<const UpdateServices> services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
    if (!services_) throw ValueError("AutomaticUpdateSchedule requires update services.");
    // Each wait has its own length, so the timer fires once and arm_midnight_timer() works out the
    // next distance instead of repeating a fixed interval.
    midnight_timer_.setSingleShot(true);
    connect(&midnight_timer_, &QTimer::timeout, this, &AutomaticUpdateSchedule::on_midnight_update_check);
}

AutomaticUpdateSchedule::~AutomaticUpdateSchedule() { finish_automatic_update_workers(); }

void AutomaticUpdateSchedule::start() {
    // When the check below runs as well, it arms the timer a second time; starting a running
    // QTimer restarts it, so one timeout stays pending.
    arm_midnight_timer();
    const QString today = services_->now().date().toString(Qt::ISODate);
    QSettings settings;
    if (settings.value(AUTOMATIC_INSTALL, false).toBool() &&
        settings.value(LAST_AUTOMATIC_CHECK_KEY, QString()).toString() != today) {
        on_midnight_update_check();
    }
}

void AutomaticUpdateSchedule::arm_midnight_timer() {
    // QTimer::start() takes an int here, so the 64-bit wait is limited to INT_MAX before the cast,
    // and to at least 1 ms.
    const std::int64_t until = std::clamp<std::int64_t>(services_->milliseconds_until_midnight(), 1, INT_MAX);
    midnight_timer_.start(static_cast<int>(until));
}

void AutomaticUpdateSchedule::on_midnight_update_check() {
    if (QSettings().value(AUTOMATIC_INSTALL, false).toBool()) {
        // Created on first use and then reused, so the result signal is connected once and each
        // result is handled once.
        if (!check_worker_) {
            check_worker_ = new UpdateCheckWorker(services_->check, this);
            connect(check_worker_, &UpdateCheckWorker::result_ready, this,
                    &AutomaticUpdateSchedule::on_automatic_update_result);
        }
        const bool busy = check_worker_->isRunning() || (download_worker_ && download_worker_->isRunning());
        if (!busy) {
            check_date_ = services_->now().date().toString(Qt::ISODate);
            check_worker_->start();
        }
    }
    // Armed even when the setting is off or a worker was busy, so a setting switched on later
    // takes effect at the next midnight without a restart.
    arm_midnight_timer();
}

void AutomaticUpdateSchedule::on_automatic_update_result(const UpdateCheckResult& result) {
    if (result.status != "error") {
        // The day the check started, not the day its answer came: a check begun before midnight
        // counts for the day it was begun.
        QSettings().setValue(LAST_AUTOMATIC_CHECK_KEY, check_date_);
    }
    if (result.status != "available") return;
    if (download_worker_ && download_worker_->isRunning()) return;
    if (!result.url || result.url->empty()) {
        log_line("Обновление доступно, но для него отсутствуют данные загрузки.");
        return;
    }
    const std::string file_name = update_file_name(*result.url);
    // A missing digest is passed as empty text, which the lookup refuses because it is not 64 hex
    // digits, so no kept file matches it.
    if (const auto existing = find_downloaded_update(file_name, result.sha256.value_or(""))) {
        log_line("Обновление уже скачано: " + existing->string());
        return;
    }
    // The previous worker has ended; dropping it first also drops a download of it nobody kept.
    delete download_worker_;
    download_worker_ = new UpdateDownloadWorker(*result.url, result.sha256, services_->download, this);
    download_file_name_ = file_name;
    connect(download_worker_, &UpdateDownloadWorker::download_finished, this,
            &AutomaticUpdateSchedule::on_download_finished);
    connect(download_worker_, &UpdateDownloadWorker::download_failed, this,
            &AutomaticUpdateSchedule::on_download_failed);
    download_worker_->start();
}

void AutomaticUpdateSchedule::on_download_finished(const QString& path) {
    // Saving throws for a refused name or a file system error, and an exception must not leave a
    // slot into Qt's event loop.
    try {
        const auto saved = save_downloaded_update(std::filesystem::path(path.toStdString()), download_file_name_);
        log_line("Обновление скачано и сохранено: " + saved.string());
    } catch (const std::exception& e) {
        log_line(std::string("Не удалось сохранить обновление: ") + e.what());
    }
}

void AutomaticUpdateSchedule::on_download_failed(const QString& error) {
    log_line("Не удалось скачать обновление: " + utf8(error));
}

void AutomaticUpdateSchedule::finish_automatic_update_workers() {
    // Stopped before the waits, so that no further midnight check is triggered by this timer.
    midnight_timer_.stop();
    if (download_worker_ && download_worker_->isRunning()) {
        download_worker_->cancel();
        download_worker_->wait();
    }
    if (check_worker_ && check_worker_->isRunning()) check_worker_->wait();
}

}  // namespace quorvel::desktop
