#pragma once

#include <filesystem>
#include <string>

#include "backend/http/http_app.hpp"
#include "common/json.hpp"

namespace quorvel::backend {

// What the health document reports of the running configuration.
struct HealthInfo {
    std::string email_delivery_mode;  // "console" or "smtp"
    std::string call_telephony_mode;  // "sip" or "simulated"
};

// The health document, keys in the order clients read them.
Json health_document(const HealthInfo& info);

// GET /health: the health document, no token needed.
void add_health_route(HttpApp& app, const HealthInfo& info);

// GET /register: register.html of the web folder, read on every request (a missing file answers 500).
void add_register_route(HttpApp& app, const std::filesystem::path& web_directory);

// GET /web/...: the files of the web folder. The folder must exist, else the start fails with
// "Browser web directory was not found: {absolute path}.".
void mount_web_directory(HttpApp& app, const std::filesystem::path& web_directory);

// Where the web folder lies in a tree: <root>/backend/web.
std::filesystem::path web_directory_of(const std::filesystem::path& root);

}  // namespace quorvel::backend
