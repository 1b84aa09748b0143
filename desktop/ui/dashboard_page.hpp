#pragma once

// The platform's state at a glance: each refresh takes a new snapshot and rebuilds the whole page.

#include <QtWidgets/QWidget>

#include "desktop/ui/cabinet_window.hpp"

class QVBoxLayout;

namespace quorvel::desktop {

class PlatformStatusService;

class DashboardPage : public QWidget, public RefreshablePage {
    Q_OBJECT

public:
    explicit DashboardPage(const PlatformStatusService& status_service, QWidget* parent = nullptr);
    void refresh() override;

private:
    const PlatformStatusService& status_service_;
    QVBoxLayout* root_ = nullptr;
};

}  // namespace quorvel::desktop
