/*
 * Sends requests to a running server and checks that files in the web folder are served while
 * those around it stay out of reach. The fixture writes the tree, puts the health, register and
 * static routes on one app, and then starts the server and its client. The server reads the same
 * folder that the tests write to, so a test can change a page between two requests. The last test
 * calls the mount function directly, with no server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/http/core_routes.hpp"
#include "backend/http/static_files.hpp"
#include "common/errors.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using quorvel::testing::HttpTestClient;
using quorvel::testing::RunningServer;
using quorvel::testing::TempDir;

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes
// exactly as given on every platform.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A tree root with a web folder, and secrets beside it that no request may reach.
class StaticWeb : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(web / "register.html", "<html>register</html>");
        write_file(web / "css" / "site.css", "body{}");
        write_file(web / "app.js", "let x;");
        write_file(web / "blob.bin", "\x01\x02");
        write_file(tree.path() / "CMakeLists.txt", "top secret build file");
        write_file(tree.path() / ".env", "AUTH_SECRET_KEY=do-not-serve");
        // The first two links lead out of the web folder and must be refused. The third ends
        // inside it and must be served, so the decision depends on where a link ends, not on its
        // being a link.
        fs::create_symlink(tree.path() / ".env", web / "env-link");
        fs::create_directory_symlink(tree.path(), web / "escape");
        fs::create_symlink(web / "app.js", web / "inside-link.js");

        auto app = std::make_shared<HttpApp>();
        add_health_route(*app, {"smtp", "simulated"});
        add_register_route(*app, web);
        mount_web_directory(*app, web);
        // The client needs the port, which is known once the server has started. The optionals let
        // both be built here, after the files and routes exist.
        server.emplace(app);
        client.emplace(server->port());
    }

    // The order matters: web is derived from tree, and destruction runs backwards, so the client
    // and the server are gone before the tree.
    TempDir tree;
    fs::path web = tree.path() / "backend" / "web";
    std::optional<RunningServer> server;
    std::optional<HttpTestClient> client;
};

}  // namespace

TEST_F(StaticWeb, ServesFilesWithTheirMediaTypes) {
    const std::vector<std::tuple<std::string, std::string, std::string>> files = {
        {"/web/register.html", "text/html; charset=utf-8", "<html>register</html>"},
        {"/web/css/site.css", "text/css; charset=utf-8", "body{}"},
        {"/web/app.js", "text/javascript; charset=utf-8", "let x;"},
        {"/web/blob.bin", "application/octet-stream", "\x01\x02"},
        {"/web/inside-link.js", "text/javascript; charset=utf-8", "let x;"},
        {"/web/css%2Fsite.css", "text/css; charset=utf-8", "body{}"},
    };
    // The encoded slash in "css%2Fsite.css" is decoded to css/site.css and still finds the file.
    // An extension such as .bin gets the general binary type.
    for (const auto& [target, type, body] : files) {
        const auto answer = client->get(target);
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.header("Content-Type"), type) << target;
        EXPECT_EQ(answer.body, body) << target;
    }
}

TEST_F(StaticWeb, NoPathLeavesTheWebFolder) {
    // Climbs out with plain, encoded and mixed dots, slashes and backslashes, then tries links,
    // absolute paths and an encoded NUL. For example, "%2e%2e" decodes to "..". The last entries
    // stay inside but are refused as well: a dot segment before an existing file, and folders,
    // which have no listing.
    for (const char* target :
         {"/web/../CMakeLists.txt", "/web/%2e%2e/CMakeLists.txt", "/web/..%2fCMakeLists.txt", "/web/%2E%2E%2FCMakeLists.txt",
          "/web/css/..%2f..%2fCMakeLists.txt", "/web/css/../../.env", "/web/..%5cCMakeLists.txt", "/web/.%2e/.env",
          "/web/env-link", "/web/escape/CMakeLists.txt", "/web/escape/.env", "/web//etc/passwd", "/web/%2fetc%2fpasswd",
          "/web/register.html%00.txt", "/web/./register.html", "/web/css", "/web/", "/web"}) {
        const auto answer = client->get(target);
        EXPECT_EQ(answer.status, 404) << target;
        // These words come from the files outside the web folder, so an error page that quoted
        // their content would fail too.
        EXPECT_EQ(answer.body.find("secret"), std::string::npos) << target;
        EXPECT_EQ(answer.body.find("do-not-serve"), std::string::npos) << target;
    }
    // The path exists for GET, so another method gets 405 and not 404.
    EXPECT_EQ(client->request("POST", "/web/app.js").status, 405);
}

TEST_F(StaticWeb, RegisterPageIsReadOnEveryRequest) {
    auto answer = client->get("/register?invite=abc");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer.body, "<html>register</html>");

    write_file(web / "register.html", "<html>new</html>");
    EXPECT_EQ(client->get("/register").body, "<html>new</html>");

    fs::remove(web / "register.html");
    // Capturing starts before the request so that the error line is caught. The cause goes to the
    // log, while the client gets a general text.
    quorvel::testing::LogCapture log;
    answer = client->get("/register");
    EXPECT_EQ(log.count("[http] ERROR unhandled error in GET /register"), 1u);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Internal Server Error");
}

TEST_F(StaticWeb, HealthEchoesTheModesInItsFixedKeyOrder) {
    const auto answer = client->get("/health");
    EXPECT_EQ(answer.status, 200);
    // Compares the raw text, because parsed JSON would not show the key order. The email and
    // telephony values are those given to add_health_route in SetUp.
    EXPECT_EQ(answer.body,
              R"({"status":"ok","service":"Quorvel Platform Backend","version":"2.0.0-dev","database":"sqlite",)"
              R"("authentication":"jwt","authorization":"role-based","email":"smtp","company_registration":"enabled",)"
              R"("call_telephony":"simulated"})");
}

TEST(StaticWebMount, AMissingWebFolderStopsTheStartWithItsAbsolutePath) {
    TempDir tree;
    HttpApp app;
    const fs::path web = web_directory_of(tree.path());
    EXPECT_EQ(quorvel::testing::error_message<Error>([&] { mount_web_directory(app, web); }),
              "Browser web directory was not found: " + web.string() + ".");
    // The path now exists as a regular file, so the mount has to check for a folder and not merely
    // for existence.
    write_file(web.parent_path() / "web", "a file, not a folder");
    EXPECT_EQ(quorvel::testing::error_message<Error>([&] { mount_web_directory(app, web); }),
              "Browser web directory was not found: " + web.string() + ".");
}
