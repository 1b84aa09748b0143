/*
 * Turns typed calls into HTTP requests to the server and its JSON answers into typed records. An
 * ordinary call builds a JSON body, goes through request, which adds the headers and throws
 * BackendApiError for a refusing status, and then has read_json_object or read_list check the
 * shape before from_dict builds the result. check_health bypasses request so that it can report an
 * unreachable server as a value instead of an exception. The access token is the one member this
 * code changes after construction; a mutex guards it, and each request takes its own copy.
 */
#include "desktop/api/backend_client.hpp"

#include <chrono>
#include <cmath>

#include "common/text.hpp"
#include "desktop/api/client_settings.hpp"
#include "desktop/api/refusal_text.hpp"
#include "desktop/api/backend_exchange.hpp"
#include "desktop/net/http_exchange.hpp"

namespace quorvel::desktop {

namespace {

// These two texts replace whatever the server wrote in a 401 or 403 answer.
constexpr const char* UNAUTHORIZED_TEXT = "Сессия недействительна или истекла. Выполните вход повторно.";
constexpr const char* FORBIDDEN_TEXT = "У текущей учётной записи нет доступа к этой операции.";

// Makes "no token" a single state: absent, empty and blank values all become nullopt. Without
// this, a blank value would count as signed in and send a Bearer header with nothing after it.
std::optional<std::string> normalized_token(std::optional<std::string> token) {
    if (!token) return std::nullopt;
    std::string trimmed = text::strip(*token);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// An absent value is sent as an explicit null, so the key is present in the body either way.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Handles optional enum members, sent as their text. For an optional string the plain overload
// above wins, since a non-template is preferred on an equal match.
template <typename E>
Json optional_json(const std::optional<E>& value) {
    return value ? Json(std::string(enum_value(*value))) : Json(nullptr);
}

template <typename E>
std::string value_of(E member) {
    return std::string(enum_value(member));
}

// Returns quietly for 2xx only, so an unfollowed redirect counts as a failure too. The thrown
// error carries the status, which lets callers tell a lost session from a missing right.
void raise_for_api_error(int status, const std::string& body) {
    if (status >= 200 && status < 300) return;
    if (status == 401) throw BackendApiError(UNAUTHORIZED_TEXT, status);
    if (status == 403) throw BackendApiError(FORBIDDEN_TEXT, status);
    // The generic sentence with the status number is handed over as the fallback text for the
    // refusal.
    throw BackendApiError(
        refusal_text(body, "Backend returned HTTP " + std::to_string(status) + ".", ValidationWording::field_and_message),
        status);
}

Json parse_json(const std::string& body) {
    // With exceptions off, the parser marks bad input as discarded, and that is turned into the
    // client's own error type. It carries no status code, because the answer itself was a 2xx.
    Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw BackendApiError("Backend returned invalid JSON.");
    return parsed;
}

}  // namespace

// The token is normalised just as in set_access_token, so a blank one starts the client signed
// out. No lock is needed while the object is still being built.
BackendClient::BackendClient(const std::string& base_url, double timeout_seconds,
                             std::optional<std::string> access_token)
    : base_url_(normalize_base_url(base_url)),
      timeout_seconds_(checked_timeout(timeout_seconds)),
      access_token_(normalized_token(std::move(access_token))) {}

// Returns a copy made under the lock, so the caller can go on using it while another thread
// replaces the token.
std::optional<std::string> BackendClient::access_token() const {
    std::lock_guard lock(token_mutex_);
    return access_token_;
}

// Says only that a token is held; the server may still refuse it with a 401.
bool BackendClient::is_authenticated() const { return access_token().has_value(); }

void BackendClient::set_access_token(std::optional<std::string> access_token) {
    // The trimming happens before the lock is taken, so the mutex is held just for the move.
    auto normalized = normalized_token(std::move(access_token));
    std::lock_guard lock(token_mutex_);
    access_token_ = std::move(normalized);
}

// Sends one request and returns only for a 2xx status; other outcomes leave as exceptions. Callers
// can therefore read the body without looking at the status first.
BackendClient::Reply BackendClient::request(const std::string& method, const std::string& path,
                                            const std::optional<Json>& body, const Query& query,
                                            bool authorize) const {
    HttpExchangeRequest exchange;
    exchange.method = method;
    std::string relative = path;
    while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
    exchange.url = base_url_ + "/" + relative;
    // The question mark is added only for a non-empty query. A path that already contains one, as
    // in list_calls, must come with an empty query.
    if (!query.empty()) exchange.url += "?" + encode_query(query);
    exchange.timeout_seconds = timeout_seconds_;
    exchange.headers.emplace_back("Accept", "application/json");
    if (authorize) {
        // The token is read once into a local, so the test and the header see the same value even
        // if set_access_token runs in between.
        if (const auto token = access_token()) exchange.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    // Calls without a body, such as the archive and activate actions, send no Content-Type either.
    if (body) {
        exchange.headers.emplace_back("Content-Type", "application/json");
        exchange.body = body->dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
    }
    HttpExchangeReply reply = exchange_with_backend(exchange);
    // Must run before the body is moved out below, because the error text is taken from it.
    raise_for_api_error(reply.status, reply.body);
    return Reply{reply.status, std::move(reply.body)};
}

// Requires a JSON object at the top level: a bare array, number or null is valid JSON but fails
// here, before from_dict would look for keys in it.
Json BackendClient::read_json_object(const Reply& reply) const {
    Json parsed = parse_json(reply.body);
    if (!parsed.is_object()) throw BackendApiError("Backend returned an invalid response.");
    return parsed;
}

// Reads the common list form, an object with "items" and an optional "total". message is the error
// text for an "items" value that isn't an array.
template <typename Item>
RecordList<Item> BackendClient::read_list(const Reply& reply, const char* message) const {
    const Json payload = read_json_object(reply);
    const auto items = payload.find("items");
    // A missing key counts as an empty list, while an explicit null is not an array and is refused
    // on the next line.
    const Json list = items == payload.end() ? Json::array() : *items;
    if (!list.is_array()) throw BackendApiError(message);
    RecordList<Item> result;
    for (const Json& item : list) {
        // Elements that aren't objects are skipped, so the result can hold fewer items than the
        // server sent.
        if (item.is_object()) result.items.push_back(Item::from_dict(item));
    }
    const auto total = payload.find("total");
    // A total from the server may exceed the number of items in this answer. When it is missing or
    // null, the count of kept items stands in; a total sent as text, such as "12", is an error.
    if (total != payload.end() && !total->is_null()) {
        if (!total->is_number()) throw BackendApiError("Backend returned an invalid response.");
        // A fractional number is cut towards zero, so 12.9 becomes 12.
        result.total = total->is_number_integer() ? total->get<long long>()
                                                  : static_cast<long long>(std::trunc(total->get<double>()));
    } else {
        result.total = static_cast<long long>(result.items.size());
    }
    return result;
}

// Reports failed exchanges, refusing statuses and unusable answers through the returned record, so
// a caller can show the result without catching HttpExchangeFailure.
BackendHealth BackendClient::check_health() const {
    // Prepared in advance for the failure exits, which fill in only status and message. The
    // response time stays empty on all of them.
    BackendHealth offline{.is_online = false, .status = "", .service = "Backend API", .version = "unknown",
                          .base_url = base_url_, .message = "", .response_time_ms = std::nullopt};
    HttpExchangeRequest exchange;
    exchange.url = base_url_ + "/health";
    exchange.timeout_seconds = timeout_seconds_;
    exchange.headers.emplace_back("Accept", "application/json");
    if (const auto token = access_token()) exchange.headers.emplace_back("Authorization", "Bearer " + *token);
    // A monotonic clock, so an adjustment of the system time can't distort the measured duration.
    const auto started = std::chrono::steady_clock::now();
    HttpExchangeReply reply;
    try {
        // Named so that it lives until the exchange ends; an unnamed temporary would be destroyed
        // at the end of its own statement. It is gone again before a catch block runs.
        const ExchangeWaitNotice waiting;
        reply = perform_http_exchange(exchange);
    } catch (const HttpExchangeFailure& failure) {
        if (failure.kind() == HttpExchangeFailure::Kind::timeout) {
            offline.status = "Timeout";
            offline.message = "Backend request timed out.";
        } else if (failure.kind() == HttpExchangeFailure::Kind::connect) {
            offline.status = "Offline";
            offline.message = "Cannot connect to Backend API.";
        } else {
            // Other kinds have no fixed wording here, so the failure's own text is passed on.
            offline.status = "Connection error";
            offline.message = failure.what();
        }
        return offline;
    }
    // Taken before the body is parsed, so the figure covers the exchange alone.
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    // From here on the server did answer. The remaining failure exits share this status and differ
    // only in their message.
    offline.status = "Connection error";
    if (reply.status < 200 || reply.status >= 300) {
        offline.message = "Backend answered the health check with HTTP " + std::to_string(reply.status) + ".";
        return offline;
    }
    const Json payload = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) {
        offline.message = "Backend returned invalid JSON.";
        return offline;
    }
    if (!payload.is_object()) {
        offline.message = "Backend returned an invalid response.";
        return offline;
    }
    // Reads a field leniently: missing or null gives the fallback, a string is taken as it is, and
    // another type is shown as its JSON text, so a numeric version 2 reads "2".
    auto text_or = [&payload](const char* key, const char* fallback) {
        const auto value = payload.find(key);
        if (value == payload.end() || value->is_null()) return std::string(fallback);
        return value->is_string() ? value->get<std::string>() : value->dump();
    };
    const std::string status = text_or("status", "unknown");
    const std::string lowered = text::lower(status);
    // The comparison ignores case, so "OK" counts as online. A missing status becomes "unknown"
    // and therefore unhealthy, though the record still carries the version and response time.
    const bool online = lowered == "ok" || lowered == "online" || lowered == "healthy";
    // Rounds to the nearest millisecond, with halves going up: 12.5 becomes 13.
    const long long response_time_ms = std::llround(elapsed.count());
    BackendHealth health;
    health.is_online = online;
    health.status = online ? "Online" : "Unhealthy";
    health.service = text_or("service", "Quorvel Platform Backend");
    health.version = text_or("version", "unknown");
    health.base_url = base_url_;
    // An answer with no service or version that took 13 ms reads "Quorvel Platform Backend,
    // version unknown, 13 ms".
    health.message = health.service + ", version " + health.version + ", " + std::to_string(response_time_ms) + " ms";
    health.response_time_ms = response_time_ms;
    return health;
}

// Sent without the Authorization header even when a token is held, so a session left from another
// account plays no part in the registration.
CompanyRegistrationResult BackendClient::register_company(const RegisterCompanyData& data) const {
    const Json body{{"company_name", data.company_name},
                    {"company_legal_name", optional_json(data.company_legal_name)},
                    {"company_email", data.company_email},
                    {"administrator_name", data.administrator_name},
                    {"administrator_email", data.administrator_email},
                    {"administrator_password", data.administrator_password}};
    return CompanyRegistrationResult::from_dict(
        read_json_object(request("POST", "/api/company-registration", body, {}, /*authorize=*/false)));
}

CompanyList BackendClient::list_companies() const {
    // The second argument is used only when "items" has the wrong type; a refusal by the server is
    // thrown earlier, inside request.
    return read_list<CompanyDto>(request("GET", "/api/companies"), "Companies response must contain an items list.");
}

CompanyDto BackendClient::get_company(const Uuid& company_id) const {
    return CompanyDto::from_dict(read_json_object(request("GET", "/api/companies/" + company_id.to_string())));
}

// Sends no status, unlike update_company, so a new company's status is first known from the
// returned record.
CompanyDto BackendClient::create_company(const CreateCompanyData& data) const {
    const Json body{{"name", data.name},
                    {"legal_name", optional_json(data.legal_name)},
                    {"email", data.email},
                    {"license_type", value_of(data.license_type)}};
    return CompanyDto::from_dict(read_json_object(request("POST", "/api/companies", body)));
}

// The body carries all five fields on every call, with null for an absent legal name. A caller
// changing one field must fill in the current values of the others.
CompanyDto BackendClient::update_company(const Uuid& company_id, const UpdateCompanyData& data) const {
    const Json body{{"name", data.name},
                    {"legal_name", optional_json(data.legal_name)},
                    {"email", data.email},
                    {"license_type", value_of(data.license_type)},
                    {"status", value_of(data.status)}};
    return CompanyDto::from_dict(read_json_object(request("PUT", "/api/companies/" + company_id.to_string(), body)));
}

// The action is named by the path and needs no body. The returned record comes from the server's
// answer, not from a local change.
CompanyDto BackendClient::archive_company(const Uuid& company_id) const {
    return CompanyDto::from_dict(
        read_json_object(request("POST", "/api/companies/" + company_id.to_string() + "/archive")));
}

PlatformUserList BackendClient::list_platform_users(const std::optional<Uuid>& company_id) const {
    Query query;
    // Without a company the parameter is left out altogether instead of being sent empty.
    if (company_id) query.emplace_back("company_id", company_id->to_string());
    return read_list<PlatformUserDto>(request("GET", "/api/users", std::nullopt, query),
                                      "Users response must contain an items list.");
}

// company_id is part of the body, so a caller that keeps the user's company must still supply it.
PlatformUserDto BackendClient::update_platform_user(const Uuid& user_id, const UpdatePlatformUserData& data) const {
    const Json body{{"company_id", data.company_id.to_string()},
                    {"name", data.name},
                    {"email", data.email},
                    {"role", value_of(data.role)},
                    {"status", value_of(data.status)}};
    return PlatformUserDto::from_dict(read_json_object(request("PUT", "/api/users/" + user_id.to_string(), body)));
}

PlatformUserDto BackendClient::archive_platform_user(const Uuid& user_id) const {
    return PlatformUserDto::from_dict(
        read_json_object(request("POST", "/api/users/" + user_id.to_string() + "/archive")));
}

// The company is required here, in contrast to list_platform_users, where the filter is optional.
SipProviderList BackendClient::list_sip_providers(const Uuid& company_id) const {
    return read_list<SipProviderDto>(
        request("GET", "/api/sip/providers", std::nullopt, {{"company_id", company_id.to_string()}}),
        "SIP providers response must contain an items list.");
}

namespace {

// The provider keys shared by creation and update, in the order they are sent.
void add_provider_settings(Json& body, const std::string& name, const std::string& host, long long port,
                           SipTransport transport, const std::optional<SipTransport>& registration_transport,
                           const std::optional<SipTransport>& call_transport,
                           const std::optional<std::string>& outbound_proxy, const std::optional<std::string>& realm,
                           bool registration_required) {
    body["name"] = name;
    body["host"] = host;
    body["port"] = port;
    body["transport"] = value_of(transport);
    // Both specific transports may be absent and then go out as null beside the general one, which
    // always has a value.
    body["registration_transport"] = optional_json(registration_transport);
    body["call_transport"] = optional_json(call_transport);
    body["outbound_proxy"] = optional_json(outbound_proxy);
    body["realm"] = optional_json(realm);
    body["registration_required"] = registration_required;
}

}  // namespace

SipProviderDto BackendClient::create_sip_provider(const CreateSipProviderData& data) const {
    // Starts as an object holding the company, and the shared helper then adds its keys to the
    // same object.
    Json body{{"company_id", data.company_id.to_string()}};
    add_provider_settings(body, data.name, data.host, data.port, data.transport, data.registration_transport,
                          data.call_transport, data.outbound_proxy, data.realm, data.registration_required);
    return SipProviderDto::from_dict(read_json_object(request("POST", "/api/sip/providers", body)));
}

SipProviderDto BackendClient::update_sip_provider(const Uuid& provider_id, const UpdateSipProviderData& data) const {
    // No company_id is sent, so this call names no new owner for the provider. The status is added
    // after the shared keys, since creation doesn't send one.
    Json body = Json::object();
    add_provider_settings(body, data.name, data.host, data.port, data.transport, data.registration_transport,
                          data.call_transport, data.outbound_proxy, data.realm, data.registration_required);
    body["status"] = value_of(data.status);
    return SipProviderDto::from_dict(
        read_json_object(request("PUT", "/api/sip/providers/" + provider_id.to_string(), body)));
}

// Like suspend and archive below, this posts to an action path without a body and returns the
// provider as the server then describes it.
SipProviderDto BackendClient::activate_sip_provider(const Uuid& provider_id) const {
    return SipProviderDto::from_dict(
        read_json_object(request("POST", "/api/sip/providers/" + provider_id.to_string() + "/activate")));
}

SipProviderDto BackendClient::suspend_sip_provider(const Uuid& provider_id) const {
    return SipProviderDto::from_dict(
        read_json_object(request("POST", "/api/sip/providers/" + provider_id.to_string() + "/suspend")));
}

SipProviderDto BackendClient::archive_sip_provider(const Uuid& provider_id) const {
    return SipProviderDto::from_dict(
        read_json_object(request("POST", "/api/sip/providers/" + provider_id.to_string() + "/archive")));
}

// Listing and creating accounts go through the provider's path; later calls address an account by
// its own id alone.
SipAccountList BackendClient::list_sip_accounts(const Uuid& provider_id) const {
    return read_list<SipAccountDto>(request("GET", "/api/sip/providers/" + provider_id.to_string() + "/accounts"),
                                    "SIP accounts response must contain an items list.");
}

// The secret is a plain string here, so it is always sent as text; the optional names go out as
// null when absent.
SipAccountDto BackendClient::create_sip_account(const Uuid& provider_id, const CreateSipAccountData& data) const {
    const Json body{{"name", data.name},
                    {"username", data.username},
                    {"secret", data.secret},
                    {"auth_username", optional_json(data.auth_username)},
                    {"from_user", optional_json(data.from_user)},
                    {"outbound_caller_id", optional_json(data.outbound_caller_id)},
                    {"registration_enabled", data.registration_enabled}};
    return SipAccountDto::from_dict(
        read_json_object(request("POST", "/api/sip/providers/" + provider_id.to_string() + "/accounts", body)));
}

SipAccountDto BackendClient::update_sip_account(const Uuid& account_id, const UpdateSipAccountData& data) const {
    const Json body{{"name", data.name},
                    {"username", data.username},
                    {"secret", optional_json(data.secret)},
                    {"auth_username", optional_json(data.auth_username)},
                    {"from_user", optional_json(data.from_user)},
                    {"outbound_caller_id", optional_json(data.outbound_caller_id)},
                    {"registration_enabled", data.registration_enabled}};
    return SipAccountDto::from_dict(
        read_json_object(request("PUT", "/api/sip/accounts/" + account_id.to_string(), body)));
}

SipAccountDto BackendClient::change_sip_account_secret(const Uuid& account_id, const std::string& secret) const {
    // Refused before anything is sent, and as a ValueError, so handlers for BackendApiError don't
    // see it. Only the empty string is caught; spaces are passed on as part of the secret.
    if (secret.empty()) throw ValueError("secret cannot be empty.");
    const Json body{{"secret", secret}};
    return SipAccountDto::from_dict(
        read_json_object(request("POST", "/api/sip/accounts/" + account_id.to_string() + "/secret", body)));
}

SipAccountDto BackendClient::activate_sip_account(const Uuid& account_id) const {
    return SipAccountDto::from_dict(
        read_json_object(request("POST", "/api/sip/accounts/" + account_id.to_string() + "/activate")));
}

SipAccountDto BackendClient::suspend_sip_account(const Uuid& account_id) const {
    return SipAccountDto::from_dict(
        read_json_object(request("POST", "/api/sip/accounts/" + account_id.to_string() + "/suspend")));
}

SipAccountDto BackendClient::archive_sip_account(const Uuid& account_id) const {
    return SipAccountDto::from_dict(
        read_json_object(request("POST", "/api/sip/accounts/" + account_id.to_string() + "/archive")));
}

// Only reads the registration. The test, register and unregister calls below are POST requests to
// sub-paths of the same address.
SipRegistrationDto BackendClient::get_sip_registration(const Uuid& account_id) const {
    return SipRegistrationDto::from_dict(
        read_json_object(request("GET", "/api/sip/accounts/" + account_id.to_string() + "/registration")));
}

SipRegistrationDto BackendClient::test_sip_registration(const Uuid& account_id) const {
    return SipRegistrationDto::from_dict(
        read_json_object(request("POST", "/api/sip/accounts/" + account_id.to_string() + "/registration/test")));
}

SipRegistrationDto BackendClient::register_sip_account_runtime(const Uuid& account_id) const {
    return SipRegistrationDto::from_dict(
        read_json_object(request("POST", "/api/sip/accounts/" + account_id.to_string() + "/registration/register")));
}

SipRegistrationDto BackendClient::unregister_sip_account_runtime(const Uuid& account_id) const {
    return SipRegistrationDto::from_dict(read_json_object(
        request("POST", "/api/sip/accounts/" + account_id.to_string() + "/registration/unregister")));
}

WhatsAppIntegrationState BackendClient::get_whatsapp_integration(const Uuid& company_id) const {
    return WhatsAppIntegrationState::from_dict(
        read_json_object(request("GET", "/api/companies/" + company_id.to_string() + "/whatsapp")));
}

// Uses the same path as get_whatsapp_integration; the method alone tells the two apart, and no
// body is sent.
WhatsAppIntegrationState BackendClient::create_whatsapp_integration(const Uuid& company_id) const {
    return WhatsAppIntegrationState::from_dict(
        read_json_object(request("POST", "/api/companies/" + company_id.to_string() + "/whatsapp")));
}

// Follows the rules of read_list for missing and non-object items but keeps the raw JSON objects
// and ignores any total, so callers must check the fields they read.
std::vector<Json> BackendClient::list_call_dial_options() const {
    const Json payload = read_json_object(request("GET", "/api/v1/calls/dial-options"));
    const auto items = payload.find("items");
    const Json list = items == payload.end() ? Json::array() : *items;
    if (!list.is_array()) throw BackendApiError("Dial options response must contain an items list.");
    std::vector<Json> options;
    for (const Json& item : list) {
        if (item.is_object()) options.push_back(item);
    }
    return options;
}

CallDto BackendClient::create_outbound_call(const CreateOutboundCallData& data) const {
    // The body always holds a metadata object: an absent value or one of another JSON type is
    // replaced with {}.
    const Json metadata = data.metadata() && data.metadata()->is_object() ? *data.metadata() : Json::object();
    const Json body{{"sip_account_id", data.sip_account_id().to_string()},
                    {"remote_number", text::strip(data.remote_number())},
                    {"source_language", text::strip(data.source_language())},
                    {"target_language", text::strip(data.target_language())},
                    {"translation_mode", text::strip(data.translation_mode())},
                    {"metadata", metadata}};
    return CallDto::from_dict(read_json_object(request("POST", "/api/v1/calls/outbound", body)));
}

CallList BackendClient::list_calls(std::size_t limit, std::size_t offset) const {
    // Both values are plain decimal numbers and need no escaping, so the query can be written
    // straight into the path.
    const std::string page = "?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset);
    const Json payload = parse_json(request("GET", "/api/v1/calls" + page).body);
    // This endpoint answers with a bare array, not an object with "items", so read_list can't be
    // used.
    if (!payload.is_array()) throw BackendApiError("Calls response must contain a list.");
    CallList calls;
    for (const Json& item : payload) {
        if (item.is_object()) calls.items.push_back(CallDto::from_dict(item));
    }
    // Counts just the calls kept from this page. With a limit of 50 it never says how many exist
    // beyond them, unless the server returns more than asked.
    calls.total = static_cast<long long>(calls.items.size());
    return calls;
}

CallDto BackendClient::get_call(const Uuid& call_id) const {
    return CallDto::from_dict(read_json_object(request("GET", "/api/v1/calls/" + call_id.to_string())));
}

// The call controls below share one form: a POST to an action path under the call, with the
// updated call read from the answer. They keep no local call state.
CallDto BackendClient::pause_call(const Uuid& call_id) const {
    return CallDto::from_dict(read_json_object(request("POST", "/api/v1/calls/" + call_id.to_string() + "/pause")));
}

CallDto BackendClient::resume_call(const Uuid& call_id) const {
    return CallDto::from_dict(read_json_object(request("POST", "/api/v1/calls/" + call_id.to_string() + "/resume")));
}

CallDto BackendClient::mute_call(const Uuid& call_id) const {
    return CallDto::from_dict(read_json_object(request("POST", "/api/v1/calls/" + call_id.to_string() + "/mute")));
}

CallDto BackendClient::unmute_call(const Uuid& call_id) const {
    return CallDto::from_dict(read_json_object(request("POST", "/api/v1/calls/" + call_id.to_string() + "/unmute")));
}

CallDto BackendClient::send_call_dtmf(const Uuid& call_id, const std::string& digit) const {
    // Trimming and upper-casing let " a " pass as "A".
    const std::string normalized = text::upper(text::strip(digit));
    static const std::string allowed = "0123456789*#ABCD";
    // The size is counted in bytes, so a Cyrillic letter that looks like A takes two and is
    // refused, as is "12". One call sends exactly one key.
    if (normalized.size() != 1 || allowed.find(normalized[0]) == std::string::npos) {
        throw ValueError("Unsupported DTMF digit.");
    }
    const Json body{{"digit", normalized}};
    return CallDto::from_dict(
        read_json_object(request("POST", "/api/v1/calls/" + call_id.to_string() + "/dtmf", body)));
}

// Returns the call as the server describes it in its answer, so callers should use that record
// instead of assuming a final state.
CallDto BackendClient::complete_call(const Uuid& call_id) const {
    return CallDto::from_dict(read_json_object(request("POST", "/api/v1/calls/" + call_id.to_string() + "/complete")));
}

}  // namespace quorvel::desktop
