#pragma once

// The company administrator's SIP page: the company's providers, the accounts of the provider on
// screen and each account's run-time registration. Requests block the GUI thread; every refusal goes
// to one error box and leaves what was shown.

#include <QtWidgets/QWidget>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/uuid.hpp"
#include "desktop/api/models.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace quorvel::desktop {

class BackendClient;

class SipTelephonyPage : public QWidget {
    Q_OBJECT

public:
    SipTelephonyPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id,
                     QWidget* parent = nullptr);

    void reload();

    // The texts of one table row, column by column; an account without a record reads "Unknown".
    static QStringList provider_cells(const SipProviderDto& provider);
    static QStringList account_cells(const SipAccountDto& account, const SipRegistrationDto* registration);
    // The run-time description of an account with a registration record, one line per fact.
    static QStringList runtime_description(const SipAccountDto& account, const SipRegistrationDto& registration);

    QTableWidget* provider_table() const { return provider_table_; }
    QTableWidget* account_table() const { return account_table_; }
    QLineEdit* search_field() const { return search_; }
    QComboBox* status_list() const { return status_; }
    QLabel* account_heading() const { return account_heading_; }
    QLabel* runtime_line() const { return runtime_line_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* add_provider_button() const { return add_provider_; }
    QPushButton* edit_provider_button() const { return edit_provider_; }
    QPushButton* activate_provider_button() const { return activate_provider_; }
    QPushButton* suspend_provider_button() const { return suspend_provider_; }
    QPushButton* archive_provider_button() const { return archive_provider_; }
    QPushButton* add_account_button() const { return add_account_; }
    QPushButton* edit_account_button() const { return edit_account_; }
    QPushButton* change_secret_button() const { return change_secret_; }
    QPushButton* test_button() const { return test_; }
    QPushButton* register_button() const { return register_; }
    QPushButton* unregister_button() const { return unregister_; }
    QPushButton* activate_account_button() const { return activate_account_; }
    QPushButton* suspend_account_button() const { return suspend_account_; }
    QPushButton* archive_account_button() const { return archive_account_; }

private:
    void build();
    void set_busy(bool busy);
    void set_account_controls(bool enabled);
    // Refills the provider table from the loaded list; selects the remembered provider again when it
    // is still listed and otherwise leaves no provider selected.
    void apply_filter();
    void filter_providers();
    void reload_accounts();
    void clear_accounts();
    void fill_account_table();
    void update_runtime_line();
    void select_provider(const Uuid& provider_id);

    std::optional<SipProviderDto> selected_provider() const;
    // The provider whose accounts are on screen; the account actions act under it only.
    std::optional<SipProviderDto> shown_provider() const;
    std::optional<SipAccountDto> selected_account() const;
    std::optional<SipProviderDto> provider_or_refuse();
    std::optional<SipAccountDto> account_or_refuse();
    bool runtime_allowed(const SipAccountDto& account, bool needs_registration);
    void show_error(const std::exception& error);

    void add_provider();
    void edit_provider();
    void change_provider_state(SipProviderDto (BackendClient::*operation)(const Uuid&) const, bool archive);
    void add_account();
    void edit_account();
    void change_secret();
    void test_registration();
    void register_account();
    void unregister_account();
    void change_account_state(SipAccountDto (BackendClient::*operation)(const Uuid&) const, bool archive);

    std::shared_ptr<BackendClient> client_;
    Uuid company_id_;
    std::vector<SipProviderDto> providers_;
    std::vector<SipAccountDto> accounts_;
    std::map<Uuid, SipRegistrationDto> registrations_;
    std::optional<Uuid> shown_provider_id_;
    bool busy_ = false;

    QPushButton* refresh_ = nullptr;
    QPushButton* add_provider_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* status_ = nullptr;
    QTableWidget* provider_table_ = nullptr;
    QPushButton* edit_provider_ = nullptr;
    QPushButton* activate_provider_ = nullptr;
    QPushButton* suspend_provider_ = nullptr;
    QPushButton* archive_provider_ = nullptr;
    QLabel* account_heading_ = nullptr;
    QPushButton* add_account_ = nullptr;
    QTableWidget* account_table_ = nullptr;
    QLabel* runtime_line_ = nullptr;
    QPushButton* edit_account_ = nullptr;
    QPushButton* change_secret_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* register_ = nullptr;
    QPushButton* unregister_ = nullptr;
    QPushButton* activate_account_ = nullptr;
    QPushButton* suspend_account_ = nullptr;
    QPushButton* archive_account_ = nullptr;
};

}  // namespace quorvel::desktop
