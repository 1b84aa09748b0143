/*
 * Lets account holders create, list and cancel invitations, and lets an invited person look one up
 * and sign up with its token. Management handlers take the logged-in account, find out which
 * company is concerned and pass both to ensure_invitation_management before they act. The two
 * token handlers use no account and go through token_of first. Which status function is handed to
 * answering_errors depends on the caller: the same spent invitation is a conflict to a manager but
 * gone to a token holder. The factory at the end binds the handlers to one struct of services.
 */
#include "backend/api/invitation_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include "application/email/email_delivery_error.hpp"
#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/time.hpp"

namespace quorvel::backend {

namespace {

using namespace application;
using domain::AuthAccount;
using domain::AuthAccountRole;
using domain::Invitation;

// The static is built on the first call and reused afterwards; C++ guarantees that this happens
// once even when several threads arrive together.
const Logger& logger() {
    static const Logger instance("[invitations]");
    return instance;
}

// What the invited person may see before signing up: nothing about who invited them.
Json public_invitation_json(const Invitation& invitation) {
    // Compared with invitation_json, this also leaves out the invitation's own id and its history.
    // New fields on the full record do not appear here unless they are added by hand.
    return Json{{"company_id", invitation.company_id().to_string()},
                {"email", invitation.email()},
                {"role", domain::to_string(invitation.role())},
                {"status", domain::to_string(invitation.status())},
                {"expires_at", to_iso(invitation.expires_at())}};
}

// A shorter form of platform_user_json, without the creation, update and last login times.
Json registered_user_json(const domain::PlatformUser& user) {
    return Json{{"user_id", user.user_id().to_string()},
                {"company_id", user.company_id().to_string()},
                {"name", user.name()},
                {"email", user.email()},
                {"role", domain::to_string(user.role())},
                {"status", domain::to_string(user.status())}};
}

// Stricter than the management guard: supervisors and operators neither see nor manage invitations.
void ensure_invitation_management(const AuthAccount& account, const Uuid& company_id) {
    // The order matters. A super administrator passes for whichever company is named, and the role
    // is tested before the company. A supervisor therefore gets the role message even for their
    // own company, and an administrator of another company is left to ensure_company_access.
    if (account.is_super_admin()) return;
    if (account.role() != AuthAccountRole::COMPANY_ADMINISTRATOR) {
        throw HttpError(403, "Company Administrator role is required.");
    }
    ensure_company_access(account, company_id);
}

// The invitation service's refusals: what is missing 404, what no longer holds 409.
std::optional<int> management_status(const std::exception& error) {
    if (is_any_of<InvitationNotFoundError, InvitationCompanyNotFoundError>(error)) return 404;
    // An unavailable invitation is 409 here because the manager is acting on a record;
    // token_status answers the same error with 410.
    if (is_any_of<InvitationAlreadyExistsError, InvitationUnavailableError, InvitationCompanyUnavailableError,
                  InvitationRoleNotAllowedError>(error)) {
        return 409;
    }
    return std::nullopt;
}

// A token that names no usable invitation: unknown 404, spent (expired, cancelled, accepted) 410.
std::optional<int> token_status(const std::exception& error) {
    if (is_any_of<InvitationNotFoundError>(error)) return 404;
    if (is_any_of<InvitationUnavailableError>(error)) return 410;
    return std::nullopt;
}

// The sign-up's refusals: the token's first, then every conflict or failure of the sign-up 409, the
// password policy and the records' own rules 422.
std::optional<int> registration_status(const std::exception& error) {
    // Runs first so that a token error keeps its 404 or 410 and cannot be caught by the wider
    // tests below.
    if (auto status = token_status(error)) return status;
    if (is_any_of<InvitationRegistrationConflictError, InvitationRegistrationError>(error)) return 409;
    if (is_any_of<TypeError, ValueError>(error)) return 422;
    return std::nullopt;
}

// A token that is blank once trimmed is refused as a bad value before anything is looked up.
std::string token_of(const HttpRequest& request) {
    const std::string& token = request.path_param("token");
    // Called only for its refusal; the hash is dropped and the token is returned as it came,
    // untrimmed. The call is outside answering_errors, so the route's status function does not see
    // that refusal.
    InvitationService::hash_token(token);
    return token;
}

struct CreateInvitationRequest {
    Uuid company_id;
    std::string email;
    std::string role;
    // Held as the wide integer that the JSON reader yields and narrowed to int only when the
    // service is called.
    long long lifetime_hours = InvitationService::DEFAULT_LIFETIME_HOURS;
};

struct RegisterInvitationRequest {
    std::string display_name;
    std::string password;
};

// The paths of these routes carry the one-time token.
RouteOptions secret_path_route(RouteOptions options = {}) {
    // The options arrive by value, so other settings survive. secret_path_route(password_route())
    // keeps what password_route() set and adds the secret mark.
    options.secret_path = true;
    return options;
}

// The one guard only supplies the account. Roles and companies are checked inside the handlers,
// since the company is known only after the input or the stored invitation is read.
struct InvitationRoutes {
    std::shared_ptr<InvitationService> invitations;
    std::shared_ptr<InvitationRegistrationService> registration;
    CurrentAccountDependency get_current_account;
};

HttpResponse create_invitation(const InvitationRoutes& r, HttpRequest& request) {
    const AuthAccount account = r.get_current_account(request);
    const auto body = read_json_body<CreateInvitationRequest>(request, [](JsonFields& f, CreateInvitationRequest& c) {
        c.company_id = f.uuid("company_id");
        c.email = f.email("email");
        // An absent role becomes "operator". The list checks the spelling only; a role that the
        // service will not grant comes back as InvitationRoleNotAllowedError, a 409.
        c.role =
            f.choice_or("role", {"super_administrator", "company_administrator", "supervisor", "operator"}, "operator");
        // The upper bound of 720 hours is 30 days of 24 hours. A value within 1 to 720 also fits
        // an int, which makes the cast below lossless.
        c.lifetime_hours =
            f.integer_or("lifetime_hours", InvitationService::DEFAULT_LIFETIME_HOURS, {.min = 1, .max = 720});
    });
    // The company comes from the body, so this check can run only after the body is read. It must
    // still come before the service call, which sends the e-mail.
    ensure_invitation_management(account, body.company_id);
    const auto created = answering_errors(
        [&] {
            // The delivery failure is caught inside the mapped call because management_status has
            // no case for it. The cause goes to the log, while the client gets the fixed text of
            // the 502.
            try {
                return r.invitations->create_invitation(body.company_id, account.account_id(), body.email,
                                                        domain::enum_from_value<AuthAccountRole>(body.role),
                                                        static_cast<int>(body.lifetime_hours));
            } catch (const EmailDeliveryError& e) {
                // The service has cancelled the invitation: nobody received its token.
                logger().error(std::string("invitation e-mail not delivered: ") + e.what());
                throw HttpError(502,
                                "Invitation email could not be delivered, so the invitation was "
                                "cancelled. Check the address or try again later.");
            }
        },
        management_status);
    // The token stands beside the invitation because invitation_json does not include it. A token
    // "abc" gives the path "/register?invite=abc".
    return HttpResponse::json(Json{{"invitation", invitation_json(created.invitation)},
                                   {"token", created.token},
                                   {"registration_path", "/register?invite=" + created.token}},
                              201);
}

HttpResponse list_invitations(const InvitationRoutes& r, HttpRequest& request) {
    const AuthAccount account = r.get_current_account(request);
    RequestValidator validator(request);
    // A GET has no body here, so the company is a required query parameter, and finish() runs
    // before the id is used.
    const Uuid company_id = validator.required_query_uuid("company_id");
    validator.finish();
    ensure_invitation_management(account, company_id);
    return HttpResponse::json(item_list_json(
        answering_errors([&] { return r.invitations->list_company_invitations(company_id); }, management_status),
        invitation_json));
}

HttpResponse read_invitation_by_token(const InvitationRoutes& r, HttpRequest& request) {
    // The token takes the place of a login on this route, which is why the answer is the reduced
    // public form.
    const std::string token = token_of(request);
    return HttpResponse::json(public_invitation_json(
        answering_errors([&] { return r.invitations->get_invitation_by_token(token); }, token_status)));
}

HttpResponse register_by_invitation(const InvitationRoutes& r, HttpRequest& request) {
    // Checked before the body is read, so a blank token is refused whatever the body holds.
    const std::string token = token_of(request);
    const auto body =
        read_json_body<RegisterInvitationRequest>(request, [](JsonFields& f, RegisterInvitationRequest& b) {
            // These limits apply before the service is called. The minimum of 12 for the password
            // is higher than the 8 asked for at company sign-up.
            b.display_name = f.text("display_name", {.min_length = 2, .max_length = 120});
            // Hashed exactly as typed.
            b.password = f.text("password", {.min_length = 12, .max_length = 256, .trim = false});
        });
    // The service gets the token itself, not a hash, and the errors it raises for the token or the
    // sign-up are told apart by registration_status.
    const auto result = answering_errors(
        [&] { return r.registration->register_account(token, body.display_name, body.password); }, registration_status);
    return HttpResponse::json(Json{{"access_token", result.authentication.access_token},
                                   {"token_type", "bearer"},
                                   {"invitation", invitation_json(result.invitation)},
                                   {"user", registered_user_json(result.user)}},
                              201);
}

HttpResponse cancel_invitation(const InvitationRoutes& r, HttpRequest& request) {
    const AuthAccount account = r.get_current_account(request);
    const Uuid invitation_id = read_path_uuid(request, "invitation_id");
    return HttpResponse::json(invitation_json(answering_errors(
        [&] {
            // Loaded first, so that a missing invitation is 404 whoever asks.
            const Invitation invitation = r.invitations->get_invitation(invitation_id);
            // The request names only the invitation, so the company to check is the stored one. A
            // refusal here leaves the invitation untouched.
            ensure_invitation_management(account, invitation.company_id());
            return r.invitations->cancel_invitation(invitation_id);
        },
        management_status)));
}

}  // namespace

Router create_invitation_router(std::shared_ptr<InvitationService> invitation_service,
                                std::shared_ptr<InvitationRegistrationService> registration_service,
                                CurrentAccountDependency get_current_account) {
    // Null services and an unset guard are refused here, when the router is built, and before the
    // moves below empty the parameters.
    if (!invitation_service) throw TypeError("invitation_service must be an instance of InvitationService.");
    if (!registration_service) {
        throw TypeError("registration_service must be an instance of InvitationRegistrationService.");
    }
    require_guard(get_current_account, "get_current_account");

    const auto bind = bind_to(InvitationRoutes{std::move(invitation_service), std::move(registration_service),
                                               std::move(get_current_account)});
    Router router("/api/invitations");
    router.post("", bind(create_invitation), json_route());
    router.get("", bind(list_invitations));
    router.get("/token/{token}", bind(read_invitation_by_token), secret_path_route());
    // This pattern has three segments and the cancel pattern two, so one POST path cannot match
    // both.
    router.post("/token/{token}/register", bind(register_by_invitation), secret_path_route(password_route()));
    router.post("/{invitation_id}/cancel", bind(cancel_invitation));
    return router;
}

}  // namespace quorvel::backend
