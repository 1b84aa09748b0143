#pragma once

// What the window tests share: a message-box service that records and answers, the one real server
// of the suite with a few accounts, and the grab of a window to a checked PNG.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>
#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/ui/message_box_service.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_paths.hpp"

namespace quorvel::testing {

struct RecordedMessage {
    std::string kind;  // "information", "warning", "critical" or "question"
    QWidget* parent = nullptr;
    QString title;
    QString text;
};

class RecordingMessageBoxes : public desktop::MessageBoxService {
public:
    std::vector<RecordedMessage> shown;
    std::deque<bool> answers;  // for questions, in order; none left answers No

    void show(desktop::MessageKind kind, QWidget* parent, const QString& title, const QString& text) override {
        const char* names[] = {"information", "warning", "critical"};
        shown.push_back({names[static_cast<int>(kind)], parent, title, text});
    }
    bool ask(QWidget* parent, const QString& title, const QString& text) override {
        shown.push_back({"question", parent, title, text});
        if (answers.empty()) return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
};

// Installs a recorder for one test and puts the previous service back.
class MessageBoxRecording {
public:
    MessageBoxRecording() : boxes_(std::make_shared<RecordingMessageBoxes>()) {
        previous_ = desktop::install_message_box_service(boxes_);
    }
    ~MessageBoxRecording() { desktop::install_message_box_service(previous_); }
    RecordingMessageBoxes* operator->() { return boxes_.get(); }
    RecordingMessageBoxes& operator*() { return *boxes_; }

private:
    std::shared_ptr<RecordingMessageBoxes> boxes_;
    std::shared_ptr<desktop::MessageBoxService> previous_;
};

// The suite's one server, started on first use and stopped when the program ends.
inline ServerProcess& shared_server() {
    static ServerProcess server(ServerProcess::Options{.binary = QUORVEL_SERVER_BINARY});
    return server;
}

// Runs the GUI thread's events until `done` holds; false when it never did.
template <typename P>
bool until(P done, int timeout_ms = 30000) {
    return QTest::qWaitFor(done, timeout_ms);
}

// Windows retired by the flow are deleted later; this runs those deletions now.
inline void run_deferred_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

inline std::vector<QString> texts_of(const QWidget* root, const char* object_name) {
    std::vector<QString> texts;
    for (const QLabel* label : root->findChildren<QLabel*>(object_name)) texts.push_back(label->text());
    return texts;
}

inline QColor colour(const char* hex) { return QColor(hex); }

// Saves the window's picture under the build's artefact folder and checks that it shows a themed
// window, not a blank one: several colours, among them the window colour and, where the window has a
// primary button, the primary blue. A window with a style sheet of its own names its own window colour.
inline void grab_and_check(QWidget* window, const std::string& name, bool has_primary_button = true,
                           const char* window_colour = "#111318") {
    window->show();
    QCoreApplication::processEvents();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const std::filesystem::path folder = QUORVEL_TEST_ARTEFACTS;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string()))) << name;
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) colours.insert(image.pixel(x, y) & 0xffffff);
    }
    EXPECT_GE(colours.size(), 8u) << name;
    EXPECT_TRUE(colours.count(colour(window_colour).rgb() & 0xffffff)) << name << ": no window colour";
    if (has_primary_button) {
        EXPECT_TRUE(colours.count(colour("#2f6fed").rgb() & 0xffffff)) << name << ": no primary blue";
    }
}

}  // namespace quorvel::testing
