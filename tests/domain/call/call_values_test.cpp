/*
 * Table-driven checks of the value types that turn written text into a call state, a call origin
 * or a call ID. The tests feed several spellings to from_value or restore, compare the results
 * with a constant or a freshly created ID, and then pin the exact refusal text through
 * EXPECT_ERROR. No state is shared between the tests, so they can run in any order.
 */
#include "domain/call/call_id.hpp"
#include "domain/call/call_origin.hpp"
#include "domain/call/call_state.hpp"

#include "common/text.hpp"
#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;

TEST(CallState, ReadsEnglishAndRussianNames) {
    struct Case {
        const char* text;
        CallState expected;
    } cases[] = {
        {"new", CallState::created},           {" Созданный ", CallState::created},
        {"CONNECTION", CallState::connecting}, {"соединение", CallState::connecting},
        {"Подключён", CallState::connected},   {"соединен", CallState::connected},
        {"active", CallState::active},         {"АКТИВНЫЙ", CallState::active},
        {"Pause", CallState::paused},          {"пауза", CallState::paused},
        {"finished", CallState::completed},    {"ЗАВЕРШЁН", CallState::completed},
        {"closed", CallState::completed},      {"error", CallState::failed},
        {"неудачный", CallState::failed},
    };
    // The input is streamed into the failure message because every row fails on the same source
    // line.
    for (const auto& c : cases) EXPECT_EQ(CallState::from_value(c.text), c.expected) << c.text;
}

TEST(CallState, PredicatesAndRefusals) {
    for (CallState state : {CallState::created, CallState::connecting, CallState::connected, CallState::active,
                            CallState::paused, CallState::completed, CallState::failed}) {
        // The text from value() must parse back to the same state, so output of one side is
        // accepted input of the other.
        EXPECT_EQ(CallState::from_value(state.value()), state);
        EXPECT_EQ(state.is_terminal(), state.is_completed() || state.is_failed()) << state.value();
    }
    EXPECT_ERROR(CallState::from_value(" \t"), ValueError, "Call state cannot be empty.");
    // The message quotes the input as given, so the trailing space stays although matching strips
    // it.
    EXPECT_ERROR(CallState::from_value("Done "), ValueError,
                 "Unknown call state: 'Done '. Available states: created, connecting, connected, active, paused, "
                 "completed, failed.");
    // Only stripping and case folding: a hyphenated form is not another spelling.
    EXPECT_THROW(CallState::from_value("fail-ed"), ValueError);
}

// Underscores, hyphens and runs of spaces count as one separator here, so "http - api" and "REST
// API" both reach api.
TEST(CallOrigin, NormalisesSeparatorsBeforeLookup) {
    struct Case {
        const char* text;
        CallOrigin expected;
    } cases[] = {
        {"Desktop_App ", CallOrigin::desktop},
        {"desktop  app", CallOrigin::desktop},
        {"Настольное приложение", CallOrigin::desktop},
        {"Web_Client", CallOrigin::browser},
        {"веб-клиент", CallOrigin::browser},
        {"SIP", CallOrigin::phone},
        {"Telephony", CallOrigin::phone},
        {"telegram_bot", CallOrigin::telegram},
        {"TG", CallOrigin::telegram},
        {"REST API", CallOrigin::api},
        {"http - api", CallOrigin::api},
    };
    for (const auto& c : cases) EXPECT_EQ(CallOrigin::from_value(c.text), c.expected) << c.text;
    EXPECT_TRUE(CallOrigin(CallOrigin::phone).is_phone());
    EXPECT_EQ(CallOrigin(CallOrigin::telegram).value(), "telegram");
    // Text made only of separators and blanks is reported as empty, not as an unknown origin.
    EXPECT_ERROR(CallOrigin::from_value(" _ - "), ValueError, "Call origin cannot be empty.");
    EXPECT_ERROR(CallOrigin::from_value("fax"), ValueError,
                 "Unknown call origin: 'fax'. Available origins: desktop, browser, phone, telegram, api.");
}

TEST(CallId, RestoresAnyWrittenFormToTheCanonicalText) {
    CallId id = CallId::create();
    EXPECT_EQ(id.value().version(), 4);
    std::string canonical = id.as_string();
    EXPECT_EQ(canonical.size(), 36u);
    // Upper case, 32 bare hex digits, surrounding whitespace and braces must all lead back to the
    // same ID.
    for (const std::string& form :
         {canonical, text::upper(canonical), id.value().hex(), " \t" + canonical + "\n", "{" + canonical + "}"}) {
        EXPECT_EQ(CallId::restore(form), id) << form;
    }
    EXPECT_EQ(CallId::restore(id.value()), id);
    EXPECT_ERROR(CallId::restore("   "), ValueError, "Call ID cannot be empty.");
    EXPECT_ERROR(CallId::restore("1234"), ValueError, "Call ID must contain a valid UUID.");
}
