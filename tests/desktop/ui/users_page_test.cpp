// The users page for the super administrator and for a company administrator against the real
// server: what each card lets a viewer change, the filters, updating and archiving, and the two
// paragraphs of a refusal.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "common/text.hpp"
#include "desktop/ui/page_support.hpp"
#include "desktop/ui/users_page.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Position of the e-mail in the page's table. The tests also read column 0 as the name, 1 as the
// company and 3 as the role, so a change in the column order has to be followed here and at those
// literal indexes.
constexpr int COLUMN_EMAIL = 2;

// Seeded data is std::string in UTF-8 while the widgets hand back QString, so expected texts pass
// through here before a comparison.
QString q(const std::string& text) { return QString::fromStdString(text); }

// A real login over HTTP with a 30 second timeout. The session it returns holds the access token
// that the tests then give to their own clients.
UserSession sign_in(const std::string& email, const std::string& password) {
    return BackendAuthService(shared_server().base_url(), 30.0).authenticate(email, password);
}

UserSession super_session() {
    return sign_in(shared_server().super_admin_email(), shared_server().super_admin_password());
}

// One company with a second administrator, a supervisor, an operator and an archived operator.
struct Staff {
    // Members are initialised in the order of declaration: the tag has to come before the tenant
    // and the e-mails built from it, and the tenant before its employees. The tag also keeps one
    // Staff apart from another on the shared server, so searching for it finds just these people.
    std::string tag = unique_tag("usr");
    SeededTenant tenant = seed_company(tag);
    SeededEmployee second_admin = seed_employee(tenant, "boss" + tag, PlatformUserRole::COMPANY_ADMINISTRATOR);
    SeededEmployee supervisor = seed_employee(tenant, "sup" + tag, PlatformUserRole::SUPERVISOR);
    SeededEmployee operator_ = seed_employee(tenant, "op" + tag, PlatformUserRole::OPERATOR);
    SeededEmployee gone = seed_employee(tenant, "gone" + tag, PlatformUserRole::OPERATOR);

    // Runs once all the members exist, so `gone` is first a normal employee and then archived with
    // the administrator's token. With the administrator that comes with the tenant, a Staff is
    // five people, four active and one archived; the counts 4, 1 and 5 in the tests rest on this.
    Staff() { client_with(tenant.admin_token()).archive_platform_user(gone.platform_user_id); }
    // Signs in anew at each call, as the tenant's first administrator and not as second_admin.
    UserSession admin_session() const { return sign_in(tenant.admin_email, tenant.admin_password); }
};

// Opens the card of the row showing `email` and hands it to `inspect`.
void with_card(UsersPage& page, DialogScript& dialogs, const std::string& email,
               std::function<void(EditPlatformUserDialog&)> inspect) {
    // An archived employee has no row while the box is checked. The box stays cleared afterwards,
    // and the other filters are left as the caller set them.
    page.hide_archived()->setChecked(false);
    const int row = row_of(page.table(), COLUMN_EMAIL, q(email));
    // A failed assertion returns from this helper alone; the calling test goes on without the card
    // having been inspected.
    ASSERT_GE(row, 0) << email;
    // The step has to be queued before open_row, because the card is opened and handled within
    // that call. The cast is to a reference, so a dialog of another type throws std::bad_cast
    // instead of passing unnoticed.
    dialogs.steps.push_back([inspect](QDialog& dialog) { inspect(dynamic_cast<EditPlatformUserDialog&>(dialog)); });
    page.open_row(row);
}

// Keeps the order of the entries, so comparing the result also checks how the choices are sorted.
QStringList labels_of(const QComboBox* combo) {
    QStringList labels;
    for (int i = 0; i < combo->count(); ++i) labels << combo->itemText(i);
    return labels;
}

}  // namespace

TEST(UsersPage, EachCardShowsWhatItsViewerMayChange) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    const Staff staff;
    const UserSession admin = staff.admin_session();
    const UserSession root = super_session();
    const UserSession supervisor = sign_in(staff.supervisor.email, staff.supervisor.password);
    // The cases below keep pointers to these clients and sessions, so both have to live until the
    // loop ends.
    const BackendClient admin_client = client_with(admin.access_token);
    const BackendClient root_client = client_with(root.access_token);
    const BackendClient supervisor_client = client_with(supervisor.access_token);

    struct Case {
        const char* name;
        const BackendClient* client;
        const UserSession* viewer;
        std::string employee;
        const char* reason;  // nullptr: editable
        QStringList roles;
        bool company_changeable;
        QString shown_role;
    };
    // The roles a company administrator or a supervisor is offered. Where the employee shown holds
    // a role outside this list, that role is appended last, so the card can still show it: an
    // administrator's card reads Supervisor, Operator, Company Administrator. The super
    // administrator's list has Company Administrator first.
    const QStringList managed = {"Supervisor", "Operator"};
    const QStringList all = {"Company Administrator", "Supervisor", "Operator"};
    const std::vector<Case> cases = {
        {"own record", &admin_client, &admin, staff.tenant.admin_email,
         "Нельзя изменять или архивировать собственную учётную запись.", managed + QStringList{"Company Administrator"},
         false, "Company Administrator"},
        {"archived employee", &admin_client, &admin, staff.gone.email,
         "Архивированный сотрудник доступен только для просмотра.", managed, false, "Operator"},
        {"another company administrator", &admin_client, &admin, staff.second_admin.email,
         "Company Administrator не может изменять другого администратора компании.",
         managed + QStringList{"Company Administrator"}, false, "Company Administrator"},
        {"a supervisor's view", &supervisor_client, &supervisor, staff.operator_.email,
         "Текущая роль имеет доступ только к просмотру.", managed, false, "Operator"},
        {"the administrator manages a supervisor", &admin_client, &admin, staff.supervisor.email, nullptr, managed,
         false, "Supervisor"},
        {"the super administrator manages a company administrator", &root_client, &root, staff.second_admin.email,
         nullptr, all, true, "Company Administrator"},
        {"the super administrator sees an archived employee", &root_client, &root, staff.gone.email,
         "Архивированный сотрудник доступен только для просмотра.", all, false, "Operator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsersPage page(*c.client, *c.viewer);
        // The super administrator sees the companies of other tests too; the tag narrows the table
        // to this Staff.
        page.search_input()->setText(q(staff.tag));
        bool opened = false;
        with_card(page, dialogs, c.employee, [&](EditPlatformUserDialog& card) {
            opened = true;
            EXPECT_EQ(card.windowTitle(), QStringLiteral("User Details"));
            EXPECT_EQ(card.email_input()->text(), q(c.employee));
            EXPECT_EQ(card.role_input()->currentText(), c.shown_role);
            EXPECT_EQ(labels_of(card.role_input()), c.roles);
            EXPECT_EQ(card.company_input()->currentText(), q("Company " + staff.tag));
            EXPECT_EQ(card.company_input()->isEnabled(), c.company_changeable);
            // A reason means a read-only card: there is no archive button, the cancel button is
            // hidden, and the save button serves as Close and ends the dialog as Rejected.
            if (c.reason) {
                ASSERT_NE(card.reason_label(), nullptr);
                EXPECT_EQ(card.reason_label()->text(), QString::fromUtf8(c.reason));
                EXPECT_EQ(card.archive_button(), nullptr);
                EXPECT_TRUE(card.cancel_button()->isHidden());
                EXPECT_EQ(card.save_button()->text(), QStringLiteral("Close"));
                EXPECT_FALSE(card.name_input()->isEnabled());
                EXPECT_FALSE(card.status_input()->isEnabled());
                QTest::mouseClick(card.save_button(), Qt::LeftButton);
                EXPECT_EQ(card.result(), QDialog::Rejected);
            } else {
                EXPECT_EQ(card.reason_label(), nullptr);
                ASSERT_NE(card.archive_button(), nullptr);
                EXPECT_FALSE(card.cancel_button()->isHidden());
                EXPECT_EQ(card.save_button()->text(), QStringLiteral("Save"));
                EXPECT_TRUE(card.name_input()->isEnabled());
            }
        });
        // Without this flag a row that was not found, or a card that never opened, would skip the
        // checks inside the lambda.
        EXPECT_TRUE(opened);
        EXPECT_TRUE(boxes->shown.empty());
    }
}

TEST(UsersPage, FiltersCountersAndTheCompanyChoiceOfEachViewer) {
    MessageBoxRecording boxes;
    const Staff staff;
    // A second company on the same server. The company administrator's totals must stay at 5
    // although these people exist as well, and the super administrator later filters by this
    // company.
    const Staff other;
    const UserSession admin = staff.admin_session();
    const BackendClient admin_client = client_with(admin.access_token);
    UsersPage page(admin_client, admin);
    EXPECT_FALSE(page.is_super_administrator());
    EXPECT_TRUE(page.can_manage());
    // Only the own company: five people, one of them archived and hidden.
    EXPECT_EQ(page.active_value()->text(), QStringLiteral("4"));
    EXPECT_EQ(page.archived_value()->text(), QStringLiteral("1"));
    EXPECT_EQ(page.total_label()->text(), QStringLiteral("Показано: 4 из 5"));
    // A company administrator gets a single entry, the own company, with no entry for all
    // companies and nothing to switch.
    EXPECT_EQ(labels_of(page.company_filter()), QStringList{q("Company " + staff.tag)});
    EXPECT_FALSE(page.company_filter()->isEnabled());

    struct Case {
        const char* name;
        std::string search;
        // In both choices index 0 sets no limit. For roles, 1 is company administrators and 3 is
        // operators; for statuses, 3 is archived.
        int role;    // index in the role choice
        int status;  // index in the status choice
        bool hide_archived;
        int rows;
    };
    // The filters add up and none overrides another: archived status with archived people hidden
    // leaves 0 rows, and clearing the box brings back `gone`. Role 1 gives the tenant's
    // administrator and second_admin, role 3 with the box cleared gives operator_ and `gone`, so
    // both expect 2.
    const std::vector<Case> cases = {
        {"capitals find the lower-case e-mails", text::upper("OP" + staff.tag), 0, 0, true, 1},
        {"the company's name finds everyone shown", text::upper("company " + staff.tag), 0, 0, true, 4},
        {"archived status while archived are hidden", "", 0, 3, true, 0},
        {"archived status with the box cleared", "", 0, 3, false, 1},
        {"company administrators", "", 1, 0, true, 2},
        {"operators with archived ones", "", 3, 0, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One page serves all the cases, so each case sets all four filters and nothing carries
        // over from the one before.
        page.search_input()->setText(q(c.search));
        page.role_filter()->setCurrentIndex(c.role);
        page.status_filter()->setCurrentIndex(c.status);
        page.hide_archived()->setChecked(c.hide_archived);
        EXPECT_EQ(page.table()->rowCount(), c.rows);
        // Only the first number follows the filters; the second stays at the five people loaded.
        EXPECT_EQ(page.total_label()->text(), QStringLiteral("Показано: %1 из 5").arg(c.rows));
        EXPECT_EQ(page.status_label()->isHidden(), c.rows > 0);
        if (c.rows == 0) {
            EXPECT_EQ(page.status_label()->text(), QStringLiteral("Пользователи по выбранным условиям не найдены."));
        }
        // The counter covers the whole company, so it stays at 1 even when the filters leave no
        // archived row.
        EXPECT_EQ(page.archived_value()->text(), QStringLiteral("1"));
    }
    // The last case left two operators with the box cleared. Four rows after the reset mean that
    // the role choice is gone and archived people are hidden again.
    QTest::mouseClick(page.reset_button(), Qt::LeftButton);
    EXPECT_EQ(page.table()->rowCount(), 4);
    EXPECT_EQ(page.company_filter()->currentText(), q("Company " + staff.tag));
    EXPECT_FALSE(page.company_filter()->isEnabled());
    // Loading the list again must not unlock the company choice.
    page.refresh();
    EXPECT_FALSE(page.company_filter()->isEnabled());
    page.resize(1280, 760);
    grab_and_check(&page, "users_page_company_administrator", false);

    // The super administrator chooses a company; the choice survives a reload and goes on reset.
    const UserSession root = super_session();
    const BackendClient root_client = client_with(root.access_token);
    UsersPage all(root_client, root);
    EXPECT_TRUE(all.company_filter()->isEnabled());
    EXPECT_EQ(all.company_filter()->itemText(0), QStringLiteral("Все компании"));
    // Selects by the company id stored as the entry's data, not by position, since the shared
    // server may list other companies around it.
    ASSERT_TRUE(select_data(all.company_filter(), q(other.tenant.company_id().to_string())));
    EXPECT_EQ(all.table()->rowCount(), 4);
    for (const auto& company : column_texts(all.table(), 1)) EXPECT_EQ(company, "Company " + other.tag);
    QTest::mouseClick(all.refresh_button(), Qt::LeftButton);
    // Compared by id, so the check holds wherever the company stands in the reloaded list.
    EXPECT_EQ(all.company_filter()->currentData().toString(), q(other.tenant.company_id().to_string()));
    EXPECT_EQ(all.table()->rowCount(), 4);
    QTest::mouseClick(all.reset_button(), Qt::LeftButton);
    EXPECT_EQ(all.company_filter()->currentIndex(), 0);
    all.resize(1280, 760);
    grab_and_check(&all, "users_page_super_administrator", false);
    EXPECT_TRUE(boxes->shown.empty());
}

TEST(UsersPage, UpdatingAndArchivingAnEmployee) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    const Staff staff;
    const UserSession admin = staff.admin_session();
    const BackendClient admin_client = client_with(admin.access_token);
    UsersPage page(admin_client, admin);

    // The card's own rules first, in order; then a change of name, e-mail and role is saved.
    with_card(page, dialogs, staff.supervisor.email, [&](EditPlatformUserDialog& card) {
        // The name is trimmed before it is measured: " A " counts as one character and falls under
        // the minimum of 2. The second name has 121 characters, one over the limit.
        const std::vector<std::pair<QString, QString>> refused = {
            {QStringLiteral(" A "), QStringLiteral("Имя пользователя должно содержать минимум 2 символа.")},
            {QString(121, QLatin1Char('x')), QStringLiteral("Имя пользователя не может быть длиннее 120 символов.")},
        };
        for (const auto& [name, warning] : refused) {
            // Clearing before each click makes the count of 1 below stand for that click alone.
            boxes->shown.clear();
            card.name_input()->setText(name);
            QTest::mouseClick(card.save_button(), Qt::LeftButton);
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Invalid user data"));
            EXPECT_EQ(boxes->shown[0].text, warning);
            // Rejected is also the result of a dialog that has not finished, so this shows that
            // the refused save did not accept the card. The same card is then used for the next
            // attempt.
            EXPECT_EQ(card.result(), QDialog::Rejected);
        }
        // Two characters are exactly the minimum, so the name passes and the warning has to come
        // from the e-mail, which has an @ but no dot after it.
        card.name_input()->setText(QStringLiteral("Ab"));
        card.email_input()->setText(QStringLiteral("no-dot@host"));
        boxes->shown.clear();
        QTest::mouseClick(card.save_button(), Qt::LeftButton);
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Введите корректный email."));
        boxes->shown.clear();
        // Spaces around both values and capitals in the e-mail are there to be removed: the row is
        // looked up below by the trimmed, lower-case address and must show the trimmed name.
        card.name_input()->setText(QStringLiteral("  Renamed Person  "));
        card.email_input()->setText(q(" Renamed" + staff.tag + "@Example.test "));
        // The entry's data is "operator" while its label is "Operator". The return value is not
        // checked here, but the role column read below would still say Supervisor if the choice
        // had failed.
        select_data(card.role_input(), QStringLiteral("operator"));
        grab_and_check(&card, "users_edit_dialog");
        QTest::mouseClick(card.save_button(), Qt::LeftButton);
    });
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("User updated"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Данные пользователя успешно обновлены."));
    // The page is not refreshed by the test, so finding the new address shows that a successful
    // save updates the table itself.
    const int row = row_of(page.table(), COLUMN_EMAIL, q("renamed" + staff.tag + "@example.test"));
    ASSERT_GE(row, 0);
    EXPECT_EQ(page.table()->item(row, 0)->text(), QStringLiteral("Renamed Person"));
    EXPECT_EQ(page.table()->item(row, 3)->text(), QStringLiteral("Operator"));

    // Archiving asks first; declined keeps the card open, accepted archives and closes it.
    boxes->shown.clear();
    // The answers are taken in turn by the questions: the first click on archive is declined, the
    // second accepted.
    boxes->answers = {false, true};
    with_card(page, dialogs, staff.operator_.email, [&](EditPlatformUserDialog& card) {
        QTest::mouseClick(card.archive_button(), Qt::LeftButton);
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].kind, "question");
        EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Archive user"));
        EXPECT_EQ(boxes->shown[0].text, q("Архивировать пользователя «Person op" + staff.tag +
                                          "»?\n\nПосле архивирования вход в систему будет заблокирован."));
        EXPECT_EQ(card.result(), QDialog::Rejected);
        QTest::mouseClick(card.archive_button(), Qt::LeftButton);
    });
    // Two questions and then the notice, which is why the notice is at index 2.
    ASSERT_EQ(boxes->shown.size(), 3u);
    EXPECT_EQ(boxes->shown[2].title, QStringLiteral("User archived"));
    EXPECT_EQ(boxes->shown[2].text, QStringLiteral("Пользователь перемещён в архив и больше не может войти."));
    // `gone` was archived from the start, and operator_ now joins it.
    EXPECT_EQ(page.archived_value()->text(), QStringLiteral("2"));
    try {
        // This token was issued before the archiving. The server has to refuse it with 403, so
        // archiving ends access already granted and does not merely prevent a new login.
        client_with(staff.operator_.token).list_platform_users(staff.tenant.company_id());
        FAIL() << "an archived employee's token still works";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 403);
    }
}

TEST(UsersPage, ARefusalShowsTheParagraphOfItsStatusAndTheServersReason) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    const Staff staff;
    const UserSession root = super_session();
    const BackendClient root_client = client_with(root.access_token);
    // Suspending a company affects everyone in it, so the first case gets a Staff of its own and
    // leaves `staff` usable for the other two.
    const Staff elsewhere;

    struct Case {
        const char* name;
        const UserSession* viewer;
        std::function<void()> meanwhile;                  // after the page loaded, before the save
        std::function<void(EditPlatformUserDialog&)> edit;
        std::string employee;
        int status;
        const char* paragraph;
    };
    // Has to sign in before the cases run, because the last one archives this administrator and
    // needs a token obtained earlier.
    const UserSession second_admin = sign_in(staff.second_admin.email, staff.second_admin.password);
    const std::vector<Case> cases = {
        {"an employee of a suspended company", &root,
         [&] {
             root_client.update_company(elsewhere.tenant.company_id(),
                                        {"Company " + elsewhere.tag, "office@" + elsewhere.tag + ".test", std::nullopt,
                                         CompanyLicenseType::TRIAL, CompanyStatus::SUSPENDED});
         },
         [](EditPlatformUserDialog&) {}, elsewhere.operator_.email, 409,
         "Изменение невозможно. Проверьте email, роль, статус и компанию."},
        {"an e-mail the server's stricter check refuses", &root, [] {},
         [](EditPlatformUserDialog& card) { card.email_input()->setText(QStringLiteral("two words@host.test")); },
         staff.supervisor.email, 422, "Backend отклонил введённые данные."},
        {"an administrator archived meanwhile", &second_admin,
         [&] { root_client.archive_platform_user(staff.second_admin.platform_user_id); },
         [](EditPlatformUserDialog&) {}, staff.operator_.email, 403,
         "Недостаточно прав для выполнения операции или действие запрещено."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const BackendClient client = client_with(c.viewer->access_token);
        UsersPage page(client, *c.viewer);
        page.search_input()->setText(q(c.employee));
        // The page has already loaded at this point, so the card opens on the earlier records and
        // still offers a save.
        c.meanwhile();
        boxes->shown.clear();
        // Filled inside the card's step and read after the card is closed, so it lives outside the
        // lambda.
        std::string reason;
        with_card(page, dialogs, c.employee, [&](EditPlatformUserDialog& card) {
            c.edit(card);
            // The server's own answer to the same request is the second paragraph.
            try {
                // Sends what the card would send, with the same viewer's token. Since the server
                // refuses it, nothing changes and the click below meets the same refusal. The
                // expected reason is thus taken from the server and not written into the test.
                client.update_platform_user(card.user().user_id, card.get_update_data());
                ADD_FAILURE() << "the server took the change";
            } catch (const BackendApiError& e) {
                EXPECT_EQ(e.status_code(), c.status);
                reason = e.what();
            }
            QTest::mouseClick(card.save_button(), Qt::LeftButton);
        });
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].kind, "critical");
        EXPECT_EQ(boxes->shown[0].title, QStringLiteral("User update failed"));
        // The paragraph for the status, an empty line, then the server's reason word for word. For
        // 422, for example, the text opens with "Backend отклонил введённые данные." and the
        // caught message follows.
        EXPECT_EQ(boxes->shown[0].text, QString::fromUtf8(c.paragraph) + QStringLiteral("\n\n") + q(reason));
    }
}
