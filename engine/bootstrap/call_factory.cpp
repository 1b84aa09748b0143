/*
 * Assembles everything one console call needs and refuses a bundle whose parts do not point at one
 * another. A conversation is created first, the domain factory then builds the call around it, and
 * the conversation factory adds history and service for that same pair. Links are compared by
 * pointer, so an equal but separate object counts as a mismatch.
 */
#include "engine/bootstrap/call_factory.hpp"

namespace quorvel::engine {

CallServices::CallServices(std::shared_ptr<domain::CallSession> call_session,
                           std::shared_ptr<domain::CallService> call_service, ConversationServices conversation_services)
    : call_session_(std::move(call_session)),
      call_service_(std::move(call_service)),
      conversation_services_(std::move(conversation_services)) {
    // Both null checks must come first, because the link checks that follow dereference the two
    // pointers.
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
    if (!call_service_) throw TypeError("call_service must be an instance of CallService.");
    if (call_service_->call_session() != call_session_) throw ValueError("CallService and CallServices must use the same CallSession.");
    if (call_session_->conversation() != conversation_services_.session()) {
        throw ValueError("CallSession and ConversationServices must use the same ConversationSession.");
    }
}

// The settings member is declared before the factories, so it is already filled when the default
// conversation factory copies it; the parameter itself has been moved from by then.
CallFactory::CallFactory(AppSettings settings, std::shared_ptr<ConversationFactory> conversation_factory,
                         std::shared_ptr<domain::CallFactory> call_factory)
    : settings_(std::move(settings)),
      conversation_factory_(conversation_factory ? std::move(conversation_factory)
                                                 : std::make_shared<ConversationFactory>(settings_)),
      call_factory_(call_factory ? std::move(call_factory) : std::make_shared<domain::CallFactory>()) {}

CallServices CallFactory::create_services(const domain::UserProfile& profile, std::string_view translation_mode,
                                          const domain::CallOriginValue& origin) const {
    return create_services(profile, domain::TranslationMode::from_value(translation_mode), origin);
}

CallServices CallFactory::create_services(const domain::UserProfile& profile, domain::TranslationMode translation_mode,
                                          const domain::CallOriginValue& origin) const {
    // The origin is resolved before anything is created, so a refused origin leaves no
    // conversation or call behind.
    const domain::CallOrigin checked_origin =
        origin.resolve([](const std::string& text) { return domain::CallOrigin::from_value(text); });
    auto conversation = conversation_factory_->create_session(translation_mode);
    const domain::CallComponents components = call_factory_->create_components(profile, conversation, checked_origin);
    // The call has to exist by now: the conversation factory checks that it holds this
    // conversation before it makes the history store.
    ConversationServices conversation_services =
        conversation_factory_->create_services(conversation, components.call_session());
    CallServices services(components.call_session(), components.call_service(), std::move(conversation_services));
    validate_services(services);
    return services;
}

// Repeats the two links checked by the CallServices constructor and adds the two it does not
// cover, from the conversation service back to the session and to the call.
void CallFactory::validate_services(const CallServices& services) {
    const auto& call = services.call_session();
    const auto& bundle = services.conversation_services();
    if (services.call_service()->call_session() != call) {
        throw ValueError("CallService must use the CallSession created by CallFactory.");
    }
    if (call->conversation() != bundle.session()) {
        throw ValueError("CallSession must reference the ConversationSession created by ConversationFactory.");
    }
    if (bundle.conversation_service()->session() != bundle.session()) {
        throw ValueError("ConversationService must use the ConversationSession created by ConversationFactory.");
    }
    if (bundle.conversation_service()->call_session() != call) {
        throw ValueError("ConversationService must use the CallSession created by CallFactory.");
    }
}

}  // namespace quorvel::engine
