#pragma once

#include <memory>
#include <string_view>

#include "domain/call/call_factory.hpp"
#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"
#include "domain/users/user_profile.hpp"
#include "engine/bootstrap/conversation_factory.hpp"

namespace quorvel::engine {

// One console call: the call, the service that drives it and its conversation bundle, all of which
// refer to one another and to nothing else.
class CallServices {
public:
    // The call service must wrap this very call, and the call's conversation must be the bundle's
    // session (ValueError otherwise); null members are TypeErrors.
    CallServices(std::shared_ptr<domain::CallSession> call_session, std::shared_ptr<domain::CallService> call_service,
                 ConversationServices conversation_services);

    const std::shared_ptr<domain::CallSession>& call_session() const { return call_session_; }
    const std::shared_ptr<domain::CallService>& call_service() const { return call_service_; }
    const ConversationServices& conversation_services() const { return conversation_services_; }
    const std::shared_ptr<application::ConversationService>& conversation_service() const {
        return conversation_services_.conversation_service();
    }

private:
    std::shared_ptr<domain::CallSession> call_session_;
    std::shared_ptr<domain::CallService> call_service_;
    ConversationServices conversation_services_;
};

// The console's call factory: a new call of the profile, with its conversation and history, built
// through the domain's call factory and the conversation factory.
class CallFactory {
public:
    explicit CallFactory(AppSettings settings, std::shared_ptr<ConversationFactory> conversation_factory = nullptr,
                         std::shared_ptr<domain::CallFactory> call_factory = nullptr);

    // The origin must be one the call origin accepts (its error passes); a damaged history file
    // fails the build.
    CallServices create_services(const domain::UserProfile& profile, domain::TranslationMode translation_mode,
                                 const domain::CallOriginValue& origin = domain::CallOrigin::desktop) const;
    CallServices create_services(const domain::UserProfile& profile, std::string_view translation_mode,
                                 const domain::CallOriginValue& origin = domain::CallOrigin::desktop) const;
    // ValueError with the first broken link between the bundle's objects.
    static void validate_services(const CallServices& services);

    const std::shared_ptr<ConversationFactory>& conversation_factory() const { return conversation_factory_; }
    const std::shared_ptr<domain::CallFactory>& call_factory() const { return call_factory_; }

private:
    AppSettings settings_;
    std::shared_ptr<ConversationFactory> conversation_factory_;
    std::shared_ptr<domain::CallFactory> call_factory_;
};

}  // namespace quorvel::engine
