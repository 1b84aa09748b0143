#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/email/email_service.hpp"
#include "application/invitations/invitation_creation_result.hpp"
#include "application/invitations/invitation_errors.hpp"
#include "common/clock.hpp"
#include "domain/auth/auth_account_role.hpp"
#include "domain/companies/company_repository.hpp"
#include "domain/invitations/invitation.hpp"
#include "domain/invitations/invitation_repository.hpp"

namespace quorvel::application {

// Staff invitations: creation with a fresh one-time token (only its digest is stored) and the
// e-mail with the registration link; listing, cancelling and looking one up by id or, publicly, by
// its token. Whenever it reads a pending invitation whose time has run out it first stores it as
// expired. Takes no lock: all state is in the repository, whose writes of a cancel or an expiry
// apply only while the stored invitation is still pending.
class InvitationService {
public:
    static constexpr int DEFAULT_LIFETIME_HOURS = 72;
    static constexpr const char* EMAIL_SUBJECT = "Приглашение в Quorvel Platform";

    // Null collaborators are TypeErrors; a blank base address is the ValueError
    // "registration_base_url cannot be empty.".
    InvitationService(std::shared_ptr<domain::InvitationRepository> invitation_repository,
                      std::shared_ptr<domain::CompanyRepository> company_repository,
                      std::shared_ptr<EmailService> email_service, std::string_view registration_base_url,
                      const WallClock& clock = SystemWallClock::instance());

    // Stores the invitation before it mails it: when the mail fails the invitation is cancelled and
    // the caller gets the EmailDeliveryError and no token.
    InvitationCreationResult create_invitation(const Uuid& company_id, const Uuid& created_by_account_id,
                                               std::string_view email, domain::AuthAccountRole role,
                                               int lifetime_hours = DEFAULT_LIFETIME_HOURS);
    // In any status.
    domain::Invitation get_invitation(const Uuid& invitation_id);
    // Only a pending, valid invitation; the others are InvitationUnavailableError with one message
    // per status.
    domain::Invitation get_invitation_by_token(std::string_view token);
    domain::Invitation cancel_invitation(const Uuid& invitation_id);
    // Newest first; archived companies included.
    std::vector<domain::Invitation> list_company_invitations(const Uuid& company_id);
    domain::Invitation accept_invitation(std::string_view token);
    std::size_t count_invitations(const std::optional<Uuid>& company_id = std::nullopt);

    static std::string hash_token(std::string_view token);

    // The base address, then "&" when it already holds a query and "?" otherwise, then the token.
    std::string registration_link(std::string_view token) const;

    const std::string& registration_base_url() const { return registration_base_url_; }

private:
    domain::Company require_company(const Uuid& company_id) const;
    // Stores a pending invitation whose time has run out as expired and goes on with that.
    domain::Invitation expire_if_due(const domain::Invitation& invitation);
    void store_if_still_pending(const domain::Invitation& changed);
    EmailMessage invitation_email(const domain::Invitation& invitation, std::string_view token) const;

    std::shared_ptr<domain::InvitationRepository> invitations_;
    std::shared_ptr<domain::CompanyRepository> companies_;
    std::shared_ptr<EmailService> email_;
    std::string registration_base_url_;
    const WallClock* clock_;
};

}  // namespace quorvel::application
