/*
 * Checks how CallFactory turns a user profile and a conversation into a call session, its service
 * and the two default participants. create_components does all of it at once, while
 * create_call_session and create_call_service make the parts and check their arguments.
 * validate_components then confirms that both required roles are present in the session.
 */
#include "domain/call/call_factory.hpp"

#include "tests/domain/call/call_session_fixture.hpp"
#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::domain::testing::CallFixture;

TEST(CallFactory, ComponentsCarryTheDefaultOperatorAndClient) {
    CallFixture f;
    CallFactory factory(f.clock);
    UserProfile profile = UserProfile::create("Olga", "ru", "en");
    CallComponents components = factory.create_components(profile, f.conversation);
    auto session = components.call_session();
    // The service must hold the very session that is returned beside it, as a change made through
    // one has to show in the other.
    EXPECT_EQ(components.call_service()->call_session(), session);
    EXPECT_EQ(session->conversation(), f.conversation);
    EXPECT_EQ(session->state(), CallState::created);
    EXPECT_EQ(session->created_at(), f.clock.now());
    EXPECT_TRUE(session->origin().is_desktop());

    auto participants = session->participants();
    ASSERT_EQ(participants.size(), 2u);
    // The order is fixed, operator first and client second. The profile "Olga", "ru", "en" gives
    // the operator Russian and the client English.
    const auto& op = participants[0];
    EXPECT_TRUE(op->role().is_operator());
    EXPECT_EQ(op->display_name(), "Olga");
    EXPECT_EQ(op->language(), LanguageRegistry::RUSSIAN);
    // Only the operator is tied to the profile by its id; the client's metadata is an empty
    // object, not null.
    EXPECT_EQ(op->get_metadata(), (Json{{"user_id", profile.user_id()}}));
    const auto& client = participants[1];
    EXPECT_TRUE(client->role().is_client());
    EXPECT_EQ(client->display_name(), "Client");
    EXPECT_EQ(client->language(), LanguageRegistry::ENGLISH);
    EXPECT_EQ(client->get_metadata(), Json::object());
    for (const auto& participant : participants) {
        EXPECT_FALSE(participant->is_connected());
        EXPECT_FALSE(participant->is_muted());
    }
}

TEST(CallFactory, SessionArgumentsAreCheckedAndCopied) {
    CallFixture f;
    CallFactory factory(f.clock);
    Json metadata = {{"channel", "console"}};
    // "Web_Client" is accepted as another spelling of the browser origin, whatever its capitals.
    auto session = factory.create_call_session(f.profile, f.conversation, "Web_Client", metadata);
    // Changing the caller's object afterwards must not reach the session, which still has to
    // report "console".
    metadata["channel"] = "changed";
    EXPECT_TRUE(session->origin().is_browser());
    EXPECT_EQ(session->get_metadata(), (Json{{"channel", "console"}}));

    EXPECT_ERROR(factory.create_call_session(f.profile, nullptr), TypeError,
                 "conversation_session must be an instance of ConversationSession.");
    EXPECT_ERROR(factory.create_call_session(f.profile, f.conversation, "fax"), ValueError,
                 "Unknown call origin: 'fax'. Available origins: desktop, browser, phone, telegram, api.");
    // An array is valid JSON but not a dictionary, so it is refused as a wrong type.
    EXPECT_ERROR(factory.create_call_session(f.profile, f.conversation, CallOrigin::api, Json::array()), TypeError,
                 "metadata must be a dictionary or None.");
    EXPECT_ERROR(factory.create_call_service(nullptr), TypeError, "call_session must be an instance of CallSession.");
}

TEST(CallFactory, ValidationNeedsTheOperatorAndTheClient) {
    CallFixture f;
    CallFactory factory(f.clock);
    // This session starts without participants, so they can be added one at a time: the operator
    // is reported missing first, then the client, and only with both does validation pass.
    auto session = f.new_session();
    CallComponents components(session, factory.create_call_service(session));
    EXPECT_ERROR(factory.validate_components(components), NotFoundError,
                 "Participant with role 'operator' was not found.");
    session->participant_manager()->register_participant(CallParticipant::create("operator", "Olga", "ru"));
    EXPECT_ERROR(factory.validate_components(components), NotFoundError,
                 "Participant with role 'client' was not found.");
    session->participant_manager()->register_participant(CallParticipant::create("client", "Klaus", "de"));
    EXPECT_NO_THROW(factory.validate_components(components));
}
