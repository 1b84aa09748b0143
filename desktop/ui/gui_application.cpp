/*
 * Moves the user between the login, company sign-up and role windows by reacting to their signals.
 * A successful login or sign-up ends in the same handler, which fills the shared session, builds
 * the role window and only then closes the earlier ones; logout clears the session and returns to
 * a new login window. Windows are replaced rather than reused: each is shown through one helper
 * that installs the event filter and closed through another that lifts it. The filter tells a
 * close made by the flow from one made by the user, which ends the program.
 */
#include "desktop/ui/gui_application.hpp"

#include <QtCore/QEvent>
#include <QtGui/QCloseEvent>
#include <QtWidgets/QApplication>

#include "desktop/api/backend_client.hpp"
#include "desktop/app/desktop_environment.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "desktop/ui/company_registration_window.hpp"
#include "desktop/ui/login_window.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/role_windows.hpp"
#include "desktop/ui/settings_page.hpp"
#include "desktop/update/automatic_update_schedule.hpp"

namespace quorvel::desktop {

GuiApplication::GuiApplication(QApplication& application) : QObject(nullptr), application_(application) {
    const std::string base_url = configured_backend_api_url();
    auth_service_ = std::make_unique<BackendAuthService>(base_url);
    public_client_ = std::make_unique<BackendClient>(base_url);
    update_schedule_ = std::make_unique<AutomaticUpdateSchedule>(update_services());
    // Covers an application quit that does not come through quit(), so the update workers are
    // finished on that path too.
    connect(&application_, &QCoreApplication::aboutToQuit, update_schedule_.get(),
            &AutomaticUpdateSchedule::finish_automatic_update_workers);
}

// The windows hold references to the session and the clients, so they are deleted here in the
// body, before the members are destroyed. Deletion is immediate rather than by deleteLater(),
// which needs a running event loop. A window that is already gone reads as null through its
// QPointer and is skipped.
GuiApplication::~GuiApplication() {
    for (QWidget* window : {static_cast<QWidget*>(login_window_.data()),
                            static_cast<QWidget*>(registration_window_.data()),
                            static_cast<QWidget*>(main_window_.data())}) {
        if (window) {
            window->removeEventFilter(this);
            delete window;
        }
    }
}

LoginWindow* GuiApplication::login_window() const { return login_window_; }
CompanyRegistrationWindow* GuiApplication::registration_window() const { return registration_window_; }
CabinetWindow* GuiApplication::main_window() const { return main_window_; }

void GuiApplication::start() {
    show_login_window();
    update_schedule_->start();
}

void GuiApplication::quit() {
    update_schedule_->finish_automatic_update_workers();
    emit quit_requested();
}

// Null is accepted, so callers can retire a window that may not exist.
void GuiApplication::retire(QWidget* window) {
    if (!window) return;
    // close() delivers its event before it returns, so the flag is up exactly while eventFilter()
    // sees it. Without the flag, going from login to sign-up would count as the user's close and
    // end the program.
    retiring_ = true;
    window->close();
    retiring_ = false;
    window->removeEventFilter(this);
    // The window is often the sender of the signal being handled, as when login leads to
    // handle_authenticated(), so it must outlive this call.
    window->deleteLater();
}

void GuiApplication::present(QWidget* window) {
    window->installEventFilter(this);
    window->show();
    window->raise();
    window->activateWindow();
}

void GuiApplication::show_login_window() {
    retire(registration_window_);
    registration_window_ = nullptr;
    retire(login_window_);
    login_window_ = new LoginWindow(*auth_service_);
    connect(login_window_, &LoginWindow::authenticated, this, &GuiApplication::handle_authenticated);
    connect(login_window_, &LoginWindow::registration_requested, this, &GuiApplication::show_registration_window);
    present(login_window_);
}

void GuiApplication::show_registration_window() {
    retire(login_window_);
    login_window_ = nullptr;
    retire(registration_window_);
    registration_window_ = new CompanyRegistrationWindow(*public_client_);
    connect(registration_window_, &CompanyRegistrationWindow::registered, this, &GuiApplication::handle_registered);
    connect(registration_window_, &CompanyRegistrationWindow::login_requested, this,
            &GuiApplication::show_login_window);
    present(registration_window_);
}

void GuiApplication::handle_registered(const UserSession& session) { handle_authenticated(session); }

void GuiApplication::handle_authenticated(const UserSession& session) {
    close_main_window();
    current_session_.login(session);
    std::unique_ptr<CabinetWindow> window;
    try {
        window = create_main_window(current_session_);
    } catch (const std::exception& e) {
        // The session was filled before the window was built, because the window is made from it;
        // a failed build has to empty it again.
        current_session_.logout();
        QWidget* parent = registration_window_ ? static_cast<QWidget*>(registration_window_)
                                               : static_cast<QWidget*>(login_window_);
        message_boxes().show(MessageKind::critical, parent, QStringLiteral("Ошибка открытия кабинета"),
                             QStringLiteral("Не удалось открыть кабинет для текущей учётной записи.\n\n") +
                                 QString::fromStdString(e.what()));
        show_login_window();
        return;
    }
    // From here the QPointer only watches the window; retire() or the destructor deletes it.
    main_window_ = window.release();
    connect(main_window_, &CabinetWindow::logout_requested, this, &GuiApplication::handle_logout_requested);
    // The role window is shown before the earlier windows are closed, so the user is not left
    // without a window in between.
    present(main_window_);
    retire(login_window_);
    login_window_ = nullptr;
    retire(registration_window_);
    registration_window_ = nullptr;
}

void GuiApplication::handle_logout_requested() {
    current_session_.logout();
    // This client lives as long as the application and serves the next sign-up window, so its
    // token has to be cleared by hand.
    public_client_->set_access_token(std::nullopt);
    close_main_window();
    show_login_window();
}

void GuiApplication::close_main_window() {
    if (!main_window_) return;
    // A settings page's check is waited for and its download cancelled before its window goes.
    for (SettingsPage* page : main_window_->findChildren<SettingsPage*>()) page->finish_update_check();
    retire(main_window_);
    main_window_ = nullptr;
}

bool GuiApplication::eventFilter(QObject* watched, QEvent* event) {
    // Closes made by retire() and all other events pass through untouched.
    if (event->type() != QEvent::Close || retiring_) return QObject::eventFilter(watched, event);
    // The user closed a window of the flow by its frame. Without this the process would live on
    // without any window, still holding the session; the role window first closes its call windows
    // and stays when one of them refuses.
    if (watched == main_window_ && !main_window_->close_call_windows()) {
        event->ignore();
        return true;
    }
    quit();
    return QObject::eventFilter(watched, event);
}

}  // namespace quorvel::desktop
