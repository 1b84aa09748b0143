// The company call dashboard: its formats and colours by tables, the page over call lists a real
// server never sends (a scripted peer), and the page against the real server with calls placed
// through its API on simulated telephony.
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QTableWidget>

#include "desktop/api/backend_client.hpp"
#include "desktop/ui/call_charts.hpp"
#include "desktop/ui/call_details_window.hpp"
#include "desktop/ui/company_dashboard_page.hpp"
#include "desktop/ui/role_windows.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

using Page = CompanyDashboardPage;

const QColor GREEN("#63df9d"), AMBER("#ffc56f"), RED("#ff7c84"), BLUE("#78aaff"), MUTED("#7d8796");

// Wraps a JSON value so that a table can tell two kinds of empty apart: value(nullptr) is a field
// that is present and null, nullopt a field that is absent.
std::optional<Json> value(Json v) { return v; }

// emplace leaves a key that is already there alone, so a case may bring its own id or time; the
// defaults fill in just what it leaves out.
CallDto call_from(Json payload) {
    payload.emplace("call_id", Uuid::random_v4().to_string());
    payload.emplace("created_at", "2026-12-17T10:00:00+00:00");
    return CallDto::from_dict(payload);
}

// Needs an item in each cell, as QTableWidget gives a null pointer for one that was never filled.
// The same holds for the column helper below.
QStringList row_texts(const QTableWidget* table, int row) {
    QStringList texts;
    for (int column = 0; column < table->columnCount(); ++column) texts << table->item(row, column)->text();
    return texts;
}

QStringList column(const QTableWidget* table, int column) {
    QStringList texts;
    for (int row = 0; row < table->rowCount(); ++row) texts << table->item(row, column)->text();
    return texts;
}

// The cards in order: total, active, completed, mean duration, failed, operators.
QStringList card_values(const Page& page) {
    QStringList values;
    for (int i = 0; i < 6; ++i) values << page.card_value(i)->text();
    return values;
}

// The text must be an entry of the filter: findText gives -1 for an unknown one, which would leave
// the box without a choice.
void choose_filter(Page& page, const char* text) {
    page.state_filter()->setCurrentIndex(page.state_filter()->findText(QString::fromUtf8(text)));
}

// Item views take mouse events on their viewport, and visualItemRect is in the viewport's
// coordinates, so the click goes there and not to the table itself.
void click_row(QTableWidget* table, int row) {
    const QRect cell = table->visualItemRect(table->item(row, 2));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
}

}  // namespace

// Halves go to the even second: 90.5 becomes 90 and 91.5 becomes 92, 0.5 falls to 0 and 59.5 rises
// to a full minute. Hours appear from 3600 on, so 3725 is 1 hour, 2 minutes and 5 seconds. A
// negative length shows as zero, a missing one as a dash.
TEST(CompanyDashboardFormats, DurationsRoundHalvesToEvenAndNeverGoBelowZero) {
    const std::pair<std::optional<double>, const char*> cases[] = {
        {90.5, "1:30"}, {91.5, "1:32"}, {0.5, "0:00"},   {59.5, "1:00"},       {65, "1:05"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {-12, "0:00"}, {std::nullopt, "—"},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(Page::format_duration(seconds), QString::fromUtf8(expected));
}

// The limits belong to the better side: 1000 is still green and 1500 still amber. The colour
// follows the value before rounding, so 1500.01 is red though it reads 1500.0 ms.
TEST(CompanyDashboardFormats, LatencyTextAndColour) {
    struct Case {
        std::optional<Json> value;
        const char* text;
        std::optional<QColor> colour;  // nothing: the table's own text colour
    };
    // Whole numbers are shown without a fraction, others with one digit, as 812.46 becomes 812.5.
    // Text that holds a number is trimmed and treated as one; other text is shown unchanged,
    // without the unit or a colour.
    const Case cases[] = {
        {value(812), "812 ms", GREEN},
        {value(812.0), "812 ms", GREEN},
        {value(812.46), "812.5 ms", GREEN},
        {value(1000), "1000 ms", GREEN},
        {value(1000.1), "1000.1 ms", AMBER},
        {value(1500), "1500 ms", AMBER},
        {value(1500.01), "1500.0 ms", RED},
        {value(" 950 "), "950 ms", GREEN},
        {value("slow"), "slow", std::nullopt},
        {value(""), "—", MUTED},
        {value(nullptr), "—", MUTED},
        {std::nullopt, "—", MUTED},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value ? c.value->dump() : "none";
        EXPECT_EQ(Page::format_metric(c.value, QStringLiteral(" ms")), QString::fromUtf8(c.text)) << shown;
        EXPECT_EQ(Page::latency_colour(c.value), c.colour) << shown;
    }
}

TEST(CompanyDashboardFormats, QualityTextAndColour) {
    struct Case {
        std::optional<Json> value;
        const char* text;
        std::optional<QColor> colour;
    };
    // Values of 1 and below are taken as fractions, the larger ones here as percentages, so 1 is
    // 100% and 72 is 72%. Rounding affects the text alone: 84.5 goes to the even 84%, and 69.9
    // reads 70% but is coloured red by its exact value.
    const Case cases[] = {
        {value(0.87), "87%", GREEN},   {value(1), "100%", GREEN},    {value(0), "0%", RED},
        {value(85), "85%", GREEN},     {value(72), "72%", AMBER},    {value(69.9), "70%", RED},
        {value(84.5), "84%", AMBER},   {value("0.9"), "90%", GREEN}, {value("good"), "good", std::nullopt},
        {value(""), "—", MUTED},       {std::nullopt, "—", MUTED},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value ? c.value->dump() : "none";
        EXPECT_EQ(Page::format_quality(c.value), QString::fromUtf8(c.text)) << shown;
        EXPECT_EQ(Page::quality_colour(c.value), c.colour) << shown;
    }
}

TEST(CompanyDashboardFormats, StatesNumbersLanguagesAndTheMetricLookup) {
    EXPECT_EQ(Page::state_of(call_from({{"state", " Completed "}})), "completed");
    EXPECT_EQ(Page::state_colour("completed"), GREEN);
    EXPECT_EQ(Page::state_colour("failed"), RED);
    EXPECT_EQ(Page::state_colour(""), BLUE);

    EXPECT_EQ(Page::language_pair(call_from({{"source_language", " Русский "}, {"target_language", "  "}})),
              QStringLiteral("Русский → —"));

    // Telephony is searched before metadata: its empty remote_number is passed over, and its "to"
    // still wins against the metadata's remote_number. In metadata the "to" key does not count, so
    // the last of these three checks gives a dash.
    EXPECT_EQ(Page::remote_number(call_from({{"telephony", {{"remote_number", ""}, {"to", "+100"}}},
                                             {"metadata", {{"remote_number", "+200"}}}})),
              QStringLiteral("+100"));
    EXPECT_EQ(Page::remote_number(call_from({{"metadata", {{"phone_number", "+300"}, {"to", "+400"}}}})),
              QStringLiteral("+300"));
    EXPECT_EQ(Page::remote_number(call_from({{"metadata", {{"to", "+400"}}}})), QStringLiteral("—"));

    const auto& keys = Page::TABLE_LATENCY_KEYS();
    struct Case {
        const char* name;
        Json call;
        std::optional<Json> expected;
    };
    // The keys are tried in order at the top of metadata, then in the nested groups, then in
    // telephony. One place is searched with all keys before the next, so 300 under a later key at
    // the top beats 500 under an earlier key in metrics. A group that is not an object, such as
    // metrics being 5, is passed over, and call_metrics is not among the places searched.
    const Case cases[] = {
        {"the top level wins over the bridge's metrics",
         {{"metadata", {{"end_to_end_latency_ms", 700}, {"realtime_metrics", {{"end_to_end_latency_ms", 500}}}}}},
         Json(700)},
        {"a later key at the top before an earlier one nested",
         {{"metadata", {{"translation_latency_ms", 300}, {"metrics", {{"end_to_end_latency_ms", 500}}}}}}, Json(300)},
        {"empty text and null are skipped, any other value is taken as it is",
         {{"metadata", {{"end_to_end_latency_ms", ""}, {"e2e_latency_ms", nullptr}, {"latency_ms", "slow"}}}},
         Json("slow")},
        {"telephony last", {{"metadata", {{"metrics", 5}}}, {"telephony", {{"latency_ms", 44}}}}, Json(44)},
        {"nothing", {{"metadata", {{"call_metrics", {{"latency_ms", 1}}}}}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Page::metric_value(call_from(c.call), keys), c.expected) << c.name;
}

TEST(CompanyDashboardFormats, OperatorsAreThePlacingAccountsNotTheCallsUserIds) {
    // A fresh user id for each call, so counting users would give 3 for three calls by one
    // account, where 1 is expected.
    auto phone_call = [](const char* account) {
        return call_from({{"user", {{"user_id", Uuid::random_v4().to_string()}}},
                          {"telephony", {{"operator_account_id", account}, {"remote_number", "+421900000001"}}}});
    };
    struct Case {
        const char* name;
        std::vector<CallDto> calls;
        long long expected;
    };
    // In the last case both the user id and the operator of a call without telephony are counted.
    // The second call adds u-1 and ivan; the third has an empty operator, falls back to
    // operator_id and brings u-1 and a-1 again. With a-1 from the phone call that makes 3 distinct
    // names.
    const Case cases[] = {
        {"no calls", {}, 0},
        {"three calls by one account", {phone_call("a-1"), phone_call("a-1"), phone_call("a-1")}, 1},
        {"two accounts", {phone_call("a-1"), phone_call("a-2"), phone_call("a-1")}, 2},
        {"without telephony the user id and the metadata's operator",
         {phone_call("a-1"), call_from({{"user", {{"user_id", "u-1"}}}, {"metadata", {{"operator", "ivan"}}}}),
          call_from({{"user", {{"user_id", "u-1"}}}, {"metadata", {{"operator", ""}, {"operator_id", "a-1"}}}})},
         3},
    };
    for (const Case& c : cases) EXPECT_EQ(Page::count_operators(c.calls), c.expected) << c.name;
}

TEST(CompanyDashboardPage, RefusesAMissingClientOrABlankCabinetName) {
    const Uuid company = Uuid::random_v4();
    // ADD_FAILURE neither throws nor returns, so the catch cannot hide it and the second half runs
    // even if the first fails.
    try {
        Page page(nullptr, company, "Supervisor");
        ADD_FAILURE() << "built without a client";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "backend_client must be an instance of BackendClient.");
    }
    try {
        Page page(std::make_shared<BackendClient>("http://127.0.0.1:9"), company, "  ");
        ADD_FAILURE() << "built without a cabinet name";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "cabinet_name must be a non-empty string.");
    }
}

namespace {

// Calls in the server's order, not sorted; each has a user id of its own, as the server makes them.
Json listed_call(const char* state, const char* created_at, Json duration, Json metadata, Json telephony,
                 const char* user_name = "") {
    return Json{{"call_id", Uuid::random_v4().to_string()},
                {"state", state},
                {"user", {{"user_id", Uuid::random_v4().to_string()}, {"user_name", user_name}}},
                {"source_language", "Русский"},
                {"target_language", "Немецкий"},
                {"created_at", created_at},
                {"duration_seconds", duration},
                {"metadata", metadata},
                {"telephony", telephony}};
}

Json phone(const char* number, const char* account) {
    return Json{{"remote_number", number}, {"operator_account_id", account}};
}

// The list covers the odd inputs: two calls at the same time, a negative duration, null durations,
// a null telephony, and states that are empty, unfamiliar or padded with a blank. The valid
// durations 90 and 91 average 90.5, which the card shows as 1:30. The call ids are random in each
// run, so the table checks go by phone number.
const Json CALLS = Json::array({
    listed_call("completed", "2026-12-17T08:00:00+00:00", 90, {{"end_to_end_latency_ms", 812}, {"quality_score", 0.87}},
                phone("+421900000001", "acc-1"), "Olga"),
    listed_call("completed", "2026-12-17T09:00:00+00:00", 91,
                {{"realtime_metrics", {{"end_to_end_latency_ms", 1000.5}}}, {"quality", 72}},
                phone("+421900000002", "acc-1"), "Olga"),
    listed_call("failed", "2026-12-16T23:59:00+00:00", -3, {{"latency_ms", "slow"}}, phone("+421900000003", "acc-2"),
                "Ivan"),
    listed_call("", "2026-12-17T10:00:00+00:00", nullptr, {{"operator", "ivan"}, {"phone_number", "+48500000000"}},
                nullptr),
    listed_call("Paused ", "2026-12-15T10:00:00+00:00", nullptr, Json::object(), phone("+421900000005", "acc-2")),
    listed_call("ringing", "2026-12-17T09:00:00+00:00", nullptr, Json::object(), phone("+421900000006", "acc-1")),
});

// Records what the page looked like while each box was up.
class BusyWatchingBoxes : public RecordingMessageBoxes {
public:
    // Null until the page exists, because the service has to be installed before the page is
    // built; a box shown before that is recorded without a button state.
    Page* page = nullptr;
    std::vector<std::pair<QString, bool>> refresh_button_states;
    void show(MessageKind kind, QWidget* parent, const QString& title, const QString& text) override {
        if (page) refresh_button_states.emplace_back(page->refresh_button()->text(), page->refresh_button()->isEnabled());
        RecordingMessageBoxes::show(kind, parent, title, text);
    }
};

}  // namespace

TEST(CompanyDashboardPage, CardsTableAndFilterOverAListTheServerNeverSends) {
    // The answers are used up in this order: the load in the constructor, then three clicks on
    // refresh. A request sent at another moment, by a filter for instance, would shift the later
    // answers.
    ScriptedHttpPeer peer({PeerAction::json(200, CALLS.dump()), PeerAction::json(200, CALLS.dump()),
                           PeerAction::json(500, R"({"detail": "Database is locked."})"),
                           PeerAction::json(200, R"([{"state": "active"}])")});
    auto boxes = std::make_shared<BusyWatchingBoxes>();
    const auto previous = install_message_box_service(boxes);
    // The first load runs in here. The blanks around the cabinet name are trimmed, and the eyebrow
    // shows the rest in capitals.
    Page page(std::make_shared<BackendClient>(peer.base_url(), 5.0, "token-1"), Uuid::random_v4(), " Supervisor ");
    boxes->page = &page;
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(peer.last_request().target, "/api/v1/calls?limit=200&offset=0");
    EXPECT_EQ(page.eyebrow()->text(), QStringLiteral("SUPERVISOR"));
    EXPECT_EQ(page.objectName(), QStringLiteral("companyDashboard"));

    // Total, active (empty, paused and unfamiliar states), completed, the mean of 90 and 91 (the negative
    // one left out), failed, and the two placing accounts plus the call without telephony's user id and
    // operator.
    EXPECT_EQ(card_values(page), (QStringList{"6", "3", "2", "1:30", "1", "4"}));

    QTableWidget* table = page.table();
    ASSERT_EQ(table->rowCount(), 6);
    // Newest first, though the list came unsorted. The two calls at 09:00 keep the order they had
    // in the list, which the numbers below show: the one ending in 2 comes before the one ending
    // in 6.
    EXPECT_EQ(column(table, 0), (QStringList{"17.12 10:00", "17.12 09:00", "17.12 09:00", "17.12 08:00",
                                              "16.12 23:59", "15.12 10:00"}));
    EXPECT_EQ(column(table, 2), (QStringList{"+48500000000", "+421900000002", "+421900000006", "+421900000001",
                                              "+421900000003", "+421900000005"}));
    EXPECT_EQ(row_texts(table, 1), (QStringList{"17.12 09:00", "Olga", "+421900000002", "Русский → Немецкий",
                                                "completed", "1:31", "1000.5 ms", "72%"}));
    EXPECT_EQ(row_texts(table, 3).mid(4), (QStringList{"completed", "1:30", "812 ms", "87%"}));
    // The negative duration shows as 0:00 in its row although the mean leaves it out.
    EXPECT_EQ(row_texts(table, 4).mid(4), (QStringList{"failed", "0:00", "slow", "—"}));
    EXPECT_EQ(table->item(0, 4)->text(), QStringLiteral("—"));
    EXPECT_EQ(table->item(0, 1)->text().size(), 36);  // no name: the user id
    EXPECT_EQ(table->item(1, 6)->foreground().color(), AMBER);
    EXPECT_EQ(table->item(3, 6)->foreground().color(), GREEN);
    EXPECT_EQ(table->item(3, 7)->foreground().color(), GREEN);
    EXPECT_EQ(table->item(1, 7)->foreground().color(), AMBER);
    // No brush means that the item sets no colour and the table's own is used, as for latency text
    // that is not a number.
    EXPECT_EQ(table->item(4, 6)->foreground().style(), Qt::NoBrush);
    EXPECT_EQ(table->item(0, 6)->foreground().color(), MUTED);
    EXPECT_EQ(table->item(4, 4)->foreground().color(), RED);
    EXPECT_EQ(table->item(5, 4)->foreground().color(), BLUE);

    {
        // Pictured on a themed window, as a role window shows it; the page itself is transparent.
        QMainWindow host;
        // The window takes ownership of its central widget, but this page lives on the stack. It
        // has to be taken out again before the window is destroyed, or the window would delete it.
        host.setCentralWidget(&page);
        host.resize(1500, 1400);
        grab_and_check(&host, "company_dashboard_cards", false);
        host.takeCentralWidget();
        page.setParent(nullptr);
    }

    struct Filter {
        const char* entry;
        QStringList numbers;
    };
    // Active takes in the same three calls as its card: the empty, the ringing and the paused
    // state. The rows stay newest first, and the last entry lists all calls again.
    const Filter filters[] = {
        {"Active", {"+48500000000", "+421900000006", "+421900000005"}},
        {"Completed", {"+421900000002", "+421900000001"}},
        {"Failed", {"+421900000003"}},
        {"Все состояния", {"+48500000000", "+421900000002", "+421900000006", "+421900000001", "+421900000003",
                           "+421900000005"}},
    };
    const int requests = static_cast<int>(peer.requests().size());
    for (const Filter& f : filters) {
        choose_filter(page, f.entry);
        EXPECT_EQ(column(table, 2), f.numbers) << f.entry;
        EXPECT_EQ(page.visible_calls().size(), static_cast<std::size_t>(f.numbers.size()));
    }
    EXPECT_EQ(static_cast<int>(peer.requests().size()), requests);  // filtering asks nothing

    // The choice survives a reload.
    choose_filter(page, "Failed");
    // A marker text, since two loads within one second could print the same time.
    page.update_line()->setText(QStringLiteral("before"));
    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    EXPECT_EQ(column(table, 2), QStringList{"+421900000003"});
    EXPECT_NE(page.update_line()->text(), QStringLiteral("before"));

    // A refusal and an answer of the wrong shape: a box each, the busy state over, the data kept.
    page.update_line()->setText(QStringLiteral("kept"));
    // The first click gets the 500 with its detail, the second a valid JSON list whose entry lacks
    // most of a call's fields.
    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    QTest::mouseClick(page.refresh_button(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(boxes->shown[0].kind, "critical");
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("Dashboard"));
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("Не удалось загрузить звонки.\n\nDatabase is locked."));
    EXPECT_TRUE(boxes->shown[1].text.startsWith(QStringLiteral("Backend вернул данные в неожиданном формате.\n\n")))
        << boxes->shown[1].text.toStdString();
    EXPECT_GT(boxes->shown[1].text.size(), 45);
    // The states were noted while each box was up: the button is still disabled and says it is
    // loading, so it cannot start another load at that point. It becomes usable again afterwards.
    for (const auto& [text, enabled] : boxes->refresh_button_states) {
        EXPECT_EQ(text, QStringLiteral("Загрузка…"));
        EXPECT_FALSE(enabled);
    }
    EXPECT_EQ(page.refresh_button()->text(), QStringLiteral("↻  Обновить"));
    EXPECT_TRUE(page.refresh_button()->isEnabled());
    EXPECT_TRUE(page.state_filter()->isEnabled());
    EXPECT_EQ(page.update_line()->text(), QStringLiteral("kept"));
    EXPECT_EQ(page.calls().size(), 6u);
    EXPECT_EQ(column(table, 2), QStringList{"+421900000003"});
    // The service outlives this test, so the next one must get the earlier service back.
    install_message_box_service(previous);
}

TEST(CompanyDashboardPage, ARowOpensTheCallAsTheServerSendsItNow) {
    // The transcript is in the single-call answer and not in the list, so finding it in the window
    // proves that the call was fetched again for the window.
    Json fetched = CALLS[0];
    fetched["metadata"]["transcript"] = Json::array({Json{{"speaker_role", "operator"},
                                                          {"source_language", "ru"},
                                                          {"target_language", "de"},
                                                          {"source_text", "Добрый день"},
                                                          {"translated_text", "Guten Tag"}}});
    ScriptedHttpPeer peer({PeerAction::json(200, Json::array({CALLS[0]}).dump()), PeerAction::json(200, fetched.dump())});
    MessageBoxRecording boxes;
    auto owned = std::make_unique<Page>(std::make_shared<BackendClient>(peer.base_url(), 5.0, "token-1"),
                                        Uuid::random_v4(), "Company Administrator");
    Page& page = *owned;
    EXPECT_EQ(page.eyebrow()->text(), QStringLiteral("COMPANY ADMINISTRATOR"));
    page.show();
    click_row(page.table(), 0);
    ASSERT_EQ(page.details_windows().size(), 1u);
    EXPECT_EQ(peer.last_request().target, "/api/v1/calls/" + CALLS[0]["call_id"].get<std::string>());
    CallDetailsWindow* window = page.details_windows()[0];
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Call Details — +421900000001"));
    EXPECT_TRUE(window->transcript_browser()->toPlainText().contains(QStringLiteral("Original: Добрый день")));
    EXPECT_EQ(page.table()->currentRow(), 0);
    page.open_call_details(5, 0);  // no such row
    EXPECT_EQ(page.details_windows().size(), 1u);
    window->close();
    // Closing merely schedules the deletion, so it is carried out here by hand. The page's list no
    // longer holds the window after this, and the raw pointer to it must not be used again.
    run_deferred_deletes();
    EXPECT_TRUE(page.details_windows().empty());
    EXPECT_TRUE(boxes->shown.empty());

    // A page that goes away takes its open details windows with it.
    page.open_call_details(0, 3);
    ASSERT_EQ(page.details_windows().size(), 1u);
    // QPointer turns null when the object is destroyed; a plain pointer could not show that. The
    // page reference is dead after the reset below.
    QPointer<CallDetailsWindow> left_open = page.details_windows()[0];
    owned.reset();
    EXPECT_TRUE(left_open.isNull());
}

// The page against the real server: calls placed through its API on simulated telephony over a
// line registered at a real registrar; one is left running and failed by a server restart.
class DashboardAgainstServer : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }

    // A call is placed at once and connects later, so this polls until it has left the created and
    // connecting states, for up to 20 seconds. It returns the last call read, and the caller
    // checks which state that one reached.
    static CallDto settled(const BackendClient& client, const Uuid& call_id) {
        CallDto call = client.get_call(call_id);
        eventually(
            [&] {
                call = client.get_call(call_id);
                return call.state != "connecting" && call.state != "created";
            },
            std::chrono::seconds(20));
        return call;
    }
};

TEST_F(DashboardAgainstServer, CardsTableFilterAndDetailsFollowTheCallsPlacedThroughTheApi) {
    if (!registrar_available()) GTEST_SKIP() << "kamailio is not installed";
    const std::string secret = "Kam-Secret-7731";
    KamailioRegistrar::Options options;
    options.subscribers = {{"desk", secret}};
    KamailioRegistrar registrar(options);
    const SeededTenant tenant = sign_up("dash" + Uuid::random_v4().hex().substr(0, 8));
    const BackendClient admin = client(tenant.admin_token());
    const SipProviderDto provider = admin.create_sip_provider(CreateSipProviderData{
        tenant.company_id(), "Loopback kamailio", "127.0.0.1", registrar.sip_port(), SipTransport::UDP, std::nullopt,
        std::nullopt, std::nullopt, "kamailio.test"});
    const SipAccountDto line = admin.create_sip_account(provider.provider_id, CreateSipAccountData{"Desk", "desk", secret});
    admin.register_sip_account_runtime(line.account_id);
    const SeededEmployee olga = hire(tenant, "olga", PlatformUserRole::OPERATOR);
    const SeededEmployee sam = hire(tenant, "sam", PlatformUserRole::SUPERVISOR);
    const BackendClient operator_client = client(olga.token);

    // Olga places two calls and the administrator one; the first and the last are completed.
    auto place = [&](const BackendClient& by, const char* number) {
        const CallDto placed = by.create_outbound_call(CreateOutboundCallData(
            line.account_id, number, "ru", "de", "realtime", Json{{"source", "desktop-calls-page"}}));
        // Waits for the call to connect, so that completing it or restarting the server meets a
        // running call. Placing one at a time also fixes the order of creation, on which the table
        // checks rely.
        const CallDto active = settled(by, placed.call_id);
        EXPECT_EQ(active.state, "active") << active.failure_reason.value_or("");
        return placed.call_id;
    };
    const Uuid first = place(operator_client, "+421900000011");
    const Uuid second = place(operator_client, "+421900000012");
    const Uuid third = place(admin, "+421900000013");
    // Both are completed before the restart, which leaves one running call for it to fail.
    operator_client.complete_call(first);
    admin.complete_call(third);
    server().restart();  // the running call fails with the restart
    ASSERT_EQ(client(tenant.admin_token()).get_call(second).state, "failed");

    ScopedEnv env;
    // Set before the window is built: the window is given a session but no address, so the server
    // it talks to has to come from the environment.
    env.set("BACKEND_API_URL", base_url());
    MessageBoxRecording boxes;
    CurrentSession session;
    // The supervisor placed none of the calls and still sees those of the whole company.
    session.login(desktop::BackendAuthService(base_url(), 30.0).authenticate(sam.email, sam.password));
    SupervisorWindow window(session);
    auto* page = qobject_cast<Page*>(window.pages()->widget(0));
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_EQ(page->eyebrow()->text(), QStringLiteral("SUPERVISOR"));

    // How long the calls lasted differs from run to run, so the expected mean is worked out from
    // the server's own figures and put through the page's format.
    const std::vector<CallDto> calls = client(sam.token).list_calls().items;
    double duration_sum = 0.0;
    for (const CallDto& call : calls) duration_sum += call.duration_seconds.value_or(0.0);
    // Three calls, none running, two completed, one failed, placed by two accounts (each call has a
    // user id of its own, so counting those would give three).
    EXPECT_EQ(card_values(*page),
              (QStringList{"3", "0", "2", Page::format_duration(duration_sum / 3.0), "1", "2"}));
    QTableWidget* table = page->table();
    EXPECT_EQ(column(table, 2), (QStringList{"+421900000013", "+421900000012", "+421900000011"}));
    EXPECT_EQ(column(table, 4), (QStringList{"completed", "failed", "completed"}));
    EXPECT_EQ(column(table, 1), (QStringList{QString::fromStdString(tenant.registration.display_name), "Person olga",
                                             "Person olga"}));
    // The calls were placed with the codes ru and de; the table shows the languages by name.
    EXPECT_EQ(column(table, 3), (QStringList(3, QStringLiteral("Русский → Немецкий"))));
    EXPECT_EQ(column(table, 6), (QStringList(3, QStringLiteral("—"))));  // simulated telephony: no bridge
    choose_filter(*page, "Failed");
    EXPECT_EQ(column(table, 2), QStringList{"+421900000012"});
    choose_filter(*page, "Active");
    EXPECT_EQ(table->rowCount(), 0);
    choose_filter(*page, "Все состояния");

    // Navigation never reloads the page; its button does.
    page->update_line()->setText(QStringLiteral("Последнее обновление: —"));
    window.navigation_buttons()[1]->click();
    window.navigation_buttons()[0]->click();
    EXPECT_EQ(page->update_line()->text(), QStringLiteral("Последнее обновление: —"));
    QTest::mouseClick(page->refresh_button(), Qt::LeftButton);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Последнее обновление: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d$"))
                    .match(page->update_line()->text())
                    .hasMatch())
        << page->update_line()->text().toStdString();
    grab_and_check(&window, "company_dashboard_supervisor", false);

    // Each click opens one more details window, of the call as the server has it now.
    click_row(table, 1);
    // The same row clicked twice gives two windows, not one brought to the front.
    click_row(table, 1);
    ASSERT_EQ(page->details_windows().size(), 2u);
    EXPECT_NE(page->details_windows()[0], page->details_windows()[1]);
    EXPECT_EQ(page->details_windows()[1]->windowTitle(), QStringLiteral("Call Details — +421900000012"));
    EXPECT_EQ(page->details_windows()[1]->call().failure_reason, "Backend restarted while call was active.");

    // With the server gone the row's own snapshot opens, and the failure is only printed.
    LogCapture log;
    server().stop();
    click_row(table, 0);
    ASSERT_EQ(page->details_windows().size(), 3u);
    EXPECT_EQ(page->details_windows()[2]->windowTitle(), QStringLiteral("Call Details — +421900000013"));
    const auto lines = log.starting_with("[dashboard] full call refresh failed call=" + third.to_string() + " error=");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
    // 36 is the length of the call id and 7 that of " error=", so a longer line means that an
    // error text follows.
    EXPECT_GT(lines[0].size(), std::string("[dashboard] full call refresh failed call=").size() + 36 + 7);
    EXPECT_TRUE(boxes->shown.empty());
    // Loops over a copy, so that windows leaving the page's list while they close cannot disturb
    // the loop.
    for (CallDetailsWindow* details : std::vector<CallDetailsWindow*>(page->details_windows())) details->close();
    run_deferred_deletes();
    EXPECT_TRUE(page->details_windows().empty());
}
