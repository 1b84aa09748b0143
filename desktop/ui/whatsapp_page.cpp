/*
 * Shows one company's WhatsApp integration in a scrolling page and lets the user create it. The
 * constructor builds the widgets once, draws the "not connected" look and then asks the server for
 * the real state. Refreshing and connecting follow the same path: set_busy(true), one blocking
 * request, set_busy(false), then render_state with the reply. The reply itself is not stored; the
 * widgets carry what is known, and set_busy even reads the connect button's caption to learn
 * whether the integration is connected.
 */
#include "desktop/ui/whatsapp_page.hpp"

#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "common/errors.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/ui/message_box_service.hpp"
#include "desktop/ui/page_support.hpp"

namespace quorvel::desktop {

namespace {

// Doubles as a state marker: render_state puts it on the connect button and set_busy compares the
// caption with it. Setting a connected caption from another literal would let set_busy enable the
// button again.
const QString CONNECTED_TEXT = QStringLiteral("Подключено");
const QString DASH = QStringLiteral("—");

// The object name selects a style rule and is not unique: "whatsappFieldLabel", for example, goes
// to the five captions of the connection card and to "Call permission". A lookup by name would
// therefore not identify one label.
QLabel* label(const QString& text, const char* name, QWidget* parent, bool wrap = false) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setWordWrap(wrap);
    return l;
}

// The given size is a floor, not the final size: a caption with a larger size hint can widen the
// button. The Fixed policy stops the layout from stretching it further.
QPushButton* push_button(const QString& text, const char* name, int width, int height, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setMinimumSize(width, height);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
}

// The theme styles labels by object name, so a renamed label takes its new rule only once re-polished.
void set_badge(QLabel* badge, const QString& text, const char* name) {
    badge->setText(text);
    // An unchanged name skips the costly restyling, as when a refresh brings the same state. When
    // the name does change, it has to be set before polish(), which picks the rule by the current
    // name.
    if (badge->objectName() != QLatin1String(name)) {
        badge->setObjectName(name);
        badge->style()->unpolish(badge);
        badge->style()->polish(badge);
    }
}

// Only a missing value counts as pending; a present but empty string is shown as an empty field.
QString or_pending(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QStringLiteral("Pending onboarding");
}

QFrame* frame(const char* name, int minimum_height, QWidget* parent) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    f->setMinimumHeight(minimum_height);
    return f;
}

}  // namespace

WhatsAppPage::WhatsAppPage(std::shared_ptr<BackendClient> backend_client, const Uuid& company_id, QWidget* parent)
    : QScrollArea(parent), client_(std::move(backend_client)), company_id_(company_id) {
    // Tests the member because the parameter has been moved from and is already null here. The
    // check comes before build(), so a null client fails before widgets are made or a request is
    // sent.
    if (!client_) throw TypeError("backend_client must be an instance of BackendClient.");
    build();
    // Needs the widgets from build(), and comes before the request so that the page has a complete
    // look even if load_state() fails and returns without rendering.
    render_not_connected();
    // The request runs inside the constructor, so creating the page waits for the server, and a
    // failure shows its message box before the constructor returns.
    load_state();
}

// Meant to run once, from the constructor: it assigns the widget pointers that the render methods
// and set_busy use without a null check.
void WhatsAppPage::build() {
    setObjectName("whatsappScrollArea");
    setFrameShape(QFrame::NoFrame);
    // Without a horizontal bar the content has to fit the width of the view, so the long
    // descriptions are created with wrapping on.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);

    // Has no parent yet; setWidget() at the end of build() makes the scroll area its owner.
    auto* content = new QWidget;
    content->setObjectName("whatsappScrollContent");
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(30, 28, 30, 34);
    layout->setSpacing(18);
    // Keeps the content from shrinking below what its layout needs. As the scroll area resizes its
    // widget, a low window then gets a vertical bar instead of squeezed cards.
    layout->setSizeConstraint(QLayout::SetMinimumSize);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* mark = label(QStringLiteral("W"), "whatsappBrandMark", content);
    mark->setFixedSize(46, 46);
    mark->setAlignment(Qt::AlignCenter);
    header->addWidget(mark, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(label(QStringLiteral("WhatsApp Business"), "whatsappPageTitle", content));
    titles->addWidget(label(
        QStringLiteral("Подключение WhatsApp Business Platform для сообщений и AI-перевода звонков."),
        "whatsappPageSubtitle", content, true));
    header->addLayout(titles, 1);
    refresh_ = push_button(QStringLiteral("Обновить"), "whatsappSecondaryButton", 112, 38, content);
    header->addWidget(refresh_, 0, Qt::AlignTop);
    layout->addLayout(header);

    // Connection card.
    QFrame* hero = frame("whatsappHeroCard", 185, content);
    auto* hero_layout = new QVBoxLayout(hero);
    hero_layout->setContentsMargins(24, 22, 24, 22);
    hero_layout->setSpacing(16);
    auto* top = new QHBoxLayout;
    top->setSpacing(14);
    auto* top_text = new QVBoxLayout;
    top_text->setSpacing(5);
    top_text->addWidget(label(QStringLiteral("WhatsApp Business connection"), "whatsappSectionTitle", hero));
    top_text->addWidget(
        label(QStringLiteral("Meta Direct — без Twilio. WABA и business number будут принадлежать компании."),
              "whatsappMutedText", hero, true));
    top->addLayout(top_text, 1);
    status_badge_ = label(QString(), "whatsappStatusPending", hero);
    status_badge_->setAlignment(Qt::AlignCenter);
    status_badge_->setMinimumSize(105, 30);
    status_badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    top->addWidget(status_badge_, 0, Qt::AlignTop);
    hero_layout->addLayout(top);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(28);
    grid->setVerticalSpacing(13);
    grid->setColumnStretch(1, 1);
    // The position of a caption is the index into values_ that both render methods use: 0 is the
    // provider, 3 the business number. Reordering or adding a row means changing them as well.
    const char* captions[] = {"Provider", "Business account (WABA)", "Phone number ID", "Business number",
                              "Display name"};
    for (int row = 0; row < 5; ++row) {
        grid->addWidget(label(QString::fromUtf8(captions[row]), "whatsappFieldLabel", hero), row, 0);
        values_[row] = label(DASH, "whatsappFieldValue", hero, true);
        // Lets the user select an identifier and copy it.
        values_[row]->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(values_[row], row, 1);
    }
    hero_layout->addLayout(grid);
    connect_ = push_button(QStringLiteral("Подключить WhatsApp"), "whatsappPrimaryButton", 210, 40, hero);
    hero_layout->addWidget(connect_, 0, Qt::AlignRight);
    layout->addWidget(hero);

    // Capabilities.
    layout->addWidget(label(QStringLiteral("Возможности канала"), "whatsappSectionHeading", content));
    auto* capabilities = new QGridLayout;
    capabilities->setSpacing(12);
    capabilities->setColumnStretch(0, 1);
    capabilities->setColumnStretch(1, 1);
    // Same order as flags[] in render_state, which switches the badges by index: "Outgoing calls"
    // is entry 2 and follows outbound_calling_enabled.
    const std::pair<const char*, const char*> cards[] = {
        {"Messaging", "WhatsApp Business messaging и системные сообщения."},
        {"Incoming calls", "Клиент звонит в обычном WhatsApp, оператор принимает звонок в нашем приложении."},
        {"Outgoing calls", "Оператор звонит клиенту в WhatsApp после получения call permission."},
        {"Webhook", "События Meta, состояние подключения и входящие вызовы."},
    };
    for (int i = 0; i < 4; ++i) {
        QFrame* card = frame("whatsappCapabilityCard", 118, content);
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(18, 16, 18, 16);
        card_layout->setSpacing(8);
        auto* card_top = new QHBoxLayout;
        card_top->addWidget(label(QString::fromUtf8(cards[i].first), "whatsappCapabilityTitle", card));
        card_top->addStretch(1);
        capability_badges_[i] = label(QStringLiteral("Disabled"), "whatsappDisabledBadge", card);
        capability_badges_[i]->setAlignment(Qt::AlignCenter);
        card_top->addWidget(capability_badges_[i]);
        card_layout->addLayout(card_top);
        card_layout->addWidget(label(QString::fromUtf8(cards[i].second), "whatsappMutedText", card, true));
        // Fills two columns row by row: card 2 lands in row 1, column 0, and card 3 in row 1,
        // column 1.
        capabilities->addWidget(card, i / 2, i % 2);
    }
    layout->addLayout(capabilities);

    // Outbound calls.
    QFrame* panel = frame("whatsappPanel", 165, content);
    auto* panel_layout = new QVBoxLayout(panel);
    panel_layout->setContentsMargins(22, 20, 22, 20);
    panel_layout->setSpacing(13);
    panel_layout->addWidget(label(QStringLiteral("Исходящие WhatsApp-звонки"), "whatsappSectionTitle", panel));
    panel_layout->addWidget(label(
        QStringLiteral("Для business-initiated call клиент сначала должен разрешить звонок. После подключения Meta "
                       "здесь появятся permission status и действия оператора."),
        "whatsappMutedText", panel, true));
    auto* permission_row = new QHBoxLayout;
    permission_row->setSpacing(12);
    permission_row->addWidget(label(QStringLiteral("Call permission"), "whatsappFieldLabel", panel));
    permission_badge_ = label(QStringLiteral("Not available"), "whatsappNeutralBadge", panel);
    permission_badge_->setAlignment(Qt::AlignCenter);
    permission_badge_->setMinimumHeight(28);
    permission_row->addWidget(permission_badge_);
    permission_row->addStretch(1);
    permission_ = push_button(QStringLiteral("Запросить разрешение"), "whatsappSecondaryButton", 190, 40, panel);
    permission_->setEnabled(false);
    call_ = push_button(QStringLiteral("Позвонить в WhatsApp"), "whatsappPrimaryButton", 200, 40, panel);
    call_->setEnabled(false);
    permission_row->addWidget(permission_);
    permission_row->addWidget(call_);
    panel_layout->addLayout(permission_row);
    layout->addWidget(panel);

    // Note.
    QFrame* info = frame("whatsappInfoPanel", 78, content);
    auto* info_layout = new QHBoxLayout(info);
    info_layout->setContentsMargins(18, 14, 18, 14);
    auto* icon = label(QStringLiteral("AI"), "whatsappInfoIcon", info);
    icon->setFixedSize(34, 34);
    icon->setAlignment(Qt::AlignCenter);
    info_layout->addWidget(icon, 0, Qt::AlignTop);
    info_layout->addWidget(
        label(QStringLiteral("WhatsApp будет использовать тот же CallSession и Realtime AI pipeline, что уже работает "
                             "сейчас. Отдельный переводчик для WhatsApp не создаётся."),
              "whatsappInfoText", info, true),
        1);
    layout->addWidget(info);
    layout->addSpacing(12);

    // Called once the layout is in place, since QScrollArea does not show a widget whose layout is
    // added after this call.
    setWidget(content);

    // Both handlers run within the click and return only after the request has been answered or
    // has failed.
    connect(refresh_, &QPushButton::clicked, this, &WhatsAppPage::load_state);
    connect(connect_, &QPushButton::clicked, this, &WhatsAppPage::create_pending_integration);
}

void WhatsAppPage::render_not_connected() {
    set_badge(status_badge_, QStringLiteral("Not connected"), "whatsappStatusPending");
    // The provider is named even without an integration, so the loop that puts dashes starts at
    // row 1.
    values_[0]->setText(QStringLiteral("Meta Direct"));
    for (int i = 1; i < 5; ++i) values_[i]->setText(DASH);
    for (QLabel* badge : capability_badges_) set_badge(badge, QStringLiteral("Disabled"), "whatsappDisabledBadge");
}

// Draws from its argument alone; a reply without an integration is a normal case and falls back to
// the "not connected" look.
void WhatsAppPage::render_state(const WhatsAppIntegrationState& state) {
    if (!state.integration) {
        render_not_connected();
        return;
    }
    const WhatsAppIntegrationDto& integration = *state.integration;
    // The length is passed along with the pointer, so the conversion does not rely on a
    // terminating zero.
    values_[0]->setText(integration.provider == WhatsAppProvider::META_DIRECT
                            ? QStringLiteral("Meta Direct")
                            : QString::fromUtf8(enum_value(integration.provider).data(),
                                                static_cast<qsizetype>(enum_value(integration.provider).size())));
    values_[1]->setText(or_pending(integration.business_account_id));
    values_[2]->setText(or_pending(integration.phone_number_id));
    values_[3]->setText(or_pending(integration.phone_number));
    values_[4]->setText(or_pending(integration.display_name));
    if (integration.status == WhatsAppIntegrationStatus::CONNECTED) {
        set_badge(status_badge_, QStringLiteral("Connected"), "whatsappStatusConnected");
        connect_->setText(CONNECTED_TEXT);
    } else {
        QString status = QString::fromUtf8(enum_value(integration.status).data(),
                                           static_cast<qsizetype>(enum_value(integration.status).size()));
        // Raises only the first letter: "pending" becomes "Pending". An empty text stays empty, as
        // left() and mid() accept it.
        status = status.left(1).toUpper() + status.mid(1);
        set_badge(status_badge_, status, "whatsappStatusPending");
        connect_->setText(QStringLiteral("Продолжить подключение"));
    }
    // Applies to every status: the button's handler creates an integration, and at this point one
    // exists.
    connect_->setEnabled(false);
    // Must keep the order of cards[] in build(), because the loop below pairs flag and badge by
    // index.
    const bool flags[] = {integration.messaging_enabled, integration.inbound_calling_enabled,
                          integration.outbound_calling_enabled, integration.webhook_verified};
    for (int i = 0; i < 4; ++i) {
        if (flags[i]) {
            set_badge(capability_badges_[i], QStringLiteral("Enabled"), "whatsappEnabledBadge");
        } else {
            set_badge(capability_badges_[i], QStringLiteral("Disabled"), "whatsappDisabledBadge");
        }
    }
    permission_->setEnabled(integration.outbound_calling_enabled);
    call_->setEnabled(false);
}

void WhatsAppPage::set_busy(bool busy) {
    refresh_->setEnabled(!busy);
    // A connected integration keeps its button disabled even when the page is no longer busy; the
    // caption is the test, so no separate flag has to be kept in step.
    if (connect_->text() != CONNECTED_TEXT) connect_->setEnabled(!busy);
}

void WhatsAppPage::load_state() {
    set_busy(true);
    WhatsAppIntegrationState state;
    // Only the request sits in the try block, so an error raised while drawing is not reported as
    // a failed request.
    try {
        state = client_->get_whatsapp_integration(company_id_);
    } catch (const Error& error) {
        message_boxes().show(MessageKind::critical, this, QStringLiteral("WhatsApp Business"),
                             request_failure_text(error));
        // The buttons are released only after show() returns. Returning without rendering leaves
        // the last drawn values in place, so a failed refresh does not look like a lost
        // connection.
        set_busy(false);
        return;
    }
    // Has to come before render_state(). For a pending integration the caption differs from
    // CONNECTED_TEXT, so this call enables the connect button and render_state() then disables it;
    // in the reverse order it would end up clickable.
    set_busy(false);
    render_state(state);
}

void WhatsAppPage::create_pending_integration() {
    set_busy(true);
    WhatsAppIntegrationState state;
    try {
        // The reply already carries the new state, so it is drawn directly without a second
        // request through load_state().
        state = client_->create_whatsapp_integration(company_id_);
    } catch (const Error& error) {
        message_boxes().show(MessageKind::critical, this, QStringLiteral("WhatsApp Business"),
                             request_failure_text(error));
        set_busy(false);
        return;
    }
    set_busy(false);
    render_state(state);
    // Shown after rendering, so the page behind the box already displays the new integration.
    message_boxes().show(MessageKind::information, this, QStringLiteral("WhatsApp Business"),
                         QStringLiteral("WhatsApp integration создана на Backend со статусом Pending.\n\n"
                                        "Следующий этап — открыть реальный Meta Direct onboarding и получить WABA + "
                                        "business phone number."));
}

}  // namespace quorvel::desktop
