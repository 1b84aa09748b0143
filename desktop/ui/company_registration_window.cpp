/*
 * Builds the sign-up form, checks what was typed and turns a successful registration into a user
 * session. submit() reads the inputs into a plain form struct, which registration_form_error()
 * tests without touching a widget. A form that passes goes to the backend while the controls are
 * disabled; the reply becomes a UserSession and leaves through the registered signal. The Field
 * enum ties the parts together, since it indexes both the caption table and the array of inputs.
 */
#include "desktop/ui/company_registration_window.hpp"

#include <QtGui/QScreen>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>

#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/management_layout.hpp"

namespace quorvel::desktop {

namespace {

// Counts code points, not bytes, so that limits mean the same in every script: "Имя" takes 6 bytes
// in UTF-8 but counts as 3.
std::size_t characters(const std::string& value) { return QString::fromStdString(value).toUcs4().size(); }

QLabel* label(const QString& text, const char* name, QWidget* parent) {
    auto* widget = new QLabel(text, parent);
    widget->setObjectName(name);
    return widget;
}

struct FieldText {
    const char* label;
    const char* placeholder;
};

// Indexed by CompanyRegistrationWindow::Field, so the rows must stay in the enum's order: row 3 is
// administrator_name, rows 5 and 6 the two passwords. A new field needs a row here at the same
// position.
constexpr FieldText FIELD_TEXTS[] = {
    {"Название компании", "Example Translation Company"},
    {"Юридическое название (необязательно)", "Example Translation Company LLC"},
    {"Email компании", "office@company.example"},
    {"Имя администратора", "Company Administrator"},
    {"Email администратора", "admin@company.example"},
    {"Пароль", "12–256 символов: строчная и заглавная буквы, цифра и другой знак"},
    {"Повторите пароль", "Введите пароль повторно"},
};

}  // namespace

bool looks_like_email(const std::string& value) {
    const auto at = value.rfind('@');
    return !value.empty() && at != std::string::npos && value.find('.', at + 1) != std::string::npos;
}

// Rules run in the order of the fields on screen and stop at the first one broken, so the user
// sees one message at a time. Nothing is trimmed here: two spaces would count as a two-character
// name, which is why submit() strips the names first.
std::optional<std::string> registration_form_error(const CompanyRegistrationForm& form) {
    const std::size_t company = characters(form.company_name);
    const std::size_t administrator = characters(form.administrator_name);
    const std::size_t password = characters(form.password);
    // Both ends are allowed: 2 and 120 characters pass, 1 and 121 do not.
    if (company < 2) return "Название компании должно содержать минимум 2 символа.";
    if (company > 120) return "Название компании не может быть длиннее 120 символов.";
    // There is no lower limit, because the legal name is optional and may be empty.
    if (characters(form.company_legal_name) > 180) return "Юридическое название не может быть длиннее 180 символов.";
    if (!looks_like_email(form.company_email)) return "Введите корректный email компании.";
    if (administrator < 2) return "Имя администратора должно содержать минимум 2 символа.";
    if (administrator > 120) return "Имя администратора не может быть длиннее 120 символов.";
    if (!looks_like_email(form.administrator_email)) return "Введите корректный email администратора.";
    // The server's password policy, checked here so that the form says what to mend before sending.
    if (password < 12) return "Пароль должен содержать минимум 12 символов.";
    if (password > 256) return "Пароль не может быть длиннее 256 символов.";
    // The character classes are tested on decoded code points; a single byte of a Cyrillic letter
    // would tell the predicates nothing.
    const std::u32string code_points = text::to_code_points(form.password);
    const auto any = [&](auto predicate) { return std::any_of(code_points.begin(), code_points.end(), predicate); };
    if (!any(text::is_lowercase)) return "Пароль должен содержать строчную букву.";
    if (!any(text::is_uppercase)) return "Пароль должен содержать заглавную букву.";
    if (!any(text::is_digit)) return "Пароль должен содержать цифру.";
    // Defined by exclusion: whatever is neither a letter nor numeric counts as the required sign,
    // for example "-" or "!".
    if (!any([](char32_t c) { return !text::is_letter(c) && !text::is_numeric(c); })) {
        return "Пароль должен содержать знак, который не является буквой или цифрой.";
    }
    // Compared last, so a mismatch is reported once the password itself meets the rules. The
    // comparison is exact, including case and spaces.
    if (form.password_confirmation != form.password) return "Пароли не совпадают.";
    return std::nullopt;
}

// Flattens the typed reply into the session's fields: ids become strings and enums the text that
// enum_value() gives. The username is the display name, not the e-mail, and the company name and
// licence come from the nested company. The refresh token is left empty, so the session holds an
// access token alone.
UserSession session_from_registration(const CompanyRegistrationResult& result) {
    UserSession session;
    session.user_id = result.account_id.to_string();
    session.username = result.display_name;
    session.email = result.account_email;
    session.role = std::string(enum_value(result.role));
    session.account_status = result.account_status;
    session.platform_user_id = result.platform_user_id.to_string();
    session.company_id = result.company_id.to_string();
    session.company_name = result.company.name;
    session.license_type = std::string(enum_value(result.company.license_type));
    session.access_token = result.access_token;
    session.token_type = result.token_type;
    session.refresh_token.clear();
    session.is_super_admin = result.is_super_admin;
    return session;
}

CompanyRegistrationWindow::CompanyRegistrationWindow(const BackendClient& backend_client, QWidget* parent)
    : QMainWindow(parent), backend_client_(backend_client) {
    setWindowTitle(QStringLiteral("Quorvel Platform — Регистрация компании"));

    // What does not fit a short screen scrolls (see fit_to_screen).
    auto* holder = new QWidget(this);
    QWidget* central = scrolling_body(holder);
    auto* outer = new QVBoxLayout(central);
    // Both layouts are kept as members because fit_to_screen() changes their margins and spacing
    // later; they must be set before the constructor calls it.
    outer_ = outer;
    auto* card = new QFrame(central);
    card->setObjectName("loginCard");
    auto* layout = new QVBoxLayout(card);
    card_layout_ = layout;

    auto* title = label(QStringLiteral("Создание компании"), "loginTitle", card);
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = label(QStringLiteral("Создайте Trial-компанию и аккаунт её администратора"), "loginSubtitle", card);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(subtitle);
    layout->addSpacing(12);

    // Creates the inputs in enum order, which is also the order on screen and the order Return
    // follows. The heading for the second group goes in just before the administrator's name.
    for (int field = 0; field < field_count; ++field) {
        if (field == administrator_name) {
            layout->addSpacing(8);
            layout->addWidget(label(QStringLiteral("Администратор компании"), "fieldLabel", card));
        }
        layout->addWidget(label(QString::fromUtf8(FIELD_TEXTS[field].label), "fieldLabel", card));
        auto* input = new QLineEdit(card);
        input->setObjectName("loginInput");
        input->setPlaceholderText(QString::fromUtf8(FIELD_TEXTS[field].placeholder));
        input->setClearButtonEnabled(true);
        if (field == password || field == password_confirmation) input->setEchoMode(QLineEdit::Password);
        layout->addWidget(input);
        inputs_[field] = input;
    }
    error_label_ = label(QString(), "loginError", card);
    error_label_->setWordWrap(true);
    error_label_->hide();
    layout->addWidget(error_label_);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    login_button_ = new QPushButton(QStringLiteral("Уже есть аккаунт"), card);
    login_button_->setObjectName("secondaryButton");
    login_button_->setCursor(Qt::PointingHandCursor);
    submit_button_ = new QPushButton(QStringLiteral("Создать компанию"), card);
    submit_button_->setObjectName("primaryButton");
    submit_button_->setCursor(Qt::PointingHandCursor);
    submit_button_->setDefault(true);
    buttons->addWidget(login_button_);
    buttons->addWidget(submit_button_);
    layout->addLayout(buttons);

    outer->addStretch(1);
    outer->addWidget(card);
    outer->addStretch(1);
    setCentralWidget(holder);
    // Comes after the card is filled, because the body's size hint is read there and has to
    // include every field and button.
    fit_to_screen(screen()->availableGeometry());

    // Return moves from fields 0 to 5 to the next one; the bound field + 1 < field_count leaves
    // out the last, whose Return submits instead. setFocus is overloaded, and qOverload<>() picks
    // the version without arguments.
    for (int field = 0; field + 1 < field_count; ++field) {
        connect(inputs_[field], &QLineEdit::returnPressed, inputs_[field + 1], qOverload<>(&QWidget::setFocus));
    }
    connect(inputs_[password_confirmation], &QLineEdit::returnPressed, this, &CompanyRegistrationWindow::submit);
    connect(submit_button_, &QPushButton::clicked, this, &CompanyRegistrationWindow::submit);
    connect(login_button_, &QPushButton::clicked, this, &CompanyRegistrationWindow::login_requested);
    inputs_[company_name]->setFocus();
}

// With 860 or more pixels free the window gets its full 820. With 728 free it gets 728 - 40 = 688,
// which counts as tight and shrinks the margins and spacing. May be called again, since each value
// is set afresh for either case.
void CompanyRegistrationWindow::fit_to_screen(const QRect& available) {
    // Room for the title bar and frame that the window manager adds around the window.
    constexpr int FRAME_ALLOWANCE = 40;
    constexpr int FULL_HEIGHT = 820;
    const int height = std::min(FULL_HEIGHT, available.height() - FRAME_ALLOWANCE);
    const bool tight = height < FULL_HEIGHT;
    outer_->setContentsMargins(46, tight ? 4 : 34, 46, tight ? 4 : 34);
    card_layout_->setContentsMargins(34, tight ? 14 : 30, 34, tight ? 14 : 30);
    card_layout_->setSpacing(tight ? 4 : 10);
    // Nothing is squeezed below its natural height; a screen shorter still scrolls the form instead.
    QWidget* body = outer_->parentWidget();
    // Drops the floor left by an earlier call, then takes a new one from the size hint. This has
    // to follow the margin and spacing changes above, as the hint depends on them.
    body->setMinimumHeight(0);
    body->setMinimumHeight(body->sizeHint().height());
    // The size is fixed, so the user cannot resize the window; another screen height needs another
    // call.
    setFixedSize(620, height);
}

// Besides locking the form, this sets the state that submit() reads: a disabled submit button
// means a registration is under way.
void CompanyRegistrationWindow::set_busy(bool busy) {
    for (auto* input : inputs_) input->setEnabled(!busy);
    submit_button_->setEnabled(!busy);
    login_button_->setEnabled(!busy);
    submit_button_->setText(busy ? QStringLiteral("Регистрация...") : QStringLiteral("Создать компанию"));
}

void CompanyRegistrationWindow::show_error(const QString& text) {
    error_label_->setText(text);
    error_label_->show();
}

void CompanyRegistrationWindow::submit() {
    // Return in the confirmation field gets here without passing through the button, so the
    // button's state is tested explicitly.
    if (!submit_button_->isEnabled()) return;
    error_label_->clear();
    error_label_->hide();
    auto trimmed = [this](Field field) { return text::strip(inputs_[field]->text().toStdString()); };
    const CompanyRegistrationForm form{
        trimmed(company_name),
        trimmed(legal_name),
        text::lower(trimmed(company_email)),
        trimmed(administrator_name),
        text::lower(trimmed(administrator_email)),
        inputs_[password]->text().toStdString(),
        inputs_[password_confirmation]->text().toStdString(),
    };
    // Checked before set_busy(true), so a rejected form stays editable and needs no unlocking.
    if (const auto error = registration_form_error(form)) {
        show_error(QString::fromStdString(*error));
        return;
    }
    set_busy(true);
    // An empty legal name is sent as no value rather than as an empty string. The password
    // confirmation has done its work by now and is not sent.
    RegisterCompanyData data{form.company_name,
                             form.company_legal_name.empty() ? std::nullopt
                                                             : std::optional<std::string>(form.company_legal_name),
                             form.company_email,
                             form.administrator_name,
                             form.administrator_email,
                             form.password};
    // Declared outside the try block so that the signal can be emitted after it: an exception from
    // a connected slot is then not reported as a failed registration.
    UserSession session;
    try {
        session = session_from_registration(backend_client_.register_company(data));
    } catch (const BackendApiError& e) {
        show_error(QString::fromStdString(e.what()));
        set_busy(false);
        return;
    } catch (const TypeError& e) {
        show_error(QString::fromStdString(e.what()));
        set_busy(false);
        return;
    } catch (const ValueError& e) {
        show_error(QString::fromStdString(e.what()));
        set_busy(false);
        return;
    } catch (...) {
        // An exception of another kind may carry no readable text, so a general message stands in.
        // As in the other handlers, the form must be unlocked before returning, or the user could
        // not try again.
        show_error(QStringLiteral("Не удалось зарегистрировать компанию."));
        set_busy(false);
        return;
    }
    // On success the form stays disabled, so it cannot be sent a second time; what follows is up
    // to whoever handles the signal.
    emit registered(session);
}

}  // namespace quorvel::desktop
