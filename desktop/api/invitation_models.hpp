#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "desktop/api/date_time.hpp"
#include "desktop/api/enumerations.hpp"

namespace quorvel::desktop {

struct InvitationDto {
    Uuid invitation_id;
    Uuid company_id;
    Uuid created_by_account_id;
    std::string email;
    PlatformUserRole role{};
    InvitationStatus status{};
    DateTime created_at;
    DateTime updated_at;
    DateTime expires_at;
    std::optional<DateTime> accepted_at;
    std::optional<DateTime> cancelled_at;
    bool is_expired = false;  // the server's verdict that the expiry time has passed, whatever the status
    bool is_pending = false;  // the server's verdict that it can still be cancelled

    static InvitationDto from_dict(const Json& payload);
};

struct InvitationList {
    std::vector<InvitationDto> items;
    long long total = 0;
};

struct CreateInvitationData {
    Uuid company_id;
    std::string email;
    PlatformUserRole role{};
    long long lifetime_hours = 72;
};

// The answer to a creation. The token is returned only here; the desktop keeps it in memory only.
struct CreatedInvitation {
    InvitationDto invitation;
    std::string token;
    std::string registration_path;
    std::string registration_url;
};

}  // namespace quorvel::desktop
