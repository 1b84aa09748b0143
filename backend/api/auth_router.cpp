/*
 * Exchanges an email and password for a bearer token, and tells a caller with a valid login which
 * account it is acting as. Login asks the authentication service first and then loads the account
 * by the id that came back, while the current account comes straight from the guard that reads the
 * request. Both handlers answer the account in the same JSON form and share one AuthRoutes value
 * bound in by create_auth_router.
 */
#include "backend/api/auth_router.hpp"

#include <string>
#include <utility>

#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

struct LoginRequest {
    std::string email;
    std::string password;
};

// The handlers use both pointers without a null check, because create_auth_router refuses null
// before it binds this value.
struct AuthRoutes {
    std::shared_ptr<application::AuthenticationService> authentication;
    std::shared_ptr<domain::AuthAccountRepository> accounts;
    CurrentAccountDependency get_current_account;
};

HttpResponse login(const AuthRoutes& r, HttpRequest& request) {
    const auto body = read_json_body<LoginRequest>(request, [](JsonFields& f, LoginRequest& l) {
        l.email = f.email("email");
        // Taken exactly as typed: blanks around a password are part of it.
        l.password = f.text("password", {.min_length = 1, .max_length = 256, .trim = false});
    });
    application::AuthenticationResult result;
    try {
        result = r.authentication->authenticate(body.email, body.password);
    } catch (const application::InvalidCredentialsError&) {
        // One text for every refused login, so the answer does not say whether the email or the
        // password was wrong.
        throw HttpError::unauthorized("Неверная электронная почта или пароль.");
    } catch (const application::AccountUnavailableError& e) {
        throw HttpError(403, e.what());
    }
    const auto account = r.accounts->get_by_id(result.account_id);
    // The login has already succeeded here, so a missing account is the server's inconsistency and
    // answers 500, not 401.
    if (!account) throw HttpError(500, "Authenticated account could not be loaded.");
    return HttpResponse::json(Json{
        {"access_token", result.access_token}, {"token_type", "bearer"}, {"account", auth_account_json(*account)}});
}

HttpResponse current_account(const AuthRoutes& r, HttpRequest& request) {
    return HttpResponse::json(Json{{"account", auth_account_json(r.get_current_account(request))}});
}

}  // namespace

Router create_auth_router(std::shared_ptr<application::AuthenticationService> authentication_service,
                          std::shared_ptr<domain::AuthAccountRepository> account_repository,
                          CurrentAccountDependency get_current_account) {
    if (!authentication_service) {
        throw TypeError("authentication_service must be an instance of AuthenticationService.");
    }
    if (!account_repository) throw TypeError("account_repository must be an instance of AuthAccountRepository.");
    require_guard(get_current_account, "get_current_account");

    // The parameters are moved from here, so the checks have to stay above.
    const auto bind = bind_to(
        AuthRoutes{std::move(authentication_service), std::move(account_repository), std::move(get_current_account)});
    Router router("/api/auth");
    router.post("/login", bind(login), password_route());
    router.get("/me", bind(current_account));
    return router;
}

}  // namespace quorvel::backend
