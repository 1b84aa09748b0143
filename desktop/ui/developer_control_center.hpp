#pragma once

// The platform super administrator's window: the platform dashboard, companies, users and settings,
// and placeholders for the modules still to come.

#include <memory>

#include "desktop/session/current_session.hpp"
#include "desktop/ui/cabinet_window.hpp"

namespace quorvel::desktop {

class BackendClient;
class PlatformStatusService;

class DeveloperControlCenter : public CabinetWindow {
    Q_OBJECT

public:
    static constexpr const char* WINDOW_TITLE = "Quorvel Platform";

    explicit DeveloperControlCenter(CurrentSession& current_session, QWidget* parent = nullptr);
    ~DeveloperControlCenter() override;

    const std::shared_ptr<BackendClient>& client() const { return client_; }

private:
    CurrentSession& current_session_;
    std::shared_ptr<BackendClient> client_;
    std::unique_ptr<PlatformStatusService> status_service_;
};

}  // namespace quorvel::desktop
