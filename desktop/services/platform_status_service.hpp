#pragma once

// Everything the super administrator's dashboard shows, taken afresh on each call: the server's
// health and two totals over the REST client, the speech and realtime settings from the desktop's own
// environment, the program's environment and the signed-in user.

#include <chrono>
#include <string>
#include <vector>

#include "desktop/session/current_session.hpp"

namespace quorvel::desktop {

struct ServiceStatus {
    std::string name;
    std::string status;
    std::string description;
    bool is_available = false;
};

struct PlatformStatistics {
    long long companies = 0;
    long long users = 0;
    long long calls = 0;
    long long active_sessions = 1;
};

struct PlatformStatusSnapshot {
    std::string application_name;
    std::string application_version;
    std::chrono::system_clock::time_point generated_at;  // shown in local time
    std::string operating_system;
    std::string runtime_name;
    std::string runtime_version;
    std::string current_user;
    std::string current_role;
    std::string license_type;
    std::vector<ServiceStatus> services;
    PlatformStatistics statistics;
};

class PlatformStatusService {
public:
    static constexpr const char* APPLICATION_NAME = "Quorvel Platform";
    // The platform's version as the server declares it, not the desktop program's.
    static constexpr const char* APPLICATION_VERSION = "2.0.0-dev";

    explicit PlatformStatusService(const CurrentSession& current_session) : current_session_(current_session) {}

    // StateError "Platform status requires an authenticated session." without a session; every
    // failure of an exchange with the server becomes a value of the snapshot instead.
    PlatformStatusSnapshot get_snapshot() const;

private:
    const CurrentSession& current_session_;
};

}  // namespace quorvel::desktop
