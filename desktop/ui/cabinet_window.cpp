#include "desktop/ui/cabinet_window.hpp"

#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "desktop/ui/message_box_service.hpp"

namespace quorvel::desktop {

namespace {

// Scrolls the navigation list so that the current page's button can be seen whole, with the gap
// between buttons around it.
void keep_checked_in_sight(const std::vector<QPushButton*>& buttons, QScrollArea* list) {
    if (!list) return;
    const int gap = list->widget()->layout()->spacing();
    for (QPushButton* button : buttons) {
        if (button->isChecked()) list->ensureWidgetVisible(button, 0, gap);
    }
}

}  // namespace

CabinetWindow::CabinetWindow(QWidget* parent) : QMainWindow(parent) {
    resize(1280, 800);
    setMinimumSize(1050, 680);

    auto* central = new QWidget(this);
    auto* root = new QHBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* sidebar = new QFrame(central);
    sidebar->setObjectName("sidebar");
    sidebar->setFixedWidth(260);
    sidebar_layout_ = new QVBoxLayout(sidebar);
    sidebar_layout_->setContentsMargins(16, 20, 16, 16);
    sidebar_layout_->setSpacing(6);

    auto* content = new QWidget(central);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(28, 28, 28, 28);
    stack_ = new QStackedWidget(content);
    content_layout->addWidget(stack_);

    root->addWidget(sidebar);
    root->addWidget(content, 1);
    setCentralWidget(central);
}

void CabinetWindow::add_page(const QString& caption, QWidget* page) {
    const int index = stack_->addWidget(page);
    if (!navigation_layout_) {
        // The buttons scroll in their own area under the user block: a window with many pages, at
        // the smallest height, neither squeezes the user block into them nor pushes the logout
        // button out of sight.
        auto* scroll = new QScrollArea(sidebar_layout_->parentWidget());
        scroll->setObjectName("sidebarNavigation");
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* list = new QWidget;
        list->setObjectName("sidebarNavigationList");
        navigation_layout_ = new QVBoxLayout(list);
        navigation_layout_->setContentsMargins(0, 0, 0, 0);
        navigation_layout_->setSpacing(sidebar_layout_->spacing());
        scroll->setWidget(list);
        sidebar_layout_->addWidget(scroll, 1);
        // A window that shrinks keeps the current page's button in sight: the list's range changes
        // with the area's height, and the area would otherwise keep its old position.
        connect(scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this,
                [this, scroll] { keep_checked_in_sight(navigation_buttons_, scroll); });
    }
    // A caption is plain text: its "&" ("SIP & Telephony") is drawn, not taken for a mnemonic.
    auto* button = new QPushButton(QString(caption).replace(QLatin1Char('&'), QStringLiteral("&&")),
                                   navigation_layout_->parentWidget());
    button->setObjectName("navigationButton");
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(button, &QPushButton::clicked, this, [this, index] { show_page(index); });
    navigation_layout_->addWidget(button);
    navigation_buttons_.push_back(button);
}

void CabinetWindow::finish_navigation() {
    if (navigation_layout_) {
        navigation_layout_->addStretch(1);
    } else {
        sidebar_layout_->addStretch(1);
    }
    logout_button_ = new QPushButton(QStringLiteral("Выйти"), sidebar_layout_->parentWidget());
    logout_button_->setObjectName("navigationButton");
    logout_button_->setCursor(Qt::PointingHandCursor);
    connect(logout_button_, &QPushButton::clicked, this, &CabinetWindow::confirm_logout);
    sidebar_layout_->addWidget(logout_button_);
    if (!navigation_buttons_.empty()) navigation_buttons_.front()->click();
}

void CabinetWindow::show_page(int index) {
    for (std::size_t i = 0; i < navigation_buttons_.size(); ++i) {
        navigation_buttons_[i]->setChecked(static_cast<int>(i) == index);
    }
    stack_->setCurrentIndex(index);
    keep_checked_in_sight(navigation_buttons_,
                          sidebar_layout_->parentWidget()->findChild<QScrollArea*>(QStringLiteral("sidebarNavigation")));
    if (auto* page = dynamic_cast<RefreshablePage*>(stack_->widget(index))) page->refresh();
}

void CabinetWindow::confirm_logout() {
    if (message_boxes().ask(this, QStringLiteral("Выход"),
                            QStringLiteral("Завершить текущую сессию и вернуться в окно входа?"))) {
        // A live call is not left behind: its window asks as when it is closed, and a No keeps the
        // session.
        if (!close_call_windows()) return;
        emit logout_requested();
    }
}

QWidget* make_placeholder_page(const QString& caption, const QString& description, const QString& text,
                               bool wrap_description) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    auto* title = new QLabel(caption, page);
    title->setObjectName("pageTitle");
    auto* about = new QLabel(description, page);
    about->setObjectName("pageDescription");
    about->setWordWrap(wrap_description);
    auto* panel = new QFrame(page);
    panel->setObjectName("contentPanel");
    panel->setMinimumHeight(300);
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(24, 24, 24, 24);
    auto* note = new QLabel(text, panel);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    panel_layout->addWidget(note);
    layout->addWidget(title);
    layout->addWidget(about);
    layout->addWidget(panel, 1);
    return page;
}

}  // namespace quorvel::desktop
