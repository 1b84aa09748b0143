/*
 * Serves calls and their participants over REST, plus the browser call page and the answers for
 * call service errors. A handler that names a call admits the caller, validates the body if there
 * is one, loads the call to apply the access rule, and only then runs its one service operation
 * and answers the result as JSON. The access rule reads the call's JSON: ensure_call_access throws
 * a 403, and is_call_visible turns that into yes or no for handlers that walk several calls. The
 * call handlers keep no state of their own and share one CallRoutes value; service errors they do
 * not catch get their status from add_call_error_answers.
 */
#include "backend/api/call_routes.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/sip/sip_account_errors.hpp"
#include "application/sip/sip_provider_errors.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/calls/server_metadata_keys.hpp"
#include "backend/http/http_error.hpp"
#include "backend/http/request_validation.hpp"
#include "backend/http/static_files.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/shared/text_enum.hpp"

namespace quorvel::backend {

namespace {

// These rules bound text fields of request bodies, and the minimum of 1 makes an empty text a
// validation issue. LANGUAGE serves the two languages of a call as well as a participant's, so a
// language accepted in one place is not too long for another.
constexpr TextRule USER_NAME{.min_length = 1, .max_length = 200};
constexpr TextRule LANGUAGE{.min_length = 1, .max_length = 100};
constexpr TextRule MODE{.min_length = 1, .max_length = 50};
constexpr TextRule REMOTE_NUMBER{.min_length = 1, .max_length = 64};
constexpr TextRule ROLE{.min_length = 1, .max_length = 50};
constexpr TextRule DISPLAY_NAME{.min_length = 1, .max_length = 200};
constexpr TextRule REASON{.min_length = 1, .max_length = 1000};

// How deep a list may page: every call before the page is merged by id, so the depth bounds the work.
constexpr long long MAX_CALL_LIST_OFFSET = 100000;

// Exactly one key per request: "5", "#" and "b" pass, "12" is too long and "E" is outside the
// pattern.
TextRule dtmf_rule() { return TextRule{.min_length = 1, .max_length = 1, .pattern = "[0-9*#A-Da-d]"}; }

// Starting from an explicit array makes an empty list answer as [] and not as null.
Json json_array(const std::vector<Json>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

// A value that is missing, null or a number becomes empty text here, where get<std::string>()
// would throw; the access rule can then compare it like any other text.
std::string trimmed_text(const Json& value) { return value.is_string() ? text::strip(value.get<std::string>()) : ""; }

// The outbound route's SIP account and provider lookups: a missing one 404, another company's 403,
// as the SIP routes answer them; nothing has been created at that point.
std::optional<int> outbound_status(const std::exception& error) {
    if (is_any_of<application::SipAccountNotFoundError, application::SipProviderNotFoundError>(error)) return 404;
    if (is_any_of<application::SipAccountCompanyAccessError>(error)) return 403;
    // No status for other errors: this mapping speaks only for the SIP lookups.
    return std::nullopt;
}

}  // namespace

// The checks run from wide to narrow and the first that fails decides the message: a telephony
// object, then the company, then the operator.
void ensure_call_access(const Json& call, const domain::AuthAccount& account) {
    const Json* telephony = call.contains("telephony") ? &call["telephony"] : nullptr;
    // Anything but an object is refused before value() is called below, which throws a JSON type
    // error on other kinds.
    if (!telephony || !telephony->is_object()) {
        throw HttpError(403, "This call is not assigned to a company telephony context.");
    }
    // Ids are compared as text, so the call must hold the spelling that to_string() writes; only
    // surrounding blanks are forgiven.
    const std::string company = account.company_id() ? account.company_id()->to_string() : "";
    if (trimmed_text(telephony->value("company_id", Json())) != company) {
        throw HttpError(403, "Access to another company call is forbidden.");
    }
    // Only the operator role is narrowed further. For a call that operator B placed, operator A of
    // the same company gets 403, while an account of that company with another role passes.
    if (account.role() == domain::AuthAccountRole::OPERATOR &&
        trimmed_text(telephony->value("operator_account_id", Json())) != account.account_id().to_string()) {
        throw HttpError(403, "Operator can access only their own calls.");
    }
}

bool is_call_visible(const Json& call, const domain::AuthAccount& account) {
    try {
        ensure_call_access(call, account);
        // Only an HttpError counts as "not visible"; any other exception leaves this function, so
        // a real failure is not mistaken for a refusal.
        return true;
    } catch (const HttpError&) {
        return false;
    }
}

namespace {

// What every call route shares: the call service and the guard that admits only a company account.
struct CallRoutes {
    std::shared_ptr<CallApplicationService> service;
    // Handlers dereference company_id() of the admitted account without a check, so this guard
    // must let through only accounts that have a company.
    CurrentAccountDependency require_company_account;

    // The guard, then the body (if any) is validated by the caller, then the call is loaded and the
    // access rule applied.
    domain::AuthAccount admit(const HttpRequest& request) const { return require_company_account(request); }
    // Finding the call comes first, so an unknown id fails in the service before the access rule
    // is asked. Most handlers ignore the returned call and use this only for its exceptions; it
    // has to run before the operation that changes something.
    CallDto accessible(const domain::AuthAccount& caller, const std::string& call_id) const {
        CallDto call = service->get_call(call_id);
        ensure_call_access(call.to_dict(), caller);
        return call;
    }
};

// The calls an account may see: its company's, and an operator only those it placed. The access rule
// still judges every call the store hands back.
domain::CallListScope scope_of(const domain::AuthAccount& caller) {
    // The company is set for every role. An operator id left unset means the scope covers the
    // whole company.
    domain::CallListScope scope{.company_id = caller.company_id()};
    if (caller.role() == domain::AuthAccountRole::OPERATOR) scope.operator_account_id = caller.account_id();
    return scope;
}

// A client's free-form call metadata: every key the server writes itself is refused, each as its
// own issue, so that nothing a client sends can pass for the server's transcript or states.
Json client_call_metadata(RequestValidator& validator, JsonFields& f) {
    // Issues are only collected here, so the caller must run validator.finish() before it uses the
    // returned metadata. A client that sends two reserved keys gets two issues in one answer, each
    // with a path ending in the key concerned.
    Json metadata = f.object_or("metadata", Json::object());
    if (!metadata.is_object()) return metadata;
    for (const auto& item : metadata.items()) {
        if (!is_server_metadata_key(item.key())) continue;
        validator.issues().add(Json::array({"body", "metadata", item.key()}),
                               "Metadata key '" + item.key() + "' is written by the server and cannot be set by a client.",
                               "value_error");
    }
    return metadata;
}

HttpResponse create_call(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    auto& f = validator.json_body();
    const std::string user_name = f.text("user_name", USER_NAME);
    const std::string source = f.text("source_language", LANGUAGE);
    const std::string target = f.text("target_language", LANGUAGE);
    // A call created here defaults to "classic", whereas an outbound phone call defaults to
    // "realtime".
    const std::string mode = f.text_or("translation_mode", "classic", MODE);
    const Json metadata = client_call_metadata(validator, f);
    // Stands after the last field is read, so that all issues of the body are reported together
    // and nothing is created from a partly valid one.
    validator.finish();
    // The call counts against the creator's company; its record and the access rule stay without it.
    const domain::CallCreator creator{*caller.company_id(), caller.account_id()};
    return HttpResponse::json(
        r.service->create_call(user_name, source, target, mode, metadata, creator).to_dict(), 201);
}

HttpResponse summarize_calls(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    // The figures are totals and cannot be filtered call by call as a list can, so the scope alone
    // keeps other calls out of them.
    return HttpResponse::json(r.service->get_summary(scope_of(caller)).to_dict());
}

HttpResponse list_dial_options(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const Json items = json_array(r.service->list_call_dial_options(*caller.company_id()));
    // The total is the length of this list, which is not paged.
    const auto total = items.size();
    return HttpResponse::json(Json{{"items", items}, {"total", total}});
}

HttpResponse place_outbound_call(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    auto& f = validator.json_body();
    // The company, operator and user name come from the admitted account, not from the body, so a
    // client cannot place a call in another's name. Designated initializers are evaluated in
    // written order, so the body's fields are read in the order listed.
    OutboundCallRequest call{
        .company_id = *caller.company_id(),
        .operator_account_id = caller.account_id(),
        .sip_account_id = f.uuid("sip_account_id"),
        .remote_number = f.text("remote_number", REMOTE_NUMBER),
        .user_name = caller.display_name(),
        .source_language = f.text("source_language", LANGUAGE),
        .target_language = f.text("target_language", LANGUAGE),
        .translation_mode = f.text_or("translation_mode", "realtime", MODE),
        .metadata = client_call_metadata(validator, f),
    };
    validator.finish();
    // Only the service call is wrapped, so validation and guard errors keep their own answers.
    const CallDto placed = answering_errors([&] { return r.service->create_outbound_call(call); }, outbound_status);
    return HttpResponse::json(placed.to_dict(), 201);
}

HttpResponse list_calls(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    // The minimums also make the later casts to an unsigned type exact: an offset of -1 is refused
    // here and does not turn into a huge number.
    const auto limit = validator.query_integer("limit", {.min = 1, .max = static_cast<long long>(CallListQuery::MAX_LIMIT)});
    const auto offset = validator.query_integer("offset", {.min = 0, .max = MAX_CALL_LIST_OFFSET});
    validator.finish();
    CallListQuery query{.scope = scope_of(caller), .state = request.query_param("state")};
    // A parameter the client left out keeps the default of CallListQuery.
    if (limit) query.limit = static_cast<std::size_t>(*limit);
    if (offset) query.offset = static_cast<std::size_t>(*offset);
    Json out = Json::array();
    for (const auto& call : r.service->list_calls(query)) {
        Json json = call.to_dict();
        // Filtering happens after the store has cut the page, so a page may be shorter than the
        // limit: with a limit of 50 and two calls refused, 48 are answered. A short page is
        // therefore no proof that the list has ended.
        if (is_call_visible(json, caller)) out.push_back(std::move(json));
    }
    return HttpResponse::json(out);
}

HttpResponse remove_finished_calls(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const DtoMapper mapper;
    Json removed = Json::array();
    // This listing takes no scope, so the visibility check below is what keeps the request from
    // removing the calls of another company or, for an operator, of a colleague. The mapper is
    // needed because the access rule judges JSON, not sessions.
    for (const auto& session : r.service->call_manager()->list_finished_sessions()) {
        if (!is_call_visible(mapper.to_call_dto(*session).to_dict(), caller)) continue;
        // The try sits inside the loop so that a call already gone skips only itself. Of three
        // finished calls with one removed elsewhere, the other two are removed and answered.
        try {
            removed.push_back(r.service->remove_call(session->call_id_as_string()).to_dict());
        } catch (const CallNotFoundError&) {
            // Removed by another request in the meantime.
        }
    }
    return HttpResponse::json(removed);
}

HttpResponse read_call(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    // The call that passed the access rule is the very one answered, without a second lookup.
    return HttpResponse::json(r.accessible(caller, request.path_param("call_id")).to_dict());
}

// The controls without a body differ only in the operation they call.
using Control = CallDto (CallApplicationService::*)(const domain::CallIdValue&);

// The operation is a template argument, so each control becomes a function of its own with the
// usual handler signature, which bind can take like any other. A new control needs only a service
// method of the Control type and a route.
template <Control control>
HttpResponse control_call(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const std::string call_id = request.path_param("call_id");
    // The result is dropped on purpose: the line is here to throw before the operation touches a
    // call the caller may not see.
    r.accessible(caller, call_id);
    return HttpResponse::json(((*r.service).*control)(call_id).to_dict());
}

HttpResponse send_dtmf(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    const std::string digit = validator.json_body().text("digit", dtmf_rule());
    // The digit is judged before the call is looked up, so a bad digit is reported even when the
    // call id is unknown.
    validator.finish();
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    return HttpResponse::json(r.service->send_dtmf(call_id, digit).to_dict());
}

HttpResponse fail_call(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    // The reason is required and may be up to 1000 characters long; a missing one stops the
    // request before the call is touched.
    const std::string reason = validator.json_body().text("reason", REASON);
    validator.finish();
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    return HttpResponse::json(r.service->fail_call(call_id, reason).to_dict());
}

HttpResponse remove_call(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    // Unlike the bulk removal, a CallNotFoundError is not caught here and reaches the client as a
    // 404.
    return HttpResponse::json(r.service->remove_call(call_id).to_dict());
}

HttpResponse create_participant(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    auto& f = validator.json_body();
    const std::string role = f.text("role", ROLE);
    const std::string display_name = f.text("display_name", DISPLAY_NAME);
    const std::string language = f.text("language", LANGUAGE);
    // Metadata is optional, and a body without it passes an empty object to the service.
    const Json metadata = f.object_or("metadata", Json::object());
    validator.finish();
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    return HttpResponse::json(r.service->create_participant(call_id, role, display_name, language, metadata), 201);
}

HttpResponse list_participants(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    return HttpResponse::json(json_array(r.service->list_participants(call_id)));
}

HttpResponse read_participant(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    // Access is decided for the call, not for the participant: whoever may see the call may read
    // each of its participants. The participant id goes to the service together with the call id.
    return HttpResponse::json(r.service->get_participant(call_id, request.path_param("participant_id")));
}

// Muting and unmuting a participant differ only in the operation they call.
using ParticipantChange = Json (CallApplicationService::*)(const domain::CallIdValue&,
                                                           const domain::ParticipantIdValue&);

// Works like control_call, with the participant id as a second argument and JSON coming straight
// from the service, so there is no to_dict().
template <ParticipantChange change>
HttpResponse change_participant(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    return HttpResponse::json(((*r.service).*change)(call_id, request.path_param("participant_id")));
}

HttpResponse change_participant_language(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    RequestValidator validator(request);
    const std::string language = validator.json_body().text("language", LANGUAGE);
    validator.finish();
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    return HttpResponse::json(
        r.service->change_participant_language(call_id, request.path_param("participant_id"), language));
}

HttpResponse remove_participant(const CallRoutes& r, HttpRequest& request) {
    const auto caller = r.admit(request);
    const std::string call_id = request.path_param("call_id");
    r.accessible(caller, call_id);
    // The access check above covers removal too, so an operator can remove participants only from
    // calls it placed.
    return HttpResponse::json(r.service->remove_participant(call_id, request.path_param("participant_id")));
}

}  // namespace

Router create_call_router(std::shared_ptr<CallApplicationService> call_application_service,
                          CurrentAccountDependency require_company_account,
                          CurrentAccountDependency require_company_management,
                          CurrentAccountDependency require_company_supervision) {
    if (!call_application_service) {
        throw TypeError("call_application_service must be an instance of CallApplicationService.");
    }
    require_guard(require_company_account, "require_company_account");
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    using Service = CallApplicationService;
    // The service and the guard are moved into the shared value here, so the checks on them must
    // come first. Each route below is bound to this same set of dependencies.
    const auto bind = bind_to(CallRoutes{std::move(call_application_service), std::move(require_company_account)});
    Router router("/api/v1/calls");
    // Routes whose handler reads a JSON body are registered with json_route(); the ones without it
    // read no body. A new handler that calls json_body() belongs in the first group.
    router.post("", bind(create_call), json_route());
    router.get("/summary", bind(summarize_calls));
    router.get("/dial-options", bind(list_dial_options));
    router.post("/outbound", bind(place_outbound_call), json_route());
    router.get("", bind(list_calls));
    router.delete_("/finished", bind(remove_finished_calls));
    router.get("/{call_id}", bind(read_call));
    router.post("/{call_id}/complete", bind(control_call<&Service::complete_call>));
    router.post("/{call_id}/pause", bind(control_call<&Service::pause_call>));
    router.post("/{call_id}/resume", bind(control_call<&Service::resume_call>));
    router.post("/{call_id}/mute", bind(control_call<&Service::mute_call>));
    router.post("/{call_id}/unmute", bind(control_call<&Service::unmute_call>));
    router.post("/{call_id}/dtmf", bind(send_dtmf), json_route());
    router.post("/{call_id}/fail", bind(fail_call), json_route());
    router.delete_("/{call_id}", bind(remove_call));
    router.post("/{call_id}/participants", bind(create_participant), json_route());
    router.get("/{call_id}/participants", bind(list_participants));
    router.get("/{call_id}/participants/{participant_id}", bind(read_participant));
    router.post("/{call_id}/participants/{participant_id}/mute", bind(change_participant<&Service::mute_participant>));
    router.post("/{call_id}/participants/{participant_id}/unmute",
                bind(change_participant<&Service::unmute_participant>));
    router.put("/{call_id}/participants/{participant_id}/language", bind(change_participant_language), json_route());
    router.delete_("/{call_id}/participants/{participant_id}", bind(remove_participant));
    return router;
}

Router create_browser_call_router(const std::filesystem::path& web_directory) {
    // Made absolute once, so that a later change of the working directory does not move the page.
    const std::filesystem::path page = std::filesystem::absolute(web_directory) / "call.html";
    Router router;
    router.get("/call", [page](HttpRequest&) {
        auto bytes = read_file_bytes(page);
        // An unreadable page is the server's fault, so it is thrown as a plain runtime error
        // naming the path and not as a 404.
        if (!bytes) throw std::runtime_error("the browser call page cannot be read: " + page.string());
        return HttpResponse::text(std::move(*bytes), 200, "text/html; charset=utf-8");
    });
    return router;
}

// Handlers can let service errors escape because the app turns them into answers here; an app that
// serves the call router needs this call as well.
void add_call_error_answers(HttpApp& app) {
    app.add_error_code<CallNotFoundError>(404, "call_not_found");
    app.add_error_code<CallOperationError>(409, "call_operation_error");
    // A full capacity needs a header besides the body, so it gets a handler of its own and not
    // just a code. With retry_after_seconds() at 30, the client receives 429 and "Retry-After:
    // 30".
    app.add_error_handler<CallCapacityError>([](const CallCapacityError& e, const HttpRequest& request) {
        HttpResponse response = HttpApp::error_body(429, "call_capacity_reached", e.what(), request);
        response.headers.set("Retry-After", std::to_string(e.retry_after_seconds()));
        return response;
    });
}

}  // namespace quorvel::backend
