#pragma once

// The window in which a company account follows and controls one call: its state, number,
// languages, mode and duration; mute, keypad, hold and hang-up; the translation switch that runs the
// live audio client; the ringback while the call is set up; the conversation panel. It closes itself
// one second after the call has ended. A CallController does all talking to the server.

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QDialog>

#include <memory>
#include <optional>

#include "desktop/api/models.hpp"
#include "desktop/ui/message_box_service.hpp"

class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace quorvel::desktop {

class BackendClient;
class CallController;
class CallConversationPanel;
class CallRealtimeAudioSession;
class RingbackPlayer;

class CallWindow : public QDialog {
    Q_OBJECT

public:
    CallWindow(std::shared_ptr<BackendClient> backend_client, const CallDto& initial_call, QWidget* parent = nullptr,
               bool read_only = false);
    ~CallWindow() override;

    const CallDto& current_call() const { return call_; }
    bool read_only() const { return read_only_; }
    bool translation_enabled() const { return translation_enabled_; }
    bool hangup_requested() const { return hangup_requested_; }
    CallController* controller() const { return controller_; }
    CallRealtimeAudioSession* live_session() const { return live_; }
    CallConversationPanel* conversation() const { return panel_; }
    RingbackPlayer& ringback() const { return *ringback_; }
    // Whether the operator's microphone may reach the call now (the live client's gate).
    bool microphone_gate_open() const;

    QLabel* state_badge() const { return state_badge_; }
    QLabel* duration_label() const { return duration_; }
    QLabel* phase_label() const { return phase_; }
    QLabel* error_label() const { return error_; }
    QLabel* phone_number_label() const { return phone_number_; }
    QLabel* phone_meta_label() const { return phone_meta_; }
    QLabel* operator_language() const { return operator_pill_; }
    QLabel* customer_language() const { return customer_pill_; }
    QLabel* call_id_label() const { return call_id_; }
    QLabel* header_time_label() const { return header_time_; }
    QLabel* transport_label() const { return transport_; }
    QLabel* state_line_label() const { return state_line_; }
    QPushButton* translation_button() const { return translation_button_; }
    QPushButton* mute_button() const { return mute_button_; }
    QPushButton* keypad_button() const { return keypad_button_; }
    QPushButton* hold_button() const { return hold_button_; }
    QPushButton* hangup_button() const { return hangup_button_; }
    QLabel* hangup_label() const { return hangup_label_; }
    QPushButton* close_button() const { return close_button_; }
    QToolButton* diagnostics_toggle() const { return diagnostics_toggle_; }
    QWidget* diagnostics_body() const { return diagnostics_body_; }

    // The translation switch, as its button does.
    void toggle_translation();
    // A close that came while a dialog of this window was open, held until the last one has ended.
    bool close_waiting_for_dialog() const { return close_waiting_; }

signals:
    void call_updated(const quorvel::desktop::CallDto& call);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Esc goes through the same rules as the window manager's close.
    void reject() override;

private:
    class DialogScope;

    void build();
    void apply_call(const CallDto& call);
    void refresh_duration();
    void refresh_mute_face();
    void refresh_translation_face();
    void update_microphone_gate();
    void start_translation();
    void stop_translation();
    void request_hangup();
    void start_hangup();
    void open_keypad();
    void press_mute();
    void press_hold();
    void release_everything();
    void close_when_free();
    void show_box(MessageKind kind, const QString& title, const QString& text);
    bool ask(const QString& title, const QString& text);
    std::string state() const;
    bool terminal() const;

    void on_polling_error(const QString& message);
    void on_hangup_started();
    void on_hangup_error(const QString& message);
    void on_control_started(const QString& operation);
    void on_control_finished(const QString& operation, const CallDto& call);
    void on_control_error(const QString& operation, const QString& message);
    void after_control(const QString& operation);

    std::shared_ptr<BackendClient> client_;
    CallDto call_;
    bool read_only_ = false;
    bool hangup_requested_ = false;
    bool close_allowed_ = false;
    bool released_ = false;
    // A hang-up pressed while a control request ran: it is sent once that request has ended.
    bool hangup_after_control_ = false;
    // A mute or hold has been asked for and not answered yet: the microphone stays shut meanwhile.
    bool gate_pending_ = false;
    bool translation_enabled_ = false;
    // Modal dialogs of this window running now; the window is never deleted under one of them.
    int open_dialogs_ = 0;
    bool close_waiting_ = false;
    // A hang-up refusal is told only when the next poll still shows the call going: a request that
    // timed out may well have ended the call at the server.
    std::optional<QString> hangup_error_;
    std::unique_ptr<RingbackPlayer> ringback_;
    CallRealtimeAudioSession* live_ = nullptr;
    CallConversationPanel* panel_ = nullptr;
    CallController* controller_ = nullptr;
    QTimer clock_;

    QLabel* header_time_ = nullptr;
    QLabel* state_badge_ = nullptr;
    QLabel* duration_ = nullptr;
    QLabel* call_id_ = nullptr;
    QLabel* phone_number_ = nullptr;
    QLabel* phone_meta_ = nullptr;
    QLabel* operator_pill_ = nullptr;
    QLabel* customer_pill_ = nullptr;
    QPushButton* translation_button_ = nullptr;
    QLabel* phase_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* mute_button_ = nullptr;
    QPushButton* keypad_button_ = nullptr;
    QPushButton* hold_button_ = nullptr;
    QPushButton* hangup_button_ = nullptr;
    QLabel* hangup_label_ = nullptr;  // shown and hidden with its button
    QPushButton* close_button_ = nullptr;
    QToolButton* diagnostics_toggle_ = nullptr;
    QWidget* diagnostics_body_ = nullptr;
    QLabel* transport_ = nullptr;
    QLabel* state_line_ = nullptr;
};

}  // namespace quorvel::desktop
