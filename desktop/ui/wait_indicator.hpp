#pragma once

// What the user sees while the GUI thread waits for the server: the wait cursor over the program
// and the window being worked in greyed out, so that a click during the wait is not lost on a
// window that looks ready. Exchanges of other threads (call polls) show nothing.

class QApplication;
class QString;
class QWidget;

namespace quorvel::desktop {

// Hooks the indicator to every exchange with the server; `uninstall_wait_indicator` removes it.
void install_wait_indicator();
void uninstall_wait_indicator();

// The part of the active window that the indicator disables while waiting: a signed-in window's
// current page, another main window's central widget, another plain window itself; null while a
// dialog is open or active (those show the wait cursor only).
QWidget* waiting_target();

// Qt's own texts (standard buttons such as Save and Cancel, the text fields' menus) in Russian, from
// the system's Qt translations (or `folder`); false, with everything left in English, when they are
// not installed.
bool load_qt_translations(QApplication& application);
bool load_qt_translations(QApplication& application, const QString& folder);

}  // namespace quorvel::desktop
