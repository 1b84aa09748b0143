#pragma once

// The company's WhatsApp Business integration: its state, its four capabilities, and the request
// that creates it pending on the server. Onboarding and WhatsApp calls live elsewhere, so the
// permission and call buttons have no action.

#include <QtWidgets/QScrollArea>
#include <memory>

#include "common/uuid.hpp"
#include "desktop/api/models.hpp"

class QLabel;
class QPushButton;

namespace quorvel::desktop {

class BackendClient;

class WhatsAppPage : public QScrollArea {
    Q_OBJECT

public:
    WhatsAppPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id, QWidget* parent = nullptr);

    void render_state(const WhatsAppIntegrationState& state);

    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* connect_button() const { return connect_; }
    QPushButton* permission_button() const { return permission_; }
    QPushButton* call_button() const { return call_; }
    QLabel* status_badge() const { return status_badge_; }
    QLabel* permission_badge() const { return permission_badge_; }
    // "Provider", "Business account (WABA)", "Phone number ID", "Business number", "Display name".
    QLabel* field_value(int index) const { return values_[index]; }
    // Messaging, incoming calls, outgoing calls, webhook.
    QLabel* capability_badge(int index) const { return capability_badges_[index]; }

private:
    void build();
    void render_not_connected();
    void load_state();
    void create_pending_integration();
    void set_busy(bool busy);

    std::shared_ptr<BackendClient> client_;
    Uuid company_id_;
    QPushButton* refresh_ = nullptr;
    QPushButton* connect_ = nullptr;
    QPushButton* permission_ = nullptr;
    QPushButton* call_ = nullptr;
    QLabel* status_badge_ = nullptr;
    QLabel* permission_badge_ = nullptr;
    QLabel* values_[5] = {};
    QLabel* capability_badges_[4] = {};
};

}  // namespace quorvel::desktop
