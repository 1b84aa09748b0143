/*
 * Runs each operation's checks against the in-memory repositories first and writes only after all
 * of them have passed. Every unit of work holds a copy of TenancyStores, whose shared pointers
 * lead to the same repositories the test and its services use, so a write is visible to them at
 * once. An operation takes the mutex inherited from ArmedFailure, throws the armed failure if
 * there is one, checks in a fixed order and then adds or updates. That order decides which error
 * the caller sees when several things are wrong.
 */
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "application/company_registration/company_registration_unit_of_work.hpp"
#include "application/invitations/invitation_registration_unit_of_work.hpp"
#include "application/platform_users/platform_user_management_unit_of_work.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "domain/auth/in_memory_auth_account_repository.hpp"
#include "domain/companies/in_memory_company_repository.hpp"
#include "domain/invitations/in_memory_invitation_repository.hpp"
#include "domain/platform_users/in_memory_platform_user_repository.hpp"

// In-memory twins of the SQLite units of work, over the in-memory repositories, for the tests of the
// services above them. Each checks what its SQLite twin checks inside its transaction, with the same
// messages and error types, and under one lock writes all of its records or none. A test may arm
// a failure that the next call throws before it looks at anything.
namespace quorvel::testing {

// Holds at most one pending exception and lends its mutex to the derived unit of work. The derived
// method has to call throw_if_armed() before its first check, or the failure would stay armed for
// a later call.
class ArmedFailure {
public:
    // The exception is stored with its static type E, so pass the concrete error type that the
    // code under test catches. Arming twice before a call keeps just the second error.
    template <class E>
    void fail_next_with(E error) {
        std::lock_guard lock(mutex_);
        next_ = std::make_exception_ptr(std::move(error));
    }

protected:
    void throw_if_armed() {
        std::lock_guard lock(mutex_);
        // The slot is emptied before the throw, so a failure fires once: the first call after
        // arming throws, the second runs its checks as usual.
        if (next_) std::rethrow_exception(std::exchange(next_, nullptr));
    }

    // Recursive because the derived method already holds it when throw_if_armed() locks it again;
    // a plain mutex would deadlock there.
    std::recursive_mutex mutex_;

private:
    std::exception_ptr next_;
};

// The stores of the tenancy records, shared by the services and the units of work of one test.
struct TenancyStores {
    // Copying the struct copies pointers, not records, so copies of one instance see the same
    // data, while a separately built TenancyStores has repositories of its own.
    std::shared_ptr<domain::InMemoryCompanyRepository> companies = std::make_shared<domain::InMemoryCompanyRepository>();
    std::shared_ptr<domain::InMemoryPlatformUserRepository> users =
        std::make_shared<domain::InMemoryPlatformUserRepository>();
    std::shared_ptr<domain::InMemoryAuthAccountRepository> accounts =
        std::make_shared<domain::InMemoryAuthAccountRepository>();
    std::shared_ptr<domain::InMemoryInvitationRepository> invitations =
        std::make_shared<domain::InMemoryInvitationRepository>();
};

class InMemoryCompanyRegistrationUnitOfWork final : public application::CompanyRegistrationUnitOfWork,
                                                    public ArmedFailure {
public:
    explicit InMemoryCompanyRegistrationUnitOfWork(TenancyStores stores) : stores_(std::move(stores)) {}

    void register_company(const domain::Company& company, const domain::PlatformUser& administrator,
                          const domain::AuthAccount& account) override {
        using Conflict = application::CompanyRegistrationConflictError;
        std::lock_guard lock(mutex_);
        throw_if_armed();
        if (stores_.companies->get_by_email(company.email())) {
            throw Conflict("A company with this email already exists.");
        }
        if (stores_.users->get_by_email(administrator.email())) {
            throw Conflict("A platform user with this email already exists.");
        }
        if (stores_.accounts->get_by_email(account.email())) {
            throw Conflict("An authentication account with this email already exists.");
        }
        // Nothing here rolls back, so the adds wait for all three lookups: an account email clash
        // found after this line would leave a company without its administrator.
        stores_.companies->add(company);
        stores_.users->add(administrator);
        stores_.accounts->add(account);
    }

private:
    TenancyStores stores_;
};

class InMemoryInvitationRegistrationUnitOfWork final : public application::InvitationRegistrationUnitOfWork,
                                                       public ArmedFailure {
public:
    // Keeps the address of the clock, so the clock must outlive this object.
    InMemoryInvitationRegistrationUnitOfWork(TenancyStores stores, const WallClock& clock)
        : stores_(std::move(stores)), clock_(&clock) {}

    // `pending` is the invitation as the caller read it, `accepted` the state that replaces it.
    // The stored record is fetched again and compared, so a change made in between is noticed.
    void commit_registration(const domain::Invitation& pending, const domain::Invitation& accepted,
                             const domain::PlatformUser& user, const domain::AuthAccount& account) override {
        using Conflict = application::InvitationRegistrationUnitOfWorkConflictError;
        using Unavailable = application::InvitationRegistrationUnitOfWorkUnavailableError;
        std::lock_guard lock(mutex_);
        throw_if_armed();
        auto company = stores_.companies->get_by_id(pending.company_id());
        if (!company) throw Unavailable("Invitation company was not found.");
        if (company->status() != domain::CompanyStatus::ACTIVE) throw Unavailable("Invitation company is not active.");
        auto stored = stores_.invitations->get_by_id(pending.invitation_id());
        if (!stored) throw Unavailable("Invitation was not found.");
        if (stored->token_hash() != pending.token_hash()) throw Conflict("Invitation token no longer matches.");
        // Comes before the expiry check, so an invitation that was already used and has since
        // expired is reported as a conflict, not as unavailable.
        if (stored->status() != domain::InvitationStatus::PENDING) throw Conflict("Invitation is no longer pending.");
        if (stored->is_expired(*clock_)) throw Unavailable("Invitation has expired.");
        if (stores_.users->get_by_email(user.email())) {
            throw Conflict("A platform user with this email already exists.");
        }
        if (stores_.accounts->get_by_email(account.email())) {
            throw Conflict("An authentication account with this email already exists.");
        }
        stores_.users->add(user);
        stores_.accounts->add(account);
        stores_.invitations->update(accepted);
    }

private:
    TenancyStores stores_;
    const WallClock* clock_;
};

class InMemoryPlatformUserManagementUnitOfWork final : public application::PlatformUserManagementUnitOfWork,
                                                       public ArmedFailure {
public:
    explicit InMemoryPlatformUserManagementUnitOfWork(TenancyStores stores) : stores_(std::move(stores)) {}

    void save(const domain::PlatformUser& user, const domain::AuthAccount& account) override {
        using Conflict = application::PlatformUserManagementUnitOfWorkConflictError;
        std::lock_guard lock(mutex_);
        throw_if_armed();
        if (!stores_.users->get_by_id(user.user_id())) throw ValueError("Platform user was not found.");
        auto stored_account = stores_.accounts->get_by_id(account.account_id());
        if (!stored_account || stored_account->platform_user_id() != user.user_id()) {
            throw ValueError("Authentication account linked to the platform user was not found.");
        }
        auto user_holder = stores_.users->get_by_email(user.email());
        // Finding the email is fine when its holder is the record being saved: user A with an
        // unchanged address finds A and passes, while A taking B's address finds B and conflicts.
        // The account check below does the same by account id.
        if (user_holder && user_holder->user_id() != user.user_id()) {
            throw Conflict("A platform user with this email already exists.");
        }
        auto account_holder = stores_.accounts->get_by_email(account.email());
        if (account_holder && account_holder->account_id() != account.account_id()) {
            throw Conflict("An authentication account with this email already exists.");
        }
        // Like the database, keeps the stored password hash and last login: a login recorded after
        // the caller read the account survives.
        domain::AuthAccount::Fields fields = account.fields();
        fields.password_hash = stored_account->password_hash();
        fields.last_login_at = stored_account->last_login_at();
        stores_.users->update(user);
        stores_.accounts->update(domain::AuthAccount(fields));
    }

private:
    TenancyStores stores_;
};

}  // namespace quorvel::testing
