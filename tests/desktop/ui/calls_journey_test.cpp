// The calls page and the call window against the real server with a line registered at a real
// registrar (simulated telephony): dialling, the operator's journey through one call, monitoring,
// polling errors across a server restart, and the window's own rules against a scripted peer.
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

#include "desktop/api/backend_client.hpp"
#include "desktop/audio/call_audio_device.hpp"
#include "desktop/audio/call_realtime_audio_session.hpp"
#include "desktop/audio/ringback_player.hpp"
#include "desktop/call/call_controller.hpp"
#include "desktop/ui/call_window.hpp"
#include "desktop/ui/calls_page.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "desktop/session/current_session.hpp"
#include "desktop/ui/role_windows.hpp"
#include "domain/languages/language_registry.hpp"
#include "tests/desktop/registered_line.hpp"
#include "tests/desktop/ui/page_fixtures.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

struct TestSoundCard {
    std::shared_ptr<FakeAudioDevice> device = std::make_shared<FakeAudioDevice>();
    std::shared_ptr<infrastructure::AudioDevice> previous;
    TestSoundCard() {
        device->write_duration = std::chrono::milliseconds(10);  // a 10 ms block takes as long as it plays
        previous = install_call_audio_device(device);
    }
    ~TestSoundCard() { install_call_audio_device(previous); }
};

// The face a control's answer gives, with that answer in: a poll running beside the request may show
// its effect first, and a press made then would be dropped.
bool answered_with(CallWindow* window, QPushButton* button, const char* face) {
    return button->text() == QString::fromUtf8(face) && !window->controller()->control_in_flight();
}

// Double-clicks a row of the page's history as the user would: on the shown page.
void double_click_row(CallsPage& page, int row) {
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    QTableWidget* table = page.history();
    table->selectRow(row);
    const QPoint at = table->visualItemRect(table->item(row, 0)).center();
    // A view takes a double-click only on the index its press went to: the first click comes first.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
}

std::vector<std::string> box_texts(const RecordingMessageBoxes& boxes) {
    std::vector<std::string> out;
    for (const auto& b : boxes.shown) out.push_back(b.title.toStdString() + ": " + b.text.toStdString());
    return out;
}

class CallsJourney : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<ServerProcess>(simulated_server_options(1));
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        if (!KamailioRegistrar::available()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "kamailio is required under CI=true";
            GTEST_SKIP() << "kamailio is not installed";
        }
        line_ = std::make_unique<RegisteredLine>(server_->base_url(), unique_tag("jr"));
    }

    std::unique_ptr<CallsPage> operator_page() {
        auto page = std::make_unique<CallsPage>(line_->operator_client, line_->tenant.company_id());
        page->resize(1280, 800);
        return page;
    }

    static inline std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<RegisteredLine> line_;
};

}  // namespace

TEST_F(CallsJourney, DialOptionsStatusAndLocalRefusals) {
    MessageBoxRecording boxes;
    // A second account that is not registered, named so that it sorts first by name.
    const auto offline = line_->admin->create_sip_account(line_->provider.provider_id,
                                                          CreateSipAccountData{"Aaa offline", "bob", "Secret-Bob-1"});
    auto page = operator_page();
    ASSERT_EQ(page->account_list()->count(), 2);
    EXPECT_EQ(page->account_list()->itemText(0), "Line alice (alice) — Registered");
    EXPECT_EQ(page->account_list()->itemText(1), "Aaa offline (bob) — Offline");
    EXPECT_EQ(page->account_status()->text(),
              "Account: Line alice | Username: alice | Status: active | Connection: Registered | Caller ID: —");
    EXPECT_TRUE(page->call_button()->isEnabled());

    // The selection survives a reload that moves it.
    page->account_list()->setCurrentIndex(1);
    EXPECT_FALSE(page->call_button()->isEnabled());
    // The registrar refuses bob, so the account stays unregistered, now in "failed".
    EXPECT_THROW(line_->admin->register_sip_account_runtime(offline.account_id), BackendApiError);
    page->reload();
    EXPECT_EQ(page->account_list()->currentText(), "Aaa offline (bob) — Failed");
    // With alice offline too the names alone order the list, and bob's account moves to the top.
    line_->admin->unregister_sip_account_runtime(line_->account.account_id);
    page->reload();
    EXPECT_EQ(page->account_list()->currentIndex(), 0);
    EXPECT_EQ(page->account_list()->currentText(), "Aaa offline (bob) — Failed");
    line_->admin->register_sip_account_runtime(line_->account.account_id);
    page->reload();
    EXPECT_EQ(page->account_list()->currentIndex(), 1);
    EXPECT_EQ(page->account_list()->currentText(), "Aaa offline (bob) — Failed");

    struct Refusal {
        const char* name;
        std::function<void()> arrange;
        const char* message;
    };
    const std::vector<Refusal> refusals = {
        {"not registered", [&] { page->number_field()->setText("+421900000001"); },
         "Выбранный SIP-аккаунт сейчас не зарегистрирован."},
        {"empty number",
         [&] {
             page->account_list()->setCurrentIndex(0);
             page->number_field()->setText("   ");
         },
         "Введите номер назначения."},
        {"equal languages",
         [&] {
             page->number_field()->setText("+421900000001");
             page->customer_language_list()->setCurrentIndex(0);  // Russian on both sides
         },
         "Язык оператора и язык собеседника должны отличаться."},
    };
    for (const auto& r : refusals) {
        boxes->shown.clear();
        r.arrange();
        QTest::keyClick(page->number_field(), Qt::Key_Return);
        ASSERT_EQ(box_texts(*boxes), std::vector<std::string>{std::string("Calls: ") + r.message}) << r.name;
    }
    EXPECT_TRUE(page->call_windows().empty());
    EXPECT_EQ(line_->operator_client->list_calls().total, 0);

    // No account at all: a company without SIP accounts.
    const SeededTenant empty = seed_company(server_->base_url(), unique_tag("em"));
    CallsPage bare(std::make_shared<BackendClient>(server_->base_url(), 10.0, empty.admin_token()), empty.company_id());
    EXPECT_EQ(bare.account_list()->count(), 0);
    EXPECT_EQ(bare.account_status()->text(), "SIP account: недоступен");
    EXPECT_FALSE(bare.call_button()->isEnabled());
    boxes->shown.clear();
    bare.number_field()->setText("+421900000001");
    QTest::keyClick(bare.number_field(), Qt::Key_Return);
    EXPECT_EQ(box_texts(*boxes), std::vector<std::string>{"Calls: Нет доступного SIP-аккаунта. Попросите администратора "
                                                          "компании настроить и зарегистрировать SIP-аккаунт."});

    // The form offers the server's own languages, each by the name every other screen gives it, and
    // a call in one the old form lacked (Slovak) is placed.
    boxes->shown.clear();
    QStringList offered;
    std::vector<std::string> codes;
    for (int i = 0; i < page->customer_language_list()->count(); ++i) {
        offered << page->customer_language_list()->itemText(i);
        codes.push_back(page->customer_language_list()->itemData(i).toString().toStdString());
    }
    EXPECT_EQ(offered, (QStringList{"Русский", "Словацкий", "Английский", "Немецкий", "Польский", "Болгарский"}));
    std::vector<std::string> server_codes;
    for (const auto& language : domain::LanguageRegistry::get_supported_languages()) {
        server_codes.push_back(language->code());
    }
    EXPECT_EQ(codes, server_codes);
    page->customer_language_list()->setCurrentIndex(1);
    QTest::mouseClick(page->call_button(), Qt::LeftButton);
    ASSERT_EQ(page->call_windows().size(), 1u) << ::testing::PrintToString(box_texts(*boxes));
    QPointer<CallWindow> slovak = page->call_windows()[0];
    EXPECT_EQ(slovak->customer_language()->text(), "Словацкий");
    EXPECT_EQ(page->history()->item(0, 4)->text(), "Русский → Словацкий");
    line_->operator_client->complete_call(slovak->current_call().call_id);
    ASSERT_TRUE(until([&] { return slovak.isNull(); }));
    EXPECT_TRUE(boxes->shown.empty());
    grab_and_check(page.get(), "calls_page", false);
}

TEST_F(CallsJourney, TheOperatorsJourneyThroughOneCall) {
    TestSoundCard card;
    MessageBoxRecording boxes;
    auto page = operator_page();
    page->number_field()->setText(" +421 900 000 002 ");
    QTest::mouseClick(page->call_button(), Qt::LeftButton);
    ASSERT_TRUE(boxes->shown.empty()) << box_texts(*boxes).at(0);
    EXPECT_EQ(page->number_field()->text(), "");
    ASSERT_EQ(page->call_windows().size(), 1u);
    CallWindow* window = page->call_windows()[0];
    const Uuid call_id = window->current_call().call_id;
    EXPECT_EQ(window->state_badge()->text(), "●  Connecting");
    EXPECT_TRUE(window->ringback().is_playing());
    ASSERT_TRUE(card.device->wait_for_output(std::chrono::seconds(10)));
    EXPECT_EQ(page->calls().at(0).call_id, call_id);  // the first row after the reload
    EXPECT_EQ(page->history()->item(0, 0)->text(), "+421900000002");
    EXPECT_EQ(page->calls().at(0).metadata["source"], "desktop-calls-page");
    EXPECT_EQ(page->calls().at(0).metadata["translation_mode"], "realtime");
    const QString created = page->history()->item(0, 6)->text();
    EXPECT_EQ(created, QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          page->calls().at(0).created_at.utc.time_since_epoch())
                                                          .count(),
                                                      Qt::LocalTime)
                           .toString("dd.MM.yyyy HH:mm:ss"));

    ASSERT_TRUE(until([&] { return window->state_badge()->text() == "●  Connected"; }));
    EXPECT_FALSE(window->ringback().is_playing());
    EXPECT_TRUE(window->mute_button()->isEnabled());
    EXPECT_TRUE(window->keypad_button()->isEnabled());
    EXPECT_TRUE(window->hold_button()->isEnabled());
    EXPECT_TRUE(window->translation_button()->isEnabled());
    EXPECT_TRUE(window->hangup_button()->isVisible());
    EXPECT_FALSE(window->close_button()->isVisible());
    EXPECT_EQ(window->operator_language()->text(), "Русский");
    EXPECT_EQ(window->customer_language()->text(), "Немецкий");
    EXPECT_EQ(window->phone_meta_label()->text(), "Phone call  •  Realtime");
    grab_and_check(window, "call_window_mid_call", false, "#0b1119");

    QTest::mouseClick(window->mute_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return answered_with(window, window->mute_button(), "×"); }));
    EXPECT_EQ(window->mute_button()->toolTip(), "Микрофон выключен");
    EXPECT_EQ(window->current_call().metadata["microphone_muted"], true);
    QTest::mouseClick(window->mute_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return answered_with(window, window->mute_button(), "●"); }));

    QTest::mouseClick(window->hold_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return answered_with(window, window->hold_button(), "▶"); }));
    EXPECT_EQ(window->state_badge()->text(), "●  On Hold");
    EXPECT_FALSE(window->mute_button()->isEnabled());
    EXPECT_FALSE(window->keypad_button()->isEnabled());
    EXPECT_FALSE(window->translation_button()->isEnabled());
    QTest::mouseClick(window->hold_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return answered_with(window, window->hold_button(), "Ⅱ"); }));

    // The keypad sends a digit and says so for 700 ms.
    auto previous = install_dialog_runner([](QDialog& keypad) {
        EXPECT_EQ(keypad.windowTitle(), "DTMF Keypad");
        for (auto* button : keypad.findChildren<QPushButton*>()) {
            if (button->text() == "5") QTest::mouseClick(button, Qt::LeftButton);
        }
        return false;
    });
    // The answer's text is read as the answer is handled (the window's own handler runs first), not
    // by polling, which a busy machine could make miss the 700 ms it is shown.
    QString shown_on_answer;
    const auto seen = QObject::connect(window->controller(), &CallController::control_finished, window,
                                       [&](const QString& operation, const CallDto&) {
                                           if (operation == "dtmf") shown_on_answer = window->phase_label()->text();
                                       });
    QTest::mouseClick(window->keypad_button(), Qt::LeftButton);
    install_dialog_runner(previous);
    ASSERT_TRUE(until([&] { return !shown_on_answer.isEmpty(); }));
    QObject::disconnect(seen);
    EXPECT_EQ(shown_on_answer, "DTMF sent");
    ASSERT_TRUE(until([&] { return window->phase_label()->text() == "Real-time voice translation • Ready"; }));

    // A double-click on its row raises the open window instead of opening another.
    double_click_row(*page, 0);
    EXPECT_EQ(page->call_windows().size(), 1u);

    // End Call asks; No keeps the call, Yes ends it.
    boxes->answers = {false};
    QTest::mouseClick(window->hangup_button(), Qt::LeftButton);
    EXPECT_EQ(boxes->shown.back().title, "Завершить звонок");
    EXPECT_FALSE(window->hangup_requested());
    boxes->answers = {true};
    QTest::mouseClick(window->hangup_button(), Qt::LeftButton);
    EXPECT_EQ(window->phase_label()->text(), "Ending call…");
    EXPECT_EQ(window->hangup_button()->text(), "…");
    QPointer<CallWindow> watched(window);
    ASSERT_TRUE(until([&] { return watched && watched->close_button()->isVisible(); }));
    EXPECT_EQ(watched->phase_label()->text(), "Call completed");
    EXPECT_FALSE(watched->hangup_button()->isVisible());
    EXPECT_EQ(page->history()->item(0, 2)->text(), "completed");  // the row follows the window
    ASSERT_TRUE(until([&] { return watched.isNull(); }, 10000));  // closes itself a second later
    EXPECT_TRUE(page->call_windows().empty());
    EXPECT_EQ(line_->operator_client->get_call(call_id).state, "completed");
}

TEST_F(CallsJourney, ASupervisorMonitorsReadOnlyAndAClosedLiveWindowAsksFirst) {
    TestSoundCard card;
    MessageBoxRecording boxes;
    const CallDto placed = line_->place_call("+421900000003");
    ASSERT_EQ(line_->settled(placed.call_id).state, "active");

    const SeededEmployee supervisor = seed_employee(server_->base_url(), line_->tenant, "sv" + unique_tag(""),
                                                    PlatformUserRole::SUPERVISOR);
    CallsPage monitor(std::make_shared<BackendClient>(server_->base_url(), 10.0, supervisor.token),
                      line_->tenant.company_id(), nullptr, false);
    EXPECT_FALSE(monitor.call_button()->isEnabled());
    monitor.number_field()->setText("+421900000009");
    QTest::keyClick(monitor.number_field(), Qt::Key_Return);
    EXPECT_EQ(box_texts(*boxes), std::vector<std::string>{"Calls: Этот кабинет открыт в режиме мониторинга звонков."});
    ASSERT_EQ(monitor.calls().size(), 1u);
    double_click_row(monitor, 0);
    ASSERT_EQ(monitor.call_windows().size(), 1u);
    QPointer<CallWindow> read_only = monitor.call_windows()[0];
    EXPECT_TRUE(read_only->read_only());
    ASSERT_TRUE(until([&] { return read_only->state_badge()->text() == "●  Connected"; }));
    EXPECT_FALSE(read_only->mute_button()->isEnabled());
    EXPECT_FALSE(read_only->translation_button()->isEnabled());
    EXPECT_FALSE(read_only->hangup_button()->isVisible());
    boxes->shown.clear();
    read_only->close();
    EXPECT_TRUE(boxes->shown.empty());  // nothing asked
    ASSERT_TRUE(until([&] { return read_only.isNull(); }));
    EXPECT_EQ(line_->operator_client->get_call(placed.call_id).state, "active");  // the call goes on

    // The operator's window of the live call: closing asks; No keeps it, Yes ends the call.
    auto page = operator_page();
    double_click_row(*page, 0);
    QPointer<CallWindow> window = page->call_windows().at(0);
    ASSERT_TRUE(until([&] { return window->state_badge()->text() == "●  Connected"; }));
    boxes->answers = {false};
    window->close();
    EXPECT_EQ(boxes->shown.back().title, "Активный звонок");
    EXPECT_EQ(boxes->shown.back().text, "Звонок ещё не завершён.\n\nЗавершить звонок и закрыть окно?");
    EXPECT_TRUE(window->isVisible());
    boxes->answers = {true};
    window->close();
    ASSERT_TRUE(until([&] { return window.isNull(); }));
    EXPECT_EQ(line_->operator_client->get_call(placed.call_id).state, "completed");
}

TEST_F(CallsJourney, TheTranslationSwitchRunsTheLiveClientThroughHoldUntilTheCallEnds) {
    TestSoundCard card;
    MessageBoxRecording boxes;
    const CallDto placed = line_->place_call("+421900000006");
    const CallDto active = line_->settled(placed.call_id);
    ASSERT_EQ(active.state, "active");
    QPointer<CallWindow> window = new CallWindow(line_->operator_client, active);
    window->show();

    QTest::mouseClick(window->translation_button(), Qt::LeftButton);
    ASSERT_TRUE(boxes->shown.empty()) << box_texts(*boxes).at(0);
    ASSERT_TRUE(window->translation_enabled());
    CallRealtimeAudioSession* live = window->live_session();
    ASSERT_NE(live, nullptr);
    QSignalSpy statuses(live, &CallRealtimeAudioSession::status_changed);
    // No bridge runs on a simulated call: the server says it keeps the phone's audio itself.
    ASSERT_TRUE(until([&] {
        for (const auto& status : statuses) {
            if (status.at(0).toString() == "AI audio: SIP/RTP управляется Backend (ru ↔ de)") return true;
        }
        return false;
    }));
    EXPECT_EQ(window->translation_button()->text(), "◖▮▮◗  Translation ON");
    EXPECT_TRUE(window->translation_button()->property("active").toBool());

    // Held: the switch is disabled and translation runs on; resumed: the switch is back, still on.
    QTest::mouseClick(window->hold_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return answered_with(window, window->hold_button(), "▶"); }));
    EXPECT_FALSE(window->translation_button()->isEnabled());
    EXPECT_TRUE(window->translation_enabled());
    EXPECT_EQ(window->live_session(), live);
    QTest::mouseClick(window->hold_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return answered_with(window, window->hold_button(), "Ⅱ"); }));
    EXPECT_TRUE(window->translation_button()->isEnabled());
    EXPECT_EQ(window->translation_button()->text(), "◖▮▮◗  Translation ON");
    EXPECT_EQ(window->live_session(), live);

    // The call ends elsewhere: the first terminal snapshot stops translation, before the window goes.
    line_->operator_client->complete_call(placed.call_id);
    ASSERT_TRUE(until([&] { return window && window->close_button()->isVisible(); }));
    EXPECT_FALSE(window->translation_enabled());
    EXPECT_EQ(window->live_session(), nullptr);
    EXPECT_EQ(window->translation_button()->text(), "◖▮▮◗  Translation OFF");
    ASSERT_TRUE(until([&] { return window.isNull(); }));
}

TEST_F(CallsJourney, PollingErrorsShowInThePhaseLineAndARestartFailsTheCall) {
    TestSoundCard card;
    MessageBoxRecording boxes;
    const CallDto placed = line_->place_call("+421900000004");
    ASSERT_EQ(line_->settled(placed.call_id).state, "active");
    auto page = operator_page();
    double_click_row(*page, 0);
    QPointer<CallWindow> window = page->call_windows().at(0);
    ASSERT_TRUE(until([&] { return window->state_badge()->text() == "●  Connected"; }));

    server_->crash();
    ASSERT_TRUE(until([&] { return window->phase_label()->text() == "No state update: Cannot connect to Backend API."; }));
    EXPECT_TRUE(boxes->shown.empty());  // never in a box
    server_->restart_on_same_port();
    ASSERT_TRUE(until([&] { return window && window->error_label()->isVisible(); }));
    EXPECT_EQ(window->error_label()->text(), "Причина: Backend restarted while call was active.");
    EXPECT_EQ(window->state_badge()->text(), "●  Failed");
    // The failure stays on screen until the user has read it and closes the window.
    EXPECT_TRUE(window->close_button()->isVisible());
    QTest::mouseClick(window->close_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return window.isNull(); }));
    // The restart forgot the registration only until the account registers again at start.
    ASSERT_TRUE(eventually(
        [&] { return line_->admin->get_sip_registration(line_->account.account_id).is_registered; },
        std::chrono::seconds(20)));
}

TEST_F(CallsJourney, LogoutTakesTheCallWindowsAlongAndTheCallGoesOn) {
    TestSoundCard card;
    MessageBoxRecording boxes;
    ScopedEnv env;
    env.set("BACKEND_API_URL", server_->base_url());
    UserSession session;
    session.user_id = line_->operator_account.platform_user_id.to_string();
    session.username = "Operator";
    session.email = line_->operator_account.email;
    session.role = "Operator";
    session.company_id = line_->tenant.company_id().to_string();
    session.access_token = line_->operator_account.token;
    CurrentSession current;
    current.login(session);

    auto role_window = std::make_unique<OperatorWindow>(current);
    CallsPage* page = dynamic_cast<OperatorWindow*>(role_window.get())->calls_page();
    ASSERT_TRUE(page);
    page->number_field()->setText("+421900000005");
    QTest::mouseClick(page->call_button(), Qt::LeftButton);
    ASSERT_EQ(page->call_windows().size(), 1u);
    QPointer<CallWindow> window = page->call_windows()[0];
    const Uuid call_id = window->current_call().call_id;
    ASSERT_TRUE(until([&] { return window->state_badge()->text() == "●  Connected"; }));
    EXPECT_EQ(window->parent(), role_window.get());

    boxes->shown.clear();
    role_window.reset();  // the logout retires the role window
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(boxes->shown.empty());  // nothing asked
    ASSERT_TRUE(card.device->output);
    EXPECT_TRUE(card.device->output->closed);
    EXPECT_EQ(line_->operator_client->get_call(call_id).state, "active");

    OperatorWindow again(current);
    ASSERT_TRUE(again.calls_page());
    ASSERT_FALSE(again.calls_page()->calls().empty());
    EXPECT_EQ(again.calls_page()->calls()[0].call_id, call_id);

    // The logout button asks for the live call as closing its window does: No keeps the session and
    // the call, Yes ends the call, and the window goes once the call has ended.
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    double_click_row(*again.calls_page(), 0);
    QPointer<CallWindow> reopened = again.calls_page()->call_window(call_id);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(until([&] { return reopened->state_badge()->text() == "●  Connected"; }));
    QSignalSpy logout(&again, &CabinetWindow::logout_requested);
    boxes->shown.clear();
    boxes->answers = {true, false};
    QTest::mouseClick(again.logout_button(), Qt::LeftButton);
    EXPECT_EQ(box_texts(*boxes), (std::vector<std::string>{
                                     "Выход: Завершить текущую сессию и вернуться в окно входа?",
                                     "Активный звонок: Звонок ещё не завершён.\n\nЗавершить звонок и закрыть окно?"}));
    EXPECT_EQ(logout.count(), 0);
    EXPECT_TRUE(reopened->isVisible());
    EXPECT_EQ(line_->operator_client->get_call(call_id).state, "active");
    boxes->answers = {true, true};
    QTest::mouseClick(again.logout_button(), Qt::LeftButton);
    EXPECT_EQ(logout.count(), 0);  // the call is still being ended
    ASSERT_TRUE(until([&] { return reopened.isNull(); }));
    EXPECT_EQ(line_->operator_client->get_call(call_id).state, "completed");
}
