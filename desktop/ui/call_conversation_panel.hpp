#pragma once

// The call window's right-hand column: one card per finished utterance of either party, from the
// call's "transcript" metadata and from the live audio client's operator utterances, never twice,
// and a status line that follows "live_translation". Cards are only ever added.

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtWidgets/QFrame>

#include <set>
#include <string>
#include <tuple>

#include "desktop/api/models.hpp"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quorvel::desktop {

class CallConversationPanel : public QFrame {
    Q_OBJECT

public:
    explicit CallConversationPanel(QWidget* parent = nullptr);

    // Every snapshot the window applies.
    void sync_from_call(const CallDto& call);
    void on_recognized_text(const QString& text);
    // True when a card was added.
    bool on_translated_text(const QString& text);
    void clear_pending();
    void set_ended(bool ended);

    QLabel* status_label() const { return status_; }
    QLabel* live_badge() const { return badge_; }
    int card_count() const;
    // The card's meta line, source text, translation title and translated text.
    QStringList card_texts(int index) const;

    // "Z" is UTC; an offset is converted to local time; no offset is taken as local; anything
    // unreadable (or nothing) is the present local time.
    static QDateTime transcript_time(const std::string& value);

private:
    using Signature = std::tuple<std::string, std::string, std::string>;

    void sync_live_status(const CallDto& call);
    void append_card(bool customer, const QString& source_language, const QString& source_text,
                     const QString& target_language, const QString& translated_text, const QDateTime& time);

    std::set<std::string> rendered_ids_;
    std::set<Signature> rendered_signatures_;
    QString pending_text_;
    std::optional<QDateTime> pending_time_;
    std::string source_language_;
    std::string target_language_;

    QLabel* badge_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* cards_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace quorvel::desktop
