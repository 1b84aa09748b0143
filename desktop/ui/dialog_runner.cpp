/*
 * Keeps one process-wide runner in a function-local static and sends every dialog through it,
 * falling back to the dialog's own modal exec() while it is empty.
 */
#include "desktop/ui/dialog_runner.hpp"

#include <QtWidgets/QDialog>

namespace quorvel::desktop {

namespace {

DialogRunner& installed() {
    static DialogRunner runner;
    return runner;
}

}  // namespace

bool run_dialog(QDialog& dialog) {
    if (installed()) return installed()(dialog);
    return dialog.exec() == QDialog::Accepted;
}

DialogRunner install_dialog_runner(DialogRunner runner) {
    auto previous = std::move(installed());
    installed() = std::move(runner);
    return previous;
}

}  // namespace quorvel::desktop
