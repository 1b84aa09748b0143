// The desktop program: settings from the .env files, then the Qt application with the login window.
#include <QtWidgets/QApplication>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "desktop/app/desktop_environment.hpp"
#include "desktop/ui/gui_application.hpp"
#include "desktop/ui/theme/application_theme.hpp"
#include "desktop/ui/wait_indicator.hpp"
#include "engine/bootstrap/console_application.hpp"

namespace {

// The link names the running binary however it was started. If it cannot be read, argv0 stands in,
// which may be a relative path or a bare name.
std::filesystem::path executable_path(const char* argv0) {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(argv0) : path;
}

// The console mode talks on the terminal and never makes a Qt application; whatever it did, the
// program then ends successfully.
int start_console_application() {
    quorvel::engine::start_application();
    return 0;
}

// The scan starts at 1 to skip the program's own name, and the match is exact: "--console=1" does
// not count.
bool wants_console(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--console") return true;
    }
    return false;
}

int start_gui_application(int& argc, char** argv) {
    using namespace quorvel::desktop;
    // The overload with an error code gives an empty path when the working directory cannot be
    // read, where the plain one would throw and end the program.
    std::error_code ignored;
    load_working_directory_environment(std::filesystem::current_path(ignored));

    // Filled only when no application exists yet. It is declared before `gui`, so it is destroyed
    // after it and the application outlives everything `gui` holds of it.
    std::unique_ptr<QApplication> owned;
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application) {
        owned = std::make_unique<QApplication>(argc, argv);
        application = owned.get();
    }
    QApplication::setApplicationName(APPLICATION_NAME);
    QApplication::setOrganizationName(ORGANIZATION_NAME);
    QApplication::setApplicationVersion(APP_VERSION);
    // Closing the last window leaves the event loop running; here the loop ends through
    // quit_requested.
    QApplication::setQuitOnLastWindowClosed(false);
    apply_application_theme(*application);
    load_qt_translations(*application);
    install_wait_indicator();

    GuiApplication gui(*application);
    // Queued, because a quit called before exec() has no effect: a request made during start()
    // waits in the event queue until the loop runs.
    QObject::connect(&gui, &GuiApplication::quit_requested, application, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    gui.start();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Loaded before the mode is chosen, so the console and the GUI both run with it. Being
        // inside the try, a failure here is printed and ends the program with 1.
        quorvel::desktop::load_entry_environment(quorvel::desktop::tree_root_of(executable_path(argv[0])));
        if (wants_console(argc, argv)) return start_console_application();
        return start_gui_application(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
