/*
 * Pairs a session with its service and refuses a null pointer or a service tied to another session
 * at construction, so later users of the pair can rely on both.
 */
#include "domain/call/call_components.hpp"

#include "common/errors.hpp"

namespace quorvel::domain {

CallComponents::CallComponents(std::shared_ptr<CallSession> call_session, std::shared_ptr<CallService> call_service)
    : call_session_(std::move(call_session)), call_service_(std::move(call_service)) {
    if (!call_session_) throw TypeError("call_session must be an instance of CallSession.");
    if (!call_service_) throw TypeError("call_service must be an instance of CallService.");
    // Compares pointers, so a separate session with equal contents is refused too.
    if (call_service_->call_session() != call_session_) {
        throw ValueError("CallService and CallComponents must use the same CallSession.");
    }
}

}  // namespace quorvel::domain
