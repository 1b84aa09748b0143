// The desktop program as a process: a start that cannot work ends with its message and a failure.
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel::testing;

TEST(DesktopProgram, ABlankServerAddressEndsTheStartWithItsMessage) {
    TempDir folder;
    ScopedEnv env;
    env.set("BACKEND_API_URL", "   ").set("QT_QPA_PLATFORM", "offscreen");
    ChildProcess program({QUORVEL_DESKTOP_BINARY}, folder / "desktop.log");
    const int status = program.wait();
    EXPECT_NE(status, 0);
    EXPECT_NE(program.log().find("BACKEND_API_URL is not configured."), std::string::npos) << program.log();
}
