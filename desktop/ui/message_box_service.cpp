/*
 * Routes message boxes through one process-wide holder: message_boxes() hands out the service it
 * contains, and install_message_box_service swaps it. The default service opens modal QMessageBox
 * dialogs, so show and ask return after the user has answered.
 */
#include "desktop/ui/message_box_service.hpp"

#include <QtWidgets/QMessageBox>

namespace quorvel::desktop {

namespace {

class QtMessageBoxService : public MessageBoxService {
public:
    void show(MessageKind kind, QWidget* parent, const QString& title, const QString& text) override {
        switch (kind) {
            case MessageKind::information: QMessageBox::information(parent, title, text); break;
            case MessageKind::warning: QMessageBox::warning(parent, title, text); break;
            case MessageKind::critical: QMessageBox::critical(parent, title, text); break;
        }
    }
    bool ask(QWidget* parent, const QString& title, const QString& text) override {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    }
};

std::shared_ptr<MessageBoxService>& installed() {
    static std::shared_ptr<MessageBoxService> service = std::make_shared<QtMessageBoxService>();
    return service;
}

}  // namespace

// The reference is valid while that service stays installed or someone keeps the pointer returned
// on replacement; look it up per use rather than storing it.
MessageBoxService& message_boxes() { return *installed(); }

std::shared_ptr<MessageBoxService> install_message_box_service(std::shared_ptr<MessageBoxService> service) {
    auto previous = std::move(installed());
    installed() = service ? std::move(service) : std::make_shared<QtMessageBoxService>();
    return previous;
}

}  // namespace quorvel::desktop
