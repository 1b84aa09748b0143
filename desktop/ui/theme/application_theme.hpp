#pragma once

class QApplication;

namespace quorvel::desktop {

// The one application-wide style sheet, a dark theme. Widgets take a rule by carrying its object name.
extern const char* const APPLICATION_STYLE;

// Fusion, the dark palette whose window, base and highlight colours are the sheet's own, and the sheet.
void apply_application_theme(QApplication& application);

}  // namespace quorvel::desktop
