// The super administrator's companies page against the real server: counters over every company,
// the filters, the create, edit and archive flows with their boxes, and a failed load.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <algorithm>
#include <set>

#include "common/text.hpp"
#include "desktop/ui/companies_page.hpp"
#include "desktop/ui/page_support.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"
#include "tests/support/loopback_tcp.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Compares which companies are listed and leaves their order out. Equal names would merge into
// one, so the filter cases also check the count in the total label.
std::set<std::string> names_shown(const CompaniesPage& page) {
    const auto names = column_texts(page.table(), CompaniesPage::COLUMN_NAME);
    return {names.begin(), names.end()};
}

QString q(const std::string& text) { return QString::fromStdString(text); }

CompanyDto find_company(const BackendClient& client, const Uuid& id) { return client.get_company(id); }

}  // namespace

// The three companies share one unique tag and end up active, suspended and archived. All changes
// go in before the page is built, because it loads its list while it is constructed and no refresh
// is pressed here.
TEST(CompaniesPage, CountersCountEveryCompanyAndTheFiltersCombine) {
    MessageBoxRecording boxes;
    const std::string tag = unique_tag("flt");
    const SeededTenant a = seed_company(tag + "a");
    const SeededTenant b = seed_company(tag + "b");
    const SeededTenant c = seed_company(tag + "c");
    const BackendClient root = client_with(super_admin_token());
    root.update_company(a.company_id(), {"Company " + tag + "a", "office@" + tag + "a.test",
                                         "Quillfeather " + tag, CompanyLicenseType::TRIAL, CompanyStatus::ACTIVE});
    root.update_company(b.company_id(), {"Company " + tag + "b", "office@" + tag + "b.test", std::nullopt,
                                         CompanyLicenseType::ENTERPRISE, CompanyStatus::SUSPENDED});
    root.archive_company(c.company_id());

    CompaniesPage page(root);
    // Indexed by the numeric value of the status, which needs active, suspended and archived to be
    // 0, 1 and 2. A further status value would index past the array, so the array has to grow
    // together with the enum.
    int counts[3] = {0, 0, 0};
    // The expected numbers come from the server's list, because other tests may have left
    // companies there. The total label starts without the archived ones: with 5 active, 2
    // suspended and 3 archived it reads 7 of 10.
    const auto all = root.list_companies().items;
    for (const auto& company : all) ++counts[static_cast<int>(company.status)];
    EXPECT_EQ(page.active_value()->text(), QString::number(counts[0]));
    EXPECT_EQ(page.suspended_value()->text(), QString::number(counts[1]));
    EXPECT_EQ(page.archived_value()->text(), QString::number(counts[2]));
    EXPECT_EQ(page.total_label()->text(),
              QStringLiteral("Показано: %1 из %2").arg(counts[0] + counts[1]).arg(all.size()));

    const std::string na = "Company " + tag + "a", nb = "Company " + tag + "b", nc = "Company " + tag + "c";
    struct Case {
        const char* name;
        std::string search;
        const char* status;   // combo data, empty: any
        const char* license;  // combo data, empty: any
        bool hide_archived;
        std::set<std::string> expected;
    };
    // The filters are joined by "and". With the status set to archived and the box ticked, the
    // first asks for the third company and the second removes it, so nothing is left; clearing the
    // box brings it back. The suspended company is on the enterprise plan, so suspended with trial
    // gives an empty list too.
    const std::vector<Case> cases = {
        {"the tag in capitals with blanks around", "  " + text::upper(tag) + " ", "", "", true, {na, nb}},
        {"archived shown once the box is cleared", tag, "", "", false, {na, nb, nc}},
        {"archived status while archived are hidden", tag, "archived", "", true, {}},
        {"archived status with the box cleared", tag, "archived", "", false, {nc}},
        {"a plan label", tag, "", "enterprise", true, {nb}},
        {"status and plan label that no company shares", tag, "suspended", "trial", false, {}},
        {"inside the legal name, any case", "QUILLFEATHER " + text::upper(tag), "", "", true, {na}},
        {"inside the e-mail", "office@" + tag + "b", "", "", true, {nb}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        page.search_input()->setText(q(k.search));
        // An empty string stands for no restriction: its first character is the terminating zero,
        // and the filter goes back to entry 0. The inputs apply at once, so the results can be
        // read after the last setter without pressing a button.
        if (!*k.status) page.status_filter()->setCurrentIndex(0);
        else select_data(page.status_filter(), QString(k.status));
        if (!*k.license) page.license_filter()->setCurrentIndex(0);
        else select_data(page.license_filter(), QString(k.license));
        page.hide_archived()->setChecked(k.hide_archived);
        EXPECT_EQ(names_shown(page), k.expected);
        // The message line is visible exactly when the list is empty. The second number in the
        // total label stays the size of the whole loaded list whatever the filters say.
        EXPECT_EQ(page.status_label()->isHidden(), !k.expected.empty());
        if (k.expected.empty()) {
            EXPECT_EQ(page.status_label()->text(), QStringLiteral("Компании по выбранным условиям не найдены."));
        }
        EXPECT_EQ(page.total_label()->text(),
                  QStringLiteral("Показано: %1 из %2").arg(k.expected.size()).arg(all.size()));
    }

    // Blanks only do not filter; the reset puts every filter back, archived hidden again.
    page.search_input()->setText(QStringLiteral("   "));
    EXPECT_EQ(page.table()->rowCount(), counts[0] + counts[1]);
    page.hide_archived()->setChecked(false);
    page.status_filter()->setCurrentIndex(2);
    QTest::mouseClick(page.reset_button(), Qt::LeftButton);
    EXPECT_TRUE(page.search_input()->text().isEmpty());
    EXPECT_EQ(page.status_filter()->currentIndex(), 0);
    EXPECT_EQ(page.license_filter()->currentIndex(), 0);
    EXPECT_TRUE(page.hide_archived()->isChecked());
    EXPECT_EQ(page.table()->rowCount(), counts[0] + counts[1]);

    // Cells: the plan label and status read as words, the status coloured, every cell with the id.
    page.search_input()->setText(q(tag + "b"));
    // The company is suspended and not archived, so it is listed although the reset ticked the box
    // again. Without a row the cell checks below would read a missing item.
    ASSERT_EQ(page.table()->rowCount(), 1);
    EXPECT_EQ(page.table()->item(0, CompaniesPage::COLUMN_LICENSE)->text(), QStringLiteral("Enterprise"));
    EXPECT_EQ(page.table()->item(0, CompaniesPage::COLUMN_STATUS)->text(), QStringLiteral("Suspended"));
    EXPECT_EQ(page.table()->item(0, CompaniesPage::COLUMN_STATUS)->foreground().color(), QColor(Qt::yellow));
    // The id is kept under the user role in each of the five columns, so the company can be found
    // from whichever cell is at hand, wherever sorting has moved the row.
    for (int column = 0; column < 5; ++column) {
        EXPECT_EQ(page.table()->item(0, column)->data(Qt::UserRole).toString(), q(b.company_id().to_string()));
    }
    page.search_input()->setText(q(tag));
    page.resize(1280, 760);
    grab_and_check(&page, "companies_page");
    EXPECT_TRUE(boxes->shown.empty());
}

TEST(CompaniesPage, OpensSortedByNameAscending) {
    const std::string tag = unique_tag("opn");
    // Seeded out of order: neither the order of creation (b, c, a) nor its reverse (a, c, b) is
    // alphabetical, so the expected list has to come from sorting.
    for (const char* suffix : {"b", "c", "a"}) seed_company(tag + suffix);
    const BackendClient root = client_with(super_admin_token());
    CompaniesPage page(root);
    EXPECT_EQ(page.table()->horizontalHeader()->sortIndicatorSection(), CompaniesPage::COLUMN_NAME);
    EXPECT_EQ(page.table()->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    page.search_input()->setText(q(tag));
    EXPECT_EQ(column_texts(page.table(), CompaniesPage::COLUMN_NAME),
              (std::vector<std::string>{"Company " + tag + "a", "Company " + tag + "b", "Company " + tag + "c"}));
}

// The clear button is there while there is text, and goes with the text at once, whether the user
// deletes it or the reset empties the field.
TEST(CompaniesPage, TheSearchFieldsClearButtonGoesWithItsText) {
    const BackendClient root = client_with(super_admin_token());
    CompaniesPage page(root);
    // isVisible is true for a child only while its window is shown, so without this the button
    // would count as absent the whole time.
    page.show();
    QLineEdit* search = page.search_input();
    // Deferred deletions run first, because a button already given up with deleteLater would
    // otherwise still be found among the children. A button that is merely hidden counts as gone
    // too.
    const auto clear_button_shown = [search] {
        run_deferred_deletes();
        const auto buttons = search->findChildren<QToolButton*>();
        return std::any_of(buttons.begin(), buttons.end(), [](const QToolButton* b) { return b->isVisible(); });
    };
    EXPECT_FALSE(clear_button_shown());
    QTest::keyClicks(search, QStringLiteral("zq"));
    EXPECT_TRUE(clear_button_shown());
    QTest::keyClick(search, Qt::Key_Backspace);
    QTest::keyClick(search, Qt::Key_Backspace);
    EXPECT_FALSE(clear_button_shown());

    QTest::keyClicks(search, QStringLiteral("zq"));
    ASSERT_TRUE(clear_button_shown());
    QTest::mouseClick(page.reset_button(), Qt::LeftButton);
    EXPECT_TRUE(search->text().isEmpty());
    EXPECT_FALSE(clear_button_shown());
}

TEST(CompaniesPage, ASortChosenByHeaderStaysAcrossReloads) {
    const std::string tag = unique_tag("srt");
    for (const char* suffix : {"b", "c", "a"}) seed_company(tag + suffix);
    const BackendClient root = client_with(super_admin_token());
    CompaniesPage page(root);
    page.search_input()->setText(q(tag));
    page.table()->sortByColumn(CompaniesPage::COLUMN_EMAIL, Qt::AscendingOrder);
    const std::vector<std::string> ascending = {"office@" + tag + "a.test", "office@" + tag + "b.test",
                                                "office@" + tag + "c.test"};
    EXPECT_EQ(column_texts(page.table(), CompaniesPage::COLUMN_EMAIL), ascending);
    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    EXPECT_EQ(column_texts(page.table(), CompaniesPage::COLUMN_EMAIL), ascending);
    // Names and e-mails end in the same letters, so sorting by either gives the same rows. The
    // header's indicator is what shows that the reload kept the e-mail column and did not fall
    // back to the name.
    EXPECT_EQ(page.table()->horizontalHeader()->sortIndicatorSection(), CompaniesPage::COLUMN_EMAIL);
}

// Each scripted step runs inside the next dialog the page opens, and the click that opened it
// returns after the page has dealt with the result. The steps capture the test's variables by
// reference, which works because they run within the test body.
TEST(CompaniesPage, CreatingChecksTheRulesInOrderAndShowsTheServersRefusal) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    const std::string tag = unique_tag("new");
    const BackendClient root = client_with(super_admin_token());
    CompaniesPage page(root);

    struct Form {
        QString name, legal_name, email;
        const char* warning;  // nullptr: the form passes
    };
    // Mixed case matters here: the table later shows the address in lower case, and the upper-case
    // form is refused as already taken.
    const QString ok_email = QStringLiteral("Desk@%1.Test").arg(q(tag));
    // The first entry breaks two rules, a name of one character once trimmed and no e-mail, yet
    // just the name warning may appear; that fixes the order of the checks. The lengths 121 and
    // 181 are one over the limits. In a.b@host the dot stands before the "@", which does not
    // count. The last entry must pass, because its accepted dialog is the one that creates the
    // company.
    const std::vector<Form> forms = {
        {QStringLiteral(" A "), QString(), QString(), "Название компании должно содержать минимум 2 символа."},
        {QString(121, QLatin1Char('n')), QString(), ok_email, "Название компании не может быть длиннее 120 символов."},
        {QStringLiteral("Ab"), QString(181, QLatin1Char('l')), ok_email,
         "Юридическое название не может быть длиннее 180 символов."},
        {QStringLiteral("Ab"), QString(), QStringLiteral("   "), "Введите email компании."},
        {QStringLiteral("Ab"), QString(), QStringLiteral("desk@host"), "Введите корректный email."},
        {QStringLiteral("Ab"), QString(), QStringLiteral("a.b@host"), "Введите корректный email."},
        // Exactly at the limits passes; the dot may be anywhere after the last "@".
        {QString(120, QLatin1Char('n')), QString(180, QLatin1Char('l')), QStringLiteral("x@y@h.st"), nullptr},
        {QStringLiteral("Ab"), QString(), ok_email, nullptr},
    };
    dialogs.steps.push_back([&](QDialog& dialog) {
        auto& form = dynamic_cast<CreateCompanyDialog&>(dialog);
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Create Company"));
        EXPECT_TRUE(form.status_input()->isHidden());
        for (const auto& f : forms) {
            SCOPED_TRACE(f.name.left(10).toStdString() + " / " + f.email.toStdString());
            // Without the reset a form accepted earlier would leave its result behind, and a
            // refusal after it could not be told from an acceptance. The boxes are emptied for the
            // same reason.
            form.setResult(QDialog::Rejected);
            boxes->shown.clear();
            form.name_input()->setText(f.name);
            form.legal_name_input()->setText(f.legal_name);
            form.email_input()->setText(f.email);
            QTest::mouseClick(form.save_button(), Qt::LeftButton);
            if (f.warning) {
                ASSERT_EQ(boxes->shown.size(), 1u);
                EXPECT_EQ(boxes->shown[0].kind, "warning");
                EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Invalid company data"));
                EXPECT_EQ(boxes->shown[0].text, QString::fromUtf8(f.warning));
                EXPECT_EQ(form.result(), QDialog::Rejected);
            } else {
                EXPECT_TRUE(boxes->shown.empty());
                EXPECT_EQ(form.result(), QDialog::Accepted);
            }
        }
        // The dialog is already accepted here, and these values still reach the company: the row
        // further down shows the trimmed name and the Partner plan. The page therefore reads the
        // inputs after the dialog has ended and not at the click on save. The e-mail and the empty
        // legal name stay as the last form left them.
        form.name_input()->setText(QStringLiteral("  Company %1 desk ").arg(q(tag)));
        select_data(form.license_input(), QStringLiteral("partner"));
        grab_and_check(&form, "companies_create_dialog");
    });
    QTest::mouseClick(page.create_button(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "information");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Company created"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Компания успешно создана."));
    page.search_input()->setText(q(tag));
    ASSERT_EQ(page.table()->rowCount(), 1);
    EXPECT_EQ(page.table()->item(0, 0)->text(), QStringLiteral("Company %1 desk").arg(q(tag)));
    EXPECT_EQ(page.table()->item(0, 1)->text(), ok_email.toLower());
    EXPECT_EQ(page.table()->item(0, 2)->text(), QStringLiteral("Partner"));
    EXPECT_EQ(page.table()->item(0, 3)->text(), QStringLiteral("Active"));

    // The same e-mail again: the server refuses, and its own text is what the box shows.
    std::string refusal;
    try {
        // Asks the server directly first, to get the exact wording the page has to repeat. FAIL
        // returns from the test and throws nothing, so the catch cannot swallow it.
        root.create_company({"Other " + tag, ok_email.toUpper().toStdString(), std::nullopt, CompanyLicenseType::TRIAL});
        FAIL() << "a taken e-mail was accepted";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 409);
        refusal = e.what();
    }
    boxes->shown.clear();
    dialogs.steps.push_back([&](QDialog& dialog) {
        auto& form = dynamic_cast<CreateCompanyDialog&>(dialog);
        form.name_input()->setText(QStringLiteral("Other %1").arg(q(tag)));
        form.email_input()->setText(ok_email.toUpper());
        QTest::mouseClick(form.save_button(), Qt::LeftButton);
    });
    QTest::mouseClick(page.create_button(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "critical");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Company creation failed"));
    EXPECT_EQ(boxes->shown[0].text.toStdString(), refusal);
    // A company created by mistake would carry the same tag and match the search, making two rows.
    EXPECT_EQ(page.table()->rowCount(), 1);

    // A cancelled dialog sends nothing.
    boxes->shown.clear();
    // No step is left for this dialog, so it ends rejected; the count of three opened dialogs
    // shows that it did appear.
    QTest::mouseClick(page.create_button(), Qt::LeftButton);
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(dialogs.opened.size(), 3u);
}

TEST(CompaniesPage, EditingChangesPlanAndStatusAndArchivingAsksFirst) {
    MessageBoxRecording boxes;
    DialogScript dialogs;
    const std::string tag = unique_tag("edt");
    const SeededTenant tenant = seed_company(tag);
    const BackendClient root = client_with(super_admin_token());
    CompaniesPage page(root);
    // The unique tag narrows the list to one row, so row 0 is this company whatever else is on the
    // server.
    page.search_input()->setText(q(tag));
    ASSERT_EQ(page.table()->rowCount(), 1);

    dialogs.steps.push_back([&](QDialog& dialog) {
        auto& form = dynamic_cast<EditCompanyDialog&>(dialog);
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Company Details"));
        EXPECT_EQ(form.company().company_id, tenant.company_id());
        EXPECT_EQ(form.name_input()->text(), q("Company " + tag));
        EXPECT_TRUE(form.legal_name_input()->text().isEmpty());
        select_data(form.license_input(), QStringLiteral("annual"));
        select_data(form.status_input(), QStringLiteral("suspended"));
        form.legal_name_input()->setText(QStringLiteral("  Legal %1  ").arg(q(tag)));
        grab_and_check(&form, "companies_edit_dialog");
        QTest::mouseClick(form.save_button(), Qt::LeftButton);
    });
    page.open_row(0);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Company updated"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Данные компании успешно обновлены."));
    CompanyDto stored = find_company(root, tenant.company_id());
    EXPECT_EQ(stored.license_type, CompanyLicenseType::ANNUAL);
    EXPECT_EQ(stored.status, CompanyStatus::SUSPENDED);
    EXPECT_EQ(stored.legal_name, "Legal " + tag);
    EXPECT_EQ(page.table()->item(0, CompaniesPage::COLUMN_STATUS)->text(), QStringLiteral("Suspended"));

    // Archive: declined leaves the dialog and its input; accepted archives and closes it unsaved.
    boxes->shown.clear();
    // The questions take their answers in this order: the first click on archive is declined, the
    // second confirmed.
    boxes->answers = {false, true};
    dialogs.steps.push_back([&](QDialog& dialog) {
        auto& form = dynamic_cast<EditCompanyDialog&>(dialog);
        QPushButton* archive = nullptr;
        for (auto* button : form.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Archive Company")) archive = button;
        }
        ASSERT_NE(archive, nullptr);
        EXPECT_TRUE(archive->isEnabled());
        form.name_input()->setText(QStringLiteral("Typed but never saved"));
        QTest::mouseClick(archive, Qt::LeftButton);
        ASSERT_EQ(boxes->shown.size(), 1u);
        EXPECT_EQ(boxes->shown[0].kind, "question");
        EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Archive company"));
        // The question names the company as stored, although the name field now holds other text.
        EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Архивировать компанию «Company %1»?").arg(q(tag)));
        EXPECT_EQ(form.name_input()->text(), QStringLiteral("Typed but never saved"));
        EXPECT_EQ(find_company(root, tenant.company_id()).status, CompanyStatus::SUSPENDED);
        QTest::mouseClick(archive, Qt::LeftButton);
    });
    page.open_row(0);
    // Two questions and the final notice. The stored name is checked further down, because the
    // typed one must not be saved along with the archiving.
    ASSERT_EQ(boxes->shown.size(), 3u);
    EXPECT_EQ(boxes->shown[2].kind, "information");
    EXPECT_EQ(boxes->shown[2].title, QStringLiteral("Company archived"));
    EXPECT_EQ(boxes->shown[2].text, QStringLiteral("Компания перемещена в архив."));
    stored = find_company(root, tenant.company_id());
    EXPECT_EQ(stored.status, CompanyStatus::ARCHIVED);
    EXPECT_EQ(stored.name, "Company " + tag);
    EXPECT_EQ(page.table()->rowCount(), 0);  // archived are hidden again after the reload

    page.hide_archived()->setChecked(false);
    ASSERT_EQ(page.table()->rowCount(), 1);
    dialogs.steps.push_back([&](QDialog& dialog) {
        // Without this flag a dialog lacking the button would pass, as the loop would just find
        // nothing to check.
        bool found = false;
        for (auto* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Already Archived")) {
                found = true;
                EXPECT_FALSE(button->isEnabled());
            }
            EXPECT_NE(button->text(), QStringLiteral("Archive Company"));
        }
        EXPECT_TRUE(found);
    });
    boxes->shown.clear();
    page.open_row(0);
    EXPECT_TRUE(boxes->shown.empty());  // a rejected dialog changes nothing
}

TEST(CompaniesPage, AFailedLoadShowsBackendErrorAndTheFiltersStayUsable) {
    const BackendClient nowhere("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()), 5.0, "token");
    // The text of a failed connection can depend on the system, so the test takes it from the same
    // client before the page runs into the same failure.
    std::string expected;
    try {
        nowhere.list_companies();
    } catch (const BackendApiError& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    CompaniesPage page(nowhere);
    EXPECT_EQ(page.total_label()->text(), QStringLiteral("Backend error"));
    EXPECT_EQ(page.status_label()->text(), q("Не удалось загрузить компании: " + expected));
    EXPECT_FALSE(page.status_label()->isHidden());
    EXPECT_EQ(page.table()->rowCount(), 0);
    EXPECT_EQ(page.active_value()->text(), QStringLiteral("0"));
    EXPECT_TRUE(page.search_input()->isEnabled());
    // Typing filters the loaded list, which is empty here, and the usual texts replace the error.
    page.search_input()->setText(QStringLiteral("x"));
    EXPECT_EQ(page.total_label()->text(), QStringLiteral("Показано: 0 из 0"));
    EXPECT_EQ(page.status_label()->text(), QStringLiteral("Компании по выбранным условиям не найдены."));
}
