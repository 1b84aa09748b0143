// The desktop window tests' entry: one themed QApplication on the offscreen platform, with settings
// and data kept under a temporary home folder.
#include <gtest/gtest.h>

#include <QtWidgets/QApplication>
#include <cstdlib>

#include "desktop/app/desktop_environment.hpp"
#include "desktop/ui/theme/application_theme.hpp"
#include "desktop/ui/wait_indicator.hpp"
#include "tests/support/temp_dir.hpp"

// Leaks inside the font and platform libraries that Qt loads, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libglib\nleak:libgobject\nleak:libdbus\nleak:libQt6Gui\n"
           "leak:libqoffscreen\nleak:libfreetype\nleak:libQt6XcbQpa\nleak:libxcb\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    quorvel::testing::TempDir home;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local" / "share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    QApplication application(argc, argv);
    QApplication::setApplicationName(quorvel::desktop::APPLICATION_NAME);
    QApplication::setOrganizationName(quorvel::desktop::ORGANIZATION_NAME);
    QApplication::setQuitOnLastWindowClosed(false);
    quorvel::desktop::apply_application_theme(application);
    // As the program runs: Qt's own texts in Russian where installed, the wait shown during exchanges.
    quorvel::desktop::load_qt_translations(application);
    quorvel::desktop::install_wait_indicator();
    return RUN_ALL_TESTS();
}
