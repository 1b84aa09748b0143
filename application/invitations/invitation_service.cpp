/*
 * Creates, looks up, cancels and accepts invitations, settling expiry when one is read: the
 * lookups and the listing pass their finds through expire_if_due, which saves the expired status
 * before the caller sees it. A status change produces a new Invitation value, which is written
 * through update_if_pending so that it cannot replace a status another request has set meanwhile.
 * The token reaches the repository only as a digest; its clear text goes into the e-mailed link
 * and the creation result, and a later lookup digests it again to find the row.
 */
#include "application/invitations/invitation_service.hpp"

#include "application/invitations/invitation_token.hpp"
#include "application/shared/require_collaborator.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::application {

using domain::Invitation;
using domain::InvitationStatus;

namespace {

// Trimmed because the query is appended straight to this text, so a trailing space would end up
// inside the link. Called from the initialiser list, so a blank URL prevents the service from
// being built.
std::string checked_base_url(std::string_view registration_base_url) {
    std::string stripped = text::strip(registration_base_url);
    if (stripped.empty()) throw ValueError("registration_base_url cannot be empty.");
    return stripped;
}

// "company_administrator" reads "Company Administrator".
std::string role_display_name(domain::AuthAccountRole role) {
    std::string name(domain::to_string(role));
    bool word_start = true;
    for (char& c : name) {
        if (c == '_') {
            c = ' ';
            word_start = true;
        } else {
            // Only a to z are shifted, by plain arithmetic and so independent of the locale:
            // "operator" becomes "Operator".
            if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            word_start = false;
        }
    }
    return name;
}

}  // namespace

InvitationService::InvitationService(std::shared_ptr<domain::InvitationRepository> invitation_repository,
                                     std::shared_ptr<domain::CompanyRepository> company_repository,
                                     std::shared_ptr<EmailService> email_service,
                                     std::string_view registration_base_url, const WallClock& clock)
    : invitations_(require_collaborator(std::move(invitation_repository),
                                        "invitation_repository must be an instance of InvitationRepository.")),
      companies_(require_collaborator(std::move(company_repository),
                                      "company_repository must be an instance of CompanyRepository.")),
      email_(require_collaborator(std::move(email_service), "email_service must be an instance of EmailService.")),
      registration_base_url_(checked_base_url(registration_base_url)),
      clock_(&clock) {}

// Must stay the same digest that create_invitation stores and get_invitation_by_token searches
// for, or issued links stop matching their rows.
std::string InvitationService::hash_token(std::string_view token) {
    return invitation_token::digest(token);
}

std::string InvitationService::registration_link(std::string_view token) const {
    // A base that already has a query is extended with '&'. With the token "abc", "/join" gives
    // "/join?invite=abc" and "/join?lang=ru" gives "/join?lang=ru&invite=abc".
    const char separator = registration_base_url_.find('?') == std::string::npos ? '?' : '&';
    return registration_base_url_ + separator + "invite=" + std::string(token);
}

// Checks existence only. Being archived matters just to create_invitation, so an archived
// company's invitations can still be listed and counted.
domain::Company InvitationService::require_company(const Uuid& company_id) const {
    auto company = companies_->get_by_id(company_id);
    if (!company) throw InvitationCompanyNotFoundError("Company " + company_id.to_string() + " was not found.");
    return *company;
}

void InvitationService::store_if_still_pending(const Invitation& changed) {
    if (!invitations_->update_if_pending(changed)) throw InvitationConflictError("Invitation is no longer pending.");
}

Invitation InvitationService::expire_if_due(const Invitation& invitation) {
    // A status other than pending is final here and is returned without a write. For a due
    // invitation the save can lose a race, so even a lookup may end in InvitationConflictError.
    if (invitation.status() != InvitationStatus::PENDING || !invitation.is_expired(*clock_)) return invitation;
    Invitation expired = invitation.expire(*clock_);
    store_if_still_pending(expired);
    return expired;
}

EmailMessage InvitationService::invitation_email(const Invitation& invitation, std::string_view token) const {
    // The empty strings become blank lines once joined. The label is Russian but the role stays
    // English, as in "Роль: Company Administrator".
    const std::string body = text::join(
        {
            "Вас пригласили присоединиться к Quorvel Platform.",
            "",
            "Роль: " + role_display_name(invitation.role()),
            "Ссылка для регистрации:",
            registration_link(token),
            "",
            "Ссылка действует до:",
            to_iso(invitation.expires_at()),
        },
        "\n");
    return EmailMessage(invitation.email(), EMAIL_SUBJECT, body);
}

InvitationCreationResult InvitationService::create_invitation(const Uuid& company_id,
                                                              const Uuid& created_by_account_id,
                                                              std::string_view email, domain::AuthAccountRole role,
                                                              int lifetime_hours) {
    if (require_company(company_id).status() == domain::CompanyStatus::ARCHIVED) {
        throw InvitationCompanyUnavailableError("Archived company cannot create invitations.");
    }
    if (role == domain::AuthAccountRole::SUPER_ADMINISTRATOR) {
        throw InvitationRoleNotAllowedError("Invitation cannot grant the super_administrator role.");
    }
    // The normalised address is used both for the search and for the new record, so different
    // spellings of one address meet the same pending invitation.
    const std::string normalized = domain::normalize_email_address(email);
    if (normalized.empty()) throw ValueError("Invitation email cannot be empty.");
    if (auto pending = invitations_->get_pending_by_email(company_id, normalized)) {
        // A pending row whose time has run out is saved as expired first and no longer blocks a
        // new invitation; one that is still valid does.
        if (expire_if_due(*pending).status() == InvitationStatus::PENDING) {
            throw InvitationAlreadyExistsError("A pending invitation for this email already exists.");
        }
    }
    std::string token = invitation_token::generate();
    Invitation invitation = Invitation::create(company_id, created_by_account_id, normalized, role,
                                               invitation_token::digest(token), lifetime_hours, *clock_);
    // Stored before sending, so a link that arrives already has its row. The other way round, a
    // failed add would leave a dead link in someone's mailbox.
    invitations_->add(invitation);
    try {
        email_->send(invitation_email(invitation, token));
    } catch (const EmailDeliveryError&) {
        // Nobody received the token, and a pending invitation would block inviting this address
        // again for its whole lifetime.
        invitations_->update_if_pending(invitation.cancel(*clock_));
        // Passes on the delivery error itself. The result of the cancel is not checked, because a
        // row that is no longer pending does not block the address.
        throw;
    }
    return InvitationCreationResult{std::move(invitation), std::move(token)};
}

Invitation InvitationService::get_invitation(const Uuid& invitation_id) {
    auto invitation = invitations_->get_by_id(invitation_id);
    if (!invitation) throw InvitationNotFoundError("Invitation " + invitation_id.to_string() + " was not found.");
    // The result may have any status, so callers have to look at it, as cancel_invitation does;
    // the lookup by token returns only pending ones.
    return expire_if_due(*invitation);
}

Invitation InvitationService::get_invitation_by_token(std::string_view token) {
    auto found = invitations_->get_by_token_hash(invitation_token::digest(token));
    // Unlike the lookup by id, the message does not repeat what was searched for, which keeps the
    // token out of error texts.
    if (!found) throw InvitationNotFoundError("Invitation was not found.");
    Invitation invitation = expire_if_due(*found);
    switch (invitation.status()) {
        case InvitationStatus::EXPIRED:
            throw InvitationUnavailableError("Invitation has expired.");
        case InvitationStatus::CANCELLED:
            throw InvitationUnavailableError("Invitation has been cancelled.");
        case InvitationStatus::ACCEPTED:
            throw InvitationUnavailableError("Invitation has already been accepted.");
        case InvitationStatus::PENDING:
            break;
    }
    return invitation;
}

Invitation InvitationService::cancel_invitation(const Uuid& invitation_id) {
    Invitation invitation = get_invitation(invitation_id);
    // An invitation that had already run out at the read arrives here as expired and gets this
    // message, not the one about expiry below.
    if (invitation.status() != InvitationStatus::PENDING) {
        throw InvitationUnavailableError("Only a pending invitation can be cancelled.");
    }
    // The time may have run out since the read above.
    if (invitation.is_expired(*clock_)) {
        // The expired status is saved before the refusal is thrown. If another request changed the
        // row first, the caller gets the conflict error instead.
        store_if_still_pending(invitation.expire(*clock_));
        throw InvitationUnavailableError("Invitation has expired.");
    }
    Invitation cancelled = invitation.cancel(*clock_);
    store_if_still_pending(cancelled);
    return cancelled;
}

std::vector<Invitation> InvitationService::list_company_invitations(const Uuid& company_id) {
    require_company(company_id);
    std::vector<Invitation> invitations = invitations_->list_company(company_id);
    // Each due invitation costs one write, and a conflict on one of them ends the whole listing
    // with an error.
    for (Invitation& invitation : invitations) invitation = expire_if_due(invitation);
    return invitations;
}

Invitation InvitationService::accept_invitation(std::string_view token) {
    Invitation invitation = get_invitation_by_token(token);
    Invitation accepted = [&] {
        try {
            // Time passes between the lookup and this call, so accept may still refuse. Its
            // ValueError becomes the unavailable error with the same text, giving callers one type
            // for an unusable invitation.
            return invitation.accept(*clock_);
        } catch (const ValueError& e) {
            throw InvitationUnavailableError(e.what());
        }
    }();
    store_if_still_pending(accepted);
    return accepted;
}

std::size_t InvitationService::count_invitations(const std::optional<Uuid>& company_id) {
    // An unknown company is an error and not a count of zero. Without an id the check is skipped
    // and the repository receives the empty optional. Nothing is expired on this path.
    if (company_id) require_company(*company_id);
    return invitations_->count(company_id);
}

}  // namespace quorvel::application
