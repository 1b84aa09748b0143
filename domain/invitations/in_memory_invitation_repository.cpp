/*
 * Stores invitations in memory while applying the uniqueness rules and checks of the database
 * table. Each write first tests the invitation by itself, then passes the container predicates
 * that pick the record to write and detect conflicts with others. The container's outcome is
 * turned into an exception or, for update_if_pending, a boolean. Look-ups normalize their text
 * argument once and compare it with the stored values.
 */
#include "domain/invitations/in_memory_invitation_repository.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/auth/email_address.hpp"

namespace quorvel::domain {

namespace {

using Outcome = InMemoryRecords<Invitation>::Outcome;

// Both must be pending, so invitations in another status do not block a new one for the same
// address, and neither does a pending one in another company.
bool both_pending_for_one_address(const Invitation& a, const Invitation& b) {
    return a.status() == InvitationStatus::PENDING && b.status() == InvitationStatus::PENDING &&
           a.company_id() == b.company_id() && a.email() == b.email();
}

// What the table's unique indexes and checks refuse, apart from the primary key.
auto clashes_with(const Invitation& invitation) {
    // The token hash must be unique across all companies and statuses. The predicate has no id
    // test, so an invitation matches its own stored copy; when it is used with replace, the record
    // being replaced has to be left out of the comparison.
    return [&invitation](const Invitation& other) {
        return other.token_hash() == invitation.token_hash() || both_pending_for_one_address(other, invitation);
    };
}

// These rules depend on the invitation alone, so they can be tested without looking at the stored
// records.
bool violates_checks(const Invitation& invitation) {
    return invitation.role() == AuthAccountRole::SUPER_ADMINISTRATOR || text::length(invitation.token_hash()) != 64;
}

}  // namespace

void InMemoryInvitationRepository::add(const Invitation& invitation) {
    // An insert has no record to replace, so the id is tested here along with the other unique
    // values.
    auto clash = [&](const Invitation& stored) {
        return stored.invitation_id() == invitation.invitation_id() || clashes_with(invitation)(stored);
    };
    // The checks run first and short-circuit, so an invitation that fails them is not inserted.
    // Both kinds of refusal share one message.
    if (violates_checks(invitation) || invitations_.insert(invitation, clash) == Outcome::clash) {
        throw ValueError("Invitation could not be added because a conflicting record already exists.");
    }
}

void InMemoryInvitationRepository::update(const Invitation& invitation) {
    auto same = [&](const Invitation& stored) { return stored.invitation_id() == invitation.invitation_id(); };
    // Looked up before the checks, so an unknown id gives NotFoundError even when the invitation
    // would also fail them.
    if (!invitations_.find_first(same)) throw NotFoundError("Invitation was not found.");
    const Outcome outcome =
        violates_checks(invitation) ? Outcome::clash : invitations_.replace(invitation, same, clashes_with(invitation));
    switch (outcome) {
        case Outcome::missing:
            throw NotFoundError("Invitation was not found.");
        case Outcome::clash:
            throw ValueError("Invitation could not be updated because a conflicting record already exists.");
        case Outcome::done:
            break;
    }
}

bool InMemoryInvitationRepository::update_if_pending(const Invitation& invitation) {
    auto same = [&](const Invitation& stored) { return stored.invitation_id() == invitation.invitation_id(); };
    // The status test is part of the match given to replace, not a separate read beforehand, so
    // choosing the record and writing it happen in one call. It looks at the stored status; the
    // new invitation may have any status.
    auto same_and_pending = [&](const Invitation& stored) {
        return same(stored) && stored.status() == InvitationStatus::PENDING;
    };
    // The checks come before any look-up here, so an invitation that fails them gives ValueError
    // whether or not its id is known.
    const Outcome outcome = violates_checks(invitation)
                                ? Outcome::clash
                                : invitations_.replace(invitation, same_and_pending, clashes_with(invitation));
    switch (outcome) {
        // Missing covers two cases: the id is unknown, or the stored invitation is no longer
        // pending. The second look-up tells them apart, throwing for the first and returning false
        // for the second.
        case Outcome::missing:
            // Invitations are never deleted, so one that is there now was there at the write.
            if (!invitations_.find_first(same)) throw NotFoundError("Invitation was not found.");
            return false;
        case Outcome::clash:
            throw ValueError("Invitation could not be updated because a conflicting record already exists.");
        case Outcome::done:
            break;
    }
    return true;
}

std::optional<Invitation> InMemoryInvitationRepository::get_by_id(const Uuid& invitation_id) const {
    return invitations_.find_first([&](const Invitation& stored) { return stored.invitation_id() == invitation_id; });
}

std::optional<Invitation> InMemoryInvitationRepository::get_by_token_hash(std::string_view token_hash) const {
    const std::string normalized = normalize_token_hash(token_hash);
    return invitations_.find_first([&](const Invitation& stored) { return stored.token_hash() == normalized; });
}

std::optional<Invitation> InMemoryInvitationRepository::get_pending_by_email(const Uuid& company_id,
                                                                             std::string_view email) const {
    const std::string normalized = normalize_email_address(email);
    // A blank address is a caller's error, kept distinct from the empty result that means no
    // pending invitation.
    if (normalized.empty()) throw ValueError("email cannot be empty.");
    auto pending = invitations_.newest_first([&](const Invitation& stored) {
        return stored.company_id() == company_id && stored.email() == normalized &&
               stored.status() == InvitationStatus::PENDING;
    });
    // The clash rule allows one pending invitation per company and address, so the list has at
    // most one entry and the front is the answer.
    if (pending.empty()) return std::nullopt;
    return pending.front();
}

// Filters by company alone, so invitations in every status are returned.
std::vector<Invitation> InMemoryInvitationRepository::list_company(const Uuid& company_id) const {
    return invitations_.newest_first([&](const Invitation& stored) { return stored.company_id() == company_id; });
}

// Without a company id the first half of the test is true for each record, so all companies are
// counted; it also guards the dereference after it.
std::size_t InMemoryInvitationRepository::count(const std::optional<Uuid>& company_id) const {
    return invitations_.count_if(
        [&](const Invitation& stored) { return !company_id || stored.company_id() == *company_id; });
}

}  // namespace quorvel::domain
