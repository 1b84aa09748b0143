/*
 * Builds the sign-in form and turns an email and password into an authenticated signal carrying
 * the new session. An attempt locks the form, calls the authentication service and waits for its
 * answer; a failure shows its text and unlocks the form, while a success leaves it locked. The
 * login button's enabled state doubles as the record of whether an attempt is under way. Company
 * sign-up is only passed on as a signal, for the receiver to open the other window.
 */
#include "desktop/ui/login_window.hpp"

#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "desktop/auth/authentication_service.hpp"

namespace quorvel::desktop {

namespace {

// The object name is what a style sheet can select the label by, so labels with the same role
// share one name.
QLabel* label(const QString& text, const char* name, QWidget* parent) {
    auto* widget = new QLabel(text, parent);
    widget->setObjectName(name);
    return widget;
}

}  // namespace

LoginWindow::LoginWindow(AuthenticationService& auth_service, QWidget* parent)
    : QMainWindow(parent), auth_service_(auth_service) {
    setWindowTitle(QStringLiteral("Quorvel Platform — Вход"));
    setFixedSize(480, 640);

    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(46, 46, 46, 46);
    auto* card = new QFrame(central);
    card->setObjectName("loginCard");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(34, 34, 34, 34);
    layout->setSpacing(14);

    auto* title = label(QStringLiteral("Quorvel"), "loginTitle", card);
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = label(QStringLiteral("Communication Platform"), "loginSubtitle", card);
    subtitle->setAlignment(Qt::AlignCenter);
    email_input_ = new QLineEdit(card);
    email_input_->setObjectName("loginInput");
    email_input_->setPlaceholderText(QStringLiteral("admin@company.example"));
    email_input_->setClearButtonEnabled(true);
    password_input_ = new QLineEdit(card);
    password_input_->setObjectName("loginInput");
    password_input_->setPlaceholderText(QStringLiteral("Введите пароль"));
    password_input_->setEchoMode(QLineEdit::Password);
    error_label_ = label(QString(), "loginError", card);
    error_label_->setWordWrap(true);
    // Takes no room in the card until show_error() fills it.
    error_label_->hide();
    login_button_ = new QPushButton(QStringLiteral("Войти"), card);
    login_button_->setObjectName("primaryButton");
    login_button_->setCursor(Qt::PointingHandCursor);
    login_button_->setDefault(true);
    auto* hint = label(QStringLiteral("Ещё нет компании? Создайте новый кабинет."), "loginSubtitle", card);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    registration_button_ = new QPushButton(QStringLiteral("Создать компанию"), card);
    registration_button_->setObjectName("secondaryButton");
    registration_button_->setCursor(Qt::PointingHandCursor);

    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addSpacing(18);
    layout->addWidget(label(QStringLiteral("Электронная почта"), "fieldLabel", card));
    layout->addWidget(email_input_);
    layout->addWidget(label(QStringLiteral("Пароль"), "fieldLabel", card));
    layout->addWidget(password_input_);
    layout->addWidget(error_label_);
    layout->addSpacing(8);
    layout->addWidget(login_button_);
    layout->addSpacing(16);
    layout->addWidget(hint);
    layout->addWidget(registration_button_);

    outer->addStretch(1);
    outer->addWidget(card);
    outer->addStretch(1);
    setCentralWidget(central);

    // Enter in the email field only moves on to the password; Enter there signs in. qOverload<>
    // picks the setFocus() without arguments, since the function has two forms.
    connect(email_input_, &QLineEdit::returnPressed, password_input_, qOverload<>(&QWidget::setFocus));
    connect(password_input_, &QLineEdit::returnPressed, this, &LoginWindow::login);
    connect(login_button_, &QPushButton::clicked, this, &LoginWindow::login);
    connect(registration_button_, &QPushButton::clicked, this, &LoginWindow::registration_requested);
    email_input_->setFocus();
}

// Locks or unlocks the whole form together. login() reads the login button's state to refuse a
// second attempt, so the button has to be switched along with the fields.
void LoginWindow::set_busy(bool busy) {
    email_input_->setEnabled(!busy);
    password_input_->setEnabled(!busy);
    login_button_->setEnabled(!busy);
    registration_button_->setEnabled(!busy);
    login_button_->setText(busy ? QStringLiteral("Подключение...") : QStringLiteral("Войти"));
}

// Also ends the busy state, so each failure path that calls it leaves a form that can be used
// again.
void LoginWindow::show_error(const QString& text) {
    error_label_->setText(text);
    error_label_->show();
    set_busy(false);
}

void LoginWindow::login() {
    // A second Enter while the window is already signing in or signed in starts nothing.
    if (!login_button_->isEnabled()) return;
    set_busy(true);
    // The message of the previous attempt goes first, so an old error is not shown beside a new
    // attempt.
    error_label_->clear();
    error_label_->hide();
    UserSession session;
    try {
        session = auth_service_.authenticate(email_input_->text().toStdString(), password_input_->text().toStdString());
    } catch (const AuthenticationError& e) {
        // This comes before the focus change because it enables the password field again; a
        // disabled field cannot take the focus.
        show_error(QString::fromStdString(e.what()));
        // Only an authentication error empties the password. The other failures keep both fields,
        // so the same attempt can be repeated without typing.
        password_input_->clear();
        password_input_->setFocus();
        return;
    } catch (const std::runtime_error& e) {
        show_error(QString::fromStdString(e.what()));
        return;
    } catch (...) {
        // Anything not derived from std::runtime_error gets a fixed text, since there may be no
        // message to show. Without this handler the form would stay locked.
        show_error(QStringLiteral("Не удалось выполнить вход."));
        return;
    }
    // The form is deliberately not unlocked: the guard at the top then drops any further Enter,
    // and the receiver replaces this window. It must not delete the window directly while handling
    // the signal, because this method is still running.
    emit authenticated(session);
}

}  // namespace quorvel::desktop
