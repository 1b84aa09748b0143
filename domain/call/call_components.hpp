#pragma once

#include <memory>

#include "domain/call/call_service.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::domain {

// A call session and the service that drives that very session.
class CallComponents {
public:
    CallComponents(std::shared_ptr<CallSession> call_session, std::shared_ptr<CallService> call_service);

    const std::shared_ptr<CallSession>& call_session() const noexcept { return call_session_; }
    const std::shared_ptr<CallService>& call_service() const noexcept { return call_service_; }

private:
    std::shared_ptr<CallSession> call_session_;
    std::shared_ptr<CallService> call_service_;
};

}  // namespace quorvel::domain
