/*
 * Checks the records that DtoMapper makes from a call session or a CallManager, by comparing the
 * JSON from to_dict() with exact values. Most tests build a phone call on a clock they control,
 * drive it through the session or a CallService, map it, and then read keys, times, durations or
 * counts. Moving the clock between two steps is what gives those steps different timestamps. The
 * last test skips the mapper and constructs records directly, to pin the messages thrown for
 * invalid values.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/calls/call_records.hpp"
#include "common/errors.hpp"
#include "common/time.hpp"
#include <functional>
#include "domain/call/call_service.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::domain;
using quorvel::testing::error_message;
using quorvel::testing::FixedClock;

namespace {

// Keys come back in the object's iteration order, so comparing the result with a vector checks
// order as well as presence, and an extra key fails too.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Builds a call that has not started connecting. The call takes its timestamps from the given
// clock, so a test that advances the clock after this moves the later timestamps. The profile,
// number and metadata values are repeated in the tests' expectations and must change together with
// them.
CallSessionPtr phone_call(const WallClock& clock) {
    return std::make_shared<CallSession>(
        CallSessionFields{
            .profile = UserProfile::create("Anna", "ru", "en", "realtime"),
            .conversation = std::make_shared<ConversationSession>(TranslationMode::REALTIME),
            .origin = CallOrigin::phone,
            .telephony_context = CallTelephonyContext::create_outbound(Uuid::random_v4(), Uuid::random_v4(),
                                                                       Uuid::random_v4(), "+421900123456"),
            .metadata = Json{{"source", "desk"}},
        },
        clock);
}

TEST(CallRecords, ACallReadsWithItsKeysInOrderAndItsNestedRecords) {
    FixedClock clock;
    const auto call = phone_call(clock);
    call->start_connecting();
    const Json json = DtoMapper().to_call_dto(*call).to_dict();

    // This is the whole key list in order, so adding, removing or moving a field of the record
    // breaks the test.
    EXPECT_EQ(keys_of(json),
              (std::vector<std::string>{"call_id", "state", "user", "conversation", "source_language",
                                        "target_language", "direction", "created_at", "connecting_at", "connected_at",
                                        "started_at", "paused_at", "ended_at", "duration_seconds", "failure_reason",
                                        "metadata", "telephony"}));
    EXPECT_EQ(json["state"], "connecting");
    EXPECT_EQ(keys_of(json["user"]), (std::vector<std::string>{"user_id", "user_name"}));
    EXPECT_EQ(json["user"]["user_name"], "Anna");
    EXPECT_EQ(keys_of(json["conversation"]),
              (std::vector<std::string>{"conversation_id", "state", "translation_mode", "statistics"}));
    EXPECT_EQ(json["conversation"]["translation_mode"], "realtime");
    // The profile holds the codes "ru" and "en"; the record shows display names in Russian, and
    // direction joins those two names with an arrow.
    EXPECT_EQ(json["source_language"], "Русский");
    EXPECT_EQ(json["target_language"], "Английский");
    EXPECT_EQ(json["direction"], "Русский → Английский");
    // A connecting phone call: no transport id yet, never active, so no duration.
    EXPECT_TRUE(json["telephony"]["transport_call_id"].is_null());
    EXPECT_EQ(json["telephony"]["remote_number"], "+421900123456");
    EXPECT_TRUE(json["started_at"].is_null());
    EXPECT_EQ(json["duration_seconds"], 0.0);
    // JSON number comparison treats 0 and 0.0 as equal, so the check above would also pass for an
    // integer; this one pins the type.
    EXPECT_TRUE(json["duration_seconds"].is_number_float());
    EXPECT_FALSE(json.contains("participants"));
    // The session was created with origin set to phone, yet that stays out of the record.
    EXPECT_FALSE(json.contains("origin"));
}

TEST(CallRecords, TimesAreUtcWithMicrosecondsUnlessTheFractionIsZero) {
    FixedClock clock;
    clock.set(parse_iso("2026-03-01T09:15:00+00:00").instant);
    const auto call = phone_call(clock);
    // The 250 ms step falls between creation and connecting, so one call shows both forms:
    // created_at has no fraction, while connecting_at carries six digits, .250000.
    clock.advance(std::chrono::milliseconds(250));
    call->start_connecting();
    const Json json = DtoMapper().to_call_dto(*call).to_dict();
    EXPECT_EQ(json["created_at"], "2026-03-01T09:15:00+00:00");
    EXPECT_EQ(json["connecting_at"], "2026-03-01T09:15:00.250000+00:00");
}

// Expected duration: 10 s active + 5 s paused + 3 s active = 18 s.
TEST(CallRecords, DurationRunsFromTheFirstActivationThroughPausesToTheEnd) {
    FixedClock clock;
    const auto call = phone_call(clock);
    CallService service(call);
    service.start();
    clock.advance(std::chrono::seconds(10));
    service.pause();
    clock.advance(std::chrono::seconds(5));
    service.resume();
    clock.advance(std::chrono::seconds(3));
    service.complete();
    // Time passing after completion must not count; a duration measured up to the present would
    // read 118 here.
    clock.advance(std::chrono::seconds(100));
    EXPECT_DOUBLE_EQ(DtoMapper().to_call_dto(*call).to_dict()["duration_seconds"].get<double>(), 18.0);
}

TEST(CallRecords, ARecordIsASnapshotThatNoCallerCanChange) {
    FixedClock clock;
    const auto call = phone_call(clock);
    // The record is taken before the call changes, so it must keep state "created" and source
    // "desk" whatever happens to the live session afterwards.
    const CallDto record = DtoMapper().to_call_dto(*call);
    call->set_metadata("source", "changed");
    CallService(call).start();

    // Editing nested objects in one to_dict() result must not reach the record, which the second
    // to_dict() below confirms.
    Json copy = record.to_dict();
    copy["metadata"]["source"] = "tampered";
    copy["telephony"]["company_id"] = "tampered";

    const Json again = record.to_dict();
    EXPECT_EQ(again["state"], "created");
    EXPECT_EQ(again["metadata"]["source"], "desk");
    EXPECT_NE(again["telephony"]["company_id"], "tampered");
}

// Neither a telephony context nor a clock is passed here, unlike in phone_call.
TEST(CallRecords, ALegacyCallHasNoTelephony) {
    const auto call = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Walk-in", "sk", "de"),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC),
    });
    EXPECT_TRUE(DtoMapper().to_call_dto(*call).to_dict()["telephony"].is_null());
}

TEST(CallRecords, SummaryCountsTheLiveRegistry) {
    FixedClock clock;
    CallManager manager;
    std::vector<CallSessionPtr> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(phone_call(clock));
        manager.register_call(calls.back(), std::make_shared<CallService>(calls.back()));
    }
    // Calls that are registered but not started count in the total and in no category, so the
    // categories may add up to less than calls_count.
    EXPECT_EQ(DtoMapper().to_call_summary_dto(manager).to_dict(),
              (Json{{"calls_count", 3}, {"active_calls_count", 0}, {"paused_calls_count", 0},
                    {"finished_calls_count", 0}}));
    // Leaves one call in each category: the first active, the second paused and no longer counted
    // as active, the third finished but still registered, so the total stays 3.
    manager.get_service(calls[0]->call_id())->start();
    manager.get_service(calls[1]->call_id())->start();
    manager.get_service(calls[1]->call_id())->pause();
    manager.get_service(calls[2]->call_id())->start();
    manager.get_service(calls[2]->call_id())->complete();
    EXPECT_EQ(DtoMapper().to_call_summary_dto(manager).to_dict(),
              (Json{{"calls_count", 3}, {"active_calls_count", 1}, {"paused_calls_count", 1},
                    {"finished_calls_count", 1}}));
}

TEST(CallRecords, RecordInvariantsAreCheckedWhenARecordIsMade) {
    struct Case {
        // Construction is deferred so that the exception is thrown inside error_message, not while
        // the table is being built.
        std::function<void()> make;
        std::string message;
    };
    const UserDto user("u-1", "Anna");
    const ConversationDto conversation("c-1", "active", "classic", Json::object());
    // Wraps one change to an otherwise valid set of fields, so the message can be traced to that
    // change. The returned closure holds its own copies of user, conversation and change, and
    // builds fresh fields on each run.
    const auto call_with = [&](auto change) {
        return [=] {
            CallDtoFields fields{.call_id = "id", .state = "active", .user = user, .conversation = conversation,
                                 .source_language = "Русский", .target_language = "Английский",
                                 .direction = "Русский → Английский", .created_at = "2026-01-01T00:00:00+00:00"};
            change(fields);
            CallDto{fields};
        };
    };
    // Blank text is refused like empty text. Optional fields such as paused_at may be left unset,
    // as the other cases do, but not set to a blank. In the last case 1 + 1 + 1 = 3 exceeds a
    // total of 2.
    const std::vector<Case> cases = {
        {[] { UserDto("  ", "Anna"); }, "user_id cannot be empty."},
        {[] { ConversationDto("c", "active", " ", Json::object()); }, "translation_mode cannot be empty."},
        {call_with([](CallDtoFields& f) { f.direction = ""; }), "direction cannot be empty."},
        {call_with([](CallDtoFields& f) { f.paused_at = " "; }), "paused_at cannot be an empty string."},
        {call_with([](CallDtoFields& f) { f.failure_reason = ""; }), "failure_reason cannot be an empty string."},
        {call_with([](CallDtoFields& f) { f.duration_seconds = -0.5; }), "duration_seconds cannot be negative."},
        {[] { CallSummaryDto(2, -1, 0, 0); }, "active_calls_count cannot be negative."},
        {[] { CallSummaryDto(2, 1, 1, 1); }, "Categorized call counts cannot exceed calls_count."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_message<ValueError>(c.make), c.message);
    // The boundary is allowed: three categorized calls out of three.
    EXPECT_NO_THROW(CallSummaryDto(3, 1, 1, 1));
}

}  // namespace
