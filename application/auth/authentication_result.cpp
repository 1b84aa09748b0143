/*
 * Prints a login result as a named record from a hand-written field list, so a member added to the
 * struct stays unprinted until it is listed here; equality, being defaulted, does compare the
 * token.
 */
#include "application/auth/authentication_result.hpp"

#include "domain/shared/record_printer.hpp"

namespace quorvel::application {

std::ostream& operator<<(std::ostream& out, const AuthenticationResult& result) {
    domain::RecordPrinter(out, "AuthenticationResult")
        .field("account_id", result.account_id)
        .field("platform_user_id", result.platform_user_id)
        .field("company_id", result.company_id)
        .field("email", result.email)
        .field("display_name", result.display_name)
        .field("role", result.role)
        .field("is_super_admin", result.is_super_admin)
        .field("last_login_at", result.last_login_at);
    return out;
}

}  // namespace quorvel::application
