/*
 * Runs the server binary as a child process against temporary trees, then tests command line
 * parsing, root lookup and telephony mode names in-process. A process test clears the
 * configuration variables, prepares a tree with its .env, launches the binary and judges it by its
 * port, HTTP answers, exit code and log. The environment and the tree have to be ready before the
 * launch, because the server takes its settings while starting.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "backend/bootstrap/runtime_modes.hpp"
#include "backend/bootstrap/server_command_line.hpp"
#include "common/errors.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/error_message.hpp"
#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::ChildProcess;
using quorvel::testing::error_message;
using quorvel::testing::HttpTestClient;
using quorvel::testing::TempDir;
using namespace quorvel::testing;

namespace fs = std::filesystem;

namespace {

// The wait ends as soon as the server listens or ends; the limit only guards against a hang.
std::uint16_t wait_for_port(ChildProcess& server) { return wait_for_listening_port(server); }

// Port 0 lets the system choose a free port, which the test then learns from the running process.
// The process tests share this command, so their outcomes differ through the tree and its .env.
std::vector<std::string> server_command(const fs::path& root) {
    return {QUORVEL_SERVER_BINARY, "--port", "0", "--root", root.string(), "--io-threads", "1", "--workers", "2"};
}

// An environment in which only the tree's .env configures the server.
void clear_server_environment(ScopedEnv& env) {
    set_working_environment(env);
    // Unset after the call above, so whatever it does to these names, they are absent when the
    // child starts. A value inherited from the developer's shell could otherwise compete with the
    // tree's .env.
    for (const char* name : {"AUTH_SECRET_KEY", "SIP_CREDENTIAL_ENCRYPTION_KEY", "SUPER_ADMIN_EMAIL",
                             "SUPER_ADMIN_PASSWORD", "EMAIL_DELIVERY_MODE", "CALL_TELEPHONY_MODE"}) {
        env.unset(name);
    }
}

// A .env that lets the server start, with the given lines added.
void write_env(const fs::path& root, const std::string& extra) {
    // The stream creates the file but not its folder, so root must exist. The temporary stream is
    // closed at the end of this statement, which puts the whole text on disk before a child is
    // launched. Lines in extra need their own newlines.
    std::ofstream(root / ".env") << "AUTH_SECRET_KEY=" << TEST_TOKEN_KEY << "\nSIP_CREDENTIAL_ENCRYPTION_KEY="
                                 << TEST_FERNET_KEY << "\nSUPER_ADMIN_EMAIL=" << SUPER_ADMIN_EMAIL
                                 << "\nSUPER_ADMIN_PASSWORD=" << SUPER_ADMIN_PASSWORD << "\n" << extra;
}

// A file that cannot be opened gives an empty string and no error, so callers notice it through
// what they search for or compare.
std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ServerProgram, ServesTheTreeAndStopsCleanlyOnSigterm) {
    TempDir tree;
    ScopedEnv env;
    clear_server_environment(env);
    fs::create_directories(tree.path() / "backend" / "web");
    std::ofstream(tree.path() / "backend" / "web" / "register.html") << "<p>join</p>";
    // The values are untidy on purpose: "test" is an alias and " SMTP " has capitals and spaces.
    // The health answer below must show them as "simulated" and "smtp".
    write_env(tree.path(), "CALL_TELEPHONY_MODE=test\nEMAIL_DELIVERY_MODE= SMTP \nSMTP_HOST=127.0.0.1\n"
                           "SMTP_FROM_EMAIL=no-reply@quorvel.test\n");

    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    const auto port = wait_for_port(server);
    // Port 0 means that no listening port was found. The client needs a real one, so the test ends
    // here and shows the server's log.
    ASSERT_NE(port, 0) << server.log();

    HttpTestClient client(port);
    const auto health = client.get("/health").json();
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["call_telephony"], "simulated");
    EXPECT_EQ(health["email"], "smtp");
    // The same file is reachable through its page route and through the static mount.
    EXPECT_EQ(client.get("/register").body, "<p>join</p>");
    EXPECT_EQ(client.get("/web/register.html").body, "<p>join</p>");

    ::kill(server.pid(), SIGTERM);
    // Exit code 0 shows that the program handled the signal, since SIGTERM's default action would
    // have killed it. The log is read after the wait so that the shutdown lines are in it.
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.log().find("[http] stopping on SIGTERM"), std::string::npos) << server.log();
}

TEST(ServerProgram, RefusesToStartWithoutTheWebFolder) {
    TempDir tree;
    ScopedEnv env;
    clear_server_environment(env);
    write_env(tree.path(), "");
    // The .env is complete, so it is the absent backend/web folder that stops this start. No port
    // is awaited, because the process has to end by itself.
    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    EXPECT_EQ(server.wait(), 1);
    const fs::path web = fs::absolute(tree.path()) / "backend" / "web";
    EXPECT_NE(server.log().find("Browser web directory was not found: " + web.string() + "."), std::string::npos)
        << server.log();
}

TEST(ServerProgram, RefusesAnUnknownTelephonyMode) {
    TempDir tree;
    ScopedEnv env;
    clear_server_environment(env);
    // With the web folder in place, the start cannot fail for the reason tested above, which
    // leaves the mode as the cause.
    fs::create_directories(tree.path() / "backend" / "web");
    write_env(tree.path(), "CALL_TELEPHONY_MODE=pstn\n");
    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.log().find("quorvel-server: CALL_TELEPHONY_MODE must be 'sip' or 'simulated'."), std::string::npos)
        << server.log();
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
    // The password stands in single quotes and the capture leaves them out, while the email runs
    // to the first whitespace. The match points into settings, so each capture is copied to a
    // string before m is used again.
    ASSERT_TRUE(std::regex_search(settings, m, std::regex("SUPER_ADMIN_PASSWORD='([^']+)'")));
    const std::string password = m[1];
    ASSERT_TRUE(std::regex_search(settings, m, std::regex("SUPER_ADMIN_EMAIL=(\\S+)")));
    const std::string email = m[1];
    EXPECT_NE(script.log().find((tree.path() / ".env").string()), std::string::npos) << script.log();
    // The script may name the file it wrote, but must not print the password.
    EXPECT_EQ(script.log().find(password), std::string::npos);
    // Masking leaves just the read bit for others: 0640 gives none and passes, 0644 keeps the bit
    // and fails.
    EXPECT_EQ(fs::status(tree.path() / ".env").permissions() & fs::perms::others_read, fs::perms::none);

    // A second run keeps the file.
    ChildProcess again({"/bin/bash", std::string(QUORVEL_SOURCE_ROOT) + "/scripts/create-env.sh", tree.path().string()},
                       tree.path() / "create-env-2.log");
    ASSERT_EQ(again.wait(), 0);
    // Newly generated secrets would change the text, so comparing the whole content catches a
    // rewrite.
    EXPECT_EQ(read_all(tree.path() / ".env"), settings);

    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    const auto port = wait_for_port(server);
    ASSERT_NE(port, 0) << server.log();
    EXPECT_TRUE(fs::exists(tree.path() / "data" / "platform.sqlite3"));

    HttpTestClient client(port);
    // The password is sent without its quotes, so a 200 also shows that the server dropped them
    // when reading the .env.
    const auto login = client.post_json("/api/auth/login", Json{{"email", email}, {"password", password}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string token = login.json()["access_token"];
    EXPECT_EQ(client.get("/api/auth/me", bearer(token)).status, 200);

    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    // Taken after the exit, so the search for secrets covers the shutdown output too.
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
    // Written by hand because write_env would add AUTH_SECRET_KEY. The key is now missing from
    // both the file and the cleared environment.
    std::ofstream(tree.path() / ".env") << "SIP_CREDENTIAL_ENCRYPTION_KEY=" << TEST_FERNET_KEY << "\n";

    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.log().find("quorvel-server: AUTH_SECRET_KEY is not configured."), std::string::npos)
        << server.log();
}

TEST(ServerCommandLineTest, ReadsOptionsAndRefusesBadOnes) {
    const auto line = parse_server_command_line({"--host", "0.0.0.0", "--port=0", "--root", "/srv/q", "--io-threads",
                                                 "3", "--workers=5", "--turn-workers", "16", "--max-connections", "64",
                                                 "--access-log"});
    EXPECT_EQ(line.host, "0.0.0.0");
    EXPECT_EQ(line.port, 0);
    EXPECT_EQ(line.root, fs::path("/srv/q"));
    EXPECT_EQ(line.io_threads, 3u);
    EXPECT_EQ(line.worker_threads, 5u);
    EXPECT_EQ(line.turn_workers, 16u);
    EXPECT_EQ(line.max_connections, 64u);
    EXPECT_TRUE(line.access_log);

    const auto defaults = parse_server_command_line({});
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8000);
    // The root stays unset when it is not given, which is the case resolve_tree_root answers by
    // looking for the tree.
    EXPECT_FALSE(defaults.root);
    EXPECT_EQ(defaults.max_connections, 1024u);
    EXPECT_EQ(defaults.turn_workers, 48u);

    // One above the largest port. Narrowed to 16 bits before the range check, 65536 would become
    // 0, which is an accepted port.
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--port", "65536"}); }),
              "--port must be an integer from 0 to 65535.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--port"}); }), "--port needs a value.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--verbose"}); }), "Unknown option: --verbose.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--workers", "0"}); }),
              "--workers must be an integer from 1 to 1024.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--turn-workers", "0"}); }),
              "--turn-workers must be an integer from 1 to 1024.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--max-connections", "0"}); }),
              "--max-connections must be an integer from 1 to 1000000.");
}

TEST(ServerCommandLineTest, FindsTheTreeRoot) {
    TempDir installed;
    fs::create_directories(installed.path() / "bin");
    fs::create_directories(installed.path() / "backend" / "web");
    // A given root wins and need not exist. Without one, a binary at <root>/bin/quorvel-server
    // leads to <root>, which holds backend/web here. A binary with no such tree around it falls
    // back to the current directory.
    EXPECT_EQ(resolve_tree_root(fs::path("/given"), installed.path() / "bin" / "quorvel-server"), fs::path("/given"));
    EXPECT_EQ(resolve_tree_root(std::nullopt, installed.path() / "bin" / "quorvel-server"), installed.path());
    EXPECT_EQ(resolve_tree_root(std::nullopt, "/nowhere/bin/quorvel-server"), fs::current_path());
}

TEST(RuntimeModes, AliasesAndRefusals) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> telephony = {
        {std::nullopt, "sip"}, {"Socket ", "sip"}, {"real", "sip"}, {"TEST", "simulated"}, {" sim", "simulated"},
        {"Simulation", "simulated"}};
    for (const auto& [value, mode] : telephony) EXPECT_EQ(call_telephony_mode_from(value), mode) << value.value_or("-");
    // A blank value is refused although an absent one means "sip": a variable that is set has to
    // name a mode.
    for (const char* bad : {"", "  ", "pstn"}) {
        EXPECT_EQ(error_message<ValueError>([&] { call_telephony_mode_from(std::string(bad)); }),
                  "CALL_TELEPHONY_MODE must be 'sip' or 'simulated'.");
    }
}
