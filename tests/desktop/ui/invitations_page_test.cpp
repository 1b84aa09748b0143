// The company administrator's invitations page against the real server: inviting with the dialog's
// rules, the clipboard and the invitee who then signs in, cancelling, a failed load, and an
// invitation whose e-mail cannot be delivered.
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtTest/QSignalSpy>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtCore/QUrlQuery>

#include "common/text.hpp"
#include "desktop/api/invitation_client.hpp"
#include "desktop/net/http_exchange.hpp"
#include "desktop/ui/gui_application.hpp"
#include "desktop/ui/invitations_page.hpp"
#include "desktop/ui/login_window.hpp"
#include "desktop/ui/page_support.hpp"
#include "desktop/ui/role_windows.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_paths.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Exercises InvitationsPage with a real server process behind it, from the invite dialog to the
// invitee's own sign-in. The modal dialog and the message boxes open inside a button click, so
// dialog steps and answers are queued before the click and the recorded boxes are read after it.
// The client handed to the page is also used directly, to change data behind the page's back or to
// learn the server's wording for a refusal. The table shows what the page last loaded: it loads
// when built, on refresh and after a successful change, while a failed action leaves it as it was.
QString q(const std::string& text) { return QString::fromStdString(text); }

// The client acts as the administrator of `tenant`, so the server lets it see that company's
// invitations and refuses those of another.
InvitationClient invitations_of(const ServerProcess& server, const SeededTenant& tenant) {
    return InvitationClient(server.base_url(), tenant.admin_token());
}

// Fills the dialog with `email` and the role at `role_index`, and sends it.
DialogScript::Step invite_step(QString email, int role_index = 0) {
    // Captured by value: the step runs later, when the dialog opens, and by then the arguments of
    // this call are gone.
    return [email, role_index](QDialog& dialog) {
        // A reference cast throws std::bad_cast if some other dialog opened, instead of filling in
        // the wrong form.
        auto& form = dynamic_cast<CreateInvitationDialog&>(dialog);
        form.email_input()->setText(email);
        form.role_input()->setCurrentIndex(role_index);
        QTest::mouseClick(form.send_button(), Qt::LeftButton);
    };
}

// Registers through the public token route, as the invitee's browser would.
void register_by_token(const std::string& base_url, const std::string& token, const std::string& password) {
    // No Authorization header is sent: the token in the path is all that an invitee has to show.
    HttpExchangeRequest request;
    request.method = "POST";
    request.url = base_url + "/api/invitations/token/" + token + "/register";
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = Json{{"display_name", "Invited Person"}, {"password", password}}.dump();
    request.timeout_seconds = 30.0;
    const auto reply = perform_http_exchange(request);
    ASSERT_EQ(reply.status, 201) << reply.body;
}

}  // namespace

TEST(InvitationsPage, InvitingCopiesTheAddressAndTheInviteeSignsIntoTheirWindow) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    ServerProcess& server = shared_server();
    // Tests share one server, so the company and its addresses carry a tag that keeps them apart
    // from those of other tests.
    const std::string tag = unique_tag("inv");
    const SeededTenant tenant = seed_company(tag);
    const InvitationClient client = invitations_of(server, tenant);
    InvitationsPage page(client, tenant.company_id());
    // A new company has no invitations, which makes this the empty state: zero counts and a
    // visible hint. The same label is hidden once the table has a row.
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_EQ(page.total_label()->text(), QStringLiteral("Всего приглашений: 0"));
    EXPECT_EQ(page.status_label()->text(), QStringLiteral("Приглашений пока нет."));
    EXPECT_FALSE(page.status_label()->isHidden());
    EXPECT_EQ(page.count_value(InvitationStatus::PENDING)->text(), QStringLiteral("0"));

    // The dialog: its defaults and bounds, its rules on the trimmed lower-cased text, then a send.
    const QString typed = q("  Ops.Person@" + text::upper(tag) + ".Test  ");
    // Queued before the button is pressed, because the dialog runs and closes within that click.
    // Capturing by reference is fine here, since the step ends before the test's locals do.
    dialogs.steps.push_back([&](QDialog& dialog) {
        auto& form = dynamic_cast<CreateInvitationDialog&>(dialog);
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Пригласить сотрудника"));
        EXPECT_EQ(form.role_input()->currentText(), QStringLiteral("Company Administrator"));
        EXPECT_EQ(form.lifetime_input()->value(), 72);
        // The spin box clamps instead of refusing: 0 becomes 1 and 721 becomes 720, so the
        // lifetime stays between one hour and thirty days (30 × 24 = 720).
        form.lifetime_input()->setValue(0);
        EXPECT_EQ(form.lifetime_input()->value(), 1);
        form.lifetime_input()->setValue(721);
        EXPECT_EQ(form.lifetime_input()->value(), 720);
        form.lifetime_input()->setValue(72);
        // Three ways to be refused: blank after trimming, no dot at all, and a dot in the wrong
        // place. "per.son@host" has its dot before the @, so it shows that the rule wants one in
        // the domain.
        const std::vector<std::pair<QString, QString>> refused = {
            {QStringLiteral("   "), QStringLiteral("Введите email сотрудника.")},
            {QStringLiteral("person@host"), QStringLiteral("Введите корректный email.")},
            {QStringLiteral("per.son@host"), QStringLiteral("Введите корректный email.")},
        };
        for (const auto& [email, warning] : refused) {
            boxes->shown.clear();
            form.email_input()->setText(email);
            QTest::mouseClick(form.send_button(), Qt::LeftButton);
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Некорректные данные"));
            EXPECT_EQ(boxes->shown[0].text, warning);
            // Rejected is also the value a QDialog starts with, so this shows that the warning did
            // not accept the form, which remains open for the next attempt.
            EXPECT_EQ(form.result(), QDialog::Rejected);
        }
        boxes->shown.clear();
        form.email_input()->setText(typed);
        // get_data() trims the address but keeps its capitals; the lower-cased form appears later,
        // in the table.
        const CreateInvitationData data = form.get_data();
        EXPECT_EQ(data.email, typed.trimmed().toStdString());
        EXPECT_EQ(data.role, PlatformUserRole::COMPANY_ADMINISTRATOR);
        EXPECT_EQ(data.lifetime_hours, 72);
        EXPECT_EQ(data.company_id, tenant.company_id());
        form.role_input()->setCurrentIndex(2);  // an operator, who then signs in below
        grab_and_check(&form, "invitations_create_dialog");
        QTest::mouseClick(form.send_button(), Qt::LeftButton);
    });
    QTest::mouseClick(page.invite_button(), Qt::LeftButton);
    // The step cleared the earlier warnings before its last send, so the single box left is the
    // one that reports the outcome.
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "information");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Приглашение отправлено"));
    const QStringList paragraphs = boxes->shown[0].text.split(QStringLiteral("\n\n"));
    // The message is four paragraphs separated by blank lines, and the last one is the bare
    // address. The ASSERT protects the indexing up to paragraphs[3].
    ASSERT_EQ(paragraphs.size(), 4);
    EXPECT_EQ(paragraphs[0], QStringLiteral("Приглашение успешно создано."));
    EXPECT_EQ(paragraphs[1], QStringLiteral("Письмо отправлено сотруднику через настроенный SMTP."));
    EXPECT_EQ(paragraphs[2], QStringLiteral("Регистрационная ссылка также скопирована в буфер обмена:"));
    const QString address = paragraphs[3];
    // The address shown and the one copied must be the same text, since the administrator may pass
    // on either.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), address);
    EXPECT_TRUE(address.startsWith(q(server.base_url() + "/register?invite="))) << address.toStdString();
    EXPECT_TRUE(page.invite_button()->isEnabled());

    ASSERT_EQ(page.table()->rowCount(), 1);
    // Columns 0, 1 and 2 hold the e-mail, the role and the status; the other tests read them by
    // the same numbers.
    EXPECT_EQ(page.table()->item(0, 0)->text(), typed.trimmed().toLower());
    EXPECT_EQ(page.table()->item(0, 1)->text(), QStringLiteral("Operator"));
    EXPECT_EQ(page.table()->item(0, 2)->text(), QStringLiteral("Pending"));
    EXPECT_EQ(page.table()->item(0, 2)->foreground().color(), QColor(Qt::yellow));
    EXPECT_EQ(page.count_value(InvitationStatus::PENDING)->text(), QStringLiteral("1"));
    EXPECT_EQ(page.total_label()->text(), QStringLiteral("Всего приглашений: 1"));
    EXPECT_TRUE(page.status_label()->isHidden());

    // The invitee registers by the copied address's token and signs in through the login window.
    const std::string token = QUrlQuery(QUrl(address)).queryItemValue(QStringLiteral("invite")).toStdString();
    const std::string password = "Invited-Pass-" + tag + "-1";
    register_by_token(server.base_url(), token, password);
    // The registration went past the page, which goes on showing "Pending" until it loads again.
    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    EXPECT_EQ(page.table()->item(0, 2)->text(), QStringLiteral("Accepted"));
    EXPECT_EQ(page.count_value(InvitationStatus::ACCEPTED)->text(), QStringLiteral("1"));
    EXPECT_EQ(page.count_value(InvitationStatus::PENDING)->text(), QStringLiteral("0"));
    {
        // The application takes the server address from the environment. The inner block ends the
        // application first and then restores the variables, in reverse order of declaration.
        ScopedEnv env;
        env.set("BACKEND_API_URL", server.base_url()).unset("OPENAI_API_KEY");
        GuiApplication gui(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        gui.start();
        ASSERT_NE(gui.login_window(), nullptr);
        // Signs in with the capitals as typed, although the invitation is listed in lower case, so
        // the login must not depend on letter case.
        gui.login_window()->email_input()->setText(typed.trimmed());
        gui.login_window()->password_input()->setText(q(password));
        QTest::mouseClick(gui.login_window()->login_button(), Qt::LeftButton);
        // The operator's window proves that the role picked in the dialog reached the account. Box
        // number one is the invitation's success message, so any box after it is the reason for a
        // failed login.
        EXPECT_NE(dynamic_cast<OperatorWindow*>(gui.main_window()), nullptr)
            << (boxes->shown.size() > 1 ? boxes->shown.back().text.toStdString() : "");
    }
    run_deferred_deletes();
}

TEST(InvitationsPage, OnlyAPendingInvitationCanBeCancelledAndASpentOneShowsTheServersReason) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    ServerProcess& server = shared_server();
    const std::string tag = unique_tag("cnl");
    const SeededTenant tenant = seed_company(tag);
    const InvitationClient client = invitations_of(server, tenant);
    seed_employee(tenant, "joined" + tag, PlatformUserRole::SUPERVISOR);  // an accepted invitation
    // The order of creation matters: joined, spent, open. The table is expected to show exactly
    // the reverse.
    const auto spent = client.create_invitation({tenant.company_id(), "spent@" + tag + ".test",
                                                 PlatformUserRole::OPERATOR, 24});
    const auto open = client.create_invitation({tenant.company_id(), "open@" + tag + ".test",
                                                PlatformUserRole::SUPERVISOR, 24});
    InvitationsPage page(client, tenant.company_id());
    ASSERT_EQ(page.table()->rowCount(), 3);
    // Newest first until a header is pressed.
    EXPECT_EQ(column_texts(page.table(), 0),
              (std::vector<std::string>{"open@" + tag + ".test", "spent@" + tag + ".test",
                                        "joined" + tag + "@" + tag + ".test"}));
    EXPECT_FALSE(page.cancel_button()->isEnabled());
    // Rows are looked up by e-mail, so these selections hold whatever the sort order. The accepted
    // invitation must leave the button disabled and the pending one must enable it.
    page.table()->selectRow(row_of(page.table(), 0, q("joined" + tag + "@" + tag + ".test")));
    EXPECT_FALSE(page.cancel_button()->isEnabled());
    page.table()->selectRow(row_of(page.table(), 0, q("open@" + tag + ".test")));
    EXPECT_TRUE(page.cancel_button()->isEnabled());
    page.resize(1200, 700);
    grab_and_check(&page, "invitations_page");

    // Declined: nothing sent. Accepted: cancelled, reloaded, selection gone.
    boxes->answers = {false};
    QTest::mouseClick(page.cancel_button(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "question");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Отмена приглашения"));
    EXPECT_EQ(boxes->shown[0].text, q("Отменить приглашение для open@" + tag + ".test?"));
    // Asked of the server, not of the page: the first item is the newest, the "open" invitation,
    // and after a "no" it must still be pending.
    EXPECT_TRUE(client.list_invitations(tenant.company_id()).items.front().is_pending);
    boxes->answers = {true};
    QTest::mouseClick(page.cancel_button(), Qt::LeftButton);
    // Three boxes by now: the declined question, the question asked again, and the report of
    // success at index 2.
    ASSERT_EQ(boxes->shown.size(), 3u);
    EXPECT_EQ(boxes->shown[2].title, QStringLiteral("Invitation cancelled"));
    EXPECT_EQ(boxes->shown[2].text, QStringLiteral("Приглашение успешно отменено."));
    EXPECT_EQ(page.count_value(InvitationStatus::CANCELLED)->text(), QStringLiteral("1"));
    // The reload drops the selection, and without a selected pending row there is nothing to
    // cancel.
    EXPECT_FALSE(page.cancel_button()->isEnabled());
    EXPECT_TRUE(page.table()->selectedItems().isEmpty());

    // Spent elsewhere after this page loaded: the server's refusal is shown and nothing reloads.
    page.table()->selectRow(row_of(page.table(), 0, q("spent@" + tag + ".test")));
    ASSERT_TRUE(page.cancel_button()->isEnabled());
    // Cancels behind the page's back, so its row still says "Pending" and its button stays
    // enabled.
    client.cancel_invitation(spent.invitation.invitation_id);
    std::string reason;
    try {
        // A second direct attempt yields the refusal's own text. The page is about to run into the
        // same refusal, so its message can be compared without copying the server's wording into
        // the test.
        client.cancel_invitation(spent.invitation.invitation_id);
        FAIL() << "a cancelled invitation was cancelled again";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 409);
        reason = e.what();
    }
    boxes->shown.clear();
    boxes->answers = {true};
    QTest::mouseClick(page.cancel_button(), Qt::LeftButton);
    // The question comes first and the failure second, so the error is at index 1.
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[1].kind, "critical");
    EXPECT_EQ(boxes->shown[1].title, QStringLiteral("Cancellation failed"));
    EXPECT_EQ(boxes->shown[1].text, QStringLiteral("Не удалось отменить приглашение:\n\n") + q(reason));
    // The server already has this invitation as cancelled; a reload would have changed the cell,
    // so "Pending" shows that none took place.
    EXPECT_EQ(page.table()->item(row_of(page.table(), 0, q("spent@" + tag + ".test")), 2)->text(),
              QStringLiteral("Pending"));  // not reloaded
    (void)open;
}

TEST(InvitationsPage, AFailedLoadShowsBackendErrorAndALaterLoadRecovers) {
    MessageBoxRecording boxes;
    ServerProcess& server = shared_server();
    const SeededTenant tenant = seed_company(unique_tag("ldf"));
    // A loopback port that was just found free has no listener, so the connection fails without
    // leaving the machine.
    const InvitationClient nowhere("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()),
                                   tenant.admin_token());
    std::string expected;
    // The page wraps the client's error text, so that text is collected from a direct call first
    // and used as the expected ending.
    try {
        nowhere.list_invitations(tenant.company_id());
    } catch (const BackendApiError& e) {
        expected = e.what();
    }
    // The constructor performs the load, so a failure there must end in the labels and not in an
    // exception.
    InvitationsPage failed(nowhere, tenant.company_id());
    EXPECT_EQ(failed.total_label()->text(), QStringLiteral("Backend error"));
    EXPECT_EQ(failed.status_label()->text(), q("Не удалось загрузить приглашения: " + expected));
    EXPECT_EQ(failed.table()->rowCount(), 0);
    // Both buttons must stay usable after a failed load; a disabled refresh would leave the user
    // no way to try again.
    EXPECT_TRUE(failed.refresh_button()->isEnabled());
    EXPECT_TRUE(failed.invite_button()->isEnabled());

    // Another company's invitations are refused with the client's own text.
    const SeededTenant other = seed_company(unique_tag("ldo"));
    const InvitationClient client = invitations_of(server, tenant);
    // The token is valid but belongs to another company's administrator, so this is a refusal by a
    // working server, unlike the unreachable one above.
    InvitationsPage refused(client, other.company_id());
    EXPECT_EQ(refused.total_label()->text(), QStringLiteral("Backend error"));
    EXPECT_EQ(refused.status_label()->text(),
              QStringLiteral("Не удалось загрузить приглашения: У текущей учётной записи нет доступа к приглашениям этой компании."));
    // Load failures are reported in the page's labels; neither page may raise a message box for
    // them.
    EXPECT_TRUE(boxes->shown.empty());
}

TEST(InvitationsPage, AnUndeliverableInvitationIsReportedAndListedAsCancelled) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    // This test needs a server of its own, because the mail settings belong to the process and the
    // shared server must go on delivering for the other tests.
    ServerProcess::Options options;
    options.binary = QUORVEL_SERVER_BINARY;
    // Nothing listens on the mail port, so every e-mail fails at once.
    options.settings = {{"CALL_TELEPHONY_MODE", "simulated"},
                        {"EMAIL_DELIVERY_MODE", "smtp"},
                        {"SMTP_HOST", "127.0.0.1"},
                        {"SMTP_PORT", std::to_string(free_loopback_tcp_port())},
                        {"SMTP_FROM_EMAIL", "noreply@quorvel.test"},
                        {"SMTP_USE_TLS", "false"},
                        {"SMTP_TIMEOUT_SECONDS", "5"}};
    ServerProcess server(options);
    const std::string tag = unique_tag("smt");
    // The address is passed so that the company is created on this server and not on the shared
    // one.
    const SeededTenant tenant = seed_company(server.base_url(), tag);
    const InvitationClient client = invitations_of(server, tenant);
    // Built before any invitation is attempted, so its table is empty and stays so until the
    // refresh near the end.
    InvitationsPage page(client, tenant.company_id());

    // What the server says of an undeliverable invitation, asked directly first.
    const std::string email = "late@" + tag + ".test";
    std::string detail;
    try {
        // The failed delivery is answered with 502, yet the invitation stays on the server as
        // cancelled, which is why the final list contains it.
        client.create_invitation({tenant.company_id(), email, PlatformUserRole::OPERATOR, 72});
        FAIL() << "an invitation was reported sent without a mail server";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 502);
        detail = e.what();
    }
    // rfind with position 0 tests the beginning alone, so npos means the text does not start that
    // way. The user should get the server's explanation, not a generic line with a status code.
    EXPECT_EQ(detail.rfind("Backend returned HTTP", 0), std::string::npos) << detail;

    // The same address again is taken (the first was cancelled), and fails the same way.
    dialogs.steps.push_back(invite_step(q(email), 2));
    QTest::mouseClick(page.invite_button(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "critical");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Invitation failed"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Не удалось создать приглашение:\n\n") + q(detail));
    // After a failure the button must be released again, or the administrator could not retry.
    EXPECT_TRUE(page.invite_button()->isEnabled());
    EXPECT_EQ(page.table()->rowCount(), 0);  // not reloaded

    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    // One row comes from the direct call and one from the dialog: both attempts left a record,
    // though the page reported a failure.
    ASSERT_EQ(page.table()->rowCount(), 2);
    // A failed delivery must not leave a pending invitation behind, since nobody received its
    // address; both records are therefore cancelled and the pending count is zero.
    for (const auto& status : column_texts(page.table(), 2)) EXPECT_EQ(status, "Cancelled");
    EXPECT_EQ(page.count_value(InvitationStatus::CANCELLED)->text(), QStringLiteral("2"));
    EXPECT_EQ(page.count_value(InvitationStatus::PENDING)->text(), QStringLiteral("0"));
}
