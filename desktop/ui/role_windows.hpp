#pragma once

// The windows of the three company roles and the choice of a signed-in user's window.

#include <QtCore/QPointer>
#include <memory>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "desktop/session/current_session.hpp"
#include "desktop/ui/cabinet_window.hpp"

namespace quorvel::desktop {

class BackendClient;
class CallsPage;
class InvitationClient;

// No window serves the session's role.
class UnsupportedAccountRoleError : public Error {
public:
    using Error::Error;
};

// The window a company role shares. A variant checks its session, builds its clients and then calls
// build_interface with its navigation; pages are built in that order, and one that throws fails the
// whole window.
class RoleControlCenter : public CabinetWindow {
    Q_OBJECT

public:
    static constexpr const char* WINDOW_TITLE = "Quorvel Platform";

    struct Cabinet {
        const char* cabinet_title = "Рабочий кабинет";
        const char* required_role = "";  // empty: any role
        bool requires_company = true;
    };

    RoleControlCenter(CurrentSession& current_session, Cabinet cabinet, QWidget* parent = nullptr);
    ~RoleControlCenter() override;

    // Trimmed, lower-cased, "-" and blanks made "_": "Company Administrator" gives "company_administrator".
    static std::string normalize_role(const std::string& role);

    const Cabinet& cabinet() const { return cabinet_; }

protected:
    void build_interface(const std::vector<NavigationItem>& items);

private:
    CurrentSession& current_session_;
    Cabinet cabinet_;
};

// The texts of one variant's own refusals, checked before anything of the window is built.
struct CabinetRefusals {
    const char* no_session;
    const char* no_company;
    const char* no_token;
    const char* invalid_company;
};

class CompanyRoleWindow : public RoleControlCenter {
    Q_OBJECT

public:
    const Uuid& company_id() const { return company_id_; }
    const std::shared_ptr<BackendClient>& client() const { return client_; }
    CallsPage* calls_page() const;
    bool close_call_windows() override;

protected:
    // The calls page of this window; `allow_dial` false monitors calls only.
    QWidget* make_calls_page(bool allow_dial);

    CompanyRoleWindow(CurrentSession& current_session, Cabinet cabinet, const CabinetRefusals& refusals,
                      QWidget* parent);

    Uuid company_id_;
    std::shared_ptr<BackendClient> client_;
    QPointer<CallsPage> calls_page_;
};

class CompanyAdministratorWindow : public CompanyRoleWindow {
    Q_OBJECT

public:
    static constexpr const char* CABINET_TITLE = "Company Administrator";
    static constexpr const char* REQUIRED_ROLE = "company_administrator";

    explicit CompanyAdministratorWindow(CurrentSession& current_session, QWidget* parent = nullptr);
    const std::shared_ptr<InvitationClient>& invitation_client() const { return invitation_client_; }

private:
    std::shared_ptr<InvitationClient> invitation_client_;
    UserSession user_session_;
};

class SupervisorWindow : public CompanyRoleWindow {
    Q_OBJECT

public:
    static constexpr const char* CABINET_TITLE = "Supervisor";
    static constexpr const char* REQUIRED_ROLE = "supervisor";

    explicit SupervisorWindow(CurrentSession& current_session, QWidget* parent = nullptr);
};

class OperatorWindow : public CompanyRoleWindow {
    Q_OBJECT

public:
    static constexpr const char* CABINET_TITLE = "Operator Workspace";
    static constexpr const char* REQUIRED_ROLE = "operator";

    explicit OperatorWindow(CurrentSession& current_session, QWidget* parent = nullptr);
};

// The window for the session's role; every error's text is meant for the user.
std::unique_ptr<CabinetWindow> create_main_window(CurrentSession& current_session);

}  // namespace quorvel::desktop
