#pragma once

// The desktop's client of the invitation routes: apart from BackendClient because it has its own
// longer time-out, cannot exist without a token, and words a refusal of access in terms of
// invitations. Each operation is one blocking exchange on a connection of its own.

#include <string>

#include "common/uuid.hpp"
#include "desktop/api/invitation_models.hpp"

namespace quorvel::desktop {

class InvitationClient {
public:
    static constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;

    InvitationClient(const std::string& base_url, const std::string& access_token,
                     double timeout_seconds = DEFAULT_TIMEOUT_SECONDS);

    const std::string& base_url() const { return base_url_; }
    double timeout_seconds() const { return timeout_seconds_; }

    InvitationList list_invitations(const Uuid& company_id) const;
    CreatedInvitation create_invitation(const CreateInvitationData& data) const;
    InvitationDto cancel_invitation(const Uuid& invitation_id) const;

    // The address of `path` (leading slashes dropped) resolved against the base address and one "/",
    // so that a base address with a path keeps it; an absolute address stays as it is.
    std::string resolve(const std::string& path) const;

private:
    std::string request(const std::string& method, const std::string& path, const std::string* json_body) const;
    Json read_object(const std::string& body) const;

    std::string base_url_;
    std::string access_token_;
    double timeout_seconds_;
};

}  // namespace quorvel::desktop
