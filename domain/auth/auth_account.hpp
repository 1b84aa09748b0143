#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "domain/auth/auth_account_role.hpp"
#include "domain/auth/auth_account_status.hpp"

namespace quorvel::domain {

// What a person signs in with. The super administrator's account belongs to no company and no
// employee; every other account is linked to exactly one employee of one company. Only the password
// service's hash is held, never a password, and the hash never appears in the printed form.
class AuthAccount {
public:
    struct Fields {
        Uuid account_id;
        std::optional<Uuid> platform_user_id;
        std::optional<Uuid> company_id;
        std::string email;
        std::string display_name;
        std::string password_hash;
        AuthAccountRole role = AuthAccountRole::OPERATOR;
        AuthAccountStatus status = AuthAccountStatus::ACTIVE;
        bool is_super_admin = false;
        Instant created_at{};
        Instant updated_at{};
        std::optional<Instant> last_login_at;

        bool operator==(const Fields&) const = default;
    };

    // Takes a stored account as it is; only the operations below apply the rules.
    explicit AuthAccount(Fields fields) : f_(std::move(fields)) {}

    static AuthAccount create(std::string_view email, std::string_view display_name, std::string_view password_hash,
                              AuthAccountRole role, std::optional<Uuid> platform_user_id = std::nullopt,
                              std::optional<Uuid> company_id = std::nullopt, bool is_super_admin = false,
                              const WallClock& clock = SystemWallClock::instance());

    // The employee-side change of a company account, made together with the change of its employee.
    AuthAccount update_platform_identity(const Uuid& company_id, std::string_view email, std::string_view display_name,
                                         AuthAccountRole role, AuthAccountStatus status,
                                         const WallClock& clock = SystemWallClock::instance()) const;
    // Deliberately blind to the status: the login service decides who may log in.
    AuthAccount register_login(const WallClock& clock = SystemWallClock::instance()) const;
    AuthAccount change_password_hash(std::string_view password_hash,
                                     const WallClock& clock = SystemWallClock::instance()) const;

    const Fields& fields() const { return f_; }
    const Uuid& account_id() const { return f_.account_id; }
    const std::optional<Uuid>& platform_user_id() const { return f_.platform_user_id; }
    const std::optional<Uuid>& company_id() const { return f_.company_id; }
    const std::string& email() const { return f_.email; }
    const std::string& display_name() const { return f_.display_name; }
    const std::string& password_hash() const { return f_.password_hash; }
    AuthAccountRole role() const { return f_.role; }
    AuthAccountStatus status() const { return f_.status; }
    bool is_super_admin() const { return f_.is_super_admin; }
    Instant created_at() const { return f_.created_at; }
    Instant updated_at() const { return f_.updated_at; }
    const std::optional<Instant>& last_login_at() const { return f_.last_login_at; }

    bool operator==(const AuthAccount&) const = default;

private:
    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const AuthAccount& account);

}  // namespace quorvel::domain
