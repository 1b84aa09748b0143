#pragma once

// What the management page tests share: dialogs answered by scripted steps instead of a modal loop,
// tenants seeded on the suite's server through its public API, and readers of a table's cells.

#include <QtWidgets/QDialog>
#include <QtWidgets/QTableWidget>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "desktop/ui/dialog_runner.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/desktop/ui/widget_support.hpp"

namespace quorvel::testing {

// Each dialog a page opens is handed to the next step, which fills it and presses its buttons; the
// dialog's result is what the page gets. A dialog with no step left is cancelled.
class DialogScript {
public:
    using Step = std::function<void(QDialog&)>;

    DialogScript() {
        previous_ = desktop::install_dialog_runner([this](QDialog& dialog) {
            opened.push_back(dialog.windowTitle());
            if (steps.empty()) return false;
            const Step step = std::move(steps.front());
            steps.pop_front();
            step(dialog);
            return dialog.result() == QDialog::Accepted;
        });
    }
    ~DialogScript() { desktop::install_dialog_runner(std::move(previous_)); }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    std::deque<Step> steps;
    std::vector<QString> opened;  // window titles, in order

private:
    desktop::DialogRunner previous_;
};

// A short tag no other test of the run uses, for names and e-mails on the shared server.
inline std::string unique_tag(const std::string& prefix) {
    return prefix + Uuid::random_v4().hex().substr(0, 8);
}

inline std::string super_admin_token() {
    ServerProcess& server = shared_server();
    return desktop::BackendAuthService(server.base_url(), 30.0)
        .authenticate(server.super_admin_email(), server.super_admin_password())
        .access_token;
}

inline desktop::BackendClient client_with(const std::string& token) {
    return desktop::BackendClient(shared_server().base_url(), 10.0, token);
}

inline SeededTenant seed_company(const std::string& tag) { return seed_company(shared_server().base_url(), tag); }

inline SeededEmployee seed_employee(const SeededTenant& tenant, const std::string& name,
                                    desktop::PlatformUserRole role) {
    return seed_employee(shared_server().base_url(), tenant, name, role);
}

// The texts of one column, top to bottom.
inline std::vector<std::string> column_texts(const QTableWidget* table, int column) {
    std::vector<std::string> texts;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* item = table->item(row, column);
        texts.push_back(item ? item->text().toStdString() : std::string());
    }
    return texts;
}

// The row whose cell in `column` reads `text`; -1 when none does.
inline int row_of(const QTableWidget* table, int column, const QString& text) {
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, column) && table->item(row, column)->text() == text) return row;
    }
    return -1;
}

}  // namespace quorvel::testing
