/*
 * Signs a user in with one POST to the login route and turns the JSON reply into a UserSession.
 * The input is checked before anything is sent, then transport failures, refusing statuses and
 * malformed replies are each turned into a text for the user. The session is filled only after the
 * required fields have passed, so a caller gets a complete one or an exception. Nothing from one
 * sign-in is kept for the next.
 */
#include "desktop/auth/backend_auth_service.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_exchange.hpp"
#include "desktop/api/client_settings.hpp"
#include "desktop/api/refusal_text.hpp"
#include "desktop/net/http_exchange.hpp"

namespace quorvel::desktop {

namespace {

// Missing, null and blank values all become an empty string, so callers need a single test. A
// value that is not a string is taken as its JSON text: the number 42 becomes "42".
std::string trimmed_text(const Json& object, const char* key) {
    const auto value = object.find(key);
    if (value == object.end() || value->is_null()) return "";
    return text::strip(value->is_string() ? value->get<std::string>() : value->dump());
}

}  // namespace

// Goes by code points rather than bytes, so letters outside ASCII change case whole. The rest of
// each word is lowered: "SUPER_ADMIN" becomes "Super Admin".
std::string role_display_name(const std::string& role) {
    const std::string spaced = text::replace_all(role, "_", " ");
    std::string out;
    bool word_start = true;
    for (const char32_t c : text::to_code_points(spaced)) {
        const std::string piece = text::from_code_point(c);
        if (text::is_whitespace(c)) {
            out += piece;
            word_start = true;
        } else {
            out += word_start ? text::upper(piece) : text::lower(piece);
            word_start = false;
        }
    }
    return out;
}

// Both values are normalised or checked once here, so authenticate uses them as they are.
BackendAuthService::BackendAuthService(const std::string& base_url, double timeout_seconds)
    : base_url_(normalize_base_url(base_url)), timeout_seconds_(checked_timeout(timeout_seconds)) {}

UserSession BackendAuthService::authenticate(const std::string& email, const std::string& password) {
    // Only the email is trimmed and lowered. The password is not, so one made of blanks passes the
    // check below.
    const std::string normalized_email = text::lower(text::strip(email));
    if (normalized_email.empty()) throw AuthenticationError("Введите электронную почту.");
    if (password.empty()) throw AuthenticationError("Введите пароль.");

    HttpExchangeRequest exchange;
    exchange.method = "POST";
    exchange.url = base_url_ + "/api/auth/login";
    exchange.timeout_seconds = timeout_seconds_;
    exchange.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    // By default dump throws on invalid UTF-8, and that exception would not be an
    // AuthenticationError; the replace handler substitutes such bytes instead.
    exchange.body = Json{{"email", normalized_email}, {"password", password}}.dump(-1, ' ', false,
                                                                                   Json::error_handler_t::replace);
    HttpExchangeReply reply;
    try {
        // Lives only as long as the exchange and is destroyed on a failure too, before the reply
        // is examined.
        const ExchangeWaitNotice waiting;
        reply = perform_http_exchange(exchange);
    } catch (const HttpExchangeFailure& failure) {
        switch (failure.kind()) {
            case HttpExchangeFailure::Kind::timeout:
                throw AuthenticationError("Backend не ответил вовремя.");
            case HttpExchangeFailure::Kind::connect:
                throw AuthenticationError("Не удалось подключиться к Backend API.");
            default:
                throw AuthenticationError("Ошибка соединения с Backend API.");
        }
    }

    // These two statuses have fixed texts and must be tested before the general branch, which
    // would build its text from the reply body.
    if (reply.status == 401) throw AuthenticationError("Неверная электронная почта или пароль.");
    if (reply.status == 403) throw AuthenticationError("Учётная запись заблокирована или недоступна.");
    if (reply.status < 200 || reply.status >= 300) {
        throw AuthenticationError(
            refusal_text(reply.body, "Backend отклонил запрос авторизации.", ValidationWording::message_only));
    }

    // Without exceptions, broken JSON yields a discarded value. Valid JSON of another shape, such
    // as an array, is caught by the separate object test.
    const Json payload = Json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (payload.is_discarded()) throw AuthenticationError("Backend вернул некорректный JSON.");
    if (!payload.is_object()) throw AuthenticationError("Backend вернул некорректный ответ.");

    const std::string access_token = trimmed_text(payload, "access_token");
    const auto sent_type = payload.find("token_type");
    // Only a missing or null type falls back to "bearer".
    const std::string token_type =
        sent_type == payload.end() || sent_type->is_null() ? "bearer" : trimmed_text(payload, "token_type");
    if (access_token.empty()) throw AuthenticationError("Backend не вернул access token.");
    const auto account = payload.find("account");
    if (account == payload.end() || !account->is_object()) {
        throw AuthenticationError("Backend не вернул данные учётной записи.");
    }

    const std::string account_id = trimmed_text(*account, "account_id");
    const std::string account_email = trimmed_text(*account, "email");
    std::string display_name = trimmed_text(*account, "display_name");
    const std::string role = trimmed_text(*account, "role");
    const std::string status = trimmed_text(*account, "status");
    if (account_id.empty()) throw AuthenticationError("Backend вернул пустой account_id.");
    if (account_email.empty()) throw AuthenticationError("Backend вернул пустой email.");
    // Relies on the email having been checked just above, so the name shown is never empty.
    if (display_name.empty()) display_name = account_email;
    if (role.empty()) throw AuthenticationError("Backend вернул пустую роль.");
    // The comparison is exact: a missing status or one in other letter case is refused as well.
    if (status != "active") throw AuthenticationError("Учётная запись не активна.");

    const auto flag = account->find("is_super_admin");
    // The type is tested first because get<bool> throws on anything else. The string "true" or the
    // number 1 therefore does not grant the flag.
    const bool is_super_admin = flag != account->end() && flag->is_boolean() && flag->get<bool>();

    UserSession session;
    session.user_id = account_id;
    session.username = display_name;
    session.email = account_email;
    session.role = role_display_name(role);
    session.account_status = status;
    // This and the company id are optional: when the server leaves them out they stay empty and
    // the sign-in still succeeds.
    session.platform_user_id = trimmed_text(*account, "platform_user_id");
    session.company_id = trimmed_text(*account, "company_id");
    session.company_name = "";
    session.license_type = is_super_admin ? "Developer" : "";
    session.access_token = access_token;
    session.token_type = token_type;
    session.refresh_token = "";
    session.is_super_admin = is_super_admin;
    return session;
}

}  // namespace quorvel::desktop
