#pragma once

// The page "Settings" of every role window: the program's version, a check for an update each time
// the page is shown, the download of an offered installer, verified and kept, and then the question
// whether to start it. Also the switch for automatic downloads, which the application's schedule reads.

#include <QtWidgets/QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/update/update_services.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace quorvel::desktop {

class UpdateCheckWorker;
class UpdateDownloadWorker;

// The settings key of the automatic download switch; the page writes it, the schedule reads it.
inline constexpr const char* AUTOMATIC_INSTALL_KEY = "updates/automatic_install";

class SettingsPage : public QWidget {
    Q_OBJECT

public:
    // With the update services in use.
    explicit SettingsPage(QWidget* parent = nullptr);
    explicit SettingsPage(std::shared_ptr<const UpdateServices> services, QWidget* parent = nullptr);
    // The page's threads are waited for (a download cancelled) before the page goes.
    ~SettingsPage() override;

    void check_updates();
    void show_update_result(const UpdateCheckResult& result);
    void start_update_download();
    void on_update_downloaded(const QString& path);
    void on_update_download_failed(const QString& error);
    void postpone_update();
    // Waits for a running check, then cancels a running download and waits for it.
    void finish_update_check();

    QLabel* version_label() const { return version_label_; }
    QLabel* status_label() const { return status_label_; }
    QPushButton* update_now_button() const { return update_now_button_; }
    QPushButton* update_later_button() const { return update_later_button_; }
    QCheckBox* automatic_install_box() const { return automatic_install_box_; }
    UpdateCheckWorker* check_worker() const { return check_thread_; }
    UpdateDownloadWorker* download_worker() const { return download_thread_; }
    const std::optional<std::filesystem::path>& kept_installer() const { return kept_installer_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    struct Offer {
        std::string version;
        std::optional<std::string> url;
        std::optional<std::string> sha256;
    };

    void set_buttons(bool visible, bool enabled);
    void ask_to_start_installer(const std::filesystem::path& installer, const std::string& sha256);

    std::shared_ptr<const UpdateServices> services_;
    QLabel* version_label_ = nullptr;
    QLabel* status_label_ = nullptr;
    QPushButton* update_now_button_ = nullptr;
    QPushButton* update_later_button_ = nullptr;
    QCheckBox* automatic_install_box_ = nullptr;
    UpdateCheckWorker* check_thread_ = nullptr;
    UpdateDownloadWorker* download_thread_ = nullptr;
    std::optional<Offer> offer_;
    // The download in flight or last finished: kept under its own address's name, verified with its
    // own digest, whatever a later check offers meanwhile.
    std::string download_url_;
    std::string download_sha256_;
    std::optional<std::filesystem::path> kept_installer_;
};

}  // namespace quorvel::desktop
