/*
 * Runs the real server binary as a child process and checks its start from a tree's .env file,
 * both with a freshly created file and with an incomplete one. Each test prepares a temporary tree
 * and clears the environment before any child is started. The tests then judge the program from
 * outside, by its log, its exit code and its HTTP answers. The port is picked at start, so it has
 * to be read from the log before a client can connect.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/child_process.hpp"

using namespace quorvel;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

// The port the server printed once it listens; 0 if it did not within the time.
std::uint16_t wait_for_port(ChildProcess& server) {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    // 1500 rounds of 20 ms give the server about 30 seconds. The log is searched before the
    // process is checked, so a port that was printed is found even if the server has ended since,
    // and a server that fails early does not use up the whole time.
    for (int i = 0; i < 1500; ++i) {
        std::smatch m;
        const std::string log = server.log();
        if (std::regex_search(log, m, listening)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        if (!server.running()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// Port 0 lets the system choose a free port, so runs side by side do not collide; wait_for_port
// finds out which one it was.
std::vector<std::string> server_command(const fs::path& root) {
    return {QUORVEL_SERVER_BINARY, "--port", "0", "--root", root.string(), "--io-threads", "1", "--workers", "2"};
}

// An environment in which only the tree's .env configures the server.
void clear_server_environment(ScopedEnv& env) {
    // The order matters: the names are removed after the general setup, so nothing it may have set
    // under them is left to stand in for the .env file.
    set_working_environment(env);
    for (const char* name : {"AUTH_SECRET_KEY", "SIP_CREDENTIAL_ENCRYPTION_KEY", "SUPER_ADMIN_EMAIL",
                             "SUPER_ADMIN_PASSWORD", "EMAIL_DELIVERY_MODE"}) {
        env.unset(name);
    }
}

// A file that cannot be opened gives an empty string, which the searches and comparisons in the
// tests then turn into a failure.
std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The run command's way in: a fresh tree gets its .env with new secrets, and the server starts on it
// with a super administrator who can sign in with the password from that file.
TEST(ServerProgram, StartsFromAFreshlyCreatedEnvFile) {
    TempDir tree;
    make_tree(tree.path());
    ScopedEnv env;
    clear_server_environment(env);

    ChildProcess script({"/bin/bash", std::string(QUORVEL_SOURCE_ROOT) + "/scripts/create-env.sh", tree.path().string()},
                        tree.path() / "create-env.log");
    ASSERT_EQ(script.wait(), 0) << script.log();
    const std::string settings = read_all(tree.path() / ".env");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(settings, m, std::regex("SUPER_ADMIN_PASSWORD='([^']+)'")));
    // Copied out at once, because the next search overwrites the match.
    const std::string password = m[1];
    ASSERT_TRUE(std::regex_search(settings, m, std::regex("SUPER_ADMIN_EMAIL=(\\S+)")));
    const std::string email = m[1];
    // The script's output names the file it wrote but must not show the password in it.
    EXPECT_NE(script.log().find((tree.path() / ".env").string()), std::string::npos) << script.log();
    EXPECT_EQ(script.log().find(password), std::string::npos);
    EXPECT_EQ(fs::status(tree.path() / ".env").permissions() & fs::perms::others_read, fs::perms::none);

    // A second run keeps the file.
    ChildProcess again({"/bin/bash", std::string(QUORVEL_SOURCE_ROOT) + "/scripts/create-env.sh", tree.path().string()},
                       tree.path() / "create-env-2.log");
    ASSERT_EQ(again.wait(), 0);
    EXPECT_EQ(read_all(tree.path() / ".env"), settings);

    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    const auto port = wait_for_port(server);
    ASSERT_NE(port, 0) << server.log();
    EXPECT_TRUE(fs::exists(tree.path() / "data" / "platform.sqlite3"));

    HttpTestClient client(port);
    const auto login = client.post_json("/api/auth/login", Json{{"email", email}, {"password", password}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = login.json()["access_token"];
    EXPECT_EQ(client.get("/api/auth/me", bearer(token)).status, 200);

    ::kill(server.pid(), SIGTERM);
    // SIGTERM has to lead to an orderly end with code 0. Waiting first also means that the log
    // read next includes what was written while stopping.
    EXPECT_EQ(server.wait(), 0);
    const std::string log = server.log();
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("AUTH_SECRET_KEY="), std::string::npos);
}

TEST(ServerProgram, ABadEnvironmentEndsTheStartWithItsMessage) {
    TempDir tree;
    make_tree(tree.path());
    ScopedEnv env;
    clear_server_environment(env);
    // Only this one key is set, so the authentication secret is what the start finds missing. The
    // temporary stream closes at the end of the statement, so the file is complete before the
    // server reads it.
    std::ofstream(tree.path() / ".env") << "SIP_CREDENTIAL_ENCRYPTION_KEY=" << TEST_FERNET_KEY << "\n";

    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    // No signal is sent: the server has to end by itself, with code 1.
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.log().find("quorvel-server: AUTH_SECRET_KEY is not configured."), std::string::npos)
        << server.log();
}

}  // namespace
