/*
 * Registers the GET routes for the health document, the registration page and the web files. The
 * handlers capture their data by value or through shared pointers, so they stay usable after the
 * registering function has returned. Folder paths are made absolute at registration, so a later
 * change of working directory does not move them.
 */
#include "backend/http/core_routes.hpp"

#include <memory>
#include <stdexcept>

#include "backend/http/static_files.hpp"
#include "common/errors.hpp"

namespace quorvel::backend {

namespace fs = std::filesystem;

Json health_document(const HealthInfo& info) {
    return Json{{"status", "ok"},
                {"service", "Quorvel Platform Backend"},
                {"version", "2.0.0-dev"},
                {"database", "sqlite"},
                {"authentication", "jwt"},
                {"authorization", "role-based"},
                {"email", info.email_delivery_mode},
                {"company_registration", "enabled"},
                {"call_telephony", info.call_telephony_mode}};
}

void add_health_route(HttpApp& app, const HealthInfo& info) {
    // Rendered once: the answer never changes while the process runs.
    const auto body = std::make_shared<const HttpResponse>(HttpResponse::json(health_document(info)));
    // Marked as not blocking because the handler only copies the finished response and reads no
    // file.
    app.router().get("/health", [body](HttpRequest&) { return *body; }, {.blocking = false});
}

void add_register_route(HttpApp& app, const fs::path& web_directory) {
    const fs::path page = fs::absolute(web_directory) / "register.html";
    app.router().get("/register", [page](HttpRequest&) {
        auto bytes = read_file_bytes(page);
        // Not a ValueError, so unless a registered error handler takes it, HttpApp logs this text
        // with the path and the client sees only a plain 500.
        if (!bytes) throw std::runtime_error("the registration page cannot be read: " + page.string());
        return HttpResponse::text(std::move(*bytes), 200, "text/html; charset=utf-8");
    });
}

void mount_web_directory(HttpApp& app, const fs::path& web_directory) {
    const fs::path absolute = fs::absolute(web_directory).lexically_normal();
    std::error_code ec;
    // With the error_code overload, a folder that cannot be examined counts as not found instead
    // of raising a filesystem error of its own.
    if (!fs::is_directory(absolute, ec)) {
        throw Error("Browser web directory was not found: " + absolute.string() + ".");
    }
    const auto files = std::make_shared<const StaticFiles>(absolute);
    app.router().get("/web/{path:path}", [files](HttpRequest& request) { return files->serve(request.path_param("path")); });
}

fs::path web_directory_of(const fs::path& root) { return root / "backend" / "web"; }

}  // namespace quorvel::backend
