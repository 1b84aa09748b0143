#pragma once

#include <string>

#include "common/errors.hpp"
#include "desktop/session/user_session.hpp"

namespace quorvel::desktop {

// A failed sign-in; its text is a complete message for the user.
class AuthenticationError : public Error {
public:
    using Error::Error;
};

// The sign-in contract of the login window.
class AuthenticationService {
public:
    virtual ~AuthenticationService() = default;
    virtual UserSession authenticate(const std::string& email, const std::string& password) = 0;
};

}  // namespace quorvel::desktop
