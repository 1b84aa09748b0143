// The company administrator's profile page against the real server: what is saved and how it is
// shown again, the form's rules, a plan label changed meanwhile, and the busy state of a load.
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "common/text.hpp"
#include "desktop/ui/company_profile_page.hpp"
#include "desktop/ui/page_support.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"
#include "tests/support/loopback_tcp.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Reads the bytes as UTF-8, so text put together from std::string parts compares correctly with
// what the widgets show.
QString q(const std::string& text) { return QString::fromStdString(text); }

// Notes what the save button read while each box was up.
class BusyWatchingBoxes : public RecordingMessageBoxes {
public:
    // Not owned. While it is null, boxes are recorded without noting the button, so it has to be
    // set for a box to be watched and cleared before the page that owns the button goes away.
    QPushButton* button = nullptr;
    // Grows in step with button_enabled, one entry for each box shown while button is set. Both
    // lists can therefore be shorter than the list of boxes shown.
    std::vector<QString> button_texts;
    std::vector<bool> button_enabled;
    // The button is read at the moment the page asks for the box, before control returns to the
    // page. That is the one point where a busy state that ends with the click can still be seen.
    void show(MessageKind kind, QWidget* parent, const QString& title, const QString& text) override {
        if (button) {
            button_texts.push_back(button->text());
            button_enabled.push_back(button->isEnabled());
        }
        RecordingMessageBoxes::show(kind, parent, title, text);
    }
};

}  // namespace

TEST(CompanyProfilePage, SavesNameLegalNameAndEmailAsTheServerNormalisesThem) {
    MessageBoxRecording boxes;
    const std::string tag = unique_tag("prf");
    const SeededTenant tenant = seed_company(tag);
    const BackendClient admin = client_with(tenant.admin_token());
    // Gives the company a legal name before the page loads it, so that blanking the field further
    // down has a stored value to clear.
    admin.update_company(tenant.company_id(), {"Company " + tag, "office@" + tag + ".test", "Old Legal " + tag,
                                               CompanyLicenseType::TRIAL, CompanyStatus::ACTIVE});
    // The constructor itself loads the company: the fields are checked right after it, with no
    // refresh and no waiting.
    CompanyProfilePage page(admin, tenant.company_id());
    EXPECT_EQ(page.name_input()->text(), q("Company " + tag));
    EXPECT_EQ(page.legal_name_input()->text(), q("Old Legal " + tag));
    EXPECT_EQ(page.status_value()->text(), QStringLiteral("Active"));
    EXPECT_EQ(page.license_value()->text(), QStringLiteral("Trial"));
    EXPECT_EQ(page.company_id_value()->text(), q(tenant.company_id().to_string()));
    // The expected text goes through the same local_time_text as the page's own, from the loaded
    // record, so the check holds in whatever time zone the test runs.
    EXPECT_EQ(page.created_value()->text(), local_time_text(page.loaded_company()->created_at));
    EXPECT_TRUE(page.message_label()->isHidden());

    // Each field is typed in a form that must change on the way: the name loses its outer blanks,
    // a legal name of blanks alone becomes no value, and the email is trimmed and lower-cased. The
    // email check below compares with the tag as it stands, so the tag must have no upper-case
    // letters.
    page.name_input()->setText(q("  Renamed " + tag + "  "));
    page.legal_name_input()->setText(QStringLiteral("   "));
    page.email_input()->setText(q(" Desk@" + text::upper(tag) + ".Test "));
    QTest::mouseClick(page.save_button(), Qt::LeftButton);
    // A successful save is told in the page's label, not in a message box.
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(page.message_label()->text(), QStringLiteral("Данные компании успешно обновлены."));
    EXPECT_FALSE(page.message_label()->isHidden());
    EXPECT_TRUE(page.message_label()->styleSheet().contains(QStringLiteral("#32d74b")));
    // The fields now show the saved values, not the typed ones: "  Renamed x  " has become
    // "Renamed x".
    EXPECT_EQ(page.name_input()->text(), q("Renamed " + tag));
    EXPECT_EQ(page.email_input()->text(), q("desk@" + tag + ".test"));
    EXPECT_TRUE(page.legal_name_input()->text().isEmpty());
    // Read again from the server, which separates what was stored from what the page merely
    // displays. The empty legal name must arrive as nullopt, not as an empty string.
    const CompanyDto stored = admin.get_company(tenant.company_id());
    EXPECT_EQ(stored.legal_name, std::nullopt);
    EXPECT_EQ(stored.email, "desk@" + tag + ".test");
    page.resize(1100, 760);
    grab_and_check(&page, "company_profile_page");

    // The next load hides the message again.
    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    EXPECT_TRUE(page.message_label()->isHidden());
}

TEST(CompanyProfilePage, TheFormsRulesAreCheckedInOrderBeforeAnythingIsSent) {
    MessageBoxRecording boxes;
    const std::string tag = unique_tag("prv");
    const SeededTenant tenant = seed_company(tag);
    const BackendClient admin = client_with(tenant.admin_token());
    // One page serves the whole table, so what a case saves or leaves typed is still there for the
    // next one. Each case therefore sets all three fields.
    CompanyProfilePage page(admin, tenant.company_id());
    struct Case {
        QString name, legal_name, email;
        const char* warning;  // nullptr: saved
    };
    const QString email = q("office@" + tag + ".test");
    // The first row breaks both the name and the email rule and expects the name's warning, which
    // fixes the order of the checks. The Cyrillic names show that characters are counted, not
    // bytes: 120 of them take 240 bytes in UTF-8 and are saved, 121 are refused. The legal name
    // may be empty, and passes at 180 characters but not at 181.
    const std::vector<Case> cases = {
        {QString(), QString(), QString(), "Название компании должно содержать минимум 2 символа."},
        {QStringLiteral("A"), QString(), email, "Название компании должно содержать минимум 2 символа."},
        {QString(121, QChar(0x0416)), QString(), email, "Название компании не может быть длиннее 120 символов."},
        {QStringLiteral("Ab"), QString(181, QLatin1Char('l')), email,
         "Юридическое название не может быть длиннее 180 символов."},
        {QStringLiteral("Ab"), QString(), QStringLiteral("  "), "Введите email компании."},
        {QStringLiteral("Ab"), QString(), QStringLiteral("office@host"), "Введите корректный email."},
        {QStringLiteral("Ab"), QString(), email, nullptr},
        {QString(120, QChar(0x0416)), QString(180, QLatin1Char('l')), email, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.left(5).toStdString() + " / " + c.email.toStdString());
        // Without this the boxes of earlier cases would add up, and the count of one below would
        // fail from the second refused case on.
        boxes->shown.clear();
        page.name_input()->setText(c.name);
        page.legal_name_input()->setText(c.legal_name);
        page.email_input()->setText(c.email);
        QTest::mouseClick(page.save_button(), Qt::LeftButton);
        if (c.warning) {
            // An ASSERT leaves the test at once, so shown[0] is never read from an empty list.
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Некорректные данные"));
            EXPECT_EQ(boxes->shown[0].text, QString::fromUtf8(c.warning));
            EXPECT_EQ(page.name_input()->text(), c.name);  // the input stays
        } else {
            EXPECT_TRUE(boxes->shown.empty());
            // An exact comparison works because the names in the saved cases have no outer blanks
            // to lose.
            EXPECT_EQ(admin.get_company(tenant.company_id()).name, c.name.toStdString());
        }
    }
}

TEST(CompanyProfilePage, APlanLabelChangedMeanwhileRefusesTheSaveUntilReloaded) {
    MessageBoxRecording boxes;
    const std::string tag = unique_tag("plc");
    const SeededTenant tenant = seed_company(tag);
    const BackendClient admin = client_with(tenant.admin_token());
    CompanyProfilePage page(admin, tenant.company_id());
    // Done by the super administrator after the page has loaded, so the page still holds the Trial
    // label when it saves.
    client_with(super_admin_token())
        .update_company(tenant.company_id(), {"Company " + tag, "office@" + tag + ".test", std::nullopt,
                                              CompanyLicenseType::ENTERPRISE, CompanyStatus::ACTIVE});
    page.name_input()->setText(q("Wanted " + tag));
    QTest::mouseClick(page.save_button(), Qt::LeftButton);
    // Only the name was typed, yet the save is refused because of the outdated plan label.
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "warning");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Не удалось сохранить компанию"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("У текущей учётной записи нет доступа к этой операции."));
    // A refusal does not reload: the typed name stays, and the label still reads Trial until
    // refresh is clicked.
    EXPECT_EQ(page.name_input()->text(), q("Wanted " + tag));
    EXPECT_EQ(page.license_value()->text(), QStringLiteral("Trial"));
    EXPECT_TRUE(page.save_button()->isEnabled());

    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    EXPECT_EQ(page.license_value()->text(), QStringLiteral("Enterprise"));
    // Typed again, so the second save does not depend on whether the refresh keeps or replaces
    // what was in the field.
    page.name_input()->setText(q("Wanted " + tag));
    QTest::mouseClick(page.save_button(), Qt::LeftButton);
    // The list was not cleared, so one entry is still the earlier refusal and the second save has
    // shown no box.
    EXPECT_EQ(boxes->shown.size(), 1u);
    const CompanyDto stored = admin.get_company(tenant.company_id());
    EXPECT_EQ(stored.name, "Wanted " + tag);
    // Saving the name keeps the new plan and does not put the Trial label back.
    EXPECT_EQ(stored.license_type, CompanyLicenseType::ENTERPRISE);
}

TEST(CompanyProfilePage, AFailedLoadIsShownWhileBusyAndLeavesNothingToSave) {
    auto boxes = std::make_shared<BusyWatchingBoxes>();
    // The installed service is shared by the pages, so the earlier one is kept and put back at the
    // end of the test.
    const auto previous = install_message_box_service(boxes);
    const Uuid company = Uuid::random_v4();
    // The port is a free one with no server started on it, so each request fails to connect and
    // the token is never looked at.
    const BackendClient nowhere("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()), 5.0, "token");
    std::string expected;
    // The same request is made directly first, so the page can be held to the client's own error
    // text without that text being written out here.
    try {
        nowhere.get_company(company);
    } catch (const BackendApiError& e) {
        expected = e.what();
    }
    {
        // The button exists only once the page does; its first load is watched through refresh.
        CompanyProfilePage page(nowhere, company);
        boxes->button = page.save_button();
        QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
        // The constructor's load has failed with a box of its own, and the refresh adds the
        // second, which is why index 1 is examined.
        ASSERT_EQ(boxes->shown.size(), 2u);
        EXPECT_EQ(boxes->shown[1].title, QStringLiteral("Не удалось загрузить компанию"));
        EXPECT_EQ(boxes->shown[1].text.toStdString(), expected);
        // One entry for two boxes, because the button was not yet set when the constructor's load
        // failed. The box comes up while the button is still disabled and reads as busy; the
        // checks after it show that both are undone once the click has returned.
        EXPECT_EQ(boxes->button_texts, std::vector<QString>{QStringLiteral("Сохранение...")});
        EXPECT_EQ(boxes->button_enabled, std::vector<bool>{false});
        EXPECT_EQ(page.save_button()->text(), QStringLiteral("Сохранить"));
        EXPECT_TRUE(page.save_button()->isEnabled());
        EXPECT_EQ(page.status_value()->text(), QStringLiteral("—"));
        EXPECT_EQ(page.created_value()->text(), QStringLiteral("—"));
        // The ID comes from the constructor's argument and is shown even though no company was
        // loaded, unlike the status and the creation time.
        EXPECT_EQ(page.company_id_value()->text(), q(company.to_string()));
        EXPECT_TRUE(page.name_input()->text().isEmpty());

        // Ends the watching, so the next box adds no entry and no pointer to the button is left
        // when the page is destroyed at the end of this block.
        boxes->button = nullptr;
        page.name_input()->setText(QStringLiteral("Anything"));
        // No email was typed, yet the box speaks of the company that is not loaded, not of a form
        // rule.
        QTest::mouseClick(page.save_button(), Qt::LeftButton);
        ASSERT_EQ(boxes->shown.size(), 3u);
        EXPECT_EQ(boxes->shown[2].title, QStringLiteral("Сохранение недоступно"));
        EXPECT_EQ(boxes->shown[2].text, QStringLiteral("Сначала загрузите данные компании."));
    }
    install_message_box_service(previous);
}
