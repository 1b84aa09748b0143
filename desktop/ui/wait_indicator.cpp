#include "desktop/ui/wait_indicator.hpp"

#include <QtCore/QLibraryInfo>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QTranslator>
#include <QtGui/QCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QWidget>

#include "desktop/api/backend_exchange.hpp"
#include "desktop/ui/cabinet_window.hpp"

namespace quorvel::desktop {

namespace {

// Only the GUI thread touches these. Nested exchanges (a page loading two lists in a row counts
// once per exchange) keep the first wait's state until the last one ends.
int waiting_depth = 0;
QPointer<QWidget> disabled_target;
QPointer<QWidget> focused_before;

bool on_gui_thread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread() && qobject_cast<const QApplication*>(application);
}

void wait_started() {
    if (!on_gui_thread()) return;
    if (waiting_depth++ > 0) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QWidget* target = waiting_target();
    // A window already disabled by its own rules is left to them.
    if (!target || !target->isEnabled()) return;
    focused_before = QApplication::focusWidget();
    target->setEnabled(false);
    disabled_target = target;
    // The thread blocks until the reply; paint the disabled look now, not after the wait.
    target->repaint();
}

void wait_finished() {
    if (!on_gui_thread() || waiting_depth == 0) return;
    if (--waiting_depth > 0) return;
    if (disabled_target) disabled_target->setEnabled(true);
    disabled_target = nullptr;
    // Disabling took the keyboard focus away; give it back to where the user left it.
    if (focused_before && focused_before->isEnabled() && focused_before->isVisible()) {
        focused_before->setFocus(Qt::OtherFocusReason);
    }
    focused_before = nullptr;
    QApplication::restoreOverrideCursor();
}

}  // namespace

QWidget* waiting_target() {
    // Dialogs and the call window keep their controls to their own rules (a call window counts its
    // open dialogs to decide when it may close); they get the wait cursor only.
    if (QApplication::activeModalWidget()) return nullptr;
    QWidget* window = QApplication::activeWindow();
    if (!window || qobject_cast<QDialog*>(window)) return nullptr;
    // In a signed-in window the page waits; its sidebar stays as it is.
    if (auto* cabinet = qobject_cast<CabinetWindow*>(window); cabinet && cabinet->pages()->currentWidget()) {
        return cabinet->pages()->currentWidget();
    }
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget()) return main->centralWidget();
    return window;
}

void install_wait_indicator() { set_exchange_wait_hooks({wait_started, wait_finished}); }

void uninstall_wait_indicator() { set_exchange_wait_hooks({}); }

bool load_qt_translations(QApplication& application) {
    return load_qt_translations(application, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

bool load_qt_translations(QApplication& application, const QString& folder) {
    auto* translator = new QTranslator(&application);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          folder)) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

}  // namespace quorvel::desktop
