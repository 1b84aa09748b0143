// The platform status against scripted loopback servers: which requests a snapshot makes and what
// each answer, refusal or silence becomes.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "desktop/services/platform_status_service.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Drives PlatformStatusService from the outside: environment variables and a logged-in session go
// in, one snapshot comes out, and its rows, totals and the requests left at the peer are compared.
// The usual order is to start a scripted peer, put its base URL into BACKEND_API_URL, log in, then
// call get_snapshot, since the URL is known only once the peer exists. The answers in a script
// line up with the order of the requests: health first, then companies, then users. Other tests
// leave out the session, the peer or the settings to see what the snapshot falls back to.
UserSession super_administrator() {
    UserSession session;
    session.username = "Root";
    session.email = "root@quorvel.test";
    session.role = "Super Administrator";
    session.license_type = "Developer";
    session.access_token = "token-1";
    session.is_super_admin = true;
    return session;
}

// The service name and version in this body are compared again in the healthy test, inside the
// backend row's description and as application_version, so a change here must be repeated there.
const std::string HEALTHY = R"({"status":"ok","service":"Quorvel Platform Backend","version":"2.0.0-dev"})";

// The items stay empty while total varies, so a count taken from the length of the list would give
// 0 instead of, say, 3.
std::string list_of(int total) { return R"({"items":[],"total":)" + std::to_string(total) + "}"; }

// Logs in while being constructed, so `current` already holds the administrator's session when a
// service is built on it.
struct Signed {
    CurrentSession current;
    Signed() { current.login(super_administrator()); }
};

// The reference points into the snapshot's own services, so it must not outlive that snapshot. A
// missing row throws, which fails the test with the name it looked for.
const ServiceStatus& row(const PlatformStatusSnapshot& snapshot, const std::string& name) {
    for (const auto& service : snapshot.services) {
        if (service.name == name) return service;
    }
    throw std::runtime_error("no row " + name);
}

}  // namespace

TEST(PlatformStatusService, RefusesASnapshotWithoutASession) {
    CurrentSession nobody;
    PlatformStatusService service(nobody);
    try {
        service.get_snapshot();
        // Reached only when get_snapshot returns normally; an exception of another type than
        // StateError escapes the catch and fails the test too.
        FAIL() << "a snapshot without a session";
    } catch (const StateError& e) {
        EXPECT_STREQ(e.what(), "Platform status requires an authenticated session.");
    }
}

TEST(PlatformStatusService, AHealthyServerGivesBothTotalsWithTheSessionsToken) {
    // The totals differ, 3 and 11, so companies and users swapped by mistake would show.
    ScriptedHttpPeer peer({PeerAction::json(200, HEALTHY), PeerAction::json(200, list_of(3)),
                           PeerAction::json(200, list_of(11))});
    ScopedEnv env;
    // The blanks around both addresses must be trimmed: the description checked below starts
    // directly with the peer's base URL, and the Realtime row shows the address without them.
    env.set("BACKEND_API_URL", " " + peer.base_url() + " ").set("OPENAI_API_KEY", "sk-live").set("REALTIME_WS_URL",
                                                                                               " ws://rt.example/ws ");
    Signed signed_in;
    const auto snapshot = PlatformStatusService(signed_in.current).get_snapshot();

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/health");
    EXPECT_EQ(requests[1].target, "/api/companies");
    EXPECT_EQ(requests[2].target, "/api/users");
    // The health request is included here: it carries the session's token just as the lists do.
    for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer token-1");

    EXPECT_EQ(snapshot.statistics.companies, 3);
    EXPECT_EQ(snapshot.statistics.users, 11);
    EXPECT_EQ(snapshot.statistics.calls, 0);
    EXPECT_EQ(snapshot.statistics.active_sessions, 1);
    // Stops the test before the fixed indexes below could read past the end of a shorter list.
    ASSERT_EQ(snapshot.services.size(), 4u);
    EXPECT_EQ(snapshot.services[0].name, "Desktop Client");
    const auto& backend = snapshot.services[1];
    EXPECT_EQ(backend.name, "Backend API");
    EXPECT_EQ(backend.status, "Online");
    EXPECT_TRUE(backend.is_available);
    // rfind with position 0 matches only at the start, so this is a prefix check; whatever follows
    // the last comma is left open.
    EXPECT_EQ(backend.description.rfind(peer.base_url() + " — Quorvel Platform Backend, version 2.0.0-dev, ", 0), 0u)
        << backend.description;
    EXPECT_EQ(row(snapshot, "AI Services").status, "Configured");
    // The key itself must never be shown, only the fact that one is set.
    EXPECT_EQ(row(snapshot, "AI Services").description.find("sk-live"), std::string::npos);
    EXPECT_EQ(row(snapshot, "Realtime").description, "ws://rt.example/ws");
    EXPECT_EQ(snapshot.application_version, "2.0.0-dev");
    EXPECT_EQ(snapshot.current_user, "Root");
    EXPECT_EQ(snapshot.current_role, "Super Administrator");
    EXPECT_EQ(snapshot.license_type, "Developer");
    EXPECT_FALSE(snapshot.operating_system.empty());
    // Two dots mean a version of three parts, such as 6.5.3.
    EXPECT_EQ(std::count(snapshot.runtime_version.begin(), snapshot.runtime_version.end(), '.'), 2);
}

// Whatever keeps the server from being counted: each case says which requests it still expects.
TEST(PlatformStatusService, AServerThatIsNotHealthyIsNeverAskedForItsLists) {
    struct Case {
        const char* name;
        std::vector<PeerAction> script;
        const char* status;
    };
    // A 200 whose status is not "ok" is Unhealthy, while a 503 or a dropped connection is a
    // Connection error.
    const std::vector<Case> cases = {
        {"unhealthy", {PeerAction::json(200, R"({"status":"degraded"})")}, "Unhealthy"},
        {"refused health", {PeerAction::json(503, "{}")}, "Connection error"},
        {"closed", {PeerAction::close_connection()}, "Connection error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpPeer peer(c.script);
        ScopedEnv env;
        env.set("BACKEND_API_URL", peer.base_url());
        Signed signed_in;
        const auto snapshot = PlatformStatusService(signed_in.current).get_snapshot();
        // Qt's network layer may try a dropped connection once more; never with a list request.
        for (const auto& request : peer.requests()) EXPECT_EQ(request.target, "/health");
        EXPECT_EQ(snapshot.services[1].status, c.status);
        EXPECT_FALSE(snapshot.services[1].is_available);
        EXPECT_EQ(snapshot.statistics.companies, 0);
        EXPECT_EQ(snapshot.statistics.users, 0);
        // Still 1 although the server gave no totals: the session counted is the local one.
        EXPECT_EQ(snapshot.statistics.active_sessions, 1);
    }
}

TEST(PlatformStatusService, AnUnreachableServerIsOffline) {
    int port = 0;
    {
        // The peer lives only for this block, which yields a port number that nobody listens on
        // afterwards. A refused connection reads Offline, unlike one accepted and then closed.
        ScriptedHttpPeer gone({PeerAction::silence()});
        port = gone.port();
    }
    ScopedEnv env;
    env.set("BACKEND_API_URL", "http://127.0.0.1:" + std::to_string(port));
    Signed signed_in;
    const auto snapshot = PlatformStatusService(signed_in.current).get_snapshot();
    EXPECT_EQ(snapshot.services[1].status, "Offline");
    EXPECT_EQ(snapshot.statistics.companies, 0);
}

TEST(PlatformStatusService, ARefusedListCountsZeroAndTheOtherIsStillTaken) {
    ScriptedHttpPeer peer({PeerAction::json(200, HEALTHY), PeerAction::json(403, R"({"detail":"no"})"),
                           PeerAction::json(200, list_of(7))});
    ScopedEnv env;
    env.set("BACKEND_API_URL", peer.base_url());
    Signed signed_in;
    const auto snapshot = PlatformStatusService(signed_in.current).get_snapshot();
    // Three requests prove that the 403 for companies did not end the round before users was
    // asked.
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(snapshot.statistics.companies, 0);
    EXPECT_EQ(snapshot.statistics.users, 7);
}

TEST(PlatformStatusService, BlankSettingsCountAsNotConfigured) {
    ScopedEnv env;
    env.set("BACKEND_API_URL", "   ").set("OPENAI_API_KEY", " \t ").unset("REALTIME_WS_URL");
    CurrentSession current;
    UserSession session = super_administrator();
    // An empty licence must come out as "Not assigned" rather than as blank text.
    session.license_type.clear();
    current.login(session);
    const auto snapshot = PlatformStatusService(current).get_snapshot();
    const auto& backend = row(snapshot, "Backend API");
    EXPECT_EQ(backend.status, "Not configured");
    EXPECT_EQ(backend.description, "Переменная BACKEND_API_URL не настроена или содержит некорректное значение.");
    EXPECT_FALSE(backend.is_available);
    EXPECT_EQ(row(snapshot, "AI Services").status, "Not configured");
    EXPECT_EQ(row(snapshot, "AI Services").description, "Переменная OPENAI_API_KEY не настроена.");
    EXPECT_FALSE(row(snapshot, "AI Services").is_available);
    EXPECT_EQ(row(snapshot, "Realtime").description, "Переменная REALTIME_WS_URL не настроена.");
    EXPECT_EQ(snapshot.license_type, "Not assigned");
    EXPECT_EQ(snapshot.statistics.active_sessions, 1);

    // An address of slashes alone is refused by the client's own rule: no client, the same row.
    env.set("BACKEND_API_URL", "///");
    // The temporary snapshot lives until the end of this statement, so the reference from row is
    // still valid when its status is compared.
    EXPECT_EQ(row(PlatformStatusService(current).get_snapshot(), "Backend API").status, "Not configured");
}
