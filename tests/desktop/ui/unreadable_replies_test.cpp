// Answers the record readers refuse (a plan the desktop does not know, a date that is no date) reach
// every page's refresh and actions as an error the page shows; none of them ends the program.
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <functional>
#include <memory>
#include <string>

#include "desktop/api/backend_client.hpp"
#include "desktop/api/invitation_client.hpp"
#include "desktop/services/platform_status_service.hpp"
#include "desktop/ui/companies_page.hpp"
#include "desktop/ui/dashboard_page.hpp"
#include "desktop/ui/invitations_page.hpp"
#include "desktop/ui/sip_telephony_page.hpp"
#include "desktop/ui/users_page.hpp"
#include "desktop/ui/whatsapp_page.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

const Uuid COMPANY_ID = Uuid::parse("5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41");
const std::string UNREADABLE = "Backend вернул данные в неожиданном формате: ";

// A company on the plan "gold", which no reader knows.
Json company_on_unknown_plan() {
    return Json{{"company_id", COMPANY_ID.to_string()}, {"name", "Acme"},        {"legal_name", nullptr},
                {"email", "office@acme.test"},          {"status", "active"},     {"license_type", "gold"},
                {"created_at", "2026-03-01T09:30:00+00:00"}, {"updated_at", "2026-03-01T09:30:00+00:00"}};
}

// A WhatsApp integration created at a moment that is no date.
Json integration_with_a_bad_date() {
    return Json{{"connected", false},
                {"integration",
                 {{"integration_id", Uuid::random_v4().to_string()},
                  {"company_id", COMPANY_ID.to_string()},
                  {"provider", "meta_direct"},
                  {"status", "pending"},
                  {"created_at", "yesterday"},
                  {"updated_at", "2026-03-01T09:30:00+00:00"}}}};
}

// The page says so in a line of its own or in a box.
bool page_shows_unreadable(const QWidget& page, const RecordingMessageBoxes& boxes) {
    for (const QLabel* label : page.findChildren<QLabel*>()) {
        if (label->text().contains(QString::fromStdString(UNREADABLE))) return true;
    }
    for (const auto& box : boxes.shown) {
        if (box.text.contains(QString::fromStdString(UNREADABLE))) return true;
    }
    return false;
}

bool shows_unreadable(const RecordingMessageBoxes& boxes, const char* title) {
    for (const auto& box : boxes.shown) {
        if (box.kind == "critical" && box.title == title && box.text.startsWith(QString::fromStdString(UNREADABLE))) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(UnreadableReplies, EveryManagementPageShowsThemWhenItLoads) {
    // Every list the pages ask for holds one record no reader takes: a company on an unknown plan,
    // which is no user, invitation or SIP provider either.
    ScriptedHttpPeer peer([](const RecordedHttpRequest&) {
        return PeerAction::json(200, Json{{"items", Json::array({company_on_unknown_plan()})}, {"total", 1}}.dump());
    });
    auto client = std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1"));
    InvitationClient invitations(peer.base_url(), "token-1");
    UserSession admin;
    admin.role = "Company Administrator";
    admin.company_id = COMPANY_ID.to_string();
    admin.access_token = "token-1";
    struct Case {
        const char* name;
        std::function<std::unique_ptr<QWidget>()> open;
    };
    const std::vector<Case> cases = {
        {"companies", [&] { return std::make_unique<CompaniesPage>(*client); }},
        {"users", [&] { return std::make_unique<UsersPage>(*client, admin); }},
        {"invitations", [&] { return std::make_unique<InvitationsPage>(invitations, COMPANY_ID); }},
        {"SIP telephony", [&] { return std::make_unique<SipTelephonyPage>(client, COMPANY_ID); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageBoxRecording boxes;
        std::unique_ptr<QWidget> page = c.open();
        if (auto* refreshable = dynamic_cast<RefreshablePage*>(page.get())) refreshable->refresh();
        EXPECT_TRUE(page_shows_unreadable(*page, *boxes));
    }
}

TEST(UnreadableReplies, TheWhatsAppPageShowsThemOnLoadAndOnCreation) {
    MessageBoxRecording boxes;
    ScriptedHttpPeer peer([](const RecordedHttpRequest&) { return PeerAction::json(200, integration_with_a_bad_date().dump()); });
    auto client = std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1"));
    WhatsAppPage page(client, COMPANY_ID);
    EXPECT_TRUE(shows_unreadable(*boxes, "WhatsApp Business"));
    boxes->shown.clear();
    page.connect_button()->click();
    EXPECT_TRUE(shows_unreadable(*boxes, "WhatsApp Business"));
    EXPECT_EQ(boxes->shown.size(), 1u);  // no success notice after it
}

TEST(UnreadableReplies, ThePlatformDashboardCountsAnUnreadableListAsZeroAndTakesTheOther) {
    MessageBoxRecording boxes;
    ScriptedHttpPeer peer([](const RecordedHttpRequest& request) {
        if (request.target == "/health") return PeerAction::json(200, R"({"status":"ok"})");
        if (request.target.starts_with("/api/companies")) {
            return PeerAction::json(200, Json{{"items", Json::array({company_on_unknown_plan()})}, {"total", 1}}.dump());
        }
        return PeerAction::json(200, R"({"items":[],"total":4})");
    });
    ScopedEnv env;
    env.set("BACKEND_API_URL", peer.base_url());
    CurrentSession current;
    UserSession session;
    session.username = "Root";
    session.role = "Super Administrator";
    session.access_token = "token-1";
    session.is_super_admin = true;
    current.login(session);
    PlatformStatusService service(current);
    DashboardPage page(service);
    EXPECT_EQ(texts_of(&page, "dashboardCardValue"), (std::vector<QString>{"0", "4", "0", "1"}));
    EXPECT_TRUE(boxes->shown.empty());

    // Whatever else fails while the snapshot is taken is shown, and the page keeps what it showed.
    current.logout();
    page.refresh();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].title, "Dashboard");
    EXPECT_EQ(boxes->shown[0].text, "Platform status requires an authenticated session.");
    EXPECT_EQ(texts_of(&page, "dashboardCardValue"), (std::vector<QString>{"0", "4", "0", "1"}));
}
