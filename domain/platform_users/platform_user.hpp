#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/platform_users/platform_user_role.hpp"
#include "domain/platform_users/platform_user_status.hpp"

namespace quorvel::domain {

// A staff member of one company. Its login account carries the same company, address, name, role
// and status; the two are changed together by the employee management.
class PlatformUser {
public:
    struct Fields {
        Uuid user_id;
        Uuid company_id;
        std::string name;
        std::string email;
        PlatformUserRole role = PlatformUserRole::OPERATOR;
        PlatformUserStatus status = PlatformUserStatus::ACTIVE;
        Instant created_at{};
        Instant updated_at{};
        std::optional<Instant> last_login_at;

        bool operator==(const Fields&) const = default;
    };

    // Takes a stored employee as it is; only the operations below apply the rules.
    explicit PlatformUser(Fields fields) : f_(std::move(fields)) {}

    static PlatformUser create(const Uuid& company_id, std::string_view name, std::string_view email,
                               PlatformUserRole role, const WallClock& clock = SystemWallClock::instance());

    // Any status may follow any other: an archived employee becomes active again through update.
    PlatformUser update(const Uuid& company_id, std::string_view name, std::string_view email, PlatformUserRole role,
                        PlatformUserStatus status, const WallClock& clock = SystemWallClock::instance()) const;
    PlatformUser archive(const WallClock& clock = SystemWallClock::instance()) const;
    PlatformUser register_login(const WallClock& clock = SystemWallClock::instance()) const;

    const Fields& fields() const { return f_; }
    const Uuid& user_id() const { return f_.user_id; }
    const Uuid& company_id() const { return f_.company_id; }
    const std::string& name() const { return f_.name; }
    const std::string& email() const { return f_.email; }
    PlatformUserRole role() const { return f_.role; }
    PlatformUserStatus status() const { return f_.status; }
    Instant created_at() const { return f_.created_at; }
    Instant updated_at() const { return f_.updated_at; }
    const std::optional<Instant>& last_login_at() const { return f_.last_login_at; }

    bool operator==(const PlatformUser&) const = default;

private:
    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const PlatformUser& user);

}  // namespace quorvel::domain
