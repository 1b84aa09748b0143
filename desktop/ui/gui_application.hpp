#pragma once

// Owns the windows from login to logout: at most one login window, one company sign-up window and
// one role window, the one session and the clients they share.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <memory>

#include "desktop/session/current_session.hpp"

class QApplication;
class QWidget;

namespace quorvel::desktop {

class AutomaticUpdateSchedule;
class BackendAuthService;
class BackendClient;
class CabinetWindow;
class CompanyRegistrationWindow;
class LoginWindow;

class GuiApplication : public QObject {
    Q_OBJECT

public:
    // ValueError "BACKEND_API_URL is not configured." when the address is blank.
    explicit GuiApplication(QApplication& application);
    ~GuiApplication() override;

    void start();

    CurrentSession& current_session() { return current_session_; }
    LoginWindow* login_window() const;
    CompanyRegistrationWindow* registration_window() const;
    CabinetWindow* main_window() const;
    AutomaticUpdateSchedule& update_schedule() { return *update_schedule_; }

    // The end of the program through its one quit path: the automatic update work is finished first
    // (the settings pages finish theirs when the application is about to quit).
    void quit();

signals:
    // The event loop should end; the program's entry connects it to the application's quit.
    void quit_requested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_login_window();
    void show_registration_window();
    void handle_registered(const UserSession& session);
    void handle_authenticated(const UserSession& session);
    void handle_logout_requested();
    void close_main_window();
    // Closes a window of the flow itself (not the user's close), schedules its deletion.
    void retire(QWidget* window);
    void present(QWidget* window);

    QApplication& application_;
    CurrentSession current_session_;
    std::unique_ptr<BackendAuthService> auth_service_;
    std::unique_ptr<BackendClient> public_client_;
    QPointer<LoginWindow> login_window_;
    QPointer<CompanyRegistrationWindow> registration_window_;
    QPointer<CabinetWindow> main_window_;
    std::unique_ptr<AutomaticUpdateSchedule> update_schedule_;
    bool retiring_ = false;
};

}  // namespace quorvel::desktop
