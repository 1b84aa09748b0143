/*
 * Lists, creates and cancels a company's invitations over HTTP. Each operation hands its path to
 * request, which adds the bearer token and turns a status outside 2xx into BackendApiError; the
 * body then goes through read_object, and the model's from_dict makes the typed record. Address,
 * token and time-out are settled in the constructor and no method changes them, so calls may come
 * in any order.
 */
#include "desktop/api/invitation_client.hpp"

#include "common/text.hpp"
#include "desktop/api/backend_api_error.hpp"
#include "desktop/api/client_settings.hpp"
#include "desktop/api/refusal_text.hpp"
#include "desktop/api/backend_exchange.hpp"
#include "desktop/net/http_exchange.hpp"

namespace quorvel::desktop {

namespace {

constexpr const char* UNAUTHORIZED_TEXT = "Сессия недействительна или истекла. Выполните вход повторно.";
constexpr const char* FORBIDDEN_TEXT = "У текущей учётной записи нет доступа к приглашениям этой компании.";

// A token of nothing but blanks stops construction, so a client that exists has something to put
// after "Bearer ".
std::string checked_token(const std::string& access_token) {
    std::string token = text::strip(access_token);
    if (token.empty()) throw ValueError("access_token cannot be empty.");
    return token;
}

// In a URL reference a leading "//" names another host, so the slashes all go, not just the first.
std::string without_leading_slashes(std::string path) {
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return path;
}

}  // namespace

// The checks run in the order the members are declared: address, token, time-out. If one throws,
// no client comes into being.
InvitationClient::InvitationClient(const std::string& base_url, const std::string& access_token,
                                   double timeout_seconds)
    : base_url_(normalize_base_url(base_url)),
      access_token_(checked_token(access_token)),
      timeout_seconds_(checked_timeout(timeout_seconds)) {}

// The added "/" counts: resolution replaces whatever follows the last slash of the base. With a
// base path "/app", "api/x" gives "/app/api/x"; without the slash it would give "/api/x".
std::string InvitationClient::resolve(const std::string& path) const {
    return resolve_url_reference(base_url_ + "/", without_leading_slashes(path));
}

// Returns only the body of a 2xx reply, so callers need no status check of their own. A null
// json_body sends neither a body nor a Content-Type.
std::string InvitationClient::request(const std::string& method, const std::string& path,
                                      const std::string* json_body) const {
    HttpExchangeRequest exchange;
    exchange.method = method;
    exchange.url = resolve(path);
    exchange.timeout_seconds = timeout_seconds_;
    exchange.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + access_token_}};
    if (json_body) {
        exchange.headers.emplace_back("Content-Type", "application/json");
        exchange.body = *json_body;
    }
    HttpExchangeReply reply = exchange_with_backend(exchange);
    const int status = reply.status;
    // These two come before the general case, so their fixed texts win over whatever the reply's
    // body says.
    if (status == 401) throw BackendApiError(UNAUTHORIZED_TEXT, status);
    if (status == 403) throw BackendApiError(FORBIDDEN_TEXT, status);
    // A 3xx that gets this far is a failure too. For status 500 the text passed along with the
    // body is "Backend returned HTTP 500.".
    if (status < 200 || status >= 300) {
        throw BackendApiError(refusal_text(reply.body, "Backend returned HTTP " + std::to_string(status) + ".",
                                           ValidationWording::message_only),
                              status);
    }
    // The body is a member of a local, which a plain return would copy; the move avoids that.
    return std::move(reply.body);
}

Json InvitationClient::read_object(const std::string& body) const {
    // With exceptions off, bad input, an empty body included, yields a discarded value instead of
    // a parser exception, so callers see the same error type as for a refused request.
    Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) throw BackendApiError("Backend returned invalid JSON.");
    if (!parsed.is_object()) throw BackendApiError("Backend returned an invalid response.");
    return parsed;
}

InvitationList InvitationClient::list_invitations(const Uuid& company_id) const {
    const Json payload =
        read_object(request("GET", "/api/invitations?" + encode_query({{"company_id", company_id.to_string()}}), nullptr));
    // A missing "items" counts as an empty list, but an explicit null is not an array and raises
    // the error below.
    const auto items = payload.find("items");
    const Json list = items == payload.end() ? Json::array() : *items;
    if (!list.is_array()) throw BackendApiError("Invitations response must contain an items list.");
    InvitationList result;
    for (const Json& item : list) {
        if (item.is_object()) result.items.push_back(InvitationDto::from_dict(item));
    }
    // The server's total may differ from the number of items kept. A fractional one is cut, 12.7
    // to 12. If it is missing or null, the kept items are counted: two objects and a stray number
    // give 2.
    const auto total = payload.find("total");
    if (total != payload.end() && !total->is_null()) {
        if (!total->is_number()) throw BackendApiError("Backend returned an invalid response.");
        result.total = total->is_number_integer() ? total->get<long long>()
                                                  : static_cast<long long>(total->get<double>());
    } else {
        result.total = static_cast<long long>(result.items.size());
    }
    return result;
}

CreatedInvitation InvitationClient::create_invitation(const CreateInvitationData& data) const {
    // The replace handler puts a substitute character for invalid UTF-8 in the e-mail; the default
    // handler would make dump throw.
    const std::string body = Json{{"company_id", data.company_id.to_string()},
                                  {"email", data.email},
                                  {"role", std::string(enum_value(data.role))},
                                  {"lifetime_hours", data.lifetime_hours}}
                                 .dump(-1, ' ', false, Json::error_handler_t::replace);
    const Json payload = read_object(request("POST", "/api/invitations", &body));
    const auto invitation = payload.find("invitation");
    if (invitation == payload.end() || !invitation->is_object()) {
        throw BackendApiError("Backend did not return invitation data.");
    }
    // Missing and null both become an empty text, so one empty() test covers them. A value that is
    // not a string is taken as its JSON text, so the number 42 reads as "42".
    auto text_of = [&payload](const char* key) {
        const auto value = payload.find(key);
        if (value == payload.end() || value->is_null()) return std::string();
        return text::strip(value->is_string() ? value->get<std::string>() : value->dump());
    };
    const std::string token = text_of("token");
    // The server has already answered 2xx here, so this error does not prove that no invitation
    // was created.
    if (token.empty()) throw BackendApiError("Backend did not return the invitation token.");
    std::string registration_path = text_of("registration_path");
    // Token "abc" gives "/register?invite=abc". The path is stored with its slash; only the
    // resolved address drops it.
    if (registration_path.empty()) registration_path = "/register?invite=" + token;
    std::string registration_url = resolve(registration_path);
    return CreatedInvitation{InvitationDto::from_dict(*invitation), token, std::move(registration_path),
                             std::move(registration_url)};
}

// The reply is the invitation object itself, not wrapped in an "invitation" key as after a
// creation.
InvitationDto InvitationClient::cancel_invitation(const Uuid& invitation_id) const {
    return InvitationDto::from_dict(
        read_object(request("POST", "/api/invitations/" + invitation_id.to_string() + "/cancel", nullptr)));
}

}  // namespace quorvel::desktop
