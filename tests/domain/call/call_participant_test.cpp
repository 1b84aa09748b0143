/*
 * Checks the building blocks of a call's participants: role words, ids, and the participant object
 * with its flags, language and metadata. Text input passes through normalisation first, then
 * lookup or parsing, and a failure is reported with a fixed exception type and, in most checks, a
 * fixed message. Participants come from create, from restore, or from the constructor directly,
 * and their flags together decide whether they may send audio. Metadata is copied on the way in
 * and out, so callers cannot change it through a value they hold.
 */
#include "domain/call/call_participant.hpp"

#include "common/text.hpp"
#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;

TEST(ParticipantRole, ReadsAliasesAfterNormalisation) {
    // Pairs of raw text and expected role. Letter case, including Cyrillic, and outer whitespace
    // are ignored, and hyphens, underscores, tabs and runs of spaces between words count as one
    // separator.
    struct Case {
        const char* text;
        ParticipantRole expected;
    } cases[] = {
        {"operator", ParticipantRole::OPERATOR},      {" Agent ", ParticipantRole::OPERATOR},
        {"ПОЛЬЗОВАТЕЛЬ", ParticipantRole::OPERATOR},  {"Customer", ParticipantRole::CLIENT},
        {"собеседник", ParticipantRole::CLIENT},      {"AI-Assistant", ParticipantRole::ASSISTANT},
        {"ai_assistant", ParticipantRole::ASSISTANT}, {"  ai \t  ASSISTANT ", ParticipantRole::ASSISTANT},
        {"бот", ParticipantRole::ASSISTANT},          {"Supervisor", ParticipantRole::OBSERVER},
        {"Наблюдатель", ParticipantRole::OBSERVER},
    };
    // The raw text is attached to the failure message, since the loop would otherwise not tell
    // which alias broke.
    for (const auto& c : cases) EXPECT_EQ(ParticipantRole::from_value(c.text), c.expected) << c.text;
    EXPECT_EQ(ParticipantRole(ParticipantRole::ASSISTANT).value(), "assistant");
    EXPECT_TRUE(ParticipantRole(ParticipantRole::OBSERVER).is_observer());
    EXPECT_FALSE(ParticipantRole(ParticipantRole::OBSERVER).is_client());
}

TEST(ParticipantRole, RefusesEmptyAndUnknownWithTheCallersText) {
    // Text made only of separators normalises to nothing, so it is reported as empty and not as an
    // unknown role.
    EXPECT_ERROR(ParticipantRole::from_value(" _- "), ValueError, "Participant role cannot be empty.");
    // Separators are folded, not deleted: 'super visor' does not become the accepted 'supervisor'.
    // The message quotes the caller's own text.
    EXPECT_ERROR(ParticipantRole::from_value("super visor"), ValueError,
                 "Unknown participant role: 'super visor'. Available roles: operator, client, assistant, observer.");
    // Text that contains an apostrophe is put in double quotes in the message, where other text
    // gets single quotes.
    EXPECT_ERROR(ParticipantRole::from_value("boss's"), ValueError,
                 "Unknown participant role: \"boss's\". Available roles: operator, client, assistant, observer.");
}

TEST(ParticipantId, RestoresEveryWrittenForm) {
    ParticipantId id = ParticipantId::create();
    EXPECT_EQ(id.value().version(), 4);
    std::string canonical = id.as_string();
    // Ids compare by value, so upper case, padding, bare hex digits or a ready UUID all restore to
    // something equal to the original.
    EXPECT_EQ(ParticipantId::restore(" " + text::upper(canonical) + " "), id);
    EXPECT_EQ(ParticipantId::restore(id.value().hex()), id);
    EXPECT_EQ(ParticipantId::restore(id.value()), id);
    EXPECT_EQ(id.to_string(), canonical);
    EXPECT_ERROR(ParticipantId::restore("  "), ValueError, "Participant ID cannot be empty.");
    EXPECT_ERROR(ParticipantId::restore("not-a-uuid"), ValueError, "Participant ID must contain a valid UUID.");
}

TEST(CallParticipant, CreateChecksRoleThenLanguageThenName) {
    // Role, name and language are all invalid here, so the message shows that the role is examined
    // first. The next two calls repair one argument at a time to expose the rest of the order.
    EXPECT_ERROR(CallParticipant::create("boss", " ", "xx"), ValueError,
                 "Unknown participant role: 'boss'. Available roles: operator, client, assistant, observer.");
    EXPECT_THROW(CallParticipant::create("client", " ", "xx"), ValueError);  // the catalogue's Russian message
    EXPECT_ERROR(CallParticipant::create("client", " ", "de"), ValueError, "display_name cannot be empty.");
    // Here create refuses an array as metadata. The constructor has its own wording for the same
    // refusal, so both messages are pinned.
    EXPECT_ERROR(CallParticipant::create("client", "Anna", "de", Json::array()), TypeError,
                 "metadata must be a dictionary or None.");
    EXPECT_ERROR(
        CallParticipant(ParticipantRole::CLIENT, "Anna", LanguageRegistry::GERMAN, ParticipantId::create(), Json("x")),
        TypeError, "metadata must be a dictionary.");
    // The constructor takes a language pointer and must refuse null, because the participant later
    // reads its code and name from it.
    EXPECT_ERROR(CallParticipant(ParticipantRole::CLIENT, "Anna", nullptr), TypeError,
                 "language must be an instance of Language.");
}

TEST(CallParticipant, NewGermanClientDictionary) {
    // The language is given by its German name and still resolves to the catalogue instance,
    // compared by pointer. The spaces around the name are trimmed, as the expected dictionary
    // shows.
    auto client = CallParticipant::create(ParticipantRole::CLIENT, "  Client ", "Deutsch");
    EXPECT_EQ(client->language(), LanguageRegistry::GERMAN);
    Json dict = client->to_dict();
    Json expected = Json::object();
    expected["participant_id"] = client->participant_id_as_string();
    expected["role"] = "client";
    expected["display_name"] = "Client";
    expected["language"] = "Немецкий";
    expected["language_code"] = "de";
    expected["is_connected"] = false;
    expected["is_muted"] = false;
    // A client's role permits speech, but a new participant is not connected, so the derived flag
    // is false.
    expected["can_send_audio"] = false;
    expected["metadata"] = Json::object();
    EXPECT_EQ(dict.dump(), expected.dump());  // dump compares key order too
}

TEST(CallParticipant, RestoreKeepsIdFlagsAndCopiesMetadata) {
    Json metadata = {{"endpoint", "phone"}};
    // Thirty-two upper-case hex digits without hyphens must come back as lower-case text grouped
    // 8-4-4-4-12.
    std::string id = "6F1C9A2E3B4D4E5F8A7B0C1D2E3F4A5B";
    auto participant = CallParticipant::restore(id, "caller", "Caller", "en", metadata, true, true);
    // Changing the caller's object after the restore must not reach the participant, which still
    // reports phone.
    metadata["endpoint"] = "changed";
    EXPECT_EQ(participant->participant_id_as_string(), "6f1c9a2e-3b4d-4e5f-8a7b-0c1d2e3f4a5b");
    EXPECT_TRUE(participant->is_connected());
    EXPECT_TRUE(participant->is_muted());
    // Connected but muted is enough to block sending, so both restored flags take part in the
    // decision.
    EXPECT_FALSE(participant->can_send_audio());
    EXPECT_EQ(participant->get_metadata()["endpoint"], "phone");
    // A blank stored id is an error; restore does not replace it with a new one.
    EXPECT_ERROR(CallParticipant::restore("  ", "client", "Anna", "en"), ValueError, "Participant ID cannot be empty.");
}

TEST(CallParticipant, CanSendAudioOnlyWhenConnectedUnmutedAndNotObserving) {
    auto speaker = CallParticipant::create("operator", "Op", "ru");
    auto observer = CallParticipant::create("observer", "Sup", "ru");
    // The flag is followed through one change at a time: unconnected is false, connected is true,
    // muted is false, and unmuted but disconnected is false again.
    EXPECT_FALSE(speaker->can_send_audio());
    speaker->connect();
    observer->connect();
    EXPECT_TRUE(speaker->can_send_audio());
    EXPECT_FALSE(observer->can_send_audio());
    speaker->mute();
    // A second mute in a row is tolerated and raises nothing.
    speaker->mute();
    EXPECT_FALSE(speaker->can_send_audio());
    speaker->unmute();
    speaker->disconnect();
    EXPECT_FALSE(speaker->can_send_audio());
}

TEST(CallParticipant, MetadataAndLanguageChanges) {
    auto participant = CallParticipant::create("client", "Anna", "de", Json{{"a", 1}});
    // The key is trimmed before storing, so the entry is found under note. The blank key that
    // follows is refused and leaves no entry behind.
    participant->set_metadata(" note ", "x");
    EXPECT_ERROR(participant->set_metadata("  ", 1), ValueError, "Metadata key cannot be empty.");
    Json copy = participant->get_metadata();
    // Writing into the returned object must leave the participant's own metadata unchanged.
    copy["note"] = "changed";
    EXPECT_EQ(participant->get_metadata(), (Json{{"a", 1}, {"note", "x"}}));

    // A whole Russian phrase is accepted as a language, and the result is the shared English
    // instance.
    participant->change_language("на английском языке");
    EXPECT_EQ(participant->language(), LanguageRegistry::ENGLISH);
    EXPECT_EQ(participant->language_name(), "Английский");
    // An unsupported language raises before anything is assigned, so the participant keeps
    // English.
    EXPECT_THROW(participant->change_language("uk"), ValueError);
    EXPECT_EQ(participant->language_code(), "en");
}
