#pragma once

// Public sign-up of a new company and its first administrator. A valid form is sent through the REST
// client without a token; the answer becomes the new administrator's session.

#include <QtWidgets/QMainWindow>
#include <array>
#include <optional>
#include <string>

#include "desktop/api/models.hpp"
#include "desktop/session/user_session.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QRect;
class QVBoxLayout;

namespace quorvel::desktop {

class BackendClient;

// The form as read (names trimmed, e-mail addresses trimmed and lower-cased, passwords as typed).
struct CompanyRegistrationForm {
    std::string company_name;
    std::string company_legal_name;
    std::string company_email;
    std::string administrator_name;
    std::string administrator_email;
    std::string password;
    std::string password_confirmation;
};

// The first broken rule's message, nothing when the form may be sent.
std::optional<std::string> registration_form_error(const CompanyRegistrationForm& form);
// The loose check before sending: not empty, an "@", and a "." after the last "@".
bool looks_like_email(const std::string& value);
UserSession session_from_registration(const CompanyRegistrationResult& result);

class CompanyRegistrationWindow : public QMainWindow {
    Q_OBJECT

public:
    enum Field { company_name, legal_name, company_email, administrator_name, administrator_email, password,
                 password_confirmation, field_count };

    explicit CompanyRegistrationWindow(const BackendClient& backend_client, QWidget* parent = nullptr);

    QLineEdit* input(Field field) const { return inputs_[field]; }
    QLabel* error_label() const { return error_label_; }
    QPushButton* submit_button() const { return submit_button_; }
    QPushButton* login_button() const { return login_button_; }

    // Its 620 × 820 where the screen's free area has room for them and the window manager's frame;
    // on a shorter screen (a 1366 × 768 laptop) it takes the free height with tighter spacing, and
    // whatever still does not fit scrolls. The constructor fits it to the screen it opens on.
    void fit_to_screen(const QRect& available);

signals:
    void registered(const quorvel::desktop::UserSession& session);
    void login_requested();

private:
    void submit();
    void set_busy(bool busy);
    void show_error(const QString& text);

    const BackendClient& backend_client_;
    std::array<QLineEdit*, field_count> inputs_{};
    QLabel* error_label_ = nullptr;
    QPushButton* submit_button_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QVBoxLayout* outer_ = nullptr;
    QVBoxLayout* card_layout_ = nullptr;
};

}  // namespace quorvel::desktop
