#pragma once

#include <ostream>
#include <string>

#include "domain/invitations/invitation.hpp"

namespace quorvel::application {

// A new invitation with its one-time token in clear. The token exists only here and in the
// invitation e-mail; it is never stored or logged, and the printed form leaves it out.
struct InvitationCreationResult {
    domain::Invitation invitation;
    std::string token;
};

inline std::ostream& operator<<(std::ostream& out, const InvitationCreationResult& result) {
    return out << "InvitationCreationResult(invitation=" << result.invitation << ")";
}

}  // namespace quorvel::application
