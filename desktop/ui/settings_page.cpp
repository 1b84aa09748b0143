/*
 * Walks one program update from the check to the start of its installer, and keeps the switch for
 * automatic downloads in QSettings. Showing the page starts a check on a worker thread; its result
 * fills offer_ and reveals the two buttons, and a click on the first starts a download on a second
 * worker. The downloaded file is saved under a lasting name, and then the user is asked whether to
 * open it. The slots share offer_, the status text and the button state, while the running
 * download has its own copy of address and digest. Both threads must have stopped before the page
 * is destroyed.
 */
#include "desktop/ui/settings_page.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtGui/QCloseEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "desktop/app/desktop_environment.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"
#include "desktop/update/update_workers.hpp"

namespace quorvel::desktop {

namespace {

const QString QUESTION_TITLE = QStringLiteral("Обновление Quorvel Platform");

QString q(const std::string& text) { return QString::fromStdString(text); }

// A missing value and an empty one count alike, so an offer with an empty address or digest is
// treated as having none.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

SettingsPage::SettingsPage(QWidget* parent) : SettingsPage(update_services(), parent) {}

SettingsPage::SettingsPage(std::shared_ptr<const UpdateServices> services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    // Refused here because check_updates and start_update_download use services_ without testing
    // it again.
    if (!services_) throw ValueError("SettingsPage requires update services.");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(18);
    root->addWidget(styled_label(QStringLiteral("Settings"), "pageTitle", this));
    root->addWidget(styled_label(QStringLiteral("Настройки приложения и управление обновлениями"), "pageDescription", this));

    auto* card = new QFrame(this);
    card->setObjectName("contentCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addWidget(styled_label(QStringLiteral("Application Updates"), "sectionTitle", card));
    version_label_ = styled_label(QStringLiteral("Текущая версия приложения: %1").arg(APP_VERSION), "pageDescription", card);
    column->addWidget(version_label_);
    status_label_ = styled_label(QStringLiteral("Проверка обновлений пока не подключена."), "pageDescription", card);
    status_label_->setWordWrap(true);
    column->addWidget(status_label_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    update_now_button_ = styled_button(QStringLiteral("Обновить сейчас"), "primaryButton", card);
    update_later_button_ = styled_button(QStringLiteral("Обновить позже"), "secondaryButton", card);
    buttons->addWidget(update_now_button_);
    buttons->addWidget(update_later_button_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Both buttons must exist by now, since set_buttons uses both pointers. They stay hidden until
    // a check brings an offer.
    set_buttons(false, false);

    automatic_install_box_ = new QCheckBox(QStringLiteral("Автоматически скачивать обновления"), card);
    // Set before toggled is connected below, so that loading the stored choice does not write it
    // back. With no stored value the box starts unchecked.
    automatic_install_box_->setChecked(QSettings().value(AUTOMATIC_INSTALL_KEY, false).toBool());
    column->addWidget(automatic_install_box_);
    root->addWidget(card);
    root->addStretch(1);

    connect(automatic_install_box_, &QCheckBox::toggled, this, [](bool checked) {
        QSettings settings;
        settings.setValue(AUTOMATIC_INSTALL_KEY, checked);
        // Written at once: the schedule may read it before this settings object would flush.
        settings.sync();
    });
    connect(update_now_button_, &QPushButton::clicked, this, &SettingsPage::start_update_download);
    connect(update_later_button_, &QPushButton::clicked, this, &SettingsPage::postpone_update);
    // The program can quit without this page having been closed, so its threads are ended at that
    // point too. The destructor's later call then finds nothing running and returns at once.
    if (QCoreApplication::instance()) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &SettingsPage::finish_update_check);
    }
}

// The threads have to end in this body, before the base class destructor deletes the page's child
// objects: a QThread destroyed while it runs aborts the program.
SettingsPage::~SettingsPage() { finish_update_check(); }

// Three states are in use: (false, false) when there is nothing to decide, (true, true) for an
// open offer, and (true, false) while a download runs, when the buttons stay in view but take no
// clicks.
void SettingsPage::set_buttons(bool visible, bool enabled) {
    for (QPushButton* button : {update_now_button_, update_later_button_}) {
        button->setVisible(visible);
        button->setEnabled(enabled);
    }
}

// Qt also sends this event when a minimized window is restored, so checks may be asked for in
// quick succession; check_updates ignores the extra ones.
void SettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    check_updates();
}

// Closing blocks the interface thread until the workers have ended. Their objects remain, so the
// page can be shown again and will check anew.
void SettingsPage::closeEvent(QCloseEvent* event) {
    finish_update_check();
    QWidget::closeEvent(event);
}

void SettingsPage::check_updates() {
    // The check already under way answers this request as well; starting over would only clear the
    // status text and the offer.
    if (check_thread_ && check_thread_->isRunning()) return;
    // The old offer goes before the new check starts, so a click cannot download a version that is
    // being checked again.
    offer_.reset();
    status_label_->setText(QStringLiteral("Проверяем наличие обновлений…"));
    set_buttons(false, false);
    // One worker serves every check and is connected once; connecting on each call would deliver a
    // single result several times.
    if (!check_thread_) {
        check_thread_ = new UpdateCheckWorker(services_->check, this);
        connect(check_thread_, &UpdateCheckWorker::result_ready, this, &SettingsPage::show_update_result);
    }
    check_thread_->start();
}

// Only the status "available" leaves an offer behind. Any other status shows the result's own
// message, or the general failure text when that is absent or empty, and the buttons stay as
// check_updates hid them.
void SettingsPage::show_update_result(const UpdateCheckResult& result) {
    offer_.reset();
    if (result.status == "available") {
        // Address and digest may be missing here; start_update_download tests them when the user
        // asks for the download.
        offer_ = Offer{result.version.value_or(""), result.url, result.sha256};
        status_label_->setText(QStringLiteral("Доступна новая версия: %1").arg(q(offer_->version)));
        set_buttons(true, true);
        return;
    }
    status_label_->setText(present(result.message) ? q(*result.message)
                                                   : QStringLiteral("Не удалось проверить обновления."));
}

void SettingsPage::start_update_download() {
    if (!offer_) return;
    // A worker gets its address and digest when it is built, so each download needs a new one. A
    // click during a running download changes nothing, even if a check finished meanwhile has
    // enabled the button again.
    if (download_thread_) {
        if (download_thread_->isRunning()) return;
        download_thread_->wait();
        delete download_thread_;
        download_thread_ = nullptr;
    }
    // Without a digest the file could not be verified, so no download starts unless both values
    // are there.
    if (!present(offer_->url) || !present(offer_->sha256)) {
        status_label_->setText(QStringLiteral("Для обновления отсутствуют данные загрузки."));
        return;
    }
    set_buttons(true, false);
    status_label_->setText(QStringLiteral("Скачиваем обновление…"));
    download_url_ = *offer_->url;
    download_sha256_ = *offer_->sha256;
    download_thread_ = new UpdateDownloadWorker(download_url_, download_sha256_, services_->download, this);
    connect(download_thread_, &UpdateDownloadWorker::download_finished, this, &SettingsPage::on_update_downloaded);
    connect(download_thread_, &UpdateDownloadWorker::download_failed, this, &SettingsPage::on_update_download_failed);
    download_thread_->start();
}

void SettingsPage::on_update_downloaded(const QString& path) {
    std::filesystem::path kept;
    // An exception must not escape a slot into Qt's event loop, so a failed save ends as status
    // text. kept_installer_ then still names the file of an earlier success, if there was one.
    try {
        kept = save_downloaded_update(std::filesystem::path(path.toStdString()), update_file_name(download_url_));
    } catch (const std::exception& e) {
        status_label_->setText(QStringLiteral("Не удалось сохранить обновление: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    kept_installer_ = kept;
    status_label_->setText(QStringLiteral("Обновление скачано, проверено и сохранено."));
    set_buttons(false, false);
    ask_to_start_installer(kept, download_sha256_);
}

// The digest goes along with the path, so the launching function has it at hand when it opens the
// file. On a platform key other than these two no question is asked, and the installer simply
// stays saved.
void SettingsPage::ask_to_start_installer(const std::filesystem::path& installer, const std::string& sha256) {
    // Nothing is installed without the user's Yes; starting it does not end the program.
    if (services_->platform_key == "windows") {
        if (!message_boxes().ask(this, QUESTION_TITLE,
                                 QStringLiteral("Обновление готово. Запустить установщик сейчас? Перед установкой "
                                                "завершите работу в приложении."))) {
            return;
        }
        try {
            launch_windows_installer(installer, sha256);
        } catch (const std::exception& e) {
            status_label_->setText(QStringLiteral("Не удалось запустить установщик: %1").arg(QString::fromUtf8(e.what())));
        }
    } else if (services_->platform_key == "macos_arm64") {
        if (!message_boxes().ask(this, QUESTION_TITLE,
                                 QStringLiteral("Обновление скачано. Открыть DMG для установки? Перед заменой "
                                                "приложения завершите работу."))) {
            return;
        }
        try {
            open_macos_installer(installer, sha256);
        } catch (const std::exception& e) {
            status_label_->setText(QStringLiteral("Не удалось открыть DMG: %1").arg(QString::fromUtf8(e.what())));
        }
    }
}

// Both buttons work again, so the user can retry while the offer still stands; the retry replaces
// the failed worker.
void SettingsPage::on_update_download_failed(const QString& error) {
    status_label_->setText(QStringLiteral("Не удалось скачать обновление: %1").arg(error));
    set_buttons(true, true);
}

// The postponement is not stored: the next time the page is shown, a new check may offer the same
// version again.
void SettingsPage::postpone_update() {
    status_label_->setText(QStringLiteral("Обновление отложено до следующей проверки."));
    set_buttons(false, false);
}

// May be called repeatedly and in any state, since a worker that is absent or already finished is
// passed over. The cancel has to come before the wait, or the caller would sit through the rest of
// the download.
void SettingsPage::finish_update_check() {
    if (check_thread_ && check_thread_->isRunning()) check_thread_->wait();
    if (download_thread_ && download_thread_->isRunning()) {
        download_thread_->cancel();
        download_thread_->wait();
    }
}

}  // namespace quorvel::desktop
