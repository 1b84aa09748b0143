/*
 * Exercises CallParticipantManager as the register of one call: who is in it, who may speak, and
 * who needs a translation into which language. Most tests share a fixture of four connected
 * participants and follow one path: the manager resolves the speaker from an id, checks that this
 * speaker may send audio, then picks listeners by role, connection and language. Registration has
 * to come before connecting, and disconnecting before a default removal. Participants are shared
 * pointers, so a flag or language changed directly on one is seen by the manager at its next
 * query. The last test runs queries, flag changes and membership changes on three threads at once.
 */
#include "domain/call/call_participant_manager.hpp"

#include <atomic>
#include <thread>

#include "common/text.hpp"
#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;

namespace {

// Keeps the order of the input, so a comparison against a literal list checks the order of the
// participants as well as their presence.
std::vector<std::string> names_of(const std::vector<CallParticipantPtr>& participants) {
    std::vector<std::string> out;
    for (const auto& participant : participants) out.push_back(participant->display_name());
    return out;
}

// Duplicates are not removed here, so a repeated language in the manager's answer would show up as
// a failed comparison.
std::vector<std::string> codes_of(const std::vector<LanguagePtr>& languages) {
    std::vector<std::string> out;
    for (const auto& language : languages) out.push_back(language->code());
    return out;
}

// An operator speaking Russian, a German client and two observers, German and English, all connected.
class MixedCall : public ::testing::Test {
protected:
    // Registration order is operator, client, German observer, English observer, and the expected
    // lists below depend on it. The loop takes addresses of the members so that it works on the
    // fixture's own pointers. Connecting follows registering because the manager refuses to
    // connect an id it does not hold.
    void SetUp() override {
        for (auto* participant : {&op, &client, &observer_de, &observer_en}) {
            manager.register_participant(*participant);
            manager.connect((*participant)->participant_id());
        }
    }

    // GoogleTest builds a new fixture object for each test, so flags, languages and removals made
    // in one test do not reach the next.
    CallParticipantManager manager;
    CallParticipantPtr op = CallParticipant::create("operator", "Olga", "ru");
    CallParticipantPtr client = CallParticipant::create("client", "Klaus", "de");
    CallParticipantPtr observer_de = CallParticipant::create("observer", "Greta", "de");
    CallParticipantPtr observer_en = CallParticipant::create("observer", "Emma", "en");
};

}  // namespace

TEST_F(MixedCall, RecipientsAndTargetLanguagesFollowTheRealSpeaker) {
    // Olga speaks Russian and the three others have German, German and English, so all of them
    // need a translation.
    EXPECT_EQ(names_of(manager.get_translation_recipients(op->participant_id())),
              (std::vector<std::string>{"Klaus", "Greta", "Emma"}));
    // Three recipients give two target languages: de, de, en collapses to de, en, in the order of
    // first appearance.
    EXPECT_EQ(codes_of(manager.get_target_languages(op->participant_id())), (std::vector<std::string>{"de", "en"}));
    // The German observer shares the client's language and hears the client directly.
    EXPECT_EQ(names_of(manager.get_translation_recipients(client->participant_id())),
              (std::vector<std::string>{"Olga", "Emma"}));
    // With Klaus speaking German, Olga needs Russian and Emma needs English. Greta adds no German
    // target because she is not a recipient.
    EXPECT_EQ(codes_of(manager.get_target_languages(client->participant_id())), (std::vector<std::string>{"ru", "en"}));
    // The catalogue's own instances come back, so identity comparisons downstream hold.
    EXPECT_EQ(manager.get_target_languages(op->participant_id()).front(), LanguageRegistry::GERMAN);
}

TEST_F(MixedCall, MutedAndObservingParticipantsStillHearButCannotSpeak) {
    // Muting stops a participant from sending, not from receiving, so Klaus stays in the
    // operator's recipient list.
    manager.mute(client->participant_id());
    EXPECT_EQ(names_of(manager.get_translation_recipients(op->participant_id())),
              (std::vector<std::string>{"Klaus", "Greta", "Emma"}));
    EXPECT_ERROR(manager.resolve_speaker(client->participant_id()), StateError, "Muted participant cannot send audio.");
    // Emma is connected and unmuted, so her role alone causes this refusal, and its message
    // differs from the one for a mute.
    EXPECT_ERROR(manager.resolve_speaker(observer_en->participant_id()), StateError,
                 "Participant is not allowed to send audio.");
    // Olga is now both muted and disconnected, so the error message shows which of the two
    // conditions is reported.
    manager.mute(op->participant_id());
    manager.disconnect(op->participant_id());
    // The connection is tested before the mute.
    EXPECT_ERROR(manager.resolve_speaker(op->participant_id()), StateError,
                 "Disconnected participant cannot send audio.");
    // The language query applies the same speaker checks, so an unusable speaker raises an error
    // instead of yielding an empty list.
    EXPECT_ERROR(manager.get_target_languages(op->participant_id()), StateError,
                 "Disconnected participant cannot send audio.");
    manager.unmute(client->participant_id());
    // Unmuting is enough to restore speech because Klaus stayed connected, and the same shared
    // instance is returned, not a copy.
    EXPECT_EQ(manager.resolve_speaker(client->participant_id()), client);
    // A disconnected operator no longer receives.
    EXPECT_EQ(names_of(manager.get_translation_recipients(client->participant_id())),
              (std::vector<std::string>{"Emma"}));
}

TEST_F(MixedCall, AssistantsAndSameLanguageListenersNeverReceive) {
    // The two-word role text is an alias that resolves to the assistant role.
    auto assistant = CallParticipant::create("ai assistant", "Bot", "en");
    manager.register_participant(assistant);
    manager.connect(assistant->participant_id());
    // The bot is connected and its English differs from the operator's Russian, so language and
    // connection would admit it. Its absence comes from its role.
    EXPECT_EQ(names_of(manager.get_translation_recipients(op->participant_id())),
              (std::vector<std::string>{"Klaus", "Greta", "Emma"}));
    // An assistant may speak; its English is translated for everybody but the English observer.
    EXPECT_EQ(names_of(manager.get_translation_recipients(assistant->participant_id())),
              (std::vector<std::string>{"Olga", "Klaus", "Greta"}));

    // The languages are changed on the participants, not through the manager, so the next query
    // has to read the current values and not ones remembered from registration.
    client->change_language("ru");
    observer_de->change_language("ru");
    observer_en->change_language("ru");
    // The bot still has English here, so an empty result again depends on assistants being left
    // out. Having no recipients is a normal answer, not an error.
    EXPECT_TRUE(manager.get_translation_recipients(op->participant_id()).empty());
    EXPECT_TRUE(manager.get_target_languages(op->participant_id()).empty());
}

TEST_F(MixedCall, EveryWrittenFormOfAnIdFindsTheParticipant) {
    // The forms are the canonical text, upper case, bare hex digits, surrounding whitespace and
    // braces. Each must lead to the same registered pointer.
    std::string canonical = client->participant_id_as_string();
    for (const std::string& form : {canonical, text::upper(canonical), client->participant_id().value().hex(),
                                    "  " + canonical + "\n", "{" + canonical + "}"}) {
        EXPECT_EQ(manager.get(form), client) << form;
        EXPECT_TRUE(manager.contains(form)) << form;
    }
    // A well-formed id that is not registered gives false, while malformed or blank text raises,
    // so callers must be ready for both.
    EXPECT_FALSE(manager.contains(ParticipantId::create()));
    EXPECT_ERROR(manager.contains("nope"), ValueError, "Participant ID must contain a valid UUID.");
    EXPECT_ERROR(manager.contains(" "), ValueError, "participant_id cannot be empty.");
    // The lookup uses upper case but the expected message holds the canonical lower-case form, so
    // the error is built from the parsed id and not from the caller's text.
    std::string unknown = ParticipantId::create().as_string();
    EXPECT_ERROR(manager.get(text::upper(unknown)), NotFoundError, "Participant was not found: " + unknown + ".");
    EXPECT_ERROR(manager.connect(unknown), NotFoundError, "Participant was not found: " + unknown + ".");
}

TEST_F(MixedCall, RoleLookupsAndSummary) {
    EXPECT_EQ(manager.get_operator(), op);
    EXPECT_EQ(manager.get_client(), client);
    // An alias finds the client, so the role text is resolved before the search.
    EXPECT_EQ(manager.get_by_role("Customer"), client);
    // A lookup by role needs exactly one match: two observers are a StateError, no assistant is a
    // NotFoundError, and an unknown role word is a ValueError.
    EXPECT_ERROR(manager.get_by_role("observer"), StateError, "More than one participant has role 'observer'.");
    EXPECT_ERROR(manager.get_by_role("assistant"), NotFoundError, "Participant with role 'assistant' was not found.");
    EXPECT_ERROR(manager.get_by_role("boss"), ValueError,
                 "Unknown participant role: 'boss'. Available roles: operator, client, assistant, observer.");
    // The list variant accepts several matches and returns them in registration order.
    EXPECT_EQ(names_of(manager.list_by_role("listener")), (std::vector<std::string>{"Greta", "Emma"}));

    // Disconnecting keeps a participant registered. The totals become 4 registered and 3
    // connected, while observers_count stays 2 because it counts by registration.
    manager.disconnect(observer_de->participant_id());
    EXPECT_EQ(names_of(manager.list_connected()), (std::vector<std::string>{"Olga", "Klaus", "Emma"}));
    EXPECT_EQ(manager.get_summary().dump(),
              R"({"participants_count":4,"connected_participants_count":3,"operators_count":1,)"
              R"("clients_count":1,"assistants_count":0,"observers_count":2})");
    EXPECT_EQ(manager.participants_count(), 4u);
    EXPECT_EQ(manager.connected_participants_count(), 3u);
}

TEST_F(MixedCall, RoleLimitsAndRepeatedRegistration) {
    std::string op_id = op->participant_id_as_string();
    // The same participant again: the identity test comes before the role test.
    EXPECT_ERROR(manager.register_participant(op), ValueError, "Participant is already registered: " + op_id + ".");
    // Agent and caller are aliases, so the limit of one applies to the resolved role and not to
    // the word that was passed.
    EXPECT_ERROR(manager.register_participant(CallParticipant::create("agent", "Other", "ru")), ValueError,
                 "Only one participant with role 'operator' can be registered.");
    EXPECT_ERROR(manager.register_participant(CallParticipant::create("caller", "Other", "ru")), ValueError,
                 "Only one participant with role 'client' can be registered.");
    manager.register_participant(CallParticipant::create("assistant", "Bot", "ru"));
    EXPECT_ERROR(manager.register_participant(CallParticipant::create("ai", "Bot 2", "ru")), ValueError,
                 "Only one participant with role 'assistant' can be registered.");
    // Observers have no such limit: four from the fixture, one assistant and this third observer
    // make 6, which also shows that the refused attempts added nobody.
    manager.register_participant(CallParticipant::create("observer", "Third", "pl"));
    EXPECT_EQ(manager.participants_count(), 6u);
    EXPECT_ERROR(manager.register_participant(nullptr), TypeError,
                 "participant must be an instance of CallParticipant.");
}

TEST_F(MixedCall, RemovalRequiresDisconnectionByDefault) {
    // The fixture connected Olga, so the default removal is refused and the count must still be 4
    // afterwards.
    EXPECT_ERROR(manager.remove(op->participant_id()), StateError,
                 "Connected participant cannot be removed. Disconnect the participant first.");
    EXPECT_EQ(manager.participants_count(), 4u);
    manager.disconnect(op->participant_id());
    // Removal accepts text ids too and hands back the removed participant, which stays usable
    // through the returned pointer.
    EXPECT_EQ(manager.remove(text::upper(op->participant_id_as_string())), op);
    std::string op_id = op->participant_id_as_string();
    EXPECT_ERROR(manager.remove(op_id), NotFoundError, "Participant was not found: " + op_id + ".");

    // A new operator may take the place and is listed last.
    auto replacement = CallParticipant::create("operator", "Oleg", "ru");
    manager.register_participant(replacement);
    EXPECT_EQ(names_of(manager.list_participants()), (std::vector<std::string>{"Klaus", "Greta", "Emma", "Oleg"}));

    // Passing false drops the demand for a prior disconnect, so Klaus can be removed while still
    // connected.
    EXPECT_EQ(manager.remove(client->participant_id(), false), client);
    EXPECT_FALSE(manager.contains(client->participant_id()));
}

TEST(CallParticipantManager, ConcurrentFlagsLanguagesAndMembership) {
    CallParticipantManager manager;
    auto op = CallParticipant::create("operator", "Olga", "ru");
    auto client = CallParticipant::create("client", "Klaus", "de");
    manager.register_participant(op);
    manager.register_participant(client);
    manager.connect(op->participant_id());
    manager.connect(client->participant_id());

    // The number of rounds gives the three loops a chance to overlap; the checks do not depend on
    // any particular interleaving.
    constexpr int kRounds = 2000;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Turn processing asks for recipients while request threads toggle flags and languages and the
    // audio route adds and removes observers.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto recipients = manager.get_translation_recipients(op->participant_id());
            for (const auto& recipient : recipients) {
                // Two rules must hold in every snapshot: the speaker is not among the recipients,
                // and nobody listed shares the speaker's Russian.
                if (recipient->participant_id() == op->participant_id()) failed = true;
                if (recipient->language_code() == "ru") failed = true;
            }
            (void)manager.get_summary();
            (void)client->to_dict();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The client alternates between German for even rounds and English for odd ones. It
            // must stay away from Russian, or the recipient check on the other thread could fail
            // because the language changed after the list was made.
            client->change_language(i % 2 ? "en" : "de");
            manager.mute(client->participant_id());
            manager.unmute(client->participant_id());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Even rounds create a Russian watcher, who must be filtered out, and odd rounds a
            // Polish one, who may be listed while connected. Neither changes language later.
            auto observer = CallParticipant::create("observer", "Watcher", i % 2 ? "pl" : "ru");
            manager.register_participant(observer);
            // Connecting goes straight to the participant and bypasses the manager. The disconnect
            // must precede the removal, which refuses connected participants.
            observer->connect();
            observer->disconnect();
            manager.remove(observer->participant_id());
        }
    });
    // The threads capture locals by reference, so they have to end before the results are read and
    // those locals go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
    // Each watcher is removed in the round that registered it, which leaves the operator and the
    // client.
    EXPECT_EQ(manager.participants_count(), 2u);
}
