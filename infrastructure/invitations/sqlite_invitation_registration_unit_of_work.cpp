/*
 * Turns an accepted invitation into a user and a login account, or changes nothing but possibly an
 * expiry mark. The four objects are first checked against each other without touching the
 * database. Then, under a mutex and inside one immediate transaction, the company and invitation
 * are re-read, the expiry is compared with the clock, the e-mail is checked for duplicates, and
 * the three writes are committed together. ValueError means the arguments contradict each other,
 * Conflict that stored data has moved on or clashes, and Unavailable that the company or
 * invitation cannot be used.
 */
#include "infrastructure/invitations/sqlite_invitation_registration_unit_of_work.hpp"

#include "common/text.hpp"
#include "domain/auth/email_address.hpp"
#include "domain/companies/company_status.hpp"
#include "infrastructure/auth/auth_accounts_table.hpp"
#include "infrastructure/platform_users/platform_users_table.hpp"
#include "infrastructure/sqlite/database_path.hpp"
#include "infrastructure/sqlite/queries.hpp"

namespace quorvel::infrastructure {

using application::InvitationRegistrationUnitOfWorkConflictError;
using application::InvitationRegistrationUnitOfWorkUnavailableError;
using domain::AuthAccount;
using domain::Invitation;
using domain::InvitationStatus;
using domain::PlatformUser;

namespace {

using Conflict = InvitationRegistrationUnitOfWorkConflictError;
using Unavailable = InvitationRegistrationUnitOfWorkUnavailableError;

// Turns the exception for an unknown enum text into an empty result, so callers can report a
// damaged status column as Unavailable instead of letting a ValueError out, which here stands for
// bad arguments.
template <class E>
std::optional<E> known_value(const std::string& text) {
    try {
        return domain::enum_from_value<E>(text);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

sqlite::Database prepared_database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
    if (text::is_blank(path.string())) throw ValueError("database_path cannot be empty.");
    // "~" must be expanded before the path is made absolute; the other way round, "~/app.db" would
    // become a path below the working directory with a literal "~" in it.
    auto absolute = std::filesystem::absolute(sqlite::expand_user(path));
    sqlite::create_parent_directories(absolute);
    return sqlite::Database(absolute, busy_timeout);
}

// Checks only the arguments, so it needs neither lock nor connection. The later steps lean on it:
// they take the company from the pending invitation and the e-mail from the user, which is sound
// only because all four objects have been shown to agree.
void require_agreement(const Invitation& pending, const Invitation& accepted, const PlatformUser& user,
                       const AuthAccount& account) {
    if (pending.invitation_id() != accepted.invitation_id()) {
        throw ValueError("Pending and accepted invitations must have the same invitation_id.");
    }
    if (pending.company_id() != accepted.company_id()) {
        throw ValueError("Pending and accepted invitations must belong to the same company.");
    }
    if (pending.token_hash() != accepted.token_hash()) {
        throw ValueError("Pending and accepted invitations must contain the same token_hash.");
    }
    if (pending.status() != InvitationStatus::PENDING) throw ValueError("pending_invitation must have pending status.");
    if (accepted.status() != InvitationStatus::ACCEPTED) {
        throw ValueError("accepted_invitation must have accepted status.");
    }
    if (user.status() != domain::PlatformUserStatus::ACTIVE) throw ValueError("New platform user must be active.");
    if (account.status() != domain::AuthAccountStatus::ACTIVE) {
        throw ValueError("New authentication account must be active.");
    }
    if (user.company_id() != pending.company_id()) {
        throw ValueError("Platform user company does not match invitation company.");
    }
    if (account.company_id() != pending.company_id()) {
        throw ValueError("Authentication account company does not match invitation company.");
    }
    if (account.platform_user_id() != user.user_id()) {
        throw ValueError("Authentication account must refer to the registered platform user.");
    }
    // Addresses are compared in normalised form, so a difference in spelling that normalising
    // removes does not block a sign-up.
    auto invited = domain::normalize_email_address(pending.email());
    if (domain::normalize_email_address(user.email()) != invited) {
        throw ValueError("Platform user email does not match invitation email.");
    }
    if (domain::normalize_email_address(account.email()) != invited) {
        throw ValueError("Authentication account email does not match invitation email.");
    }
    // The flag and the role are tested separately, so either one alone is enough to refuse the
    // account.
    if (account.is_super_admin() || account.role() == domain::AuthAccountRole::SUPER_ADMINISTRATOR) {
        throw ValueError("Invitation registration cannot create a super administrator.");
    }
}

// Reads the company through the caller's connection, and so inside its transaction; an ACTIVE
// status found here still holds when the new rows are written.
void require_active_company(sqlite::Connection& c, const Uuid& company_id) {
    auto row = c.prepare("SELECT company_id, status FROM companies WHERE company_id = ?1 LIMIT 1");
    row.bind_all({company_id});
    if (!row.step()) throw Unavailable("Invitation company was not found.");
    auto status = known_value<domain::CompanyStatus>(row.row().text("status"));
    if (!status) throw Unavailable("Invitation company has an invalid status.");
    if (*status != domain::CompanyStatus::ACTIVE) throw Unavailable("Invitation company is not active.");
}

// The stored invitation must still be the one that was read, and still pending; returns its expiry.
Instant require_unchanged_pending(sqlite::Connection& c, const Invitation& pending) {
    // Compares field by field so that the error names what changed. A missing row or unreadable
    // status is Unavailable, while a readable value that differs from the caller's copy is a
    // Conflict. The status is read last, so a changed token is reported before an invitation that
    // is no longer pending.
    auto row = c.prepare(
        "SELECT invitation_id, company_id, email, role, token_hash, status, expires_at FROM invitations"
        " WHERE invitation_id = ?1 LIMIT 1");
    row.bind_all({pending.invitation_id()});
    if (!row.step()) throw Unavailable("Invitation was not found.");
    auto r = row.row();
    if (r.text("company_id") != pending.company_id().to_string()) throw Conflict("Invitation company was changed.");
    if (domain::normalize_email_address(r.text("email")) != domain::normalize_email_address(pending.email())) {
        throw Conflict("Invitation email was changed.");
    }
    if (r.text("role") != domain::to_string(pending.role())) throw Conflict("Invitation role was changed.");
    if (r.text("token_hash") != pending.token_hash()) throw Conflict("Invitation token no longer matches.");
    auto status = known_value<InvitationStatus>(r.text("status"));
    if (!status) throw Unavailable("Invitation has an invalid status.");
    if (*status != InvitationStatus::PENDING) throw Conflict("Invitation is no longer pending.");
    // A stored time without an offset counts as UTC; one that cannot be read fails the sign-up.
    return parse_iso(r.text("expires_at")).instant;
}

}  // namespace

SQLiteInvitationRegistrationUnitOfWork::SQLiteInvitationRegistrationUnitOfWork(
    const std::filesystem::path& database_path, std::chrono::milliseconds busy_timeout, const WallClock& clock)
    : db_(prepared_database(database_path, busy_timeout)), clock_(clock) {}

void SQLiteInvitationRegistrationUnitOfWork::commit_registration(const Invitation& pending, const Invitation& accepted,
                                                                 const PlatformUser& user, const AuthAccount& account) {
    // Runs before the lock is taken, so contradictory arguments neither wait for other
    // registrations nor hold them up.
    require_agreement(pending, accepted, user, account);

    // Lets one registration at a time through this object; other connections and processes are
    // held off by the database's write lock. The lock, connection and transaction are destroyed in
    // reverse order, so the transaction ends before its connection goes and the mutex is released
    // last.
    std::lock_guard lock(mutex_);
    auto connection = db_.connect();
    // Immediate mode takes SQLite's write lock at the start, not at the first write. No other
    // connection can then change the company, invitation or e-mail rows between the checks below
    // and the inserts that depend on them.
    sqlite::Transaction tx(connection, sqlite::Transaction::Mode::immediate);

    require_active_company(connection, pending.company_id());
    Instant expires_at = require_unchanged_pending(connection, pending);

    // Read once the transaction has begun, so time spent waiting for the database counts towards
    // the expiry.
    Instant now = clock_.now();
    // The expiry moment itself is already too late: with an expiry of 12:00:00, a sign-up at
    // 11:59:59 passes and one at 12:00:00 is refused.
    if (now >= expires_at) {
        // The expiry is recorded even though the sign-up fails: it is the one change worth keeping.
        sqlite::execute_with(connection,
                             "UPDATE invitations SET status = 'expired', updated_at = ?2"
                             " WHERE invitation_id = ?1 AND status = 'pending'",
                             {pending.invitation_id(), now});
        // Must come before the throw, which would otherwise leave the transaction uncommitted and
        // lose the expiry mark.
        tx.commit();
        throw Unavailable("Invitation has expired.");
    }

    auto email = domain::normalize_email_address(user.email());
    // The query has no company filter, so an address used in one company cannot register in
    // another. It matches the exact text, hence the normalised address.
    if (sqlite::row_exists(connection, "SELECT user_id FROM platform_users WHERE email = ?1 LIMIT 1", {email})) {
        throw Conflict("A platform user with this email already exists.");
    }
    if (sqlite::row_exists(connection, "SELECT account_id FROM auth_accounts WHERE email = ?1 LIMIT 1", {email})) {
        throw Conflict("An authentication account with this email already exists.");
    }

    // The checks above give precise messages for a known e-mail; this wrapper turns any remaining
    // constraint violation, such as a repeated key, into a Conflict as well.
    sqlite::translate_constraint_violation<Conflict>("Registration conflicts with existing database records.", [&] {
        platform_users_table::insert(connection, user);
        auth_accounts_table::insert(connection, account);
        // The last, optimistic guard: only the very invitation that was read, and only while it is
        // still pending, is accepted.
        int accepted_rows = sqlite::execute_with(
            connection,
            "UPDATE invitations SET status = ?4, updated_at = ?5, accepted_at = ?6, cancelled_at = ?7"
            " WHERE invitation_id = ?1 AND token_hash = ?2 AND status = ?3",
            {pending.invitation_id(), pending.token_hash(), domain::to_string(InvitationStatus::PENDING),
             domain::to_string(accepted.status()), accepted.updated_at(), accepted.accepted_at(),
             accepted.cancelled_at()});
        // The id is a primary key, so the count is 1 or 0. On 0 the throw skips the commit, and
        // the two rows just inserted do not remain either.
        if (accepted_rows != 1) throw Conflict("Invitation state changed during registration.");
        // Commits inside the wrapper, so a constraint that SQLite checks only at commit is
        // translated too.
        tx.commit();
    });
}

}  // namespace quorvel::infrastructure
