// The company sign-up window: its own form rules, the server's refusals shown with the form kept,
// and the session a successful sign-up hands on.
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/company_registration_window.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/loopback_tcp.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;
using Field = CompanyRegistrationWindow::Field;

namespace {

// The defaults pass the form's rules, so a test needs to change only the value it is about. The
// empty legal name is allowed. A test that changes the password has to change the confirmation
// too, or the two no longer match.
struct Form {
    std::string company_name = "Acme Translations";
    std::string legal_name = "";
    std::string company_email = "office@acme.test";
    std::string administrator_name = "Ann Admin";
    std::string administrator_email = "ann@acme.test";
    std::string password = "Strong-Password-2026";
    std::string confirmation = "Strong-Password-2026";
};

// Writes the text exactly as given, outer blanks included, so trimming is left to the window. Each
// value is paired with its field by name and does not depend on the order of the enumerators. The
// pointers refer into form and are used only during this call.
void fill(CompanyRegistrationWindow& window, const Form& form) {
    const std::pair<Field, const std::string*> values[] = {
        {Field::company_name, &form.company_name},
        {Field::legal_name, &form.legal_name},
        {Field::company_email, &form.company_email},
        {Field::administrator_name, &form.administrator_name},
        {Field::administrator_email, &form.administrator_email},
        {Field::password, &form.password},
        {Field::password_confirmation, &form.confirmation},
    };
    for (const auto& [field, value] : values) window.input(field)->setText(QString::fromStdString(*value));
}

// Counts from 0 up to field_count, so it covers a newly added field as long as the enumerators
// stay consecutive and field_count stays last. The caption is checked as well, because it changes
// to a busy text while a sign-up runs.
void expect_editable(CompanyRegistrationWindow& window) {
    for (int field = 0; field < Field::field_count; ++field) {
        EXPECT_TRUE(window.input(static_cast<Field>(field))->isEnabled());
    }
    EXPECT_TRUE(window.submit_button()->isEnabled());
    EXPECT_TRUE(window.login_button()->isEnabled());
    EXPECT_EQ(window.submit_button()->text(), QStringLiteral("Создать компанию"));
}

// Takes a string and not a char because a letter such as "ж" is two bytes in UTF-8. The count is
// of pieces: 121 of them give 121 characters in 242 bytes.
std::string repeat(const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(CompanyRegistrationWindow, EachFormRuleIsRefusedBeforeAnythingIsSent) {
    // A server that would answer anything sent: the rules must stop the form before it.
    BackendClient client("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()));
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything and work
        // only on the form they are handed.
        void (*change)(Form&);
        const char* message;
    };
    // Starting from a valid form, a case spoils one value, and the message tells which rule
    // stopped it. " Ж " has three characters but only one after trimming. In "a.b@c@localhost" the
    // only dot stands before the last @ and does not count. The 257 letters "p" also lack a
    // capital, a digit and a sign, so that case shows that length is checked before the kinds of
    // characters. The passwords with a missing kind are 12 characters long, so length cannot be
    // what refuses them.
    const std::vector<Case> cases = {
        {"company name of one character", [](Form& f) { f.company_name = " Ж "; },
         "Название компании должно содержать минимум 2 символа."},
        {"company name of 121 characters", [](Form& f) { f.company_name = repeat("ж", 121); },
         "Название компании не может быть длиннее 120 символов."},
        {"legal name of 181 characters", [](Form& f) { f.legal_name = repeat("x", 181); },
         "Юридическое название не может быть длиннее 180 символов."},
        {"company e-mail without a dot after its last @", [](Form& f) { f.company_email = "a.b@c@localhost"; },
         "Введите корректный email компании."},
        {"administrator name of one character", [](Form& f) { f.administrator_name = "A"; },
         "Имя администратора должно содержать минимум 2 символа."},
        {"administrator name of 121 characters", [](Form& f) { f.administrator_name = repeat("a", 121); },
         "Имя администратора не может быть длиннее 120 символов."},
        {"administrator e-mail without @", [](Form& f) { f.administrator_email = "ann.acme.test"; },
         "Введите корректный email администратора."},
        {"password of 11 characters", [](Form& f) { f.password = f.confirmation = "Abcdef1-xyz"; },
         "Пароль должен содержать минимум 12 символов."},
        {"password of 257 characters", [](Form& f) { f.password = f.confirmation = repeat("p", 257); },
         "Пароль не может быть длиннее 256 символов."},
        {"password without a lower-case letter", [](Form& f) { f.password = f.confirmation = "ABCDEF-12345"; },
         "Пароль должен содержать строчную букву."},
        {"password without an upper-case letter", [](Form& f) { f.password = f.confirmation = "abcdef-12345"; },
         "Пароль должен содержать заглавную букву."},
        {"password without a digit", [](Form& f) { f.password = f.confirmation = "Abcdef-ghijk"; },
         "Пароль должен содержать цифру."},
        {"password of letters and digits only", [](Form& f) { f.password = f.confirmation = "Abcdef123456"; },
         "Пароль должен содержать знак, который не является буквой или цифрой."},
        {"confirmation with a trailing blank", [](Form& f) { f.confirmation = f.password + " "; },
         "Пароли не совпадают."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, so no error text or input is carried over from the one
        // before.
        CompanyRegistrationWindow window(client);
        // The spy must be connected before the click, since it records only signals sent after it
        // was made.
        QSignalSpy registered(&window, &CompanyRegistrationWindow::registered);
        Form form;
        c.change(form);
        fill(window, form);
        QTest::mouseClick(window.submit_button(), Qt::LeftButton);
        EXPECT_EQ(window.error_label()->text(), QString::fromUtf8(c.message));
        EXPECT_FALSE(window.error_label()->isHidden());
        // The fields keep the raw text, so " Ж " stays untrimmed. An input that cut its text at
        // the limit would fail here too, for the names of 121 characters and the password of 257.
        EXPECT_EQ(window.input(Field::company_name)->text(), QString::fromStdString(form.company_name));
        EXPECT_EQ(window.input(Field::password)->text(), QString::fromStdString(form.password));
        EXPECT_EQ(registered.count(), 0);
        expect_editable(window);
    }
}

// Calls registration_form_error directly, with no window and no server, so only the form's own
// rules decide.
TEST(CompanyRegistrationWindow, TheBoundaryLengthsAndLooseAddressesPass) {
    Form form;
    form.company_name = repeat("ж", 120);
    form.legal_name = repeat("x", 180);
    // Nothing stands before the @, and the form still accepts it: its check of an address is
    // looser than that of a full mail address.
    form.company_email = "@company.test";
    form.password = form.confirmation = "Ab1 cdefghij";  // 12 characters, a blank as the other sign
    // The administrator's name "Al" is at the lower limit of two characters, while the company and
    // legal names are at their upper limits of 120 and 180.
    CompanyRegistrationForm read{form.company_name, form.legal_name, form.company_email, "Al",
                                 "al@x.y",          form.password,   form.confirmation};
    EXPECT_EQ(registration_form_error(read), std::nullopt);
    read.company_name = "Ab";
    // Four characters and 252 more make 256, the longest allowed, though they take 258 bytes in
    // UTF-8. "Ж" is the only capital here, so letters outside ASCII must count as letters with a
    // case.
    read.password = read.password_confirmation = "Ж1ж-" + repeat("x", 252);  // 256 characters
    EXPECT_EQ(registration_form_error(read), std::nullopt);
}

// The form and the server apply one policy: a password the form lets through the server takes, and
// one it refuses the server refuses too. The hint names it.
TEST(CompanyRegistrationWindow, ThePasswordRulesAndHintAreTheServersPolicy) {
    ServerProcess& server = shared_server();
    BackendClient client(server.base_url());
    // The first five are the refused passwords of the form rule test, one for each missing
    // property. The last two have 12 characters; one uses a blank as its other sign, the other has
    // a Cyrillic capital.
    const char* passwords[] = {"Abcdef1-xyz", "ABCDEF-12345", "abcdef-12345", "Abcdef-ghijk", "Abcdef123456",
                               "Ab1 cdefghij", "Пароль-2026x"};
    int n = 0;
    for (const char* password : passwords) {
        SCOPED_TRACE(password);
        // The running number and a piece of a random UUID make new addresses for each password, so
        // a refusal cannot come from an address that is already taken on the shared server.
        const std::string tag = "pw" + std::to_string(n++) + text::lower(Uuid::random_v4().to_string().substr(0, 8));
        const CompanyRegistrationForm form{"Policy Co " + tag, "", "office@" + tag + ".test", "Pat Policy",
                                           "pat@" + tag + ".test", password, password};
        const bool form_takes = !registration_form_error(form).has_value();
        // Stays true unless the call throws, since register_company reports a refusal as an
        // exception.
        bool server_takes = true;
        try {
            client.register_company({form.company_name, std::nullopt, form.company_email, form.administrator_name,
                                     form.administrator_email, form.password});
        } catch (const BackendApiError& e) {
            // Only a 422 counts as a refusal by the policy. A conflict or a server failure would
            // otherwise pass for a refused password.
            EXPECT_EQ(e.status_code(), 422) << e.what();
            server_takes = false;
        }
        // Compares the two answers with each other and not with a fixed result, so the test fails
        // as soon as one side's rules change without the other's.
        EXPECT_EQ(form_takes, server_takes);
    }
    CompanyRegistrationWindow window(client);
    EXPECT_EQ(window.input(Field::password)->placeholderText(),
              QStringLiteral("12–256 символов: строчная и заглавная буквы, цифра и другой знак"));
}

TEST(CompanyRegistrationWindow, TheServersRefusalsAreShownWithTheFormKeptAndEnabled) {
    ServerProcess& server = shared_server();
    BackendClient client(server.base_url());
    // Registers the address that the case below collides with, before a window is opened.
    client.register_company({"Taken Co", std::nullopt, "office@taken.test", "Tom Taken", "tom@taken.test",
                             "Taken-Password-2026"});
    struct Case {
        const char* name;
        void (*change)(Form&);
        int status;
    };
    const std::vector<Case> cases = {
        {"taken administrator e-mail", [](Form& f) { f.administrator_email = "TOM@taken.test"; }, 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CompanyRegistrationWindow window(client);
        QSignalSpy registered(&window, &CompanyRegistrationWindow::registered);
        Form form;
        c.change(form);
        fill(window, form);
        // What the server itself says to the same request is what the window must show.
        std::string expected;
        // The direct request comes first and must be refused. If the server took it, FAIL would
        // end the test here, because there would be no message to compare the window's with.
        try {
            client.register_company({form.company_name, std::nullopt, form.company_email, form.administrator_name,
                                     text::lower(form.administrator_email), form.password});
            FAIL() << "the server took the form";
        } catch (const BackendApiError& e) {
            EXPECT_EQ(e.status_code(), c.status);
            expected = e.what();
        }
        // The click returns only after the server's answer has been handled, so the label can be
        // read straight away.
        QTest::mouseClick(window.submit_button(), Qt::LeftButton);
        EXPECT_EQ(registered.count(), 0);
        EXPECT_EQ(window.error_label()->text().toStdString(), expected);
        EXPECT_FALSE(window.error_label()->isHidden());
        EXPECT_EQ(window.input(Field::administrator_email)->text(), QString::fromStdString(form.administrator_email));
        EXPECT_EQ(window.input(Field::password)->text(), QString::fromStdString(form.password));
        // Here the form went to the server, so this also shows that the busy caption and the
        // disabled fields do not outlast a refusal.
        expect_editable(window);
    }
}

TEST(CompanyRegistrationWindow, ASuccessfulSignUpHandsOnTheNewAdministratorsSession) {
    ServerProcess& server = shared_server();
    BackendClient client(server.base_url());
    CompanyRegistrationWindow window(client);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quorvel Platform — Регистрация компании"));
    // The rectangle is passed in and not taken from the machine, so the size of 620 by 820 does
    // not depend on the screen the test runs on.
    window.fit_to_screen(QRect(0, 0, 1920, 1040));  // a screen with room for its full size
    EXPECT_EQ(window.size(), QSize(620, 820));
    grab_and_check(&window, "company_registration_window");
    QSignalSpy registered(&window, &CompanyRegistrationWindow::registered);
    Form form;
    form.company_name = "  Nova Lingua  ";
    form.company_email = " Office@Nova.TEST ";
    form.administrator_email = "Nina@Nova.test";
    fill(window, form);
    // Return walks the fields in order and submits from the confirmation.
    window.input(Field::password_confirmation)->setFocus();
    // No button is clicked in this test, so the sign-up has to come from the Return key alone.
    QTest::keyClick(window.input(Field::password_confirmation), Qt::Key_Return);

    // Stops the test if no signal came, since registered.at(0) below needs an entry, and prints
    // the window's error text as the reason.
    ASSERT_EQ(registered.count(), 1) << window.error_label()->text().toStdString();
    // The first index picks the emission and the second its argument; the session travels inside a
    // QVariant.
    const auto session = registered.at(0).at(0).value<UserSession>();
    EXPECT_EQ(session.role, "company_administrator");
    EXPECT_EQ(session.company_name, "Nova Lingua");
    EXPECT_EQ(session.license_type, "trial");
    EXPECT_EQ(session.email, "nina@nova.test");
    EXPECT_FALSE(session.access_token.empty());
    EXPECT_FALSE(session.is_super_admin);
    // A sign-up hands on an access token without a refresh token, so code that receives this
    // session must not count on having one.
    EXPECT_TRUE(session.refresh_token.empty());
    // Unlike after a refusal, the window stays busy after success, so the form cannot be submitted
    // a second time while the session is being taken over.
    EXPECT_FALSE(window.submit_button()->isEnabled());
    EXPECT_EQ(window.submit_button()->text(), QStringLiteral("Регистрация..."));

    // A separate client that has only the new access token shows that the token really works. The
    // server is shared with other tests, so a single item means the administrator sees just the
    // new company.
    const auto companies =
        BackendClient(server.base_url(), BackendClient::DEFAULT_TIMEOUT_SECONDS, session.access_token).list_companies();
    ASSERT_EQ(companies.items.size(), 1u);
    EXPECT_EQ(companies.items[0].email, "office@nova.test");
    // The legal name was left empty in the form and must be stored as no value, not as an empty
    // string.
    EXPECT_EQ(companies.items[0].legal_name, std::nullopt);
}
