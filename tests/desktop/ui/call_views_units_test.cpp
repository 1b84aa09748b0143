// What the call views show for given call JSON: language and mode names, durations, dial options,
// and the conversation panel over metadata fixtures.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QTableWidget>

#include <atomic>

#include "common/json.hpp"
#include "desktop/api/models.hpp"
#include "desktop/ui/call_conversation_panel.hpp"
#include "desktop/ui/call_texts.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/calls_page.hpp"
#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Gives every test the same active call from Русский to Немецкий, then lays the top-level keys of
// `extra` over it before parsing. A key in `extra` replaces the default value whole and nothing is
// merged below the top level. Tests that leave the languages alone can therefore rely on this pair
// in card headers and translation captions.
CallDto call_with(Json extra) {
    Json call = {{"call_id", "9d8c7b6a-5f4e-4d3c-b2a1-0f9e8d7c6b5a"},
                 {"state", "active"},
                 {"created_at", "2026-03-01T09:30:00+00:00"},
                 {"source_language", "Русский"},
                 {"target_language", "Немецкий"}};
    for (auto& [key, value] : extra.items()) call[key] = value;
    return CallDto::from_dict(call);
}

// An empty `id` leaves the key out of the entry instead of sending an empty string, which is how
// the tests make entries without an id. An empty `direction` is still written as "". `extra` is
// applied last, so it can add fields or override the ones set here.
Json entry(const std::string& id, const std::string& direction, const std::string& source, const std::string& translated,
           Json extra = Json::object()) {
    Json e = {{"direction", direction}, {"source_text", source}, {"translated_text", translated}};
    if (!id.empty()) e["id"] = id;
    for (auto& [key, value] : extra.items()) e[key] = value;
    return e;
}

// The transcript is written after `extra_metadata` is copied, so it wins over a "transcript" key
// given there.
CallDto with_transcript(Json transcript, Json extra_metadata = Json::object()) {
    Json metadata = extra_metadata;
    metadata["transcript"] = std::move(transcript);
    return call_with({{"metadata", metadata}});
}

}  // namespace

TEST(CallTexts, LanguagesModesStatesAndDurations) {
    const std::pair<const char*, const char*> languages[] = {
        // One name per language, whether the server's Russian name, a code or another name came.
        {"Русский", "Русский"},
        {"Немецкий", "Немецкий"},
        {"Английский", "Английский"},
        {"en", "Английский"},
        {"RU_ru", "Русский"},
        {"ru-RU", "Русский"},
        {"sk", "Словацкий"},
        {"bg", "Болгарский"},
        {"Deutsch", "Немецкий"},
        {"SLOVAK", "Словацкий"},
        {"", "—"},
        {"  ", "—"},
        {" Uk_UA ", "Украинский"},
        {"italian", "Итальянский"},
        {"Klingon", "Klingon"}};
    // Lookup has to ignore case, surrounding blanks and a region after "_" or "-": " Uk_UA " ends
    // as Украинский. A name it does not know comes back as it was given, as Klingon does, while an
    // empty or blank one becomes a dash. The streamed value names the row that failed.
    for (const auto& [value, label] : languages) EXPECT_EQ(call_language_label(value).toStdString(), label) << value;

    // One call is put through two functions that differ on purpose: the window repeats a mode it
    // does not know as the server spelled it ("ai_live"), while the page turns the same value into
    // "AI Live".
    struct ModeCase {
        Json extra;
        const char* window;
        const char* page;
    };
    // The mode may come from the conversation, from the metadata, or from the metadata's requested
    // mode. Each row fills just one of these places, so the table does not settle which wins when
    // several are set.
    const ModeCase modes[] = {
        {Json{{"conversation", {{"translation_mode", "real_time"}}}}, "Realtime", "Realtime"},
        {Json{{"conversation", {{"translation_mode", "Classic"}}}}, "Classic", "Classic"},
        {Json{{"conversation", {{"translation_mode", "ai_live"}}}}, "ai_live", "AI Live"},
        {Json{{"metadata", {{"translation_mode", "real-time"}}}}, "Realtime", "Realtime"},
        {Json{{"metadata", {{"requested_translation_mode", "AI-Live"}}}}, "AI-Live", "AI Live"},
        {Json::object(), "—", "—"},
    };
    for (const auto& m : modes) {
        const CallDto call = call_with(m.extra);
        EXPECT_EQ(call_window_mode_text(call).toStdString(), m.window) << m.extra.dump();
        EXPECT_EQ(CallsPage::call_translation_mode(call).toStdString(), m.page) << m.extra.dump();
    }

    // Known states have fixed labels, an unknown one passes through unchanged, and only an empty
    // one reads "Unknown". The phase line differs: for an unknown state it falls back to a general
    // sentence and does not show the raw word.
    EXPECT_EQ(call_state_label("active"), "Connected");
    EXPECT_EQ(call_state_label("paused"), "On Hold");
    EXPECT_EQ(call_state_label("ringing"), "ringing");
    EXPECT_EQ(call_state_label(""), "Unknown");
    EXPECT_EQ(call_phase_text("mystery"), "Updating call state…");

    // The hours part appears only when there is a full hour: 3723 is 1 * 3600 + 2 * 60 + 3, so it
    // reads 01:02:03, while 59 stays in the short form. A negative count is shown as zero.
    EXPECT_EQ(call_duration_text(59), "00:59");
    EXPECT_EQ(call_duration_text(3723), "01:02:03");
    EXPECT_EQ(call_duration_text(-5), "00:00");
    // With both ends known the result is their difference, 09:30:00 to 10:32:03, or 3723 seconds.
    // The current time passed in must not affect it.
    const CallDto ended = call_with({{"started_at", "2026-03-01T09:30:00+00:00"}, {"ended_at", "2026-03-01T10:32:03+00:00"}});
    EXPECT_EQ(call_duration_seconds(ended, utc_now()), 3723);
    const CallDto mixed = call_with({{"started_at", "2026-03-01T09:30:00+00:00"}, {"ended_at", "2026-03-01T10:32:03"}});
    EXPECT_EQ(call_duration_seconds(mixed, utc_now()), 0);  // a zone and none cannot be subtracted
    // This call has `created_at` but no `started_at`, and creation alone does not start the clock.
    EXPECT_EQ(call_duration_seconds(call_with({}), utc_now()), 0);
}

TEST(CallsPageOptions, ReadSortAndLabelDialOptions) {
    const Json items = Json::parse(R"([
        {"sip_account_id": "not-a-uuid", "name": "Broken"},
        "not an object",
        {"sip_account_id": "00000000-0000-4000-8000-000000000001", "name": "beta", "username": "b2", "status": "active",
         "registration_state": "registering", "is_registered": false},
        {"sip_account_id": "00000000-0000-4000-8000-000000000002", "name": "Beta", "username": "a1", "status": "ACTIVE",
         "registration_state": "offline", "is_registered": false},
        {"sip_account_id": "00000000-0000-4000-8000-000000000003", "name": "zeta", "username": "", "status": "active",
         "registration_state": "registered", "is_registered": true},
        {"sip_account_id": "00000000-0000-4000-8000-000000000004", "name": "", "username": "u", "status": "suspended",
         "is_registered": false}
    ])");
    // Of the six items, the one with a malformed account id and the bare string give no option,
    // and they must not stop the rest from being read. Four remain.
    std::vector<CallDialOption> options;
    for (const Json& item : items) {
        if (auto option = CallDialOption::from_item(item)) options.push_back(*option);
    }
    ASSERT_EQ(options.size(), 4u);
    const auto sorted = CallsPage::sorted_options(options);
    std::vector<std::string> names;
    for (const auto& o : sorted) names.push_back(o.name + "/" + o.username);
    // The registered line comes first although "zeta" would be last by name. The others follow by
    // name, where the option without a name uses its account id and so sorts ahead of "Beta". An
    // empty username is held as a dash.
    EXPECT_EQ(names, (std::vector<std::string>{"zeta/—", "00000000-0000-4000-8000-000000000004/u", "Beta/a1", "beta/b2"}));
    std::vector<std::string> labels;
    for (const auto& o : sorted) labels.push_back(CallsPage::registration_label(o).toStdString());
    // Labels are in the sorted order above. The second is taken from the account's status, as that
    // item has no registration state; the active accounts show their registration instead, whether
    // the status is written "active" or "ACTIVE".
    EXPECT_EQ(labels, (std::vector<std::string>{"Registered", "Suspended", "Offline", "Registering"}));
}

TEST(CallConversationPanel, ShowsEachFinishedUtteranceOnce) {
    CallConversationPanel panel;
    // A partial entry never shows; texts filled in later show once.
    panel.sync_from_call(with_transcript(Json::array(
        {entry("operator_to_client:realtime-live:1", "operator_to_client", "Привет", "Hallo", {{"partial", true}}),
         entry("client_to_operator:realtime-translate:1", "client_to_operator", "Guten Tag", "")})));
    // The first entry is partial and the second has no translation yet. The second id comes back
    // below with its text filled in and must then show, so an entry that was held back may not be
    // remembered as already shown.
    EXPECT_EQ(panel.card_count(), 0);

    panel.sync_from_call(with_transcript(Json::array(
        {entry("operator_to_client:realtime-translate:1", "operator_to_client", " Привет ,  мир ", "Hallo Welt"),
         entry("client_to_operator:realtime-translate:1", "client_to_operator", "Guten Tag", "Добрый день",
               {{"timestamp", "2026-03-01T09:30:00Z"}})})));
    ASSERT_EQ(panel.card_count(), 2);
    EXPECT_EQ(panel.status_label()->text(), "Транскрипт синхронизирован • слушаю…");
    const QStringList customer = panel.card_texts(1);
    // The expected time goes through the same conversion to local time, so the check holds in
    // whatever time zone the test runs.
    const QString local = QDateTime::fromString("2026-03-01T09:30:00Z", Qt::ISODate).toLocalTime().toString("HH:mm");
    EXPECT_EQ(customer.at(0), QStringLiteral("Customer  •  Немецкий  •  ") + local);
    EXPECT_EQ(customer.at(1), "Guten Tag");
    // The client speaks the call's target language, so the translation of a client card is in its
    // source language.
    EXPECT_EQ(customer.at(2), "Translation (Русский)");
    // Outer blanks are dropped and inner runs shrink to one space, but the space before the comma
    // stays. The repeated sentence below relies on this to match the card.
    EXPECT_EQ(panel.card_texts(0).at(1), "Привет , мир");

    // The same sentence again under another id, an entry without an id seen twice, and one differing
    // in a word.
    const Json later = Json::array(
        {entry("operator_to_client:realtime-translate:2", "operator_to_client", "Привет , мир", "Hallo Welt"),
         entry("", "", "Ещё раз", "Noch einmal", {{"speaker_role", "operator"}}),
         entry("", "", "Ещё раз", "Noch einmal", {{"speaker_role", "operator"}}),
         entry("client_to_operator:realtime-translate:2", "", "Guten Tag!", "Добрый день", {{"speaker_role", "Customer"}})});
    // Four entries add only two cards: the first repeats card 0, the two without an id are equal
    // and count once, and "Guten Tag!" differs from "Guten Tag". That makes 2 + 2 = 4, and the
    // second sync with the same list adds none.
    panel.sync_from_call(with_transcript(later));
    panel.sync_from_call(with_transcript(later));
    ASSERT_EQ(panel.card_count(), 4);
    EXPECT_TRUE(panel.card_texts(3).at(0).startsWith("Customer"));
}

TEST(CallConversationPanel, ALiveClientCardKeepsTheSameTranscriptEntryFromShowingAgain) {
    CallConversationPanel panel;
    // An empty transcript adds no card but hands the panel the call, whose target language is the
    // one named on the live card below.
    panel.sync_from_call(with_transcript(Json::array()));
    panel.on_recognized_text("  Как дела ");
    EXPECT_EQ(panel.status_label()->text(), "Распознано: Как дела");
    EXPECT_TRUE(panel.on_translated_text(" Wie geht es "));
    ASSERT_EQ(panel.card_count(), 1);
    EXPECT_EQ(panel.card_texts(0).at(1), "Как дела");
    EXPECT_EQ(panel.card_texts(0).at(2), "Translation (Немецкий)");
    EXPECT_FALSE(panel.on_translated_text("   "));
    // The recognised text was used up by the first card, so a translation arriving without a new
    // one gets a placeholder as its source and does not repeat "Как дела".
    EXPECT_TRUE(panel.on_translated_text("Ohne Quelle"));
    EXPECT_EQ(panel.card_texts(1).at(1), "Speech recognized");

    // Neither id has been seen before, so the first entry can be matched to the live card only by
    // its content.
    panel.sync_from_call(with_transcript(Json::array(
        {entry("operator_to_client:realtime-translate:1", "operator_to_client", "Как дела", "Wie geht es"),
         entry("operator_to_client:realtime-translate:2", "operator_to_client", "Как дела?", "Wie geht es")})));
    EXPECT_EQ(panel.card_count(), 3);  // the first was already shown; the second differs
}

TEST(CallConversationPanel, TheStatusLineFollowsTheLatestLiveTranslation) {
    CallConversationPanel panel;
    // The client's side has the later `updated_at`, 09:30:02 against 09:30:01, so it sets the
    // status line. Its translation is blank, which is why the line speaks of recognition and shows
    // no text.
    const Json live = {{"operator_to_client", {{"direction", "operator_to_client"}, {"updated_at", "2026-03-01T09:30:01Z"},
                                               {"translated_text", "Hallo"}}},
                       {"client_to_operator", {{"direction", "client_to_operator"}, {"updated_at", "2026-03-01T09:30:02Z"},
                                               {"translated_text", " "}}}};
    panel.sync_from_call(call_with({{"metadata", {{"live_translation", live}}}}));
    EXPECT_EQ(panel.status_label()->text(), "● LIVE • Клиент: распознаю речь…");
    panel.sync_from_call(call_with({{"metadata", {{"live_translation", Json::object()}}}}));
    EXPECT_EQ(panel.status_label()->text(), "● LIVE • Клиент: распознаю речь…");  // kept
    // A snapshot that adds cards ends with the synchronised text.
    panel.sync_from_call(call_with(
        {{"metadata",
          {{"live_translation", live},
           {"transcript", Json::array({entry("a", "operator_to_client", "Да", "Ja")})}}}}));
    EXPECT_EQ(panel.status_label()->text(), "Транскрипт синхронизирован • слушаю…");

    EXPECT_EQ(CallConversationPanel::transcript_time("nonsense").date(), QDate::currentDate());
    // A time without a zone is taken as local and keeps its hour, unlike the "Z" time in the card
    // header test, which is converted.
    EXPECT_EQ(CallConversationPanel::transcript_time("2026-03-01T09:30:00").toString("HH:mm"), "09:30");
}

// A load that fails keeps what the page had and says why: a refused dial-options request still loads
// the calls through the error path; an answer of an unexpected shape names the format.
TEST(CallsPageLoads, ARefusedOrMisshapenAnswerShowsItsBoxAndKeepsTheLastGoodLoad) {
    MessageBoxRecording boxes;
    // Atomic because the peer may call the handler on another thread than the one that changes the
    // round.
    std::atomic<int> round{0};
    const std::string good_call = call_with({}).call_id.to_string();
    ScriptedHttpPeer peer([&](const RecordedHttpRequest& request) {
        const bool options = request.target == "/api/v1/calls/dial-options";
        switch (round.load()) {
            case 0:  // a good load
                return options ? PeerAction::json(200, R"({"items":[{"sip_account_id":"00000000-0000-4000-8000-000000000001",
                                  "name":"Line","username":"u","status":"active","is_registered":true}],"total":1})")
                               : PeerAction::json(200, R"([{"call_id":")" + good_call +
                                                           R"(","created_at":"2026-03-01T09:30:00+00:00","state":"active"}])");
            case 1:  // the dial options refused
                return options ? PeerAction::json(500, R"({"message":"Registry is down."})")
                               : PeerAction::json(200, "[]");
            default:  // a call without its id
                return options ? PeerAction::json(200, R"({"items":[],"total":0})")
                               : PeerAction::json(200, R"([{"state":"active"}])");
        }
    });
    // The constructor does the first load itself: the checks below find a call and an account
    // before any reload().
    CallsPage page(std::make_shared<BackendClient>(peer.base_url(), 5.0, std::string("token-1")),
                   Uuid::parse("00000000-0000-4000-8000-0000000000aa"));
    ASSERT_TRUE(boxes->shown.empty());
    ASSERT_EQ(page.calls().size(), 1u);
    ASSERT_EQ(page.account_list()->count(), 1);

    // The round must change before reload(), since both requests of that load are answered by it.
    round = 1;
    page.reload();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].title, "Не удалось обновить Calls.");
    EXPECT_EQ(boxes->shown[0].text, "Registry is down.\n\nHTTP 500");
    EXPECT_EQ(page.account_list()->count(), 1);  // the options of the last good load stay
    EXPECT_TRUE(page.calls().empty());             // the calls were loaded again by the error path
    EXPECT_EQ(page.details()->text(), "Звонков пока нет.");
    EXPECT_TRUE(page.refresh_button()->isEnabled());

    round = 2;
    // Emptied so that the count and index 0 below refer to this load's box alone.
    boxes->shown.clear();
    page.reload();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, "critical");
    EXPECT_EQ(boxes->shown[0].title, "Calls");
    // Only the opening is compared, as what follows the blank line is the detail of the particular
    // error.
    EXPECT_TRUE(boxes->shown[0].text.startsWith("Backend вернул данные в неожиданном формате.\n\n"))
        << boxes->shown[0].text.toStdString();
    EXPECT_TRUE(page.number_field()->isEnabled());
}
