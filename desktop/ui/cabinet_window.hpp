#pragma once

// The shape every signed-in window shares: a sidebar with the user block, one navigation button per
// page and the logout button, beside a stack of pages. The windows fill it in their constructors.

#include <QtWidgets/QMainWindow>
#include <functional>
#include <vector>

#include "common/errors.hpp"

class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace quorvel::desktop {

// An account that a cabinet does not admit.
class PermissionError : public Error {
public:
    using Error::Error;
};

// A page that reloads itself each time the user navigates to it.
class RefreshablePage {
public:
    virtual ~RefreshablePage() = default;
    virtual void refresh() = 0;
};

// Builds one page; the window parents it. Throwing ends the window's opening with the error's text.
// A page module plugs into a cabinet by giving its navigation item this factory (capturing the
// window's client and company id); until then the item shows the placeholder.
using PageFactory = std::function<QWidget*()>;

struct NavigationItem {
    const char* caption;
    const char* description;  // shown only on a placeholder page
    PageFactory page;         // empty: a placeholder
};

class CabinetWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit CabinetWindow(QWidget* parent = nullptr);

    const std::vector<QPushButton*>& navigation_buttons() const { return navigation_buttons_; }
    QPushButton* logout_button() const { return logout_button_; }
    QStackedWidget* pages() const { return stack_; }

    // Closes the call windows this window opened, each by its own rules; false when one stays open,
    // and then this window stays too.
    virtual bool close_call_windows() { return true; }

signals:
    void logout_requested();

protected:
    // The sidebar's layout, for the title and user block the window adds first.
    QVBoxLayout* sidebar_layout() const { return sidebar_layout_; }
    void add_page(const QString& caption, QWidget* page);
    // The stretch, the logout button and the first visit.
    void finish_navigation();
    void show_page(int index);

private:
    void confirm_logout();

    QVBoxLayout* sidebar_layout_ = nullptr;
    QVBoxLayout* navigation_layout_ = nullptr;  // inside the sidebar's scrolling button list
    QStackedWidget* stack_ = nullptr;
    QPushButton* logout_button_ = nullptr;
    std::vector<QPushButton*> navigation_buttons_;
};

// The user block's one-line labels and the page of a caption not built yet.
QWidget* make_placeholder_page(const QString& caption, const QString& description, const QString& text,
                               bool wrap_description);

}  // namespace quorvel::desktop
