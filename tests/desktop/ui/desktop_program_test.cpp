// The desktop program as a process: a start that cannot work ends with its message and a failure,
// and under a virtual X display a user types their way from the login window into their cabinet.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <filesystem>
#include <regex>
#include <set>

#include "tests/desktop/ui/widget_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_paths.hpp"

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

namespace {

bool installed(const char* program) { return std::filesystem::exists(program); }

// Runs a tool to its end; its exit status and what it printed.
std::pair<int, std::string> run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    ChildProcess tool(argv, log);
    const int status = tool.wait();
    return {status, tool.log()};
}

// The first visible window whose name matches, as xdotool's search prints it. The search is tried
// again until it finds one: a single `search --sync` gives up with an X error when another window
// (the login window closing, say) vanishes while it reads that window's properties.
std::pair<int, std::string> wait_for_window(const std::string& name, const std::filesystem::path& log) {
    std::pair<int, std::string> found{1, ""};
    eventually(
        [&] {
            found = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}, log);
            return found.first == 0 && !found.second.empty();
        },
        std::chrono::seconds(60));
    return found;
}

}  // namespace

TEST(DesktopProgram, UnderAnXDisplayTheUserTypesFromTheLoginWindowIntoTheDashboard) {
    QUORVEL_REQUIRE_PEER(installed("/usr/bin/Xvfb") && installed("/usr/bin/xdotool") && installed("/usr/bin/import"),
                         "Xvfb, xdotool or ImageMagick's import");
    ServerProcess& server = shared_server();
    TempDir folder;

    // Xvfb picks a free display and writes its number to the descriptor it is given (its log here).
    ChildProcess display({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
                         folder / "xvfb.log");
    std::string number;
    ASSERT_TRUE(eventually(
        [&] {
            std::smatch m;
            const std::string log = display.log();
            if (std::regex_search(log, m, std::regex(R"((^|\n)(\d+)\n)"))) number = m[2];
            return !number.empty() || !display.running();
        },
        std::chrono::seconds(30)));
    ASSERT_FALSE(number.empty()) << display.log();

    ScopedEnv env;
    env.set("DISPLAY", ":" + number)
        .set("QT_QPA_PLATFORM", "xcb")
        .set("BACKEND_API_URL", server.base_url())
        .set("HOME", folder.path().string());
    ChildProcess program({QUORVEL_DESKTOP_BINARY}, folder / "desktop.log");

    const auto [found, login_id] = wait_for_window("Quorvel Platform", folder / "search-login.log");
    ASSERT_EQ(found, 0) << program.log();
    const std::string window = login_id.substr(0, login_id.find('\n'));
    ASSERT_EQ(run({"/usr/bin/xdotool", "windowfocus", "--sync", window}, folder / "focus.log").first, 0);
    // The e-mail field has the focus; Return there moves on, Return in the password signs in.
    ASSERT_EQ(run({"/usr/bin/xdotool", "type", "--delay", "5", server.super_admin_email()}, folder / "type.log").first,
              0);
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Return"}, folder / "key.log").first, 0);
    ASSERT_EQ(run({"/usr/bin/xdotool", "type", "--delay", "5", server.super_admin_password()}, folder / "type.log")
                  .first,
              0);
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Return"}, folder / "key.log").first, 0);

    const auto [opened, cabinet] = wait_for_window("Super Administrator", folder / "search-cabinet.log");
    ASSERT_EQ(opened, 0) << program.log();
    EXPECT_TRUE(program.running());

    // A window is visible once mapped, which is before its first paint: the screen is captured again
    // until the cabinet shows on it. Captured into the test's own folder, so that runs side by side
    // never read each other's half-written picture, and kept among the artefacts afterwards.
    const auto screenshot = folder / "xvfb_developer_control_center.png";
    const QRgb window_colour = QColor("#111318").rgb() & 0xffffff;
    const QRgb primary_blue = QColor("#2f6fed").rgb() & 0xffffff;
    std::set<QRgb> colours;
    auto painted = [&] {
        colours.clear();
        if (run({"/usr/bin/import", "-window", "root", screenshot.string()}, folder / "import.log").first != 0) {
            return false;
        }
        const QImage image = QImage(QString::fromStdString(screenshot.string())).convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < image.height(); y += 2) {
            for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y) & 0xffffff);
        }
        return colours.size() >= 8 && colours.count(window_colour) && colours.count(primary_blue);
    };
    eventually(painted, EVENT_WAIT);
    ASSERT_TRUE(std::filesystem::exists(screenshot)) << read_text_file(folder / "import.log");
    const auto artefacts = std::filesystem::path(QUORVEL_TEST_ARTEFACTS);
    std::filesystem::create_directories(artefacts);
    std::filesystem::copy_file(screenshot, artefacts / screenshot.filename(),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_GE(colours.size(), 8u);
    EXPECT_TRUE(colours.count(window_colour));
    EXPECT_TRUE(colours.count(primary_blue));
    program.stop();
}
