// The calls page and the call window on a translated phone call: the real server in SIP mode,
// kamailio as the company's provider routing the dialled number to baresip, and the fake OpenAI
// service translating. The phone party's speech comes back as the call's transcript; the operator's
// microphone is the test sound card, which the window shuts while the call is muted or held.
#include <QtCore/QPointer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTableWidget>
#include <QtWidgets/QTextBrowser>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/api/backend_client.hpp"
#include "desktop/audio/call_audio_device.hpp"
#include "desktop/audio/call_realtime_audio_session.hpp"
#include "desktop/call/call_controller.hpp"
#include "desktop/ui/call_conversation_panel.hpp"
#include "desktop/ui/call_window.hpp"
#include "desktop/ui/call_details_window.hpp"
#include "desktop/ui/calls_page.hpp"
#include "desktop/ui/company_dashboard_page.hpp"
#include "tests/desktop/bridged_line.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/audio_analysis.hpp"
#include "tests/support/fake_audio_device.hpp"
#include "tests/support/peer_requirement.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// The face a control's answer gives, with that answer in: a poll running beside the request may show
// its effect first, and a press made then would be dropped.
bool answered_with(CallWindow* window, QPushButton* button, const char* face) {
    return button->text() == QString::fromUtf8(face) && !window->controller()->control_in_flight();
}

std::string collapsed(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    std::string out;
    bool blank = false;
    for (const char c : found->get<std::string>()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// What the test saw of the call's transcript in the snapshots the window applied.
struct TranscriptSeen {
    std::map<std::string, std::pair<std::string, std::string>> finals;  // by id: the two texts
    std::set<std::string> partial_ids;

    void add(const CallDto& call) {
        if (!call.metadata.is_object() || !call.metadata.contains("transcript")) return;
        for (const Json& entry : call.metadata["transcript"]) {
            if (!entry.is_object()) continue;
            const std::string id = entry.value("id", "");
            if (entry.value("partial", false)) {
                partial_ids.insert(id);
            } else {
                finals[id] = {collapsed(entry, "source_text"), collapsed(entry, "translated_text")};
            }
        }
    }
};

}  // namespace

TEST(BridgedCallWindow, ShowsTheTranscriptOnceAndKeepsTheMutedOrHeldOperatorFromThePhone) {
    QUORVEL_REQUIRE_PEER(KamailioRegistrar::available() && BaresipAgent::available(), "kamailio, baresip or sox");
    MessageBoxRecording boxes;
    auto device = std::make_shared<FakeAudioDevice>();
    device->write_duration = std::chrono::milliseconds(10);
    const auto previous_device = install_call_audio_device(device);
    struct Restore {
        std::shared_ptr<infrastructure::AudioDevice> device;
        ~Restore() { install_call_audio_device(device); }
    } restore{previous_device};

    BridgedLine bridged_line("bw");
    FakeOpenAIServer& openai = bridged_line.openai;
    BaresipAgent& phone = bridged_line.phone;
    ServerProcess& server = bridged_line.server;
    const RegisteredLine& line = bridged_line.line;

    // Dialled from the page, followed in its window until the bridge runs.
    CallsPage page(line.operator_client, line.tenant.company_id());
    page.resize(1280, 800);
    page.number_field()->setText("+4930123456");
    QTest::mouseClick(page.call_button(), Qt::LeftButton);
    ASSERT_TRUE(boxes->shown.empty()) << boxes->shown[0].text.toStdString();
    ASSERT_EQ(page.call_windows().size(), 1u);
    QPointer<CallWindow> window = page.call_windows()[0];
    TranscriptSeen seen;
    QObject::connect(window, &CallWindow::call_updated, [&seen](const CallDto& call) { seen.add(call); });
    const auto bridged = [&] {
        return window && window->current_call().state == "active" &&
               window->current_call().metadata.value("sip_ai_bridge", "") == "active";
    };
    ASSERT_TRUE(until(bridged)) << (window ? window->current_call().metadata.dump() : "") << "\n" << phone.log();

    // The translation switch: the operator's socket takes the test sound card's microphone.
    QTest::mouseClick(window->translation_button(), Qt::LeftButton);
    ASSERT_TRUE(boxes->shown.empty()) << boxes->shown[0].text.toStdString();
    CallRealtimeAudioSession* live = window->live_session();
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(until([&] { return live->is_connected() && device->input; })) << server.log();
    ASSERT_EQ(openai.realtime_session_count(), 2u);
    const std::size_t into_phone = bridged_line.translation_into("de");
    ASSERT_LT(into_phone, 2u);
    const auto heard = [&] { return openai.realtime_session(into_phone).audio.size(); };

    // The phone party speaks (baresip's tone): the status line follows the live translation.
    ASSERT_TRUE(until([&] { return window->conversation()->status_label()->text().startsWith("● LIVE • Клиент: "); }))
        << window->conversation()->status_label()->text().toStdString();
    grab_and_check(window, "call_window_bridged", false, "#0b1119");

    // The operator's microphone: a 1234 Hz voice in 20 ms blocks of 16 kHz PCM.
    const auto voice = pcm16_bytes(sine_samples(1.0, 1234, 6000, 16000));
    std::size_t at = 0;
    const auto speak = [&](std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i, at += 640) {
            const auto from = voice.begin() + static_cast<long>(at % voice.size());
            device->input->push_block(std::vector<std::uint8_t>(from, from + 640), 320);
        }
        return blocks * 640 * 3 / 2;  // what the translation takes at 24 kHz
    };
    const std::size_t before = heard();
    const std::size_t spoken = speak(25);
    ASSERT_TRUE(openai.wait_until([&] { return heard() >= before + spoken * 9 / 10; })) << heard() - before;

    // Muted, then held: the window shuts the microphone, so the blocks never leave the machine, and
    // the translation towards the phone hears nothing of them. Each time, what is said after the
    // release is what arrives next, and only it.
    struct Pause {
        const char* name;
        QPushButton* button;
        const char* engaged_face;
        const char* released_face;
    };
    for (const Pause& p : {Pause{"mute", window->mute_button(), "×", "●"}, Pause{"hold", window->hold_button(), "▶", "Ⅱ"}}) {
        SCOPED_TRACE(p.name);
        QTest::mouseClick(p.button, Qt::LeftButton);
        ASSERT_TRUE(until([&] { return answered_with(window, p.button, p.engaged_face); }));
        EXPECT_FALSE(window->microphone_gate_open());
        EXPECT_FALSE(live->microphone_gate_open());
        const std::size_t at_rest = heard();
        const auto gated = live->phone_counters().gated;
        const std::size_t unheard = speak(25);
        EXPECT_EQ(live->phone_counters().gated, gated + 25);
        QTest::mouseClick(p.button, Qt::LeftButton);
        ASSERT_TRUE(until([&] { return answered_with(window, p.button, p.released_face); }));
        ASSERT_TRUE(live->microphone_gate_open());
        const std::size_t marker = speak(10);
        ASSERT_TRUE(openai.wait_until([&] { return heard() >= at_rest + marker * 9 / 10; }));
        // Any of the unheard speech would add far more than the tail of what came before.
        EXPECT_LT(heard() - at_rest, marker + unheard / 2);
    }
    EXPECT_TRUE(boxes->shown.empty()) << boxes->shown[0].text.toStdString();

    // End Call: the bridge's final entries come with the answer, each shown once, and no partial one.
    boxes->answers = {true};
    QTest::mouseClick(window->hangup_button(), Qt::LeftButton);
    ASSERT_TRUE(until([&] { return window && window->close_button()->isVisible(); }));
    EXPECT_FALSE(seen.finals.empty()) << window->current_call().metadata.dump();
    std::multiset<std::tuple<QString, QString>> cards;
    CallConversationPanel* panel = window->conversation();
    for (int i = 0; i < panel->card_count(); ++i) {
        const QStringList texts = panel->card_texts(i);
        cards.insert({texts.at(1), texts.at(3)});
    }
    std::multiset<std::tuple<QString, QString>> expected;
    std::set<std::pair<std::string, std::string>> distinct;
    for (const auto& [id, texts] : seen.finals) {
        if (distinct.insert(texts).second) {
            expected.insert({QString::fromStdString(texts.first), QString::fromStdString(texts.second)});
        }
    }
    EXPECT_EQ(cards, expected);
    EXPECT_EQ(panel->live_badge()->text(), "●  Ended");

    // The window closes itself; the page then lists the call as completed.
    ASSERT_TRUE(until([&] { return window.isNull(); }));
    ASSERT_FALSE(page.calls().empty());
    EXPECT_EQ(page.calls()[0].state, "completed");
    EXPECT_EQ(page.history()->item(0, 2)->text(), "completed");
    EXPECT_TRUE(phone.wait_for_event("CALL_CLOSED", std::chrono::seconds(10))) << phone.events();

    // The company's dashboard: the ended call's row carries the mean end-to-end latency of its turns,
    // and its details window's transcript tab the final entries the call ended with.
    const CallDto ended = line.admin->get_call(page.calls()[0].call_id);
    const Json& transcript = ended.metadata.at("transcript");
    double latency_sum = 0.0;
    int latency_count = 0;
    std::vector<const Json*> finals;
    for (const Json& entry : transcript) {
        if (const auto found = entry.find("end_to_end_latency_ms"); found != entry.end() && found->is_number()) {
            latency_sum += found->get<double>();
            ++latency_count;
        }
        if (!entry.contains("partial")) finals.push_back(&entry);
    }
    ASSERT_GT(latency_count, 0) << ended.metadata.dump();
    ASSERT_FALSE(finals.empty()) << ended.metadata.dump();
    const Json& latency = ended.metadata.at("end_to_end_latency_ms");
    ASSERT_TRUE(latency.is_number()) << ended.metadata.dump();
    EXPECT_NEAR(latency.get<double>(), latency_sum / latency_count, 0.051);
    EXPECT_EQ(latency, ended.metadata.at("realtime_metrics").at("end_to_end_latency_ms"));
    EXPECT_GT(latency.get<double>(), 0.0);
    const double ms = latency.get<double>();
    const QString latency_text =
        QString::number(ms, 'f', ms == static_cast<double>(static_cast<long long>(ms)) ? 0 : 1) + " ms";

    const std::size_t boxes_before = boxes->shown.size();  // the hang-up's question
    CompanyDashboardPage dashboard(line.admin, line.tenant.company_id(), "Company Administrator");
    dashboard.resize(1280, 900);
    EXPECT_EQ(boxes->shown.size(), boxes_before) << boxes->shown.back().text.toStdString();
    QTableWidget* table = dashboard.table();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 4)->text(), "completed");
    EXPECT_EQ(table->item(0, 6)->text(), latency_text);
    dashboard.show();
    const QRect cell = table->visualItemRect(table->item(0, 2));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    ASSERT_EQ(dashboard.details_windows().size(), 1u);
    CallDetailsWindow* details = dashboard.details_windows()[0];
    EXPECT_EQ(details->tabs()->tabText(1), "Транскрипция");
    const QString shown = details->transcript_browser()->toPlainText();
    for (const Json* entry : finals) {
        using Line = std::pair<const char*, const char*>;
        for (const auto& [label, key] : {Line{"Original: ", "source_text"}, Line{"Translation: ", "translated_text"}}) {
            const QString line_text = QString::fromUtf8(label) + QString::fromStdString(collapsed(*entry, key));
            EXPECT_TRUE(shown.contains(line_text)) << line_text.toStdString() << "\n" << shown.toStdString();
        }
        const std::string heading = "  •  " + entry->value("direction", "") + "\n" + entry->value("timestamp", "");
        EXPECT_TRUE(shown.contains(QString::fromStdString(heading))) << heading << "\n" << shown.toStdString();
    }
    details->close();
}
