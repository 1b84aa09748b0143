#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "backend/bootstrap/runtime_modes.hpp"
#include "backend/bootstrap/server_command_line.hpp"
#include "common/errors.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::ChildProcess;
using quorvel::testing::error_message;
using quorvel::testing::HttpTestClient;
using quorvel::testing::TempDir;

namespace fs = std::filesystem;

namespace {

// The port the server printed once it listens; 0 if it did not within the time.
std::uint16_t wait_for_port(ChildProcess& server) {
    const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 500; ++i) {
        std::smatch m;
        const std::string log = server.log();
        if (std::regex_search(log, m, listening)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        if (!server.running()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

std::vector<std::string> server_command(const fs::path& root) {
    return {QUORVEL_SERVER_BINARY, "--port", "0", "--root", root.string(), "--io-threads", "1", "--workers", "2"};
}

}  // namespace

TEST(ServerProgram, ServesTheTreeAndStopsCleanlyOnSigterm) {
    TempDir tree;
    fs::create_directories(tree.path() / "backend" / "web");
    std::ofstream(tree.path() / "backend" / "web" / "register.html") << "<p>join</p>";
    std::ofstream(tree.path() / ".env") << "CALL_TELEPHONY_MODE=test\nEMAIL_DELIVERY_MODE= SMTP \n";

    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    const auto port = wait_for_port(server);
    ASSERT_NE(port, 0) << server.log();

    HttpTestClient client(port);
    const auto health = client.get("/health").json();
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["call_telephony"], "simulated");
    EXPECT_EQ(health["email"], "smtp");
    EXPECT_EQ(client.get("/register").body, "<p>join</p>");
    EXPECT_EQ(client.get("/web/register.html").body, "<p>join</p>");

    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    EXPECT_NE(server.log().find("[http] stopping on SIGTERM"), std::string::npos) << server.log();
}

TEST(ServerProgram, RefusesToStartWithoutTheWebFolder) {
    TempDir tree;
    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    EXPECT_EQ(server.wait(), 1);
    const fs::path web = fs::absolute(tree.path()) / "backend" / "web";
    EXPECT_NE(server.log().find("Browser web directory was not found: " + web.string() + "."), std::string::npos)
        << server.log();
}

TEST(ServerProgram, RefusesAnUnknownTelephonyMode) {
    TempDir tree;
    fs::create_directories(tree.path() / "backend" / "web");
    std::ofstream(tree.path() / ".env") << "CALL_TELEPHONY_MODE=pstn\n";
    ChildProcess server(server_command(tree.path()), tree.path() / "server.log");
    EXPECT_EQ(server.wait(), 1);
    EXPECT_NE(server.log().find("CALL_TELEPHONY_MODE must be 'sip' or 'simulated'."), std::string::npos)
        << server.log();
}

TEST(ServerCommandLineTest, ReadsOptionsAndRefusesBadOnes) {
    const auto line = parse_server_command_line({"--host", "0.0.0.0", "--port=0", "--root", "/srv/q", "--io-threads",
                                                 "3", "--workers=5", "--access-log"});
    EXPECT_EQ(line.host, "0.0.0.0");
    EXPECT_EQ(line.port, 0);
    EXPECT_EQ(line.root, fs::path("/srv/q"));
    EXPECT_EQ(line.io_threads, 3u);
    EXPECT_EQ(line.worker_threads, 5u);
    EXPECT_TRUE(line.access_log);

    const auto defaults = parse_server_command_line({});
    EXPECT_EQ(defaults.host, "127.0.0.1");
    EXPECT_EQ(defaults.port, 8000);
    EXPECT_FALSE(defaults.root);

    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--port", "65536"}); }),
              "--port must be an integer from 0 to 65535.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--port"}); }), "--port needs a value.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--verbose"}); }), "Unknown option: --verbose.");
    EXPECT_EQ(error_message<ValueError>([] { parse_server_command_line({"--workers", "0"}); }),
              "--workers must be an integer from 1 to 1024.");
}

TEST(ServerCommandLineTest, FindsTheTreeRoot) {
    TempDir installed;
    fs::create_directories(installed.path() / "bin");
    fs::create_directories(installed.path() / "backend" / "web");
    EXPECT_EQ(resolve_tree_root(fs::path("/given"), installed.path() / "bin" / "quorvel-server"), fs::path("/given"));
    EXPECT_EQ(resolve_tree_root(std::nullopt, installed.path() / "bin" / "quorvel-server"), installed.path());
    EXPECT_EQ(resolve_tree_root(std::nullopt, "/nowhere/bin/quorvel-server"), fs::path(QUORVEL_SOURCE_ROOT));
}

TEST(RuntimeModes, AliasesAndRefusals) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> telephony = {
        {std::nullopt, "sip"}, {"Socket ", "sip"}, {"real", "sip"}, {"TEST", "simulated"}, {" sim", "simulated"},
        {"Simulation", "simulated"}};
    for (const auto& [value, mode] : telephony) EXPECT_EQ(call_telephony_mode_from(value), mode) << value.value_or("-");
    for (const char* bad : {"", "  ", "pstn"}) {
        EXPECT_EQ(error_message<ValueError>([&] { call_telephony_mode_from(std::string(bad)); }),
                  "CALL_TELEPHONY_MODE must be 'sip' or 'simulated'.");
    }
    EXPECT_EQ(email_delivery_mode_from(std::nullopt), "console");
    EXPECT_EQ(email_delivery_mode_from(" SMTP"), "smtp");
    EXPECT_EQ(error_message<ValueError>([] { email_delivery_mode_from("sendmail"); }),
              "EMAIL_DELIVERY_MODE must be 'console' or 'smtp'.");
}
