#pragma once

// Every message box of the desktop goes through this one service, so that a test can record what a
// user would have read and answer questions without a modal loop.

#include <memory>

class QString;
class QWidget;

namespace quorvel::desktop {

enum class MessageKind { information, warning, critical };

class MessageBoxService {
public:
    virtual ~MessageBoxService() = default;
    virtual void show(MessageKind kind, QWidget* parent, const QString& title, const QString& text) = 0;
    // A Yes/No question with No as the default; true for Yes.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The service in use: QMessageBox unless another was installed.
MessageBoxService& message_boxes();
// Installs `service` (nothing puts the QMessageBox one back); gives the one it replaced.
std::shared_ptr<MessageBoxService> install_message_box_service(std::shared_ptr<MessageBoxService> service);

}  // namespace quorvel::desktop
