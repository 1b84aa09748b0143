/*
 * Builds the dashboard's snapshot in one blocking pass. get_snapshot first insists on a session,
 * then makes a REST client with its access token, asks for the server's health and, only if that
 * is online, for the two totals. Settings from the environment and facts about the system and the
 * user fill in the rest. Nothing is kept between calls, and a server that is unconfigured or
 * unreachable shows up as a service's status.
 */
#include "desktop/services/platform_status_service.hpp"

#include <sys/utsname.h>

#include <QtCore/QtGlobal>
#include <memory>
#include <optional>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/app/desktop_environment.hpp"

namespace quorvel::desktop {

namespace {

std::string operating_system() {
    struct utsname names {};
    // A failed uname leaves nothing to show, so a fixed word stands in. Otherwise the text is the
    // kernel's name and release, such as "Linux 6.1.0".
    if (::uname(&names) != 0) return "unknown";
    return std::string(names.sysname) + " " + names.release;
}

std::optional<std::string> non_blank_env(const char* name) {
    auto value = get_env(name);
    if (!value) return std::nullopt;
    // A variable holding only blanks counts as not set, and a value is returned without the blanks
    // around it.
    std::string trimmed = text::strip(*value);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A list the server refused, that failed in transport or whose records could not be read counts 0.
long long total_or_zero(const auto& list_request) {
    // Only Error and what derives from it becomes 0; any other exception leaves get_snapshot.
    try {
        return list_request().total;
    } catch (const Error&) {
        return 0;
    }
}

}  // namespace

PlatformStatusSnapshot PlatformStatusService::get_snapshot() const {
    if (!current_session_.is_authenticated()) {
        throw StateError("Platform status requires an authenticated session.");
    }
    // A reference into the current session, read down to the end of this method, so no login or
    // logout may happen in between.
    const UserSession& session = current_session_.session();

    std::unique_ptr<BackendClient> client;
    const std::string base_url = backend_api_url_or_blank();
    if (!base_url.empty()) {
        try {
            // A ValueError for the address leaves `client` null, the same state as a blank
            // address, so both keep the "Not configured" entry below.
            client = std::make_unique<BackendClient>(base_url, BackendClient::DEFAULT_TIMEOUT_SECONDS,
                                                     session.access_token);
        } catch (const ValueError&) {
            client.reset();
        }
    }

    ServiceStatus backend{"Backend API", "Not configured",
                          "Переменная BACKEND_API_URL не настроена или содержит некорректное значение.", false};
    // Only companies and users are filled in here; calls and active_sessions keep their initial 0
    // and 1.
    PlatformStatistics statistics;
    if (client) {
        const BackendHealth health = client->check_health();
        backend.status = health.status;
        backend.description = health.base_url + " — " + health.message;
        backend.is_available = health.is_online;
        // When the server is not online, the totals stay 0 without two further requests.
        if (health.is_online) {
            statistics.companies = total_or_zero([&] { return client->list_companies(); });
            statistics.users = total_or_zero([&] { return client->list_platform_users(); });
        }
    }

    const auto openai_key = non_blank_env("OPENAI_API_KEY");
    const auto realtime_url = non_blank_env("REALTIME_WS_URL");

    PlatformStatusSnapshot snapshot;
    snapshot.application_name = APPLICATION_NAME;
    snapshot.application_version = APPLICATION_VERSION;
    snapshot.generated_at = std::chrono::system_clock::now();
    snapshot.operating_system = operating_system();
    snapshot.runtime_name = "Qt";
    snapshot.runtime_version = qVersion();
    snapshot.current_user = session.username;
    snapshot.current_role = session.role;
    snapshot.license_type = session.license_type.empty() ? "Not assigned" : session.license_type;
    // The realtime address itself is shown as the description, while for the AI key only its
    // presence is told. "Configured" means the variable is set; neither service is contacted.
    snapshot.services = {
        {"Desktop Client", "Online", "Desktop-приложение работает.", true},
        backend,
        {"AI Services", openai_key ? "Configured" : "Not configured",
         openai_key ? "API-ключ AI найден." : "Переменная OPENAI_API_KEY не настроена.", openai_key.has_value()},
        {"Realtime", realtime_url ? "Configured" : "Not configured",
         realtime_url ? *realtime_url : "Переменная REALTIME_WS_URL не настроена.", realtime_url.has_value()},
    };
    snapshot.statistics = statistics;
    return snapshot;
}

}  // namespace quorvel::desktop
