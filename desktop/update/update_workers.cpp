/*
 * Runs an update check and an installer download on their own threads and hands the outcome back
 * as signals. Each worker takes its function when it is constructed, so parts installed later
 * don't reach an existing worker. A finished download's path is also kept under a mutex, for the
 * destructor to clean up.
 */
#include "desktop/update/update_workers.hpp"

#include <system_error>

namespace quorvel::desktop {

namespace {

// A queued signal copies its arguments through Qt's meta-type system, so the result type is
// registered during static initialisation, before a check can emit it.
const bool result_type_registered = [] {
    qRegisterMetaType<UpdateCheckResult>();
    return true;
}();

const char* const CANCELLED = "Скачивание обновления отменено.";

}  // namespace

UpdateCheckWorker::UpdateCheckWorker(QObject* parent) : UpdateCheckWorker(update_services()->check, parent) {}

UpdateCheckWorker::UpdateCheckWorker(UpdateServices::Checker check, QObject* parent)
    : QThread(parent), check_(std::move(check)) {
    (void)result_type_registered;
}

UpdateCheckWorker::~UpdateCheckWorker() { wait(); }

void UpdateCheckWorker::run() {
    UpdateCheckResult result;
    try {
        result = check_();
    } catch (const std::exception&) {
        // The check reports its own failures as a status; an injected one that throws still ends so.
        result.status = "error";
        result.message = "Не удалось проверить обновления.";
    }
    emit result_ready(result);
}

// An empty `sha256` arrives as a present but empty string, not as nullopt.
UpdateDownloadWorker::UpdateDownloadWorker(const QString& url, const QString& sha256, QObject* parent)
    : UpdateDownloadWorker(url.toStdString(), sha256.toStdString(), update_services()->download, parent) {}

UpdateDownloadWorker::UpdateDownloadWorker(std::string url, std::optional<std::string> sha256,
                                           UpdateServices::Downloader download, QObject* parent)
    : QThread(parent), url_(std::move(url)), sha256_(std::move(sha256)), download_(std::move(download)) {}

UpdateDownloadWorker::~UpdateDownloadWorker() {
    // Cancelling comes before waiting; otherwise destruction would block for the rest of the
    // transfer.
    cancel();
    wait();
    std::lock_guard lock(mutex_);
    if (downloaded_) {
        std::error_code ignored;
        std::filesystem::remove(*downloaded_, ignored);
    }
}

void UpdateDownloadWorker::run() {
    std::filesystem::path path;
    try {
        // The downloader polls this flag, which cancel() sets from the owner's thread.
        path = download_(url_, sha256_, [this] { return isInterruptionRequested(); });
    } catch (const std::exception& e) {
        emit download_failed(QString::fromUtf8(e.what()));
        return;
    }
    // A cancel that came after the last piece still wins: the caller is going away.
    if (isInterruptionRequested()) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        emit download_failed(QString::fromUtf8(CANCELLED));
        return;
    }
    {
        // Recorded before the signal goes out, so the file can still be removed if the owner never
        // handles the signal.
        std::lock_guard lock(mutex_);
        downloaded_ = path;
    }
    emit download_finished(QString::fromStdString(path.string()));
}

}  // namespace quorvel::desktop
