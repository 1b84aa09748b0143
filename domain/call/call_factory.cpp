/*
 * Assembles a call in steps: arguments are checked, the session is built on the factory's clock,
 * and two participants are registered with the session's own manager before anyone else can see
 * it. create_components chains these steps, gives the same session to the service and to the pair,
 * and then validates the result. An exception at any step leaves the caller with no call at all.
 */
#include "domain/call/call_factory.hpp"

#include "common/errors.hpp"

namespace quorvel::domain {

std::shared_ptr<CallSession> CallFactory::create_call_session(const UserProfile& profile,
                                                              std::shared_ptr<ConversationSession> conversation_session,
                                                              const CallOriginValue& origin,
                                                              const Json& metadata) const {
    if (!conversation_session) throw TypeError("conversation_session must be an instance of ConversationSession.");
    // Text is parsed here, so an unknown origin is reported before the metadata check and before a
    // session exists.
    CallOrigin parsed = origin.resolve([](const std::string& text) { return CallOrigin::from_value(text); });
    if (!metadata.is_null() && !metadata.is_object()) throw TypeError("metadata must be a dictionary or None.");

    // Null metadata becomes an empty object, so the session starts from an object either way.
    auto session =
        std::make_shared<CallSession>(CallSessionFields{.profile = profile,
                                                        .conversation = std::move(conversation_session),
                                                        .origin = parsed,
                                                        .metadata = metadata.is_null() ? Json::object() : metadata},
                                      *clock_);
    // This reference is used only while the local session pointer keeps its owner alive.
    CallParticipantManager& participants = *session->participant_manager();
    // The operator goes in first and therefore comes first in registration order; user_id links
    // this participant back to the profile.
    participants.register_participant(CallParticipant::create(ParticipantRole::OPERATOR, profile.user_name(),
                                                              profile.language_pair().source(),
                                                              Json{{"user_id", profile.user_id()}}));
    participants.register_participant(
        CallParticipant::create(ParticipantRole::CLIENT, "Client", profile.language_pair().target()));
    return session;
}

std::shared_ptr<CallService> CallFactory::create_call_service(std::shared_ptr<CallSession> call_session) const {
    if (!call_session) throw TypeError("call_session must be an instance of CallSession.");
    return std::make_shared<CallService>(std::move(call_session));
}

CallComponents CallFactory::create_components(const UserProfile& profile,
                                              std::shared_ptr<ConversationSession> conversation_session,
                                              const CallOriginValue& origin, const Json& metadata) const {
    auto session = create_call_session(profile, std::move(conversation_session), origin, metadata);
    // The session is copied, not moved, because both the pair and its service need it.
    CallComponents components(session, create_call_service(session));
    validate_components(components);
    return components;
}

void CallFactory::validate_components(const CallComponents& components) const {
    // The pair itself guarantees that the service drives this session; what remains is that the
    // call has the two parties a console dialogue needs.
    const auto& participants = *components.call_session()->participant_manager();
    // Both results are dropped: the lookups are made for the errors they throw.
    participants.get_operator();
    participants.get_client();
}

}  // namespace quorvel::domain
