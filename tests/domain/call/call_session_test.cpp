/*
 * Pins the call state machine, the timestamps and duration it records, and the way a session is
 * written to a dictionary and restored from one. Sessions run on a manual clock, so time moves
 * only by explicit advances and expected instants can be computed exactly. Two tables run through
 * every state, once against the session's own transitions and once against CallService, which
 * drives the same session with more tolerant commands. A session also steers its conversation:
 * pausing, activating and ending the call carry over, and some queries require both to be active.
 * The last test has threads write metadata, change state and read snapshots of one session
 * together.
 */
#include "domain/call/call_session.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "domain/call/call_components.hpp"
#include "domain/call/call_service.hpp"
#include "tests/domain/call/call_session_fixture.hpp"
#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::domain::testing::at;
using quorvel::domain::testing::CallFixture;
using std::chrono::seconds;

namespace {

// Lists the seven states for tests that loop over them. A new state has to be added here and to
// the rows of the tables below, since nothing derives them from the enumeration.
const CallState kAllStates[] = {CallState::created, CallState::connecting, CallState::connected, CallState::active,
                                CallState::paused,  CallState::completed,  CallState::failed};

// Shared by the session's transitions and by replace_profile once a call is completed or failed.
const char* const kFinished = "Finished call cannot be changed.";

// What an operation does from one state: the state it leads to, or the StateError it raises.
struct Outcome {
    // A present value means the operation must succeed and end in that state, and error is then
    // unused. An empty value means it must raise a StateError with exactly that text.
    std::optional<CallState> to;
    std::string error;
};
// Together with refused, this lets a table row read as state and result without spelling out the
// two fields.
Outcome to(CallState state) {
    return {state, ""};
}
Outcome refused(std::string message) {
    return {std::nullopt, std::move(message)};
}

using Row = std::map<CallState::Value, Outcome>;

// Runs each named operation from each starting state in its row. The outer key of the table must
// exist in operations, because at() throws for an unknown name. A starting state left out of a row
// is silently not tested, so rows should list all seven.
void check_table(CallFixture& f, const std::map<std::string, std::function<void(CallSession&)>>& operations,
                 const std::map<std::string, Row>& table) {
    for (const auto& [name, row] : table) {
        for (const auto& [from, outcome] : row) {
            // Each cell gets a new session, so an operation that changed state cannot influence
            // the next cell. The fixture also gives that session its own conversation.
            auto session = f.session_in(from);
            Json before = session->to_dict();
            // The clock moves after the snapshot, so a timestamp written by mistake would differ
            // from the old one by at least five seconds and fail the comparison.
            f.clock.advance(seconds(5));
            // Adds the operation and the starting state to failures inside this block, since the
            // assertions themselves are the same for all cells.
            SCOPED_TRACE(name + " from " + std::string(CallState(from).value()));
            if (outcome.to) {
                EXPECT_NO_THROW(operations.at(name)(*session));
                EXPECT_EQ(session->state(), *outcome.to);
                // The duration is taken from the new dictionary because it runs with the clock. An
                // active session from the fixture starts at 0 seconds and reads 5 after the
                // advance, although nothing in it was changed.
                if (*outcome.to == from) {
                    // A tolerated repeat changes nothing, not even a timestamp.
                    before["duration_seconds"] = session->to_dict()["duration_seconds"];
                    EXPECT_EQ(session->to_dict(), before);
                }
            } else {
                // Both the exception type and its text are compared, so a refusal for the wrong
                // reason fails as well.
                EXPECT_ERROR(operations.at(name)(*session), StateError, outcome.error);
                Json after = session->to_dict();
                // Here the old duration is put into the new dictionary, which serves the same
                // purpose: a paused session goes from 1 to 6 seconds merely because time passed.
                after["duration_seconds"] = before["duration_seconds"];
                EXPECT_EQ(after, before) << "a refused operation changed the session";
            }
        }
    }
}

// Session and service agree on how a call ends.
const Row kCompleteRow = {{CallState::created, to(CallState::completed)},
                          {CallState::connecting, to(CallState::completed)},
                          {CallState::connected, to(CallState::completed)},
                          {CallState::active, to(CallState::completed)},
                          {CallState::paused, to(CallState::completed)},
                          {CallState::completed, to(CallState::completed)},
                          {CallState::failed, refused("Failed call cannot be completed.")}};
// The first ending wins. A completed call cannot turn into a failed one, nor the reverse, while
// repeating the same ending is tolerated.
const Row kFailRow = {
    {CallState::created, to(CallState::failed)},   {CallState::connecting, to(CallState::failed)},
    {CallState::connected, to(CallState::failed)}, {CallState::active, to(CallState::failed)},
    {CallState::paused, to(CallState::failed)},    {CallState::completed, refused("Completed call cannot be failed.")},
    {CallState::failed, to(CallState::failed)}};

}  // namespace

TEST(CallSession, NewSessionStartsCreatedAndEmpty) {
    CallFixture f;
    // The fixture supplies a profile and a conversation and nothing else, so the remaining values
    // checked here are defaults.
    auto session = f.new_session();
    EXPECT_EQ(session->state(), CallState::created);
    EXPECT_EQ(session->created_at(), f.clock.now());
    // The optional values are tested together: if one of them were set, the whole expression would
    // be true.
    EXPECT_FALSE(session->connecting_at() || session->connected_at() || session->started_at() || session->paused_at() ||
                 session->ended_at() || session->failure_reason());
    // Without a first activation there is no start to measure from, so the duration is zero and
    // not the age of the session.
    EXPECT_EQ(session->duration_seconds(), 0.0);
    EXPECT_EQ(session->get_metadata(), Json::object());
    EXPECT_TRUE(session->participants().empty());
    EXPECT_TRUE(session->origin().is_desktop());
    EXPECT_EQ(session->call_id().value().version(), 4);
    // Compared by pointer: the session shares the conversation it is given, which is how a change
    // made to one is seen through the other.
    EXPECT_EQ(session->conversation(), f.conversation);
    EXPECT_FALSE(session->is_telephone_call());
    EXPECT_FALSE(session->transport_call_id());
    EXPECT_EQ(session->direction(), "Русский → Немецкий");
    // Two sessions built from the same fields still get different generated ids.
    EXPECT_NE(f.new_session()->call_id(), session->call_id());
}

// The session is strict where the service is lenient: apart from complete and fail, repeating a
// transition is refused. ensure_active sits in the same table although it is a check, because its
// success from active must leave the session unchanged.
TEST(CallSession, EveryStateAgainstEveryTransition) {
    CallFixture f;
    const std::map<std::string, std::function<void(CallSession&)>> operations = {
        {"start_connecting", [](CallSession& s) { s.start_connecting(); }},
        {"mark_connected", [](CallSession& s) { s.mark_connected(); }},
        {"activate", [](CallSession& s) { s.activate(); }},
        {"pause", [](CallSession& s) { s.pause(); }},
        {"complete", [](CallSession& s) { s.complete(); }},
        {"fail", [](CallSession& s) { s.fail("line dropped"); }},
        {"ensure_active", [](CallSession& s) { s.ensure_active(); }},
    };
    // These texts name the state the operation needs. Finished calls get kFinished instead, so
    // that condition is reported ahead of the specific one.
    const std::string not_created = "Only a created call can start connecting.";
    const std::string not_connecting = "Only a connecting call can be marked as connected.";
    const std::string not_activatable = "Only a connected or paused call can be activated.";
    const std::string not_active = "Only an active call can be paused.";
    using S = CallState;
    // Activation is the one forward step with two sources, connected and paused. It serves both
    // the first start and the return from a hold.
    check_table(f, operations,
                {
                    {"start_connecting",
                     {{S::created, to(S::connecting)},
                      {S::connecting, refused(not_created)},
                      {S::connected, refused(not_created)},
                      {S::active, refused(not_created)},
                      {S::paused, refused(not_created)},
                      {S::completed, refused(kFinished)},
                      {S::failed, refused(kFinished)}}},
                    {"mark_connected",
                     {{S::created, refused(not_connecting)},
                      {S::connecting, to(S::connected)},
                      {S::connected, refused(not_connecting)},
                      {S::active, refused(not_connecting)},
                      {S::paused, refused(not_connecting)},
                      {S::completed, refused(kFinished)},
                      {S::failed, refused(kFinished)}}},
                    {"activate",
                     {{S::created, refused(not_activatable)},
                      {S::connecting, refused(not_activatable)},
                      {S::connected, to(S::active)},
                      {S::active, refused(not_activatable)},
                      {S::paused, to(S::active)},
                      {S::completed, refused(kFinished)},
                      {S::failed, refused(kFinished)}}},
                    {"pause",
                     {{S::created, refused(not_active)},
                      {S::connecting, refused(not_active)},
                      {S::connected, refused(not_active)},
                      {S::active, to(S::paused)},
                      {S::paused, refused(not_active)},
                      {S::completed, refused(kFinished)},
                      {S::failed, refused(kFinished)}}},
                    {"complete", kCompleteRow},
                    {"fail", kFailRow},
                    {"ensure_active",
                     {{S::created, refused("Call is not active.")},
                      {S::connecting, refused("Call is not active.")},
                      {S::connected, refused("Call is not active.")},
                      {S::active, to(S::active)},
                      {S::paused, refused("Call is paused.")},
                      {S::completed, refused("Call has already finished.")},
                      {S::failed, refused("Call has already finished.")}}},
                });
}

TEST(CallService, EveryStateAgainstEveryCommand) {
    CallFixture f;
    // Adapts a service command to the signature the table runner expects. The command is captured
    // by value because the parameter is gone by the time the returned function is called.
    auto via_service = [](std::function<void(CallService&)> command) {
        // The session is already owned by the table runner's shared pointer. The pointer made here
        // has a deleter that does nothing, since a default one would destroy the session a second
        // time. It must not outlive the call.
        return [command](CallSession& session) {
            // The service shares the very session, it does not copy it.
            CallService service(std::shared_ptr<CallSession>(&session, [](CallSession*) {}));
            // The service lives for one command, so whatever the table observes afterwards is held
            // by the session and not by the service.
            command(service);
        };
    };
    const std::map<std::string, std::function<void(CallSession&)>> operations = {
        {"start", via_service([](CallService& s) { s.start(); })},
        {"pause", via_service([](CallService& s) { s.pause(); })},
        {"resume", via_service([](CallService& s) { s.resume(); })},
        {"complete", via_service([](CallService& s) { s.complete(); })},
        {"fail", via_service([](CallService& s) { s.fail("line dropped"); })},
    };
    // The service names its commands in its own messages, so these differ from the session's texts
    // for the same states.
    const std::string only_created = "Only a created call can be started.";
    const std::string only_active = "Only an active call can be paused.";
    const std::string only_paused = "Only a paused call can be resumed.";
    using S = CallState;
    // Unlike the session, the service accepts a start or resume of an active call and a pause of a
    // paused one, each without effect. Starting from connecting or connected is refused, even
    // though start itself passes through both.
    check_table(f, operations,
                {
                    {"start",
                     {{S::created, to(S::active)},
                      {S::connecting, refused(only_created)},
                      {S::connected, refused(only_created)},
                      {S::active, to(S::active)},
                      {S::paused, refused(only_created)},
                      {S::completed, refused("Finished call cannot be started.")},
                      {S::failed, refused("Finished call cannot be started.")}}},
                    {"pause",
                     {{S::created, refused(only_active)},
                      {S::connecting, refused(only_active)},
                      {S::connected, refused(only_active)},
                      {S::active, to(S::paused)},
                      {S::paused, to(S::paused)},
                      {S::completed, refused("Finished call cannot be paused.")},
                      {S::failed, refused("Finished call cannot be paused.")}}},
                    {"resume",
                     {{S::created, refused(only_paused)},
                      {S::connecting, refused(only_paused)},
                      {S::connected, refused(only_paused)},
                      {S::active, to(S::active)},
                      {S::paused, to(S::active)},
                      {S::completed, refused("Finished call cannot be resumed.")},
                      {S::failed, refused("Finished call cannot be resumed.")}}},
                    {"complete", kCompleteRow},
                    {"fail", kFailRow},
                });
}

TEST(CallService, StartTakesACreatedCallStraightToActive) {
    CallFixture f;
    auto session = f.new_session();
    CallService service(session);
    // One command performs three transitions. The clock stands still during it, so the connecting,
    // connected and started times are all the same instant.
    service.start();
    EXPECT_TRUE(service.is_active());
    EXPECT_EQ(session->connecting_at(), f.clock.now());
    EXPECT_EQ(session->connected_at(), f.clock.now());
    EXPECT_EQ(session->started_at(), f.clock.now());
    EXPECT_TRUE(f.conversation->is_active());
    // A null session is refused at construction, before a command could dereference it.
    EXPECT_ERROR(CallService(nullptr), TypeError, "call_session must be an instance of CallSession.");
}

TEST(CallSession, TimestampsAreSetOnceAndTheConversationFollows) {
    CallFixture f;
    // The fixture spends one second per step from 09:00:00, so connecting is at :01, connected at
    // :02 and started at :03. The three values differ, which lets a mix-up between them show.
    auto session = f.session_in(CallState::active);
    Instant first_start = *session->started_at();
    Instant connecting = *session->connecting_at();
    Instant connected = *session->connected_at();

    // Two rounds are needed: the second shows that a later pause writes a new time and that
    // returning from it still leaves the first start alone.
    for (int round = 0; round < 2; ++round) {
        f.clock.advance(seconds(10));
        session->pause();
        EXPECT_EQ(session->paused_at(), f.clock.now());
        EXPECT_TRUE(f.conversation->is_paused());
        f.clock.advance(seconds(10));
        session->activate();
        // Activation clears the pause time, so a value here marks a call on hold, or one that
        // ended on hold as below.
        EXPECT_FALSE(session->paused_at());
        EXPECT_TRUE(f.conversation->is_active());
        EXPECT_EQ(session->started_at(), first_start);
    }
    f.clock.advance(seconds(10));
    session->pause();
    // The call is then completed ten seconds later without being resumed, so the pause time and
    // the end time are different instants.
    Instant paused = *session->paused_at();
    f.clock.advance(seconds(10));
    session->complete();
    EXPECT_EQ(session->ended_at(), f.clock.now());
    EXPECT_EQ(session->paused_at(), paused) << "a call that ends on hold keeps its pause time";
    EXPECT_EQ(session->connecting_at(), connecting);
    EXPECT_EQ(session->connected_at(), connected);
    // Ending the call finishes the conversation even from the paused state.
    EXPECT_TRUE(f.conversation->is_finished());

    Instant ended = *session->ended_at();
    f.clock.advance(seconds(10));
    // The repeated completion comes ten seconds later and must not move the end time.
    session->complete();
    EXPECT_EQ(session->ended_at(), ended);
}

TEST(CallSession, DurationRunsFromFirstActivationAndCountsPauses) {
    CallFixture f;
    // The fixture stops before activation, so the thirty seconds that follow are waiting time and
    // count for nothing.
    auto session = f.session_in(CallState::connected);
    f.clock.advance(seconds(30));
    EXPECT_EQ(session->duration_seconds(), 0.0);
    session->activate();
    f.clock.advance(seconds(10));
    EXPECT_DOUBLE_EQ(session->duration_seconds(), 10.0);
    // Pauses stay in the duration: 10 seconds active plus 50 on hold make 60. Code that needs pure
    // talking time cannot use this value.
    session->pause();
    f.clock.advance(seconds(50));
    EXPECT_DOUBLE_EQ(session->duration_seconds(), 60.0);
    session->complete();
    // After completion the duration is measured to the end time, so another 500 seconds leave it
    // at 60.
    f.clock.advance(seconds(500));
    EXPECT_DOUBLE_EQ(session->duration_seconds(), 60.0);
    EXPECT_DOUBLE_EQ(session->to_dict()["duration_seconds"].get<double>(), 60.0);

    // This session uses the conversation that the first one has just finished, and completing it
    // still works. It goes from created to completed with an end time but no start, so its
    // duration stays zero.
    auto never_started = f.new_session();
    f.clock.advance(seconds(5));
    never_started->complete();
    EXPECT_EQ(never_started->state(), CallState::completed);
    EXPECT_FALSE(never_started->started_at());
    EXPECT_EQ(never_started->duration_seconds(), 0.0);
}

TEST(CallSession, DurationIsNeverNegative) {
    CallFixture f;
    // The stored start is 10:00 and the end 09:30, a difference of minus 1800 seconds that must be
    // reported as 0. Restoring is possible because the order of the times is not part of the state
    // rules.
    auto session = CallSession::restore({.profile = f.profile,
                                         .conversation = f.conversation,
                                         .call_id = CallId::create(),
                                         .origin = "desktop",
                                         .state = "completed",
                                         .created_at = "2026-03-01T09:00:00+00:00",
                                         .started_at = "2026-03-01T10:00:00+00:00",
                                         .ended_at = "2026-03-01T09:30:00+00:00"},
                                        f.clock);
    EXPECT_EQ(session->duration_seconds(), 0.0);
}

TEST(CallSession, FailureReasons) {
    CallFixture f;
    auto session = f.session_in(CallState::active);
    // The reason is stored without its surrounding spaces, and failing the call also finishes the
    // conversation.
    session->fail("  lost  ");
    EXPECT_EQ(session->failure_reason(), "lost");
    EXPECT_TRUE(f.conversation->is_finished());
    Instant ended = *session->ended_at();
    f.clock.advance(seconds(3));
    // A second failure three seconds later is accepted but changes neither reason nor end time, so
    // the original cause survives later reports.
    session->fail("another reason");
    EXPECT_EQ(session->failure_reason(), "lost");
    EXPECT_EQ(session->ended_at(), ended);

    // A blank reason is refused in every state, before the state is looked at.
    for (CallState state : kAllStates) {
        // The completed state is the telling case: a proper reason would raise a StateError there,
        // so a ValueError shows that the text was examined first.
        auto s = f.session_in(state);
        EXPECT_ERROR(s->fail(" \n "), ValueError, "Failure reason cannot be empty.") << state.value();
    }
    // The service does not examine the reason of a call that has already failed.
    CallService service(session);
    // The blank text would raise if it reached the session, so the service must return as soon as
    // it sees the failed state.
    EXPECT_NO_THROW(service.fail("   "));
    // With an active call the service does not excuse an empty reason, and the refusal is the same
    // as the session's.
    EXPECT_ERROR(CallService(f.session_in(CallState::active)).fail(""), ValueError, "Failure reason cannot be empty.");
}

// A call counts as active for these queries only when its state and its conversation both agree,
// because either of them can be ended separately.
TEST(CallSession, EnsureActiveAndParticipantQueriesNeedTheConversationToo) {
    CallFixture f;
    auto session = f.session_in(CallState::active);
    auto op = CallParticipant::create("operator", "Olga", "ru");
    auto client = CallParticipant::create("client", "Klaus", "de");
    // Participants are registered with the manager the session holds and then connected directly,
    // since an unconnected speaker would be refused.
    session->participant_manager()->register_participant(op);
    session->participant_manager()->register_participant(client);
    op->connect();
    client->connect();
    // Text and id objects are both accepted by the session, and its answers have the same form as
    // the manager's.
    EXPECT_EQ(session->resolve_speaker(op->participant_id_as_string()), op);
    EXPECT_EQ(session->get_translation_recipients(op->participant_id()), std::vector<CallParticipantPtr>{client});
    EXPECT_EQ(session->get_target_languages(op->participant_id()), std::vector<LanguagePtr>{LanguageRegistry::GERMAN});

    // The session is not told of this and its own state remains active, so the errors below come
    // from checking the conversation anew.
    f.conversation->finish();  // elsewhere, e.g. by the conversation service
    EXPECT_ERROR(session->ensure_active(), StateError, "Conversation has already finished.");
    EXPECT_ERROR(session->resolve_speaker(op->participant_id()), StateError, "Conversation has already finished.");

    // The operator is not registered in this second session, yet the error is about the pause. The
    // state is therefore checked before the participant is looked up.
    auto paused = f.session_in(CallState::paused);
    EXPECT_ERROR(paused->get_translation_recipients(op->participant_id()), StateError, "Call is paused.");
}

TEST(CallSession, ProfileChangesAndLanguageSwap) {
    CallFixture f;
    auto session = f.session_in(CallState::active);
    auto op = CallParticipant::create("operator", "Olga", "ru");
    auto client = CallParticipant::create("client", "Klaus", "de");
    session->participant_manager()->register_participant(op);
    session->participant_manager()->register_participant(client);

    // A swap reverses the profile's direction and exchanges the languages of operator and client.
    // Neither of them is connected here, so the swap depends on registration and an active call,
    // not on connections.
    session->swap_languages();
    EXPECT_EQ(session->direction(), "Немецкий → Русский");
    EXPECT_EQ(session->profile().user(), f.profile.user());
    EXPECT_EQ(op->language(), LanguageRegistry::GERMAN);
    EXPECT_EQ(client->language(), LanguageRegistry::RUSSIAN);

    UserProfile other = UserProfile::create("Oleg", "en", "pl");
    // Replacing the profile changes the user's name and language pair but does not reach into the
    // participants. This is unlike a swap, which keeps the user and changes the participants.
    session->replace_profile(other);
    EXPECT_EQ(session->user_name(), "Oleg");
    EXPECT_EQ(op->language(), LanguageRegistry::GERMAN) << "participants keep their languages";

    session->pause();
    // A swap needs an active call, so a pause already blocks it. Replacing the profile is blocked
    // once the call has finished, and the refusal leaves the previous name in place.
    EXPECT_ERROR(session->swap_languages(), StateError, "Call is paused.");
    session->complete();
    EXPECT_ERROR(session->replace_profile(f.profile), StateError, kFinished);
    EXPECT_EQ(session->user_name(), "Oleg");

    // Without a client the swap is refused and nothing changes.
    auto conversation = std::make_shared<ConversationSession>(TranslationMode::CLASSIC);
    // The solo call needs a conversation of its own: the fixture's was finished when the first
    // session completed, and a finished conversation would make the swap fail before the missing
    // client is noticed.
    auto solo = f.new_session({.profile = f.profile, .conversation = conversation});
    CallService(solo).start();
    solo->participant_manager()->register_participant(CallParticipant::create("operator", "Olga", "ru"));
    // The direction is checked after the error because a swap must not reverse the profile and
    // then stop at the missing participant.
    EXPECT_ERROR(solo->swap_languages(), NotFoundError, "Participant with role 'client' was not found.");
    EXPECT_EQ(solo->direction(), "Русский → Немецкий");
}

TEST(CallSession, TelephonyContextIsAttachedOnceAndItsIdReplaced) {
    CallFixture f;
    // A finished call is used on purpose, as attaching and changing telephony data are not bound
    // to the call's state.
    auto session = f.session_in(CallState::completed);
    EXPECT_ERROR(session->assign_transport_call_id("abc"), StateError, "Call does not have telephony context.");
    auto context =
        CallTelephonyContext::create_outbound(Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4(), "+421900123456");
    session->attach_telephony_context(context);  // allowed in every state
    EXPECT_TRUE(session->is_telephone_call());
    // Even the identical context is refused a second time; the check is whether one is present,
    // not whether it differs.
    EXPECT_ERROR(session->attach_telephony_context(context), StateError, "Call already has telephony context.");
    // Blank text is accepted and means that there is no transport id, unlike the call id, where
    // blank text is an error.
    session->assign_transport_call_id("  ");
    EXPECT_FALSE(session->transport_call_id());
    session->assign_transport_call_id("dialog-1");
    // A later id replaces the earlier one and is trimmed. The remote number read afterwards shows
    // that the rest of the context survives the replacement.
    session->assign_transport_call_id(" dialog-2 ");
    EXPECT_EQ(session->transport_call_id(), "dialog-2");
    EXPECT_EQ(session->telephony_context()->remote_number(), "+421900123456");
}

TEST(CallSession, MetadataIsCopiedInAndOut) {
    CallFixture f;
    Json given = {{"source", "test"}};
    auto session = f.new_session({.profile = f.profile, .conversation = f.conversation, .metadata = given});
    // The session was built from a copy, so this later change must not appear in its metadata.
    given["source"] = "changed";
    session->set_metadata(" note ", {{"nested", 1}});
    Json copy = session->get_metadata();
    // The change is made one level down, which a shallow copy would let through to the session.
    copy["note"]["nested"] = 2;
    EXPECT_EQ(session->get_metadata(), (Json{{"source", "test"}, {"note", {{"nested", 1}}}}));
    // Reading trims the key just as writing does, so the padded and the plain key reach the same
    // entry. The value returned is again a copy.
    Json one = session->get_metadata_value(" note");
    one["nested"] = 3;
    EXPECT_EQ(session->get_metadata_value("note"), (Json{{"nested", 1}}));
    // A missing key gives a null value and no error, so a stored null and an absent entry look the
    // same through this call.
    EXPECT_TRUE(session->get_metadata_value("absent").is_null());
    EXPECT_ERROR(session->set_metadata("   ", 1), ValueError, "Metadata key cannot be empty.");

    session->complete();
    // Metadata stays writable after the call has ended, in contrast to the state and the profile.
    session->set_metadata("restart", true);
    EXPECT_EQ(session->get_metadata()["restart"], true);

    // The constructor refuses an array as metadata and a null conversation with a TypeError,
    // separate from the ValueErrors used for inconsistent states.
    EXPECT_ERROR(f.new_session({.profile = f.profile, .conversation = f.conversation, .metadata = Json::array()}),
                 TypeError, "metadata must be a dictionary.");
    EXPECT_ERROR(f.new_session({.profile = f.profile, .conversation = nullptr}), TypeError,
                 "conversation must be an instance of ConversationSession.");
}

// A session can be constructed directly in any state, so the constructor has to check that the
// fields fit it. Each refused case leaves out or spoils one thing that its state requires.
TEST(CallSession, ConstructionEnforcesTheStateInvariants) {
    CallFixture f;
    // One fixed instant fills whichever times a case needs, since presence is what matters and not
    // the value.
    const Instant t = f.clock.now();
    struct Case {
        // Pairs the fields to construct from with the expected error text.
        CallSessionFields fields;
        std::string error;  // empty: accepted
    };
    auto fields = [&](CallState state) {
        return CallSessionFields{.profile = f.profile, .conversation = f.conversation, .state = state};
    };
    // Starts from the bare fields of a state and applies one edit to a copy, so the cases do not
    // affect each other.
    auto with = [&](CallState state, auto change) {
        CallSessionFields out = fields(state);
        change(out);
        return out;
    };
    // Sets every optional time, including ones the state has no use for, to show that surplus
    // times are accepted.
    auto all_times = [&](CallSessionFields& x) {
        x.connecting_at = x.connected_at = x.started_at = x.paused_at = x.ended_at = t;
    };
    // A state asks for its own timestamp and not for the whole chain: the active case has no
    // connecting time, yet the error names started_at. A failed call also needs a reason, and a
    // blank reason counts as none, which is refused for a failed call and accepted for a created
    // one.
    std::vector<Case> cases = {
        {fields(CallState::connecting), "connecting_at is required for a connecting call."},
        {with(CallState::connected, [&](auto& x) { x.connecting_at = t; }),
         "connected_at is required for a connected call."},
        {with(CallState::active, [&](auto& x) { x.connected_at = t; }),
         "started_at is required for an active or paused call."},
        {with(CallState::paused, [&](auto& x) { x.connected_at = x.started_at = t; }),
         "paused_at is required for a paused call."},
        {fields(CallState::completed), "ended_at is required for a finished call."},
        {with(CallState::failed, [&](auto& x) { x.ended_at = t; }), "failure_reason is required for a failed call."},
        {with(CallState::failed, [&](auto& x) { x.ended_at = t, x.failure_reason = "   "; }),
         "failure_reason is required for a failed call."},
        {with(CallState::completed, [&](auto& x) { x.ended_at = t, x.failure_reason = "oops"; }),
         "failure_reason is allowed only for a failed call."},
        {with(CallState::created, [&](auto& x) { x.failure_reason = "oops"; }),
         "failure_reason is allowed only for a failed call."},
        // Nothing ties the order of the times or the steps taken.
        {with(CallState::paused, all_times), ""},
        {with(CallState::completed, [&](auto& x) { x.ended_at = t - seconds(60); }), ""},
        {with(CallState::created, [&](auto& x) { x.failure_reason = "  "; }), ""},
    };
    for (auto& c : cases) {
        if (c.error.empty()) {
            // The state is printed on failure because accepted cases have no error text to
            // identify them.
            EXPECT_NO_THROW(f.new_session(c.fields)) << CallState(c.fields.state).value();
        } else {
            EXPECT_ERROR(f.new_session(c.fields), ValueError, c.error);
        }
    }
}

TEST(CallSession, DictionaryKeysAndValuesInOrder) {
    CallFixture f;
    // The realtime mode differs from the fixture's classic one, so the translation_mode entry is
    // shown to come from the conversation.
    auto conversation = std::make_shared<ConversationSession>(TranslationMode::REALTIME);
    auto context = CallTelephonyContext::create_outbound(Uuid::parse("11111111-1111-4111-8111-111111111111"),
                                                         Uuid::parse("22222222-2222-4222-8222-222222222222"),
                                                         Uuid::parse("33333333-3333-4333-8333-333333333333"), "100");
    // Fixed ids make the expected text predictable. The conversation generates its own, which is
    // therefore read back below.
    auto session = f.new_session({.profile = f.profile,
                                  .conversation = conversation,
                                  .origin = CallOrigin::phone,
                                  .call_id = CallId::restore("44444444-4444-4444-8444-444444444444"),
                                  .telephony_context = context,
                                  .metadata = {{"microphone_muted", false}}});
    auto client = CallParticipant::create("client", "Klaus", "de");
    session->participant_manager()->register_participant(client);
    // The clock has not moved since creation, so created_at and connecting_at are the same text.
    session->start_connecting();
    // One and a half seconds produce a fraction, which is written with six digits, while whole
    // seconds are written without one.
    f.clock.advance(std::chrono::microseconds(1500000));
    session->mark_connected();
    session->activate();
    // These two seconds after activation are the expected duration of 2.0; the 1.5 seconds spent
    // connecting are not included.
    f.clock.advance(seconds(2));

    // Keys are inserted in the order in which the session must write them, because the final
    // comparison is between dumped texts.
    Json expected = Json::object();
    expected["call_id"] = "44444444-4444-4444-8444-444444444444";
    expected["conversation_id"] = conversation->conversation_id_as_string();
    expected["origin"] = "phone";
    expected["state"] = "active";
    expected["user_id"] = f.profile.user_id();
    expected["user_name"] = "Olga";
    expected["source_language"] = "Русский";
    expected["target_language"] = "Немецкий";
    expected["direction"] = "Русский → Немецкий";
    expected["translation_mode"] = "realtime";
    expected["created_at"] = "2026-03-01T09:00:00+00:00";
    expected["connecting_at"] = "2026-03-01T09:00:00+00:00";
    expected["connected_at"] = "2026-03-01T09:00:01.500000+00:00";
    expected["started_at"] = "2026-03-01T09:00:01.500000+00:00";
    // Times that were not reached appear as null and are not left out, so readers can rely on the
    // key being there.
    expected["paused_at"] = nullptr;
    expected["ended_at"] = nullptr;
    expected["duration_seconds"] = 2.0;
    expected["failure_reason"] = nullptr;
    expected["metadata"] = {{"microphone_muted", false}};
    expected["telephony"] = context.to_dict();
    // Nested parts are built from their own objects' output, so this test fixes where they appear
    // and leaves their content to other tests.
    expected["participants"] = Json::array({client->to_dict()});
    expected["participant_summary"] = session->participant_manager()->get_summary();
    EXPECT_EQ(session->to_dict().dump(), expected.dump());

    // Without a telephony context the key is still written, with null as its value.
    EXPECT_EQ(f.new_session()->to_dict()["telephony"], nullptr);
}

TEST(CallSession, RestoreReadsStoredTextWithAliases) {
    CallFixture f;
    std::string id = "55555555-5555-4555-8555-555555555555";
    // Stored values may be looser than what a session writes: a padded id without hyphens, alias
    // words for origin and state, a time with another offset, and null metadata, which becomes an
    // empty object.
    auto restored = CallSession::restore({.profile = f.profile,
                                          .conversation = f.conversation,
                                          .call_id = " 55555555555545558555555555555555 ",
                                          .origin = "SIP",
                                          .state = "finished",
                                          .created_at = "2026-03-01T09:00:00+00:00",
                                          .ended_at = " 2026-03-01T11:00:00+02:00 ",
                                          .metadata = nullptr},
                                         f.clock);
    EXPECT_EQ(restored->call_id_as_string(), id);
    EXPECT_TRUE(restored->origin().is_phone());
    EXPECT_EQ(restored->state(), CallState::completed);
    // 11:00 at an offset of +02:00 is 09:00 UTC, so instants are compared after conversion and not
    // as text.
    EXPECT_EQ(restored->ended_at(), at("2026-03-01T09:00:00+00:00"));
    EXPECT_EQ(restored->get_metadata(), Json::object());
    EXPECT_TRUE(f.conversation->is_active()) << "no transition is replayed";
}

TEST(CallSession, RestoreRefusesBadStoredValues) {
    CallFixture f;
    // This snapshot is valid as it stands, so the error in each case below can be traced to the
    // single field that was changed.
    auto snapshot = [&] {
        return CallSessionSnapshot{.profile = f.profile,
                                   .conversation = f.conversation,
                                   .call_id = CallId::create(),
                                   .origin = "desktop",
                                   .state = "created",
                                   .created_at = "2026-03-01T09:00:00+00:00"};
    };
    // A new snapshot is made for each case and moved into the restore, so a changed field does not
    // carry over to the next one.
    auto restore_with = [&](auto change) {
        CallSessionSnapshot s = snapshot();
        change(s);
        return CallSession::restore(std::move(s), f.clock);
    };
    // The alias is understood as completed, and then the same state rules as in direct
    // construction demand an end time.
    EXPECT_ERROR(restore_with([](auto& s) { s.state = "finished"; }), ValueError,
                 "ended_at is required for a finished call.");
    // A time without an offset is refused instead of being read as local time or UTC.
    EXPECT_ERROR(restore_with([](auto& s) { s.created_at = "2026-03-01T09:00:00"; }), ValueError,
                 "created_at must contain timezone information.");
    // The creation time is mandatory, and both ways of expressing absence, a default value and a
    // JSON null, give the same message.
    EXPECT_ERROR(restore_with([](auto& s) { s.created_at = StoredInstant(); }), ValueError,
                 "created_at cannot be None.");
    EXPECT_ERROR(restore_with([](auto& s) { s.created_at = Json(nullptr); }), ValueError, "created_at cannot be None.");
    // Blank text is not taken as absence, even for an optional time; absence has to be null or
    // unset.
    EXPECT_ERROR(restore_with([](auto& s) { s.connecting_at = "  "; }), ValueError, "connecting_at cannot be empty.");
    EXPECT_ERROR(restore_with([](auto& s) { s.paused_at = "yesterday"; }), ValueError,
                 "paused_at must contain a valid ISO datetime.");
    // A number is refused by its type, so an epoch value has to be converted before it is stored.
    EXPECT_ERROR(restore_with([](auto& s) { s.ended_at = Json(1700000000); }), TypeError,
                 "ended_at must be a datetime, ISO string or None.");
    EXPECT_ERROR(restore_with([](auto& s) { s.call_id = ""; }), ValueError, "Call ID cannot be empty.");
    EXPECT_ERROR(restore_with([](auto& s) { s.call_id = "abc"; }), ValueError, "Call ID must contain a valid UUID.");
    // The message lists the accepted states by their canonical names and leaves out aliases such
    // as finished.
    EXPECT_ERROR(restore_with([](auto& s) { s.state = "done"; }), ValueError,
                 "Unknown call state: 'done'. Available states: created, connecting, connected, active, paused, "
                 "completed, failed.");
    EXPECT_ERROR(restore_with([](auto& s) { s.origin = "fax"; }), ValueError,
                 "Unknown call origin: 'fax'. Available origins: desktop, browser, phone, telegram, api.");
    EXPECT_ERROR(restore_with([](auto& s) { s.metadata = "x"; }), TypeError, "metadata must be a dictionary.");
}

TEST(CallSession, RestoreRoundTripsEveryState) {
    CallFixture f;
    for (CallState state : kAllStates) {
        // Later states carry more timestamps, so the loop covers dictionaries from nearly all
        // nulls up to several times set.
        auto original = f.session_in(state);
        // Metadata and telephony data are added after the state is reached, which works for
        // finished calls too, so every round trip includes both.
        original->set_metadata("k", {1, 2});
        original->attach_telephony_context(
            CallTelephonyContext::create_outbound(Uuid::random_v4(), Uuid::random_v4(), Uuid::random_v4(), "100"));
        Json stored = original->to_dict();
        // Passes the JSON value on unchanged: null becomes an absent time and text is parsed, so
        // no branch per key is needed.
        auto text_or_absent = [&](const char* key) { return StoredInstant(stored[key]); };
        // Plain values come from the dictionary, while the profile, conversation, telephony
        // context and participant manager are handed over from the original, since a session takes
        // these as ready objects.
        auto restored = CallSession::restore(
            {.profile = original->profile(),
             .conversation = original->conversation(),
             .call_id = stored["call_id"].get<std::string>(),
             .origin = stored["origin"].get<std::string>(),
             .state = stored["state"].get<std::string>(),
             .created_at = text_or_absent("created_at"),
             .connecting_at = text_or_absent("connecting_at"),
             .connected_at = text_or_absent("connected_at"),
             .started_at = text_or_absent("started_at"),
             .paused_at = text_or_absent("paused_at"),
             .ended_at = text_or_absent("ended_at"),
             .failure_reason = stored["failure_reason"].is_null()
                                   ? std::nullopt
                                   : std::optional<std::string>(stored["failure_reason"].get<std::string>()),
             .telephony_context = original->telephony_context(),
             .metadata = stored["metadata"],
             .participant_manager = original->participant_manager()},
            f.clock);
        // The comparison includes the running duration of active and paused calls. It holds
        // because the clock is not advanced between the two dictionaries.
        EXPECT_EQ(restored->to_dict(), stored) << state.value();
        EXPECT_EQ(restored->state(), state);
    }
}

TEST(CallComponents, PairsAServiceWithItsOwnSession) {
    CallFixture f;
    auto session = f.new_session();
    auto service = std::make_shared<CallService>(session);
    CallComponents components(session, service);
    EXPECT_EQ(components.call_session(), session);
    EXPECT_EQ(components.call_service(), service);
    // The other session has the same profile and conversation, so the refusal rests on the
    // identity of the session and not on equal content.
    EXPECT_ERROR(CallComponents(f.new_session(), service), ValueError,
                 "CallService and CallComponents must use the same CallSession.");
    EXPECT_ERROR(CallComponents(nullptr, service), TypeError, "call_session must be an instance of CallSession.");
    EXPECT_ERROR(CallComponents(session, nullptr), TypeError, "call_service must be an instance of CallService.");
}

// State changes, metadata writes and snapshots overlap here. A snapshot must show the state before
// or after a transition, and an update made under a hold must not be lost.
TEST(CallSession, ConcurrentWritersAndReadersSeeWholeStates) {
    CallFixture f;
    ManualWallClock& clock = f.clock;
    auto session = f.new_session();
    constexpr int kWriters = 4;
    constexpr int kWrites = 150;
    std::atomic<bool> done{false};
    // Counts inconsistent snapshots, so that the test can assert once after the threads have
    // ended.
    std::atomic<int> torn{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop variable changes while the
        // thread is running; everything else is shared by reference.
        threads.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                // Each writer has a key of its own and needs no hold for it, since a single write
                // does not depend on an earlier read.
                session->set_metadata("writer_" + std::to_string(w), i);
                // A read-modify-write of one shared value, held as one step.
                auto hold = session->hold();
                // Without the hold, two writers could read the same list, each append one entry
                // and store it, and one entry would be gone. The session's methods are called
                // while the hold is kept, so it must not block its own thread.
                Json transcript = session->get_metadata().value("transcript", Json::array());
                transcript.push_back(w);
                session->set_metadata("transcript", transcript);
            }
        });
    }
    // This thread alone changes the state, so each command finds the call where the previous one
    // left it and no refusal is expected. An exception escaping here would end the process.
    threads.emplace_back([&] {
        CallService service(session);
        service.start();
        for (int i = 0; i < 200; ++i) {
            clock.advance(seconds(1));
            service.pause();
            service.resume();
        }
        service.complete();
        // Set after completion so that the reader keeps taking snapshots through the last
        // transition and then stops.
        done = true;
    });
    threads.emplace_back([&] {
        while (!done) {
            Json d = session->to_dict();
            std::string state = d["state"];
            // Active needs a start time, paused a pause time and completed an end time, and a
            // pause time may appear only in the paused or completed state. An active snapshot with
            // a pause time would mean that the reader caught a resume halfway.
            bool ok = (state != "active" || !d["started_at"].is_null()) &&
                      (state != "paused" || !d["paused_at"].is_null()) &&
                      (state != "completed" || !d["ended_at"].is_null()) &&
                      (state == "paused" || state == "completed" || d["paused_at"].is_null());
            if (!ok) ++torn;
        }
    });
    // The final checks need the finished result of every thread, so they wait for all of them to
    // end.
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(torn.load(), 0);
    Json metadata = session->get_metadata();
    // Each writer counts up from 0, so the last value left under its key must be 149.
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(metadata["writer_" + std::to_string(w)], kWrites - 1);
    // Four writers with 150 appends each must leave 600 entries; a smaller number means that one
    // append overwrote another.
    EXPECT_EQ(metadata["transcript"].size(), static_cast<std::size_t>(kWriters * kWrites)) << "lost updates";
    EXPECT_EQ(session->state(), CallState::completed);
}
