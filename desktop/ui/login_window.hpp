#pragma once

// The first window: e-mail and password, signed in through the authentication service on the GUI
// thread. Used for one successful login; the application then replaces it.

#include <QtWidgets/QMainWindow>

#include "desktop/session/user_session.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel::desktop {

class AuthenticationService;

class LoginWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit LoginWindow(AuthenticationService& auth_service, QWidget* parent = nullptr);

    QLineEdit* email_input() const { return email_input_; }
    QLineEdit* password_input() const { return password_input_; }
    QLabel* error_label() const { return error_label_; }
    QPushButton* login_button() const { return login_button_; }
    QPushButton* registration_button() const { return registration_button_; }

signals:
    void authenticated(const quorvel::desktop::UserSession& session);
    void registration_requested();

private:
    void login();
    void set_busy(bool busy);
    void show_error(const QString& text);

    AuthenticationService& auth_service_;
    QLineEdit* email_input_ = nullptr;
    QLineEdit* password_input_ = nullptr;
    QLabel* error_label_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QPushButton* registration_button_ = nullptr;
};

}  // namespace quorvel::desktop
