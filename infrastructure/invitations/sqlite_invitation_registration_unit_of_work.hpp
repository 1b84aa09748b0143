#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include "application/invitations/invitation_registration_unit_of_work.hpp"
#include "common/clock.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Commits a sign-up by invitation: in one immediate transaction it checks the company, the
// invitation and the e-mail against what is stored now, inserts the staff member and the login
// account, and turns the invitation accepted only if its row is still the same one and still
// pending. It creates no table: the repositories, built before it, have made them.
class SQLiteInvitationRegistrationUnitOfWork final : public application::InvitationRegistrationUnitOfWork {
public:
    // A leading "~" is expanded and the path made absolute; its directory is created. An empty or
    // blank path is a ValueError. `clock` decides whether the invitation has run out.
    explicit SQLiteInvitationRegistrationUnitOfWork(const std::filesystem::path& database_path,
                                                    std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT,
                                                    const WallClock& clock = SystemWallClock::instance());

    const std::filesystem::path& database_path() const { return db_.path(); }

    void commit_registration(const domain::Invitation& pending_invitation,
                             const domain::Invitation& accepted_invitation, const domain::PlatformUser& user,
                             const domain::AuthAccount& account) override;

private:
    sqlite::Database db_;
    const WallClock& clock_;
    std::recursive_mutex mutex_;
};

}  // namespace quorvel::infrastructure
