#pragma once

// Every form a page opens runs through this one hook, so that a test can fill the form and press its
// buttons without a modal loop. The default runs the dialog modally.

#include <functional>

class QDialog;

namespace quorvel::desktop {

// Runs `dialog`; true when it was accepted.
using DialogRunner = std::function<bool(QDialog& dialog)>;

bool run_dialog(QDialog& dialog);
// Installs `runner` (empty puts the modal one back); gives the one it replaced.
DialogRunner install_dialog_runner(DialogRunner runner);

}  // namespace quorvel::desktop
