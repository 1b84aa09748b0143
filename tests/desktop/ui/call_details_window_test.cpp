// The call details window over metadata fixtures shaped like what the server and its phone bridge
// write: the exact texts of each tab, the overview cards, and which recording values may be opened.
#include <gtest/gtest.h>

#include <QtGui/QDesktopServices>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTabWidget>
#include <QtWidgets/QTextBrowser>

#include "desktop/ui/call_details_text.hpp"
#include "desktop/ui/call_details_window.hpp"
#include "tests/desktop/ui/widget_support.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// The character takes several bytes in UTF-8, so it is appended as a string 72 times; the
// std::string constructor that repeats one char could not build it.
const std::string RULE = [] {
    std::string rule;
    for (int i = 0; i < 72; ++i) rule += "─";
    return rule;
}();

// Fixed rather than random, because the window test expects this id in the text under the title.
const char* CALL_ID = "0b7c6a52-9d41-4e3f-8a2b-6c5d4e3f2a10";

// A finished call with every common field filled. Each test changes only the part it is about, and
// the expected texts below depend on these defaults.
CallDto call_with(Json metadata, std::optional<Json> telephony = std::nullopt, Json extra = Json::object()) {
    Json payload{{"call_id", CALL_ID},
                 {"state", "completed"},
                 {"user", {{"user_id", "3f2e1d0c-0000-4000-8000-000000000001"}, {"user_name", "Olga Operator"}}},
                 {"conversation", {{"translation_mode", "realtime"}}},
                 {"source_language", "Русский"},
                 {"target_language", "Немецкий"},
                 {"direction", "Русский → Немецкий"},
                 {"created_at", "2026-12-17T09:58:07.250000+00:00"},
                 {"connected_at", "2026-12-17T09:58:09+00:00"},
                 {"ended_at", "2026-12-17T10:00:10+00:00"},
                 {"duration_seconds", 121.4},
                 {"failure_reason", nullptr},
                 {"metadata", std::move(metadata)}};
    if (telephony) payload["telephony"] = *telephony;
    // Runs last, so a key in extra replaces the default whole, without merging nested objects. A
    // null works too: the events test uses it to take away the connected and ended times.
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
    return CallDto::from_dict(payload);
}

// A completed turn whose values are picked for their formatting: blanks around the source text, an
// empty timestamp, a null latency, and both 310.0 and 200, which must be printed as sent.
Json operator_entry() {
    return Json{{"id", "operator_to_client:realtime-translate:1"},
                {"timestamp", ""},
                {"turn_number", 1},
                {"direction", "operator_to_client"},
                {"speaker_role", "operator"},
                {"source_language", "ru"},
                {"target_language", "de"},
                {"source_text", "  Добрый день  "},
                {"translated_text", "Guten Tag"},
                {"endpoint_latency_ms", 310.0},
                {"stt_latency_ms", 120.5},
                {"translation_latency_ms", 200},
                {"tts_latency_ms", nullptr},
                {"end_to_end_latency_ms", 400.0}};
}

// The phone party's turn still being spoken: a partial entry, no timestamp, no latency yet.
Json partial_client_entry() {
    // The null latencies and the empty translation must leave no line behind, and live_age_ms and
    // partial appear in none of the expected texts.
    return Json{{"id", "client_to_operator:realtime-live:1"},
                {"turn_number", 1},
                {"direction", "client_to_operator"},
                {"speaker_role", "client"},
                {"source_language", "de"},
                {"target_language", "ru"},
                {"source_text", "Hallo, ich"},
                {"translated_text", ""},
                {"endpoint_latency_ms", nullptr},
                {"stt_latency_ms", nullptr},
                {"translation_latency_ms", nullptr},
                {"tts_latency_ms", nullptr},
                {"end_to_end_latency_ms", nullptr},
                {"live_age_ms", 640.0},
                {"partial", true}};
}

// The window keeps its own darker background, so the shared grab's check of the theme's window
// colour does not apply: the picture is saved and must show the window's own colour among others.
void grab_details(QWidget* window, const std::string& name) {
    window->show();
    // Lets the pending layout and paint events run before the window is grabbed.
    QCoreApplication::processEvents();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const std::filesystem::path folder = QUORVEL_TEST_ARTEFACTS;
    std::filesystem::create_directories(folder);
    // ASSERT only leaves this helper, not the test that called it, so the caller goes on with its
    // next tab.
    ASSERT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string()))) << name;
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        // Every second pixel in both directions is enough and cuts the work to a quarter. The mask
        // drops the alpha byte, and the expected colours below are masked in the same way.
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y) & 0xffffff);
    }
    // A window that painted nothing but its background would give a single colour.
    EXPECT_GE(colours.size(), 8u) << name;
    EXPECT_TRUE(colours.count(QColor("#0f1217").rgb() & 0xffffff)) << name << ": no window colour";
    EXPECT_TRUE(colours.count(QColor("#233e70").rgb() & 0xffffff)) << name << ": no selected tab";
}

}  // namespace

TEST(CallDetailsText, TranscriptBlocksAreSeparatedByTheRuleAndShowOnlyWhatIsThere) {
    // An entry with other key names: speaker, original and translated. It has no direction or
    // languages, so its heading ends in dashes, and total_latency_ms gives no latency line.
    const Json legacy{{"speaker", "CUSTOMER agent"},
                      {"original", "Danke"},
                      {"translated", "Спасибо"},
                      {"timestamp", "2026-12-17T10:00:05+00:00"},
                      {"total_latency_ms", 1}};
    // The last entry is bare text instead of an object; it is shown as it is, without a number or
    // heading.
    const CallDto call = call_with({{"transcript", Json::array({operator_entry(), partial_client_entry(), legacy,
                                                                "a plain line"})}});
    // The number in a heading is the place in the list, not turn_number, which is 1 in both of the
    // first two entries. The source text is trimmed, the null TTS is left out, and the endpoint
    // latency belongs to the technical tab only. The rule stands between blocks, not before the
    // first or after the last.
    const std::string expected =
        "\n\n"
        "#1  Operator  •  Русский → Немецкий  •  operator_to_client\n"
        "Original: Добрый день\n"
        "Translation: Guten Tag\n"
        "Latency: STT: 120.5 ms  |  Translate: 200 ms  |  Total: 400.0 ms"
        "\n\n" + RULE + "\n\n"
        "#2  Client  •  Немецкий → Русский  •  client_to_operator\n"
        "Original: Hallo, ich"
        "\n\n" + RULE + "\n\n"
        "#3  Customer Agent  •  — → —\n"
        "2026-12-17T10:00:05+00:00\n"
        "Original: Danke\n"
        "Translation: Спасибо"
        "\n\n" + RULE + "\n\n"
        "a plain line";
    EXPECT_EQ(call_details::transcript_text(call), expected);
}

TEST(CallDetailsText, ATranscriptThatIsNoListIsShownWhole) {
    struct Case {
        const char* name;
        Json metadata;
        std::string expected;
    };
    // An empty list and an empty text both count as no transcript and lead to the notice. A
    // transcript may also lie inside "details"; an object is printed as JSON indented by two, with
    // its keys in the order written.
    const Case cases[] = {
        {"nothing", {{"transcript", Json::array()}, {"messages", ""}}, "Нет данных транскрипции для этого звонка."},
        {"a text", {{"transcript_text", "Оператор: Алло"}}, "Оператор: Алло"},
        {"an object, non-ASCII as written",
         {{"details", {{"segments", {{"ru", "да"}, {"n", 2}}}}}},
         "{\n  \"ru\": \"да\",\n  \"n\": 2\n}"},
    };
    for (const Case& c : cases) EXPECT_EQ(call_details::transcript_text(call_with(c.metadata)), c.expected) << c.name;
}

TEST(CallDetailsText, TechnicalDataListsNineGroupsThenTurnsThenTheBackendMetrics) {
    {
        SCOPED_TRACE("nothing known");
        // The nine lines are there even when nothing is known, each with a dash, while the turns
        // and backend parts are left out completely.
        EXPECT_EQ(call_details::technical_text(call_with({{"source", "desktop-calls-page"}})),
                  "End-to-end latency: —\nSTT latency: —\nTranslation latency: —\nTTS latency: —\nMOS: —\n"
                  "Quality: —\nPacket loss: —\nJitter: —\nRTT: —");
    }
    {
        SCOPED_TRACE("means of the turn entries where no source holds the group");
        Json first = operator_entry();
        Json second = partial_client_entry();
        // Gives a second number to average: (400.0 + 450) / 2 = 425.0. For STT only the 120.5 of
        // the first entry is left, so the mean is that value.
        second["end_to_end_latency_ms"] = 450;
        second["stt_latency_ms"] = "fast";  // a text is no number for the mean
        // "noise" is counted among the 3 turns and keeps its place, so the next entry is #3, but
        // it has no line of its own. The turn lines print what was sent, hence "fast ms" and 200,
        // while a mean always has a decimal: 200.0.
        EXPECT_EQ(call_details::technical_text(call_with({{"transcript", Json::array({first, "noise", second})}})),
                  "End-to-end latency: 425.0 ms\nSTT latency: 120.5 ms\nTranslation latency: 200.0 ms\n"
                  "TTS latency: —\nMOS: —\nQuality: —\nPacket loss: —\nJitter: —\nRTT: —\n"
                  "\n"
                  "Transcript turns: 3\n"
                  "#1 operator_to_client: Endpoint=310.0 ms | STT=120.5 ms | Translate=200 ms | E2E=400.0 ms\n"
                  "#3 client_to_operator: STT=fast ms | E2E=450 ms");
    }
    {
        SCOPED_TRACE("what the phone bridge writes: server values printed as sent, its metrics object whole");
        // Printed whole at the end, so the order of the keys, 400.0 with its decimal and the
        // Cyrillic text must all survive.
        const Json metrics{{"turns_count", 1},
                           {"operator_turns_count", 1},
                           {"customer_turns_count", 0},
                           {"end_to_end_latency_ms", 400.0},
                           {"min_end_to_end_latency_ms", 400.0},
                           {"note", "перевод"}};
        // The groups draw on different places: end-to-end, loss and jitter from the metadata, RTT
        // from telephony, and STT and translation from the mean of the single turn.
        const CallDto call = call_with({{"transcript", Json::array({operator_entry()})},
                                        {"realtime_metrics", metrics},
                                        {"end_to_end_latency_ms", 400.0},
                                        {"packet_loss", 0},
                                        {"jitter", "12"}},
                                       Json{{"remote_number", "+421900000001"}, {"rtt_ms", 35}});
        // A packet loss of 0 is a value and prints as 0%, not as a dash. The jitter sent as text
        // gets its unit like a number.
        EXPECT_EQ(call_details::technical_text(call),
                  "End-to-end latency: 400.0 ms\nSTT latency: 120.5 ms\nTranslation latency: 200.0 ms\n"
                  "TTS latency: —\nMOS: —\nQuality: —\nPacket loss: 0%\nJitter: 12 ms\nRTT: 35 ms\n"
                  "\n"
                  "Transcript turns: 1\n"
                  "#1 operator_to_client: Endpoint=310.0 ms | STT=120.5 ms | Translate=200 ms | E2E=400.0 ms\n"
                  "\n"
                  "Backend metrics:\n"
                  "{\n  \"turns_count\": 1,\n  \"operator_turns_count\": 1,\n  \"customer_turns_count\": 0,\n"
                  "  \"end_to_end_latency_ms\": 400.0,\n  \"min_end_to_end_latency_ms\": 400.0,\n"
                  "  \"note\": \"перевод\"\n}");
    }
}

TEST(CallDetailsText, EventsListTheKnownTimesThenTheEventLog) {
    // The fraction of a second in created_at is dropped, and the times keep the clock reading they
    // were sent with.
    EXPECT_EQ(call_details::events_text(call_with(Json::object())),
              "Created: 17.12.2026 09:58:07\nConnected: 17.12.2026 09:58:09\nEnded: 17.12.2026 10:00:10");
    // Null times lose their line altogether instead of showing a dash, unlike in the overview
    // cards.
    const CallDto running = call_with({{"timeline", Json::array({Json{{"type", "ringing"}, {"at", 1}}})}}, std::nullopt,
                                      Json{{"connected_at", nullptr}, {"ended_at", nullptr},
                                           {"created_at", "2026-12-17T23:10:00+02:00"}});
    // 23:10 at +02:00 stays 23:10; a conversion to UTC would show 21:10. The event log follows
    // after a blank line as indented JSON.
    EXPECT_EQ(call_details::events_text(running),
              "Created: 17.12.2026 23:10:00\n\n[\n  {\n    \"type\": \"ringing\",\n    \"at\": 1\n  }\n]");
}

TEST(CallDetailsText, OverviewCardsAndTheRemoteNumber) {
    // Both places hold a number, and the one from telephony wins over "to" in the metadata.
    const CallDto phone = call_with({{"to", "+10000000000"}}, Json{{"remote_number", "+421900000001"}});
    // The order is part of the check, and the indexes used for the bare call below rely on it. The
    // duration of 121.4 seconds becomes 121, which is 2 minutes and 1 second.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Номер", "+421900000001"},
        {"Оператор", "Olga Operator"},
        {"Статус", "completed"},
        {"Направление", "Русский → Немецкий"},
        {"Языки", "Русский → Немецкий"},
        {"Режим перевода", "realtime"},
        {"Создан", "17.12.2026 09:58:07"},
        {"Соединён", "17.12.2026 09:58:09"},
        {"Завершён", "17.12.2026 10:00:10"},
        {"Длительность", "2:01"},
        {"Причина ошибки", "—"},
    };
    EXPECT_EQ(call_details::overview(phone), expected);

    // A call without user, languages or connection time, and with an empty number, to show that a
    // missing and an empty value both end as a dash.
    const CallDto bare = CallDto::from_dict(Json{{"call_id", CALL_ID}, {"created_at", "2026-12-17T09:58:07+00:00"},
                                                 {"state", "failed"}, {"failure_reason", "Busy here"},
                                                 {"duration_seconds", 59.5}, {"metadata", {{"number", ""}}}});
    const auto cards = call_details::overview(bare);
    EXPECT_EQ(cards[0].second, "—");
    EXPECT_EQ(cards[1].second, "—");
    EXPECT_EQ(cards[4].second, "— → —");
    EXPECT_EQ(cards[7].second, "—");
    // 59.5 seconds are rounded to 60 before being split into minutes and seconds; cutting off the
    // fraction would give 0:59.
    EXPECT_EQ(cards[9].second, "1:00");
    EXPECT_EQ(cards[10].second, "Busy here");

    struct Number {
        Json metadata;
        std::optional<Json> telephony;
        const char* expected;
    };
    // A null remote_number counts as absent, so the search goes on in the metadata, where
    // phone_number comes before "to". A number sent as a JSON integer is shown as text.
    const Number numbers[] = {
        {{{"to", "+4915100000000"}}, std::nullopt, "+4915100000000"},
        {{{"phone_number", "+48500000000"}, {"to", "x"}}, Json{{"remote_number", nullptr}}, "+48500000000"},
        {{{"number", 42}}, std::nullopt, "42"},
        {{{"details", {{"remote_number", "+1"}}}}, std::nullopt, "—"},  // the number is read at the top level only
    };
    for (const Number& n : numbers) EXPECT_EQ(call_details::remote_number(call_with(n.metadata, n.telephony)), n.expected);
}

TEST(CallDetailsWindow, ShowsTheCallInFiveTabsWithItsNumberInTheTitle) {
    CallDetailsWindow window(call_with({{"transcript", Json::array({operator_entry()})}},
                                       Json{{"remote_number", "+421900000001"}}));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Call Details — +421900000001"));
    EXPECT_EQ(window.minimumSize(), QSize(820, 600));
    EXPECT_EQ(window.size(), QSize(1040, 760));
    const QStringList tabs = {"Обзор", "Транскрипция", "Технические данные", "События", "Аудио"};
    ASSERT_EQ(window.tabs()->count(), tabs.size());
    for (int i = 0; i < tabs.size(); ++i) EXPECT_EQ(window.tabs()->tabText(i), tabs[i]);
    // Relies on the order in which the labels are found: the line under the title comes first, and
    // the recording text on the audio tab last.
    EXPECT_EQ(texts_of(&window, "detailWindowSub").front(),
              QStringLiteral("Call ID: %1  •  COMPLETED").arg(QString::fromLatin1(CALL_ID)));
    // One key label for each of the eleven overview cards.
    EXPECT_EQ(texts_of(&window, "detailKey2").size(), 11u);
    EXPECT_TRUE(window.transcript_browser()->isReadOnly());
    // The browser must show the same text that call_details builds, so the exact wording is tested
    // there and only the hand-over here.
    EXPECT_EQ(window.transcript_browser()->toPlainText().toStdString(),
              call_details::transcript_text(window.call()));
    // Without a recording there is no button at all, rather than a disabled one, and the last
    // label says why.
    EXPECT_EQ(window.recording_button(), nullptr);
    EXPECT_EQ(texts_of(&window, "detailWindowSub").back(),
              QStringLiteral("Запись для этого звонка не передана Backend."));
    for (int i = 0; i < tabs.size(); ++i) {
        // Only the current tab is visible, so each has to be selected before its picture is taken.
        window.tabs()->setCurrentIndex(i);
        grab_details(&window, "call_details_tab_" + std::to_string(i));
    }
    QTest::mouseClick(window.close_button(), Qt::LeftButton);
    EXPECT_FALSE(window.isVisible());

    // With no number known the title still has its fixed form and ends in the dash that stands for
    // a missing value.
    CallDetailsWindow bare(CallDto::from_dict(Json{{"call_id", CALL_ID}, {"created_at", "2026-12-17T09:58:07+00:00"}}));
    EXPECT_EQ(bare.windowTitle(), QStringLiteral("Call Details — —"));
}

// Opening goes through Qt's URL handlers, which the test replaces: what would be opened is recorded,
// the real browser is left to a desktop.
class OpenedUrls : public QObject {
    Q_OBJECT

public:
    OpenedUrls() {
        // Qt finds the slot by its name at run time, so "open" must match the slot below, and the
        // class needs Q_OBJECT and the moc file included at the end of this source.
        for (const char* scheme : SCHEMES) QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    // The handlers are registered for the whole process and would otherwise outlast the object
    // they point to.
    ~OpenedUrls() override {
        for (const char* scheme : SCHEMES) QDesktopServices::unsetUrlHandler(scheme);
    }
    std::vector<QUrl> opened;

public slots:
    // Only records the address, so a click in the test starts no program.
    void open(const QUrl& url) { opened.push_back(url); }

private:
    // Schemes that the window is expected to refuse are listed too, so that an attempt to open one
    // would end up here and not in the desktop.
    static constexpr const char* SCHEMES[] = {"http", "https", "file", "ftp", "smb", "javascript"};
};

TEST(CallDetailsWindow, OnlyWebAddressesOfRecordingsCanBeOpened) {
    OpenedUrls urls;
    struct Case {
        Json metadata;
        // The recording value is shown as written in every case; "opened" is set only where a
        // button is expected.
        std::string shown;
        std::optional<QString> opened;
    };
    // A button needs the scheme http or https and a host. Paths, other schemes, an address without
    // a scheme and one with an empty host are shown as text only. QUrl lowers the case of scheme
    // and host, so the second case opens in a different spelling from the one shown.
    const Case cases[] = {
        {{{"recording_url", "https://media.example.test/calls/1.wav?sig=a%20b"}},
         "https://media.example.test/calls/1.wav?sig=a%20b",
         QStringLiteral("https://media.example.test/calls/1.wav?sig=a%20b")},
        {{{"details", {{"audio_url", "HTTP://Media.Example.Test/2.ogg"}}}}, "HTTP://Media.Example.Test/2.ogg",
         QStringLiteral("http://media.example.test/2.ogg")},
        {{{"recording_path", "/var/lib/quorvel/recordings/3.wav"}}, "/var/lib/quorvel/recordings/3.wav", std::nullopt},
        {{{"recording", "file:///usr/bin/xterm"}}, "file:///usr/bin/xterm", std::nullopt},
        {{{"recording", "\\\\fileserver\\share\\run.exe"}}, "\\\\fileserver\\share\\run.exe", std::nullopt},
        {{{"recording", "smb://fileserver/share/run.exe"}}, "smb://fileserver/share/run.exe", std::nullopt},
        {{{"audio_path", "javascript:alert(1)"}}, "javascript:alert(1)", std::nullopt},
        {{{"record_url", "media.example.test/4.wav"}}, "media.example.test/4.wav", std::nullopt},
        {{{"recording_url", "http:///no-host.wav"}}, "http:///no-host.wav", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // The recorder lives through all the cases, so the address of the case before has to go
        // first.
        urls.opened.clear();
        CallDetailsWindow window(call_with(c.metadata));
        const auto texts = texts_of(&window, "detailWindowSub");
        EXPECT_EQ(texts.back(), QString::fromStdString(c.shown));
        if (!c.opened) {
            EXPECT_EQ(window.recording_button(), nullptr);
            continue;
        }
        // ASSERT rather than EXPECT, because the next lines use the pointer.
        ASSERT_NE(window.recording_button(), nullptr);
        EXPECT_EQ(window.recording_button()->text(), QStringLiteral("▶  Открыть / воспроизвести запись"));
        window.recording_button()->click();
        // Exactly one address for one click; this also guards the access to the first element
        // below.
        ASSERT_EQ(urls.opened.size(), 1u);
        // FullyEncoded keeps %20 as it was sent, while the default form of toString may turn it
        // into a blank.
        EXPECT_EQ(urls.opened[0].toString(QUrl::FullyEncoded).toStdString(), c.opened->toStdString());
    }
}

#include "call_details_window_test.moc"
#include "tests/support/test_paths.hpp"
