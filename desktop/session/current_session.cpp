/*
 * Hands out the stored user by reference, valid until the next login or logout.
 */
#include "desktop/session/current_session.hpp"

#include "common/errors.hpp"

namespace quorvel::desktop {

const UserSession& CurrentSession::session() const {
    if (!session_) throw StateError("User is not authenticated.");
    return *session_;
}

}  // namespace quorvel::desktop
