// The provider, account and secret forms: what they check, what they start with and what they hand back.
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>

#include "desktop/ui/sip_dialogs.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/test_paths.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// A provider whose values differ from the add form's defaults where it matters: port 5070 instead
// of 5060, registration not required, its own registration transport. A form that ignored the
// record would be noticed. The null call transport and proxy cover the unset fields. The ids are
// random because no test compares them.
SipProviderDto provider_record() {
    return SipProviderDto::from_dict(Json{{"provider_id", Uuid::random_v4().to_string()},
                                          {"company_id", Uuid::random_v4().to_string()},
                                          {"name", "Branch PBX"},
                                          {"host", "pbx.branch.test"},
                                          {"port", 5070},
                                          {"transport", "udp"},
                                          {"registration_transport", "tcp"},
                                          {"call_transport", nullptr},
                                          {"outbound_proxy", nullptr},
                                          {"realm", "branch.test"},
                                          {"registration_required", false},
                                          {"status", "suspended"},
                                          {"endpoint", "pbx.branch.test:5070"},
                                          {"sip_uri", "sip:pbx.branch.test:5070;transport=udp"},
                                          {"is_available", false},
                                          {"created_at", "2026-03-01T09:30:00+00:00"},
                                          {"updated_at", "2026-03-01T09:30:00+00:00"}});
}

// An account with registration off, unlike the add form's default. `has_secret` is true although
// the record carries no secret, so the edit form has nothing to show but its hint. One optional
// name is null and one is set, to cover both directions.
SipAccountDto account_record() {
    return SipAccountDto::from_dict(Json{{"account_id", Uuid::random_v4().to_string()},
                                         {"company_id", Uuid::random_v4().to_string()},
                                         {"provider_id", Uuid::random_v4().to_string()},
                                         {"name", "Sales line"},
                                         {"username", "2002"},
                                         {"auth_username", nullptr},
                                         {"from_user", "sales"},
                                         {"outbound_caller_id", nullptr},
                                         {"registration_enabled", false},
                                         {"desired_registration_state", "disconnected"},
                                         {"status", "active"},
                                         {"has_secret", true},
                                         {"is_available", true},
                                         {"created_at", "2026-03-01T09:30:00+00:00"},
                                         {"updated_at", "2026-03-01T09:30:00+00:00"}});
}

// Presses Save and tells whether the form closed accepted; a refusal is the last recorded box.
bool save(SipFormDialog& dialog) {
    // The click is delivered synchronously, so the result can be read at once. A dialog that has
    // not been accepted reports Rejected, hence a refused save gives false.
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    return dialog.result() == QDialog::Accepted;
}

}  // namespace

TEST(SipProviderForm, RefusesWhatIsNotANameOrAHostAndHandsBackTheRest) {
    // Stands in for real message boxes, which would be modal and wait for a user.
    MessageBoxRecording boxes;
    struct Case {
        QString name;
        QString host;
        const char* refusal;  // null: accepted
    };
    // The shortest name that is accepted, used wherever the row is about the host.
    const QString two = QStringLiteral("Ab");
    // Lengths count after trimming, so "  A  " is one character and refused. The limits are
    // inclusive: 2 and 120 pass, 1 and 121 do not. A host of blanks counts as missing, while a
    // scheme or a path makes it malformed.
    const std::vector<Case> cases = {
        {QStringLiteral("A"), "sip.test", "Название должно содержать минимум 2 символа."},
        {QStringLiteral("  A  "), "sip.test", "Название должно содержать минимум 2 символа."},
        // One code point that takes two UTF-16 units is still one character.
        {QString::fromUtf8("\xF0\x9F\x93\x9E"), "sip.test", "Название должно содержать минимум 2 символа."},
        {two, "sip.test", nullptr},
        {QString(120, QLatin1Char('n')), "sip.test", nullptr},
        {QString(121, QLatin1Char('n')), "sip.test", "Название не может быть длиннее 120 символов."},
        {two, "   ", "Введите адрес SIP-сервера."},
        {two, "sip://pbx.test", "Host должен быть доменом или IP без схемы и пути."},
        {two, "pbx.test/path", "Host должен быть доменом или IP без схемы и пути."},
        {two, "  PBX.Example.TEST  ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " / " + c.host.toStdString());
        // Cleared for each row, so the single box expected below belongs to this row.
        boxes->shown.clear();
        CreateSipProviderDialog dialog;
        dialog.name_field()->setText(c.name);
        dialog.host_field()->setText(c.host);
        const bool accepted = save(dialog);
        if (c.refusal) {
            EXPECT_FALSE(accepted);
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_EQ(boxes->shown[0].kind, "warning");
            EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Invalid SIP provider"));
            EXPECT_EQ(boxes->shown[0].text, QString::fromUtf8(c.refusal));
            // The form stays open with what was typed.
            EXPECT_EQ(dialog.name_field()->text(), c.name);
        } else {
            EXPECT_TRUE(accepted);
            EXPECT_TRUE(boxes->shown.empty());
            const auto values = dialog.values();
            EXPECT_EQ(QString::fromStdString(values.name), c.name.trimmed());
            // The host is trimmed and lowercased on the way out: "  PBX.Example.TEST  " is handed
            // back as "pbx.example.test". The name is only trimmed and keeps its case.
            EXPECT_EQ(values.host, c.host.trimmed().toLower().toStdString());
        }
    }
}

TEST(SipProviderForm, TheAddFormStartsFromTheDefaultsAndHasNoStatus) {
    CreateSipProviderDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Add SIP Provider"));
    EXPECT_EQ(dialog.heading()->text(), QStringLiteral("Add SIP Provider"));
    // 5060 is the standard SIP port. The range starts at 1, so the field cannot hand back port 0.
    EXPECT_EQ(dialog.port_field()->value(), 5060);
    EXPECT_EQ(dialog.port_field()->minimum(), 1);
    EXPECT_EQ(dialog.port_field()->maximum(), 65535);
    EXPECT_EQ(dialog.transport_list()->currentText(), QStringLiteral("UDP"));
    EXPECT_EQ(dialog.registration_transport_list()->currentText(), QStringLiteral("Use default transport"));
    EXPECT_EQ(dialog.call_transport_list()->currentText(), QStringLiteral("Use default transport"));
    EXPECT_TRUE(dialog.registration_required_box()->isChecked());
    // The add form has no status list at all and returns null here, so code shared by both forms
    // must check before using it.
    EXPECT_EQ(dialog.status_list(), nullptr);
    // The sample name names no product.
    EXPECT_EQ(dialog.name_field()->placeholderText(), QStringLiteral("Main PBX"));

    dialog.name_field()->setText("Office");
    dialog.host_field()->setText("pbx.office.test");
    // Chosen by its visible text, while `values` has to return the enum value that belongs to that
    // entry.
    dialog.transport_list()->setCurrentText("Secure WebSocket");
    // A proxy of blanks is handed back as unset, just like the realm, which is never touched.
    dialog.outbound_proxy_field()->setText("   ");
    const auto values = dialog.values();
    EXPECT_EQ(values.transport, SipTransport::WSS);
    // "Use default transport" stays unset instead of being replaced by the main transport, WSS in
    // this case. The two overrides thus remain distinguishable from an explicit choice.
    EXPECT_EQ(values.registration_transport, std::nullopt);
    EXPECT_EQ(values.call_transport, std::nullopt);
    EXPECT_EQ(values.outbound_proxy, std::nullopt);
    EXPECT_EQ(values.realm, std::nullopt);
    // Matches the missing status list: a new provider leaves its status unset.
    EXPECT_EQ(values.status, std::nullopt);
}

TEST(SipProviderForm, TheEditFormShowsTheRecordAndHandsBackAnUnsetTransportAsNone) {
    const SipProviderDto provider = provider_record();
    EditSipProviderDialog dialog(provider);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("SIP Provider Details"));
    EXPECT_EQ(dialog.name_field()->text(), QStringLiteral("Branch PBX"));
    EXPECT_EQ(dialog.port_field()->value(), 5070);
    EXPECT_EQ(dialog.transport_list()->currentText(), QStringLiteral("UDP"));
    EXPECT_EQ(dialog.registration_transport_list()->currentText(), QStringLiteral("TCP"));
    // A null transport in the record selects the default entry, not the entry of the main
    // transport, although UDP is known here.
    EXPECT_EQ(dialog.call_transport_list()->currentText(), QStringLiteral("Use default transport"));
    EXPECT_EQ(dialog.outbound_proxy_field()->text(), QString());
    EXPECT_EQ(dialog.realm_field()->text(), QStringLiteral("branch.test"));
    EXPECT_FALSE(dialog.registration_required_box()->isChecked());
    // Asserted, because the next line dereferences the list.
    ASSERT_NE(dialog.status_list(), nullptr);
    EXPECT_EQ(dialog.status_list()->currentText(), QStringLiteral("Suspended"));

    // Nothing was edited, so this is a round trip: what the record held comes back, and its null
    // call transport is still unset rather than turned into UDP.
    const auto values = dialog.values();
    EXPECT_EQ(values.registration_transport, SipTransport::TCP);
    EXPECT_EQ(values.call_transport, std::nullopt);
    EXPECT_EQ(values.status, SipProviderStatus::SUSPENDED);
    EXPECT_EQ(values.realm, std::optional<std::string>("branch.test"));
    EXPECT_FALSE(values.registration_required);
}

TEST(SipListSelection, MatchesByValueThenByTextAndOtherwiseKeepsTheFirstEntry) {
    QComboBox list;
    // The default entry carries an invalid `QVariant`, the same value the test passes below to
    // select it.
    list.addItem("Use default transport", QVariant());
    list.addItem("TCP", QStringLiteral("tcp"));
    list.addItem("TLS", QStringLiteral("tls"));
    select_list_value(&list, QStringLiteral("tls"));
    EXPECT_EQ(list.currentIndex(), 2);
    // The index was 2 before this call, so reaching 0 shows that the empty value really selects
    // the first entry.
    select_list_value(&list, QVariant());
    EXPECT_EQ(list.currentIndex(), 0);
    // Starts on the TCP entry because a failed match falls back to index 0. Still being at 1 after
    // the next call means the byte array was matched by its text.
    list.setCurrentIndex(1);
    select_list_value(&list, QByteArray("tcp"));  // another type with the same text
    EXPECT_EQ(list.currentIndex(), 1);
    // No entry fits, so the list goes from index 1 back to the first entry instead of staying
    // where it was.
    select_list_value(&list, QStringLiteral("sctp"));
    EXPECT_EQ(list.currentIndex(), 0);
}

// Name and username are judged without surrounding blanks, but a secret is never trimmed, since
// blanks can be part of a password. The two forms differ only for an empty secret: creating
// refuses it, editing takes it as no change.
TEST(SipAccountForm, ChecksNameUsernameAndARequiredSecretAndHandsTheSecretBackAsTyped) {
    MessageBoxRecording boxes;
    struct Case {
        bool create;
        QString name;
        QString username;
        QString secret;
        const char* refusal;
        // Compared only in accepted rows. Nothing here means that the form hands back no secret,
        // which is different from handing back an empty one.
        std::optional<std::string> handed_secret;
    };
    // Each refused row breaks a single rule, so the expected text does not depend on the order of
    // the checks. Three blanks are a valid secret, and " p w " keeps its inner and outer blanks.
    const std::vector<Case> cases = {
        {true, "A", "1001", "pw", "Название SIP-аккаунта должно содержать минимум 2 символа.", {}},
        {true, "Line", "   ", "pw", "Введите SIP username.", {}},
        {true, "Line", "1001", "", "Введите SIP secret.", {}},
        {true, "Line", "1001", "   ", nullptr, std::string("   ")},
        {true, "Line", "1001", " p w ", nullptr, std::string(" p w ")},
        {false, "Line", "1001", "", nullptr, std::nullopt},
        {false, "Line", "1001", " new ", nullptr, std::string(" new ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.create ? "create " : "edit ") + c.name.toStdString() + "/" + c.username.toStdString() + "/[" +
                     c.secret.toStdString() + "]");
        boxes->shown.clear();
        // Both forms are driven through their common base, so the same steps and expectations
        // apply to creating and editing.
        std::unique_ptr<SipAccountFormDialog> dialog;
        if (c.create) {
            dialog = std::make_unique<CreateSipAccountDialog>();
        } else {
            dialog = std::make_unique<EditSipAccountDialog>(account_record());
        }
        EXPECT_EQ(dialog->secret_field()->echoMode(), QLineEdit::Password);
        // Empty in the edit form too, even though the account's record says that a secret exists.
        EXPECT_EQ(dialog->secret_field()->text(), QString());
        dialog->name_field()->setText(c.name);
        dialog->username_field()->setText(c.username);
        dialog->secret_field()->setText(c.secret);
        const bool accepted = save(*dialog);
        if (c.refusal) {
            EXPECT_FALSE(accepted);
            ASSERT_EQ(boxes->shown.size(), 1u);
            EXPECT_EQ(boxes->shown[0].kind, "warning");
            EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Invalid SIP account"));
            EXPECT_EQ(boxes->shown[0].text, QString::fromUtf8(c.refusal));
        } else {
            EXPECT_TRUE(accepted);
            // Editing with an empty field gives nothing, so the caller can tell "keep the old
            // secret" from " new ", which is returned with both blanks.
            EXPECT_EQ(dialog->values().secret, c.handed_secret);
        }
    }
}

TEST(SipAccountForm, TheEditFormShowsTheRecordButNeverASecret) {
    EditSipAccountDialog dialog(account_record());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("SIP Account Details"));
    EXPECT_EQ(dialog.name_field()->text(), QStringLiteral("Sales line"));
    EXPECT_EQ(dialog.username_field()->text(), QStringLiteral("2002"));
    // A null name in the record is shown as empty text, and `values` below turns that empty text
    // back into nothing.
    EXPECT_EQ(dialog.auth_username_field()->text(), QString());
    EXPECT_EQ(dialog.from_user_field()->text(), QStringLiteral("sales"));
    EXPECT_FALSE(dialog.registration_enabled_box()->isChecked());
    EXPECT_EQ(dialog.secret_field()->text(), QString());
    EXPECT_EQ(dialog.secret_field()->placeholderText(), QStringLiteral("Оставьте пустым, чтобы не менять пароль"));
    const auto values = dialog.values();
    EXPECT_EQ(values.auth_username, std::nullopt);
    EXPECT_EQ(values.from_user, std::optional<std::string>("sales"));
    // The untouched secret field hands back nothing, so saving other changes does not overwrite
    // the stored secret with an empty one.
    EXPECT_EQ(values.secret, std::nullopt);

    // The add form has another hint in the secret field, since leaving it empty is not an option
    // there, and it starts with registration switched on.
    CreateSipAccountDialog add;
    EXPECT_EQ(add.secret_field()->placeholderText(), QStringLiteral("SIP password"));
    EXPECT_TRUE(add.registration_enabled_box()->isChecked());
}

TEST(SipSecretForm, RefusesAnEmptySecretAndKeepsBlanks) {
    MessageBoxRecording boxes;
    ChangeSipAccountSecretDialog dialog(account_record());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Change SIP Password"));
    // The text is put together from the record's name and username, so the user sees whose
    // password is about to change.
    EXPECT_EQ(dialog.description()->text(), QStringLiteral("Новый пароль для «Sales line» (2002)."));
    EXPECT_EQ(dialog.secret_field()->echoMode(), QLineEdit::Password);
    // The field is still empty. The refusal must leave the form usable, because the same dialog is
    // saved again below.
    EXPECT_FALSE(save(dialog));
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Invalid SIP password"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Введите новый SIP secret."));
    // Two blanks are enough: only an empty text is refused, and the blanks come back unchanged.
    dialog.secret_field()->setText("  ");
    EXPECT_TRUE(save(dialog));
    EXPECT_EQ(dialog.secret(), "  ");
}

TEST(SipForms, CancelClosesRejected) {
    CreateSipProviderDialog provider;
    // A name without a host would be refused by Save. Cancel closes the form without running those
    // checks.
    provider.name_field()->setText("Office");
    QTest::mouseClick(provider.cancel_button(), Qt::LeftButton);
    EXPECT_EQ(provider.result(), QDialog::Rejected);
    CreateSipAccountDialog account;
    QTest::mouseClick(account.cancel_button(), Qt::LeftButton);
    EXPECT_EQ(account.result(), QDialog::Rejected);
}

// The forms use the theme's plain controls (no primary button), so their picture is checked for the
// window colour and for being more than a blank.
void grab_form(QWidget* form, const std::string& name) {
    // The form is shown and pending events are processed first, so that the layout has settled
    // before the picture is taken.
    form->show();
    QCoreApplication::processEvents();
    // A fixed pixel format makes the colour values comparable whatever format the platform's
    // pixmap has.
    const QImage image = form->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // An existing folder is no error for this call, so each form can repeat it.
    std::filesystem::create_directories(QUORVEL_TEST_ARTEFACTS);
    ASSERT_TRUE(image.save(
        QString::fromStdString((std::filesystem::path(QUORVEL_TEST_ARTEFACTS) / (name + ".png")).string())));
    // Collects the distinct colours. A blank form would leave one entry, whereas text, borders and
    // fields bring in several more.
    std::set<QRgb> colours;
    // Every second pixel in each direction is enough for this and cuts the work to a quarter: 400
    // by 300 pixels give 200 by 150 samples.
    for (int y = 0; y < image.height(); y += 2) {
        // The mask drops the alpha byte, so only red, green and blue are compared.
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y) & 0xffffff);
    }
    EXPECT_GE(colours.size(), 8u) << name;
    // `QColor::rgb()` sets alpha to 0xff, so the expected value needs the same mask: 0xff111318
    // becomes 0x111318, as in the set.
    EXPECT_TRUE(colours.count(QColor("#111318").rgb() & 0xffffff)) << name << ": no window colour";
    form->hide();
}

// Each form is filled, from a record or by typing, so that its picture shows fields with content.
// An assertion that fails inside `grab_form` leaves only that helper, so the remaining forms are
// still drawn.
TEST(SipForms, PicturesOfTheThreeForms) {
    EditSipProviderDialog provider(provider_record());
    grab_form(&provider, "sip_provider_dialog");
    CreateSipAccountDialog account;
    account.name_field()->setText("Front desk");
    // The field uses password echo, so the picture shows masking characters and not this text.
    account.secret_field()->setText("typed-secret");
    grab_form(&account, "sip_account_dialog");
    ChangeSipAccountSecretDialog secret(account_record());
    grab_form(&secret, "sip_secret_dialog");
}
