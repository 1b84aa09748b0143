#pragma once

#include <chrono>
#include <filesystem>

#include "domain/invitations/invitation_repository.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace quorvel::infrastructure {

// Invitations in the table invitations of the server's database file. Only the SHA-256 digest of a
// token is stored. A partial unique index keeps at most one pending invitation per company and
// address. Unlike the other repositories it holds no lock of its own: concurrent calls are ordered
// by SQLite's locking alone, each waiting up to the busy timeout.
class SQLiteInvitationRepository final : public domain::InvitationRepository {
public:
    // A leading "~" is expanded; the path is otherwise kept as given (a relative one stays relative
    // to the working directory). An empty or blank path is a ValueError.
    explicit SQLiteInvitationRepository(const std::filesystem::path& database_path,
                                        std::chrono::milliseconds busy_timeout = sqlite::DEFAULT_BUSY_TIMEOUT);

    const std::filesystem::path& database_path() const { return db_.path(); }

    void add(const domain::Invitation& invitation) override;
    // A missing row is a NotFoundError.
    void update(const domain::Invitation& invitation) override;
    // The write and the test of the stored status are one statement, so no other writer can slip in
    // between them.
    bool update_if_pending(const domain::Invitation& invitation) override;
    std::optional<domain::Invitation> get_by_id(const Uuid& invitation_id) const override;
    std::optional<domain::Invitation> get_by_token_hash(std::string_view token_hash) const override;
    // An address that is empty after trimming is a ValueError.
    std::optional<domain::Invitation> get_pending_by_email(const Uuid& company_id, std::string_view email) const override;
    std::vector<domain::Invitation> list_company(const Uuid& company_id) const override;
    std::size_t count(const std::optional<Uuid>& company_id = std::nullopt) const override;

private:
    sqlite::Database db_;
};

}  // namespace quorvel::infrastructure
