// Where the desktop program's server address and other settings come from, over temporary trees.
#include <gtest/gtest.h>

#include <fstream>

#include "common/errors.hpp"
#include "desktop/app/desktop_environment.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Builds a temporary tree with .env files at its root and in a working folder, loads the root's
// first and the working folder's second, then reads the process environment back to see which
// value won. The order of the loads decides the result, because a name that already has a value is
// not replaced by a later load. The last test leaves files out and checks the reading step, where
// blanks are trimmed or refused. The process environment is shared state, so each test that
// touches it goes through a ScopedEnv and first sets or unsets the names it reads.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// Keeps a missing variable apart from one that is set but empty, and avoids building a string from
// a null pointer.
std::string env_or_unset(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
}

}  // namespace

TEST(DesktopEnvironment, TheTreeRootIsTheParentOfTheExecutablesFolder) {
    EXPECT_EQ(tree_root_of("/opt/quorvel/bin/quorvel-desktop"), std::filesystem::path("/opt/quorvel"));
    // The "bin/.." pair has to be cancelled before the parents are taken. Going up two levels from
    // the raw path would give /opt/quorvel/bin/.., which does not compare equal to /opt/quorvel.
    EXPECT_EQ(tree_root_of("/opt/quorvel/bin/../main/quorvel-desktop"), std::filesystem::path("/opt/quorvel"));
}

TEST(DesktopEnvironment, TheServerAddressComesFromTheRealEnvironmentThenTheTreeRootNeverTheWorkingDirectory) {
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> root_file;
        std::optional<std::string> working_file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"environment wins", "http://env.test", "http://root.test", "http://cwd.test", "http://env.test"},
        {"tree root's file", std::nullopt, "http://root.test", "http://cwd.test", "http://root.test"},
        {"working directory's file is too late", std::nullopt, std::nullopt, "http://cwd.test",
         default_backend_api_url()},
        {"blank stays blank", std::nullopt, "   ", std::nullopt, "   "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tree;
        ScopedEnv env;
        // Both names are cleared first, or a value from the shell that runs the tests would win
        // over the files in each row.
        env.unset("BACKEND_API_URL").unset("QUORVEL_TEST_FROM_CWD");
        if (c.environment) env.set("BACKEND_API_URL", *c.environment);
        // The quotes carry the three blanks of the last row into the value. A row without a root
        // file leaves the root with no .env.
        if (c.root_file) write(tree / ".env", "BACKEND_API_URL=\"" + *c.root_file + "\"\n");
        // This file exists in each row and holds the second name, so the search has something to
        // find even when the row gives no working address.
        write(tree / "work" / ".env",
              (c.working_file ? "BACKEND_API_URL=" + *c.working_file + "\n" : "") + "QUORVEL_TEST_FROM_CWD=yes\n");
        // The search starts two levels below the file, so it must climb from "still" through
        // "deeper" to "work".
        std::filesystem::create_directories(tree / "work" / "deeper" / "still");

        load_entry_environment(tree.path());
        const auto found = load_working_directory_environment(tree / "work" / "deeper" / "still");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, tree / "work" / ".env");
        EXPECT_EQ(env_or_unset("BACKEND_API_URL"), c.expected);
        // The nearer file still supplies what nothing else set.
        EXPECT_EQ(env_or_unset("QUORVEL_TEST_FROM_CWD"), "yes");
    }
}

TEST(DesktopEnvironment, ABlankAddressIsRefusedWhenTheApplicationReadsIt) {
    ScopedEnv env;
    // A blank value counts as configured but unusable, so reading it throws instead of falling
    // back to the default.
    env.set("BACKEND_API_URL", " \t ");
    try {
        configured_backend_api_url();
        FAIL() << "a blank address was taken";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "BACKEND_API_URL is not configured.");
    }
    // The outer blanks are trimmed and the trailing slash is kept.
    env.set("BACKEND_API_URL", "  http://127.0.0.1:8000/ ");
    EXPECT_EQ(configured_backend_api_url(), "http://127.0.0.1:8000/");
    env.unset("BACKEND_API_URL");
    EXPECT_EQ(configured_backend_api_url(), default_backend_api_url());
}
