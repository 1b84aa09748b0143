#pragma once

#include <string>

#include "desktop/auth/authentication_service.hpp"

namespace quorvel::desktop {

// Signs in through the server's login route. Every failure is an AuthenticationError with a text
// for the user; the password is sent exactly as typed and never appears in any text.
class BackendAuthService : public AuthenticationService {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;

    explicit BackendAuthService(const std::string& base_url, double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

    const std::string& base_url() const { return base_url_; }
    double timeout_seconds() const { return timeout_seconds_; }

    UserSession authenticate(const std::string& email, const std::string& password) override;

private:
    std::string base_url_;
    double timeout_seconds_;
};

// "company_administrator" -> "Company Administrator": blanks for underscores, each word capitalised.
std::string role_display_name(const std::string& role);

}  // namespace quorvel::desktop
