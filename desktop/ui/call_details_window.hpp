#pragma once

// The full card of one call in five tabs: overview, transcript, technical data, events and the
// recording. Read-only and built once from the record it is given; it never asks the server.

#include <QtCore/QUrl>
#include <QtWidgets/QDialog>
#include <optional>

#include "desktop/api/models.hpp"

class QLabel;
class QPushButton;
class QTabWidget;
class QTextBrowser;

namespace quorvel::desktop {

class CallDetailsWindow : public QDialog {
    Q_OBJECT

public:
    explicit CallDetailsWindow(const CallDto& call, QWidget* parent = nullptr);

    const CallDto& call() const { return call_; }
    QTabWidget* tabs() const { return tabs_; }
    QTextBrowser* transcript_browser() const { return transcript_; }
    QTextBrowser* technical_browser() const { return technical_; }
    QTextBrowser* events_browser() const { return events_; }
    // Null when the call names no recording or names one that is not a web address.
    QPushButton* recording_button() const { return recording_button_; }
    QPushButton* close_button() const { return close_button_; }

    // The address a recording value may be opened at: only an absolute http or https address with a
    // host. Metadata comes from whoever placed the call, so a file path, a share or another scheme
    // would have the viewer's machine open or run something it never chose.
    static std::optional<QUrl> openable_recording_url(const QString& value);

private:
    QWidget* build_overview();
    QWidget* build_text_tab(const QString& text, QTextBrowser** browser);
    QWidget* build_recording_tab();

    CallDto call_;
    QTabWidget* tabs_ = nullptr;
    QTextBrowser* transcript_ = nullptr;
    QTextBrowser* technical_ = nullptr;
    QTextBrowser* events_ = nullptr;
    QPushButton* recording_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace quorvel::desktop
