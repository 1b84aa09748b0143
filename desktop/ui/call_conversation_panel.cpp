/*
 * Turns finished utterances into message cards, fed from two directions. Call snapshots arrive
 * through sync_from_call, which walks the transcript in the metadata; live operator speech arrives
 * as on_recognized_text followed by on_translated_text, with the recognized text held as pending
 * in between. Both end in append_card, which records the party and both texts, so a snapshot that
 * later carries a live utterance in the same words adds no second card. Snapshots also store the
 * call's languages, which label the live cards, and the status line shows whatever step ran last.
 */
#include "desktop/ui/call_conversation_panel.hpp"

#include <QtCore/QTimer>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "common/logger.hpp"
#include "common/text.hpp"
#include "desktop/ui/call_texts.hpp"

namespace quorvel::desktop {

namespace {

// Reads a string field with every run of whitespace reduced to one space and the ends trimmed; a
// missing or non-string field gives "". Texts go into signatures in this form, so a difference in
// spacing alone does not make a new card.
std::string collapsed(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    return text::join(text::split_whitespace(found->get<std::string>()), " ");
}

// Trims and case-folds a field that is compared with fixed words, so " Client " matches "client".
std::string folded(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    return text::casefold(text::strip(found->get<std::string>()));
}

std::string trimmed(const Json& entry, const char* key) {
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return {};
    return text::strip(found->get<std::string>());
}

QLabel* label(const QString& text, const char* name, QWidget* parent, bool wrap = false) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setWordWrap(wrap);
    return l;
}

}  // namespace

CallConversationPanel::CallConversationPanel(QWidget* parent) : QFrame(parent) {
    setObjectName("conversationCard");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(label(QStringLiteral("Live Conversation"), "conversationTitle", this));
    header->addStretch(1);
    badge_ = label(QStringLiteral("●  Live"), "liveBadge", this);
    header->addWidget(badge_);
    layout->addLayout(header);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("conversationScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content widget follows the width of the scroll area, which lets the word-wrapped card
    // labels break to the visible width.
    scroll_->setWidgetResizable(true);
    content_ = new QWidget(scroll_);
    content_->setObjectName("conversationContent");
    cards_ = new QVBoxLayout(content_);
    cards_->setContentsMargins(0, 0, 0, 0);
    cards_->setSpacing(12);
    // Without the top alignment a few cards would be spread over the full height.
    cards_->setAlignment(Qt::AlignTop);
    scroll_->setWidget(content_);
    layout->addWidget(scroll_, 1);

    status_ = label(QStringLiteral("Транскрипт в реальном времени…"), "transcriptStatus", this, true);
    layout->addWidget(status_);
}

// append_card is the one place that fills this layout, so its item count is the number of cards.
int CallConversationPanel::card_count() const { return cards_->count(); }

QStringList CallConversationPanel::card_texts(int index) const {
    QStringList texts;
    QLayoutItem* item = cards_->itemAt(index);
    // An index out of range yields no item, and the result is then an empty list.
    if (!item || !item->widget()) return texts;
    for (const QLabel* l : item->widget()->findChildren<QLabel*>()) texts << l->text();
    return texts;
}

void CallConversationPanel::set_ended(bool ended) {
    badge_->setText(ended ? QStringLiteral("●  Ended") : QStringLiteral("●  Live"));
}

QDateTime CallConversationPanel::transcript_time(const std::string& value) {
    const QString text = QString::fromStdString(text::strip(value));
    // An empty or unreadable time falls back to the present moment, so a card always has a time to
    // show.
    if (text.isEmpty()) return QDateTime::currentDateTime();
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!parsed.isValid()) return QDateTime::currentDateTime();
    if (parsed.timeSpec() == Qt::LocalTime) return parsed;  // no zone: taken as it stands
    return parsed.toLocalTime();
}

// Chooses among the streams under "live_translation" the one updated last and describes it in the
// status line. When the metadata holds no usable stream the line keeps its text.
void CallConversationPanel::sync_live_status(const CallDto& call) {
    if (!call.metadata.is_object()) return;
    const auto live = call.metadata.find("live_translation");
    if (live == call.metadata.end() || !live->is_object()) return;
    const Json* current = nullptr;
    std::string latest;
    for (const auto& [key, value] : live->items()) {
        if (!value.is_object()) continue;
        const std::string updated = trimmed(value, "updated_at");
        // The update times are compared as text, which follows time order as long as they share
        // one format and zone. The first object is taken even without a time, and on a tie the
        // earlier one stays.
        if (!current || updated > latest) {
            current = &value;
            latest = updated;
        }
    }
    if (!current) return;
    // Any direction other than client_to_operator, a missing one included, is shown as the
    // operator.
    const QString speaker = folded(*current, "direction") == "client_to_operator" ? QStringLiteral("Клиент")
                                                                                    : QStringLiteral("Оператор");
    const bool speaking = !trimmed(*current, "translated_text").empty();
    status_->setText(QStringLiteral("● LIVE • ") + speaker + QStringLiteral(": ") +
                     (speaking ? QStringLiteral("перевод звучит…") : QStringLiteral("распознаю речь…")));
}

void CallConversationPanel::sync_from_call(const CallDto& call) {
    // Stored before the metadata checks, so live cards get the right language labels even from a
    // snapshot without a transcript.
    source_language_ = call.source_language;
    target_language_ = call.target_language;
    // Runs before the transcript loop so that the "synchronized" text set at the end replaces the
    // live status when this snapshot added a card.
    sync_live_status(call);
    if (!call.metadata.is_object()) return;
    const auto transcript = call.metadata.find("transcript");
    if (transcript == call.metadata.end() || !transcript->is_array()) return;
    bool added = false;
    for (const Json& entry : *transcript) {
        if (!entry.is_object()) continue;
        const auto partial = entry.find("partial");
        // Only a real boolean true marks an unfinished utterance; an absent flag or one of another
        // type counts as finished.
        if (partial != entry.end() && partial->is_boolean() && partial->get<bool>()) continue;
        const std::string id = trimmed(entry, "id");
        // The transcript is walked from its start on each snapshot, and the id lets rendered
        // entries be skipped early. Entries without an id depend on the signature alone.
        if (!id.empty() && rendered_ids_.count(id)) continue;
        const std::string source = collapsed(entry, "source_text");
        const std::string translated = collapsed(entry, "translated_text");
        if (source.empty() || translated.empty()) continue;  // not remembered: it may fill in later
        const std::string role = folded(entry, "speaker_role");
        // Either the direction or the role is enough to make the entry the customer's; everything
        // else becomes an operator card.
        const bool customer = folded(entry, "direction") == "client_to_operator" || role == "client" || role == "customer";
        const Signature signature{customer ? "customer" : "operator", source, translated};
        // The same party and texts already have a card, for instance from the live client.
        // Remembering the id here makes the next snapshot stop at the id check.
        if (rendered_signatures_.count(signature)) {
            if (!id.empty()) rendered_ids_.insert(id);
            continue;
        }
        std::string source_language = trimmed(entry, "source_language");
        // The call's languages are stated from the operator's side, so they swap for the customer:
        // in a call from ru to en, a customer entry without languages of its own is labelled en as
        // source and ru as target.
        if (source_language.empty()) source_language = customer ? call.target_language : call.source_language;
        std::string target_language = trimmed(entry, "target_language");
        if (target_language.empty()) target_language = customer ? call.source_language : call.target_language;
        const auto timestamp = entry.find("timestamp");
        const QDateTime time =
            transcript_time(timestamp != entry.end() && timestamp->is_string() ? timestamp->get<std::string>() : "");
        append_card(customer, call_language_label(source_language), QString::fromStdString(source),
                    call_language_label(target_language), QString::fromStdString(translated), time);
        if (!id.empty()) rendered_ids_.insert(id);
        added = true;
    }
    if (added) status_->setText(QStringLiteral("Транскрипт синхронизирован • слушаю…"));
}

// Holds the text until its translation arrives, and adds no card yet. A second recognition before
// that replaces the first.
void CallConversationPanel::on_recognized_text(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return;
    log_line("AI recognized: " + t.toStdString());
    pending_text_ = t;
    // The card shows when the speech was recognized, not when its translation came.
    pending_time_ = QDateTime::currentDateTime();
    status_->setText(QStringLiteral("Распознано: ") + t);
}

// Pairs the translation with the pending text and adds an operator card. A blank translation
// returns false and leaves the pending text waiting. Without pending text the card gets a fixed
// source line and the present time.
bool CallConversationPanel::on_translated_text(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    log_line("AI translated: " + t.toStdString());
    const QString source = pending_text_.isEmpty() ? QStringLiteral("Speech recognized") : pending_text_;
    append_card(false, call_language_label(source_language_), source, call_language_label(target_language_), t,
                pending_time_.value_or(QDateTime::currentDateTime()));
    // The pending text must go once it is used, or the next translation would be shown beside this
    // source.
    clear_pending();
    status_->setText(QStringLiteral("Транскрипт в реальном времени…"));
    return true;
}

void CallConversationPanel::clear_pending() {
    pending_text_.clear();
    pending_time_.reset();
}

void CallConversationPanel::append_card(bool customer, const QString& source_language, const QString& source_text,
                                        const QString& target_language, const QString& translated_text,
                                        const QDateTime& time) {
    const auto collapse = [](const QString& s) { return text::join(text::split_whitespace(s.toStdString()), " "); };
    // Collapses whitespace just as the snapshot path does, because the two must produce equal
    // signatures: live text "Good   day" is stored as "Good day". Recording it here covers both
    // paths.
    rendered_signatures_.insert({customer ? "customer" : "operator", collapse(source_text), collapse(translated_text)});

    // The card belongs to the content widget, and its labels and inner box belong to the card, so
    // Qt's parent ownership frees them all with the panel.
    auto* card = new QFrame(content_);
    card->setObjectName(customer ? "customerMessage" : "operatorMessage");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(6);
    layout->addWidget(label((customer ? QStringLiteral("Customer") : QStringLiteral("Operator")) + QStringLiteral("  •  ") +
                                source_language + QStringLiteral("  •  ") + time.toString(QStringLiteral("HH:mm")),
                            "messageMeta", card));
    layout->addWidget(label(source_text, "messageText", card, true));
    auto* box = new QFrame(card);
    box->setObjectName("translationBox");
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(10, 8, 10, 8);
    box_layout->setSpacing(4);
    box_layout->addWidget(label(QStringLiteral("Translation (") + target_language + QStringLiteral(")"), "translationTitle", box));
    box_layout->addWidget(label(translated_text, "translatedText", box, true));
    layout->addWidget(box);
    cards_->addWidget(card);
    // Scrolls once the new card has its size.
    QTimer::singleShot(0, this, [this] { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); });
}

}  // namespace quorvel::desktop
