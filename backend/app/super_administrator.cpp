/*
 * Reads the super administrator's e-mail, password and name from the environment, then creates
 * that account unless the repository already has one under the e-mail. Each start can repeat this,
 * since finding the account is an ordinary outcome and gives false.
 */
#include "backend/app/super_administrator.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::backend {

SuperAdministratorSettings SuperAdministratorSettings::from_environment() {
    SuperAdministratorSettings settings;
    settings.email = text::lower(text::strip(get_env_or("SUPER_ADMIN_EMAIL", "")));
    settings.password = get_env_or("SUPER_ADMIN_PASSWORD", "");
    // The default stands in for an absent variable only; one holding just spaces is trimmed to
    // nothing and refused below.
    settings.name = text::strip(get_env_or("SUPER_ADMIN_NAME", "Super Administrator"));
    if (settings.email.empty()) throw ValueError("SUPER_ADMIN_EMAIL is not configured.");
    if (settings.password.empty()) throw ValueError("SUPER_ADMIN_PASSWORD is not configured.");
    if (settings.name.empty()) throw ValueError("SUPER_ADMIN_NAME cannot be empty.");
    return settings;
}

bool ensure_super_administrator(application::AuthenticationService& authentication_service,
                                const domain::AuthAccountRepository& account_repository,
                                const SuperAdministratorSettings& settings) {
    // This lookup and the creation are separate steps, so another process can create the account
    // between them; the catch below covers that case.
    if (account_repository.get_by_email(settings.email)) return false;
    try {
        authentication_service.create_super_administrator(settings.email, settings.name, settings.password);
        return true;
    } catch (const application::AuthAccountAlreadyExistsError&) {
        // Another process starting on the same database made it in the meantime.
        return false;
    }
}

}  // namespace quorvel::backend
