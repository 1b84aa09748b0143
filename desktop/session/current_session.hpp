#pragma once

#include <optional>

#include "desktop/session/user_session.hpp"

namespace quorvel::desktop {

// The one holder of the signed-in user, owned by the application and read by every window. Used on
// the GUI thread only.
class CurrentSession {
public:
    void login(UserSession session) { session_ = std::move(session); }
    void logout() { session_.reset(); }
    bool is_authenticated() const { return session_.has_value(); }
    // Fails with the StateError "User is not authenticated." when nobody is signed in.
    const UserSession& session() const;

private:
    std::optional<UserSession> session_;
};

}  // namespace quorvel::desktop
