/*
 * Answers the HTTP routes that list, read, create and change a company's SIP providers. Reads go
 * through the supervision guard and changes through the management guard, before anything else in
 * the request is looked at. A handler with a body collects its fields, calls finish() to refuse
 * bad ones, checks access to the company and then calls the service. The service's update and
 * status operations get no company id, so the access check made here beforehand is what ties a
 * change to the caller's company. Known service errors become 404 or 409 through provider_status.
 */
#include "backend/api/sip_provider_routes.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application/sip/sip_provider_errors.hpp"
#include "backend/api/record_json.hpp"
#include "backend/api/route_binding.hpp"
#include "backend/api/route_errors.hpp"
#include "backend/api/route_limits.hpp"
#include "backend/api/sip_record_json.hpp"
#include "backend/http/request_validation.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace {

using namespace application;
using domain::SipProvider;
using domain::SipProviderStatus;
using domain::SipTransport;

constexpr TextRule PROVIDER_NAME{.min_length = 2, .max_length = 120};
constexpr TextRule HOST{.min_length = 1, .max_length = 253};
constexpr TextRule OPTIONAL_SETTING{.max_length = 255};

// An accepted name goes straight to enum_from_value<SipTransport>, so a name added here must be
// known there as well.
const std::initializer_list<std::string_view> TRANSPORTS{"udp", "tcp", "tls", "ws", "wss"};

// The fields the create and update bodies share, in their order.
struct ProviderSettings {
    std::string name;
    std::string host;
    int port = 0;
    // Stays UDP only when the sent transport was refused, and then finish() throws before it is
    // used.
    SipTransport transport = SipTransport::UDP;
    // Empty when the client names no separate transport. It is passed on empty and not filled in
    // from transport, so the service can tell the two cases apart.
    std::optional<SipTransport> registration_transport;
    std::optional<SipTransport> call_transport;
    std::optional<std::string> outbound_proxy;
    std::optional<std::string> realm;
};

// A missing and a refused value both come back empty; finish() is what tells them apart, by
// throwing for the refused one.
std::optional<SipTransport> optional_transport(JsonFields& f, std::string_view key) {
    const auto value = f.optional_choice(key, TRANSPORTS);
    return value ? std::optional(domain::enum_from_value<SipTransport>(*value)) : std::nullopt;
}

// Reads the shared fields; a refused value leaves a placeholder that is never used, because
// finish() then throws.
ProviderSettings read_settings(JsonFields& f) {
    ProviderSettings s;
    s.name = f.text("name", PROVIDER_NAME);
    s.host = f.text("host", HOST);
    // The range check keeps an accepted value within 65535, so narrowing it to int loses nothing.
    s.port = static_cast<int>(f.integer("port", {.min = 1, .max = 65535}));
    const std::string transport = f.choice("transport", TRANSPORTS);
    // A refused choice comes back as an empty text, which names no transport and must not reach
    // the conversion.
    if (!transport.empty()) s.transport = domain::enum_from_value<SipTransport>(transport);
    s.registration_transport = optional_transport(f, "registration_transport");
    s.call_transport = optional_transport(f, "call_transport");
    s.outbound_proxy = f.optional_text("outbound_proxy", OPTIONAL_SETTING);
    s.realm = f.optional_text("realm", OPTIONAL_SETTING);
    return s;
}

// Missing records 404; a clash of names and a company that may not change its providers 409. The
// domain's value errors (a host with a scheme, a path, ...) reach the application's 422 answer.
std::optional<int> provider_status(const std::exception& error) {
    // There is no broad base type here as there is for accounts, so a new service error passes on
    // unmapped until it is listed.
    if (is_any_of<SipProviderNotFoundError, SipProviderCompanyNotFoundError>(error)) return 404;
    if (is_any_of<SipProviderAlreadyExistsError, SipProviderCompanyUnavailableError>(error)) return 409;
    return std::nullopt;
}

// Keeps the mapping to the service call it wraps; the guards, validation and access checks run
// outside it and answer with their own errors.
template <class Body>
decltype(auto) answering_provider_errors(Body body) {
    return answering_errors(body, provider_status);
}

// Loads the provider named by the path and checks that the caller may touch its company.
SipProvider accessible_provider(const SipProviderService& service, const domain::AuthAccount& account,
                                const Uuid& provider_id) {
    SipProvider provider = answering_provider_errors([&] { return service.get_provider(provider_id); });
    ensure_company_access(account, provider.company_id());
    return provider;
}

// Built once and shared as const by all the routes. The two guards are kept apart because
// supervisors may read providers but not change them.
struct ProviderRoutes {
    std::shared_ptr<SipProviderService> service;
    CurrentAccountDependency require_company_management;
    CurrentAccountDependency require_company_supervision;
};

HttpResponse list_providers(const ProviderRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_supervision(request);
    // The company may be empty, and the service receives it that way; listed_company settles this
    // from the caller and the request.
    const std::optional<Uuid> company_id = listed_company(account, request);
    return HttpResponse::json(item_list_json(
        answering_provider_errors([&] { return r.service->list_providers(company_id); }), sip_provider_json));
}

HttpResponse read_provider(const ProviderRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_supervision(request);
    const Uuid provider_id = read_path_uuid(request, "provider_id");
    return HttpResponse::json(sip_provider_json(accessible_provider(*r.service, account, provider_id)));
}

HttpResponse create_provider(const ProviderRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_management(request);
    RequestValidator validator(request);
    auto& f = validator.json_body();
    const Uuid company_id = f.uuid("company_id");
    const ProviderSettings s = read_settings(f);
    const bool registration_required = f.boolean_or("registration_required", true);
    // Must come before the access check, because until it returns company_id may be the
    // placeholder of a refused value.
    validator.finish();

    // No stored record can supply the company yet, so the one named in the body is checked
    // directly.
    ensure_company_access(account, company_id);
    const auto provider = answering_provider_errors([&] {
        return r.service->create_provider(company_id, s.name, s.host, s.port, s.transport, s.registration_transport,
                                          s.call_transport, s.outbound_proxy, s.realm, registration_required);
    });
    return HttpResponse::json(sip_provider_json(provider), 201);
}

HttpResponse update_provider(const ProviderRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_management(request);
    RequestValidator validator(request);
    const Uuid provider_id = validator.path_uuid("provider_id");
    auto& f = validator.json_body();
    const ProviderSettings s = read_settings(f);
    // Required here, unlike on create: the default of true would overwrite a stored false whenever
    // a client left the field out.
    const bool registration_required = f.boolean("registration_required");
    const std::string status = f.choice("status", {"active", "suspended", "archived"});
    validator.finish();

    // The result is dropped on purpose; the call is made for its 404 and its access check. Without
    // it, an administrator could change another company's provider by its id.
    accessible_provider(*r.service, account, provider_id);
    const auto provider = answering_provider_errors([&] {
        // The settings replace the stored ones as a whole, so an optional field left out is passed
        // on as empty. The status is converted only here, after finish(), when it must be one of
        // the three accepted names.
        return r.service->update_provider(provider_id, s.name, s.host, s.port, s.transport, s.registration_transport,
                                          s.call_transport, s.outbound_proxy, s.realm, registration_required,
                                          domain::enum_from_value<SipProviderStatus>(status));
    });
    return HttpResponse::json(sip_provider_json(provider));
}

// The status changes differ only in the service operation they call.
template <SipProvider (SipProviderService::*change)(const Uuid&)>
HttpResponse change_status(const ProviderRoutes& r, HttpRequest& request) {
    const auto account = r.require_company_management(request);
    const Uuid provider_id = read_path_uuid(request, "provider_id");
    // Needed for the same reason as in update_provider: the operation gets only the provider's id
    // and cannot compare companies.
    accessible_provider(*r.service, account, provider_id);
    return HttpResponse::json(
        sip_provider_json(answering_provider_errors([&] { return ((*r.service).*change)(provider_id); })));
}

}  // namespace

Router create_sip_provider_router(std::shared_ptr<SipProviderService> provider_service,
                                  CurrentAccountDependency require_company_management,
                                  CurrentAccountDependency require_company_supervision) {
    // These checks read the parameters before they are moved into ProviderRoutes, and stop a
    // router with a missing dependency from being built.
    if (!provider_service) throw TypeError("provider_service must be an instance of SipProviderService.");
    require_guard(require_company_management, "require_company_management");
    require_guard(require_company_supervision, "require_company_supervision");

    const auto bind = bind_to(ProviderRoutes{std::move(provider_service), std::move(require_company_management),
                                             std::move(require_company_supervision)});
    Router router("/api/sip/providers");
    // The empty path is the prefix itself, so GET and POST on /api/sip/providers list and create.
    router.get("", bind(list_providers));
    router.get("/{provider_id}", bind(read_provider));
    router.post("", bind(create_provider), json_route());
    router.put("/{provider_id}", bind(update_provider), json_route());
    router.post("/{provider_id}/activate", bind(change_status<&SipProviderService::activate_provider>));
    router.post("/{provider_id}/suspend", bind(change_status<&SipProviderService::suspend_provider>));
    router.post("/{provider_id}/archive", bind(change_status<&SipProviderService::archive_provider>));
    return router;
}

}  // namespace quorvel::backend
