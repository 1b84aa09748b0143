// The WhatsApp page against the real server, and its rendering of integrations the server cannot
// produce yet (connected, failed).
#include <QtGui/QImage>
#include <QtWidgets/QPushButton>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/whatsapp_page.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/test_paths.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Builds a state through from_dict, the JSON route, so the tests can render statuses the server
// does not produce. The top-level "connected" is derived from `status`: "connected" gives true,
// while "error" or "pending" gives false. The single `flags` value fills all six capability and
// readiness fields, and a null `display_name` stands for a name not yet known.
WhatsAppIntegrationState state_of(const std::string& status, bool flags, const Json& display_name = nullptr,
                                  const std::string& provider = "meta_direct") {
    return WhatsAppIntegrationState::from_dict(Json{
        {"connected", status == "connected"},
        {"integration",
         {{"integration_id", Uuid::random_v4().to_string()},
          {"company_id", Uuid::random_v4().to_string()},
          {"provider", provider},
          {"status", status},
          {"business_account_id", "waba-1"},
          {"phone_number_id", "pn-1"},
          {"phone_number", "+15550100100"},
          {"display_name", display_name},
          {"messaging_enabled", flags},
          {"calling_enabled", flags},
          {"inbound_calling_enabled", flags},
          {"outbound_calling_enabled", flags},
          {"webhook_verified", flags},
          {"is_ready_for_calls", flags},
          {"created_at", "2026-03-01T09:30:00+00:00"},
          {"updated_at", "2026-03-01T09:30:00+00:00"}}}});
}

// Reads the five fields by index, which fixes the order every expected list must follow: provider,
// business account id, phone number id, phone number, display name.
QStringList values(const WhatsAppPage& page) {
    QStringList out;
    for (int i = 0; i < 5; ++i) out << page.field_value(i)->text();
    return out;
}

// Joins each badge's text with its object name, as in "Enabled/whatsappEnabledBadge", so one
// comparison catches a badge whose wording and style name disagree.
QStringList badges(const WhatsAppPage& page) {
    QStringList out;
    for (int i = 0; i < 4; ++i) out << page.capability_badge(i)->text() + "/" + page.capability_badge(i)->objectName();
    return out;
}

// The page is green, not blue: its picture shows the window colour and the brand green.
void grab_page(QWidget* page, const std::string& name) {
    page->resize(980, 1180);
    page->show();
    QCoreApplication::processEvents();
    // With a known 32-bit format the pixels can be compared as plain RGB; the 0xffffff masks here
    // and on the expected colours drop the alpha byte from both sides.
    const QImage image = page->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::filesystem::create_directories(QUORVEL_TEST_ARTEFACTS);
    // A failed ASSERT leaves only this function; the calling test carries on after it.
    ASSERT_TRUE(image.save(QString::fromStdString((std::filesystem::path(QUORVEL_TEST_ARTEFACTS) / (name + ".png")).string())));
    std::set<QRgb> colours;
    // Every second pixel of every second row is read, about a quarter of the picture. The brand
    // colours must therefore fill flat areas, since a one-pixel line could fall between the
    // samples.
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y) & 0xffffff);
    }
    // A page that painted nothing would give a single colour, so eight distinct ones show that
    // real content was drawn.
    EXPECT_GE(colours.size(), 8u) << name;
    EXPECT_TRUE(colours.count(QColor("#111318").rgb() & 0xffffff)) << name << ": no window colour";
    EXPECT_TRUE(colours.count(QColor("#25d366").rgb() & 0xffffff)) << name << ": no brand green";
}

QStringList repeated(const QString& text, int times) {
    QStringList out;
    for (int i = 0; i < times; ++i) out << text;
    return out;
}

}  // namespace

// The server is started once for the whole suite, while each test signs up its own company. An
// integration created in one test therefore cannot change what another test's page loads.
class WhatsAppPageTest : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }

    void SetUp() override {
        // The random eight hex digits keep sign-ups distinct on the shared server.
        tenant_ = sign_up("wa" + Uuid::random_v4().hex().substr(0, 8));
        client_ = std::make_shared<BackendClient>(base_url(), 10.0, tenant_.admin_token());
    }

    SeededTenant tenant_;
    std::shared_ptr<BackendClient> client_;
    // As a fixture member the recorder outlives the page, which is local to the test body, so a
    // box raised while the page is being destroyed is still recorded rather than shown.
    MessageBoxRecording boxes_;
};

// Follows the page from no integration to a pending one. The checks come straight after each click
// with no wait between, so they also require the exchange to be finished by the time click()
// returns.
TEST_F(WhatsAppPageTest, WithoutAnIntegrationItOffersToConnectAndConnectingLeavesItPending) {
    WhatsAppPage page(client_, tenant_.company_id());
    EXPECT_EQ(page.status_badge()->text(), QStringLiteral("Not connected"));
    EXPECT_EQ(page.status_badge()->objectName(), QStringLiteral("whatsappStatusPending"));
    // With no integration the provider still reads "Meta Direct" and the other fields show a dash.
    // Once an integration exists, its missing values read "Pending onboarding" instead.
    EXPECT_EQ(values(page), QStringList({"Meta Direct", "—", "—", "—", "—"}));
    EXPECT_EQ(badges(page), repeated("Disabled/whatsappDisabledBadge", 4));
    EXPECT_EQ(page.connect_button()->text(), QStringLiteral("Подключить WhatsApp"));
    EXPECT_TRUE(page.connect_button()->isEnabled());
    EXPECT_FALSE(page.permission_button()->isEnabled());
    EXPECT_FALSE(page.call_button()->isEnabled());
    EXPECT_EQ(page.permission_badge()->text(), QStringLiteral("Not available"));
    grab_page(&page, "whatsapp_page");

    page.connect_button()->click();
    EXPECT_EQ(page.status_badge()->text(), QStringLiteral("Pending"));
    EXPECT_EQ(values(page), QStringList({"Meta Direct"}) + repeated("Pending onboarding", 4));
    EXPECT_EQ(badges(page), repeated("Disabled/whatsappDisabledBadge", 4));
    EXPECT_EQ(page.connect_button()->text(), QStringLiteral("Продолжить подключение"));
    EXPECT_FALSE(page.connect_button()->isEnabled());
    // The list accumulates from the start of the test, so a size of one also proves that the first
    // load raised no box.
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].kind, "information");
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("WhatsApp Business"));
    EXPECT_EQ(boxes_->shown[0].text,
              QStringLiteral("WhatsApp integration создана на Backend со статусом Pending.\n\nСледующий этап — открыть "
                             "реальный Meta Direct onboarding и получить WABA + business phone number."));
    // The server keeps it: a reload shows it again, still not connectable twice.
    page.refresh_button()->click();
    EXPECT_EQ(page.status_badge()->text(), QStringLiteral("Pending"));
    EXPECT_FALSE(page.connect_button()->isEnabled());
    EXPECT_TRUE(page.refresh_button()->isEnabled());
}

TEST_F(WhatsAppPageTest, AnIntegrationCreatedElsewhereMakesConnectShowTheServersRefusal) {
    WhatsAppPage page(client_, tenant_.company_id());
    // The order matters: the page has already loaded "no integration", so its button is still
    // enabled when the server gains one behind its back.
    client_->create_whatsapp_integration(tenant_.company_id());
    page.connect_button()->click();
    ASSERT_EQ(boxes_->shown.size(), 1u);
    EXPECT_EQ(boxes_->shown[0].kind, "critical");
    EXPECT_EQ(boxes_->shown[0].title, QStringLiteral("WhatsApp Business"));
    EXPECT_EQ(boxes_->shown[0].text, QStringLiteral("Company already has a WhatsApp integration."));
    // Nothing is re-rendered.
    EXPECT_EQ(page.status_badge()->text(), QStringLiteral("Not connected"));
    EXPECT_TRUE(page.connect_button()->isEnabled());
}

TEST_F(WhatsAppPageTest, AConnectedIntegrationStaysUnconnectableThroughAReload) {
    WhatsAppPage page(client_, tenant_.company_id());
    page.render_state(state_of("connected", true, "Support"));
    EXPECT_EQ(page.status_badge()->text(), QStringLiteral("Connected"));
    EXPECT_EQ(page.status_badge()->objectName(), QStringLiteral("whatsappStatusConnected"));
    EXPECT_EQ(values(page), QStringList({"Meta Direct", "waba-1", "pn-1", "+15550100100", "Support"}));
    EXPECT_EQ(badges(page), repeated("Enabled/whatsappEnabledBadge", 4));
    EXPECT_EQ(page.connect_button()->text(), QStringLiteral("Подключено"));
    EXPECT_FALSE(page.connect_button()->isEnabled());
    EXPECT_TRUE(page.permission_button()->isEnabled());
    // Calling stays disabled even though the rendered state has every flag set, including
    // is_ready_for_calls.
    EXPECT_FALSE(page.call_button()->isEnabled());
    page.permission_button()->click();  // has no action
    EXPECT_TRUE(boxes_->shown.empty());
    grab_page(&page, "whatsapp_page_connected");

    // The server has none: the reload renders "not connected" but leaves the button as it was.
    page.refresh_button()->click();
    EXPECT_EQ(page.status_badge()->text(), QStringLiteral("Not connected"));
    EXPECT_EQ(page.connect_button()->text(), QStringLiteral("Подключено"));
    EXPECT_FALSE(page.connect_button()->isEnabled());
}

TEST(WhatsAppPageRendering, StatusAndProviderTextsAndTheBadgeColourAfterARename) {
    MessageBoxRecording boxes;
    // Nothing answers there; the page reports it and keeps its first rendering.
    auto client = std::make_shared<BackendClient>("http://127.0.0.1:9", 5.0, "token");
    // The constructor itself makes the first request, so the failure box is already recorded on
    // the next line.
    WhatsAppPage page(client, Uuid::random_v4());
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "critical");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("WhatsApp Business"));

    struct Case {
        std::string status;
        std::string provider;
        QString badge;
        QString provider_text;
    };
    // One page takes all three states in turn, so each rendering has to replace the last. A
    // provider without a display text of its own, such as "twilio", is shown as it came, and all
    // three statuses share the pending style name.
    for (const Case& c : std::vector<Case>{{"error", "meta_direct", "Error", "Meta Direct"},
                                           {"disabled", "twilio", "Disabled", "twilio"},
                                           {"pending", "meta_direct", "Pending", "Meta Direct"}}) {
        page.render_state(state_of(c.status, false, nullptr, c.provider));
        EXPECT_EQ(page.status_badge()->text(), c.badge);
        EXPECT_EQ(page.status_badge()->objectName(), QStringLiteral("whatsappStatusPending"));
        EXPECT_EQ(page.field_value(0)->text(), c.provider_text);
        EXPECT_EQ(page.field_value(4)->text(), QStringLiteral("Pending onboarding"));
        EXPECT_EQ(page.connect_button()->text(), QStringLiteral("Продолжить подключение"));
    }

    page.resize(900, 1100);
    page.show();
    QCoreApplication::processEvents();
    // Samples three pixels from the left edge at half height, clear of the corners and ahead of
    // the caption; a badge 24 pixels high is read at (3, 12).
    const auto background = [&](QLabel* badge) {
        const QImage image = badge->grab().toImage();
        return QColor(image.pixel(3, image.height() / 2));
    };
    // The loop ended on "pending" with the flags off, so this is the disabled colour.
    EXPECT_EQ(background(page.capability_badge(0)), QColor("#252c28"));
    page.render_state(state_of("connected", true));
    // Qt does not restyle a widget just because its object name changes. Checking the name alone
    // would pass with the old colour still on screen, so the painted pixel is compared.
    EXPECT_EQ(background(page.capability_badge(0)), QColor("#143623"));
    EXPECT_EQ(background(page.status_badge()), QColor("#143623"));
}
