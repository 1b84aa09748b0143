#pragma once

// Keeps one call's snapshot current for its window and carries out the window's call-control
// requests without blocking the GUI thread: every REST request runs on Qt's global thread pool and
// its outcome comes back to the GUI thread, where the controller reports it through its signals.
// At most one poll and at most one control-or-hang-up request run at a time.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "desktop/api/models.hpp"

Q_DECLARE_METATYPE(quorvel::desktop::CallDto)

namespace quorvel::desktop {

class BackendClient;

// A state text as the call views compare it: trimmed and lower-cased.
std::string normalized_call_state(const std::string& state);
// "completed" or "failed".
bool is_terminal_call_state(const std::string& state);

// The text a failed request shows: a refusal carries the server's HTTP status in brackets.
QString call_request_error_text(const std::exception& error);

class CallController : public QObject {
    Q_OBJECT

public:
    static constexpr int DEFAULT_POLL_INTERVAL_MS = 1000;
    static constexpr int MINIMUM_POLL_INTERVAL_MS = 250;

    CallController(std::shared_ptr<BackendClient> backend_client, const Uuid& call_id, QObject* parent = nullptr,
                   int poll_interval_ms = DEFAULT_POLL_INTERVAL_MS);
    ~CallController() override;

    const Uuid& call_id() const { return call_id_; }
    const std::optional<CallDto>& last_call() const { return last_call_; }
    bool hangup_in_flight() const { return hangup_in_flight_; }
    bool control_in_flight() const { return control_in_flight_; }
    bool poll_in_flight() const { return poll_in_flight_; }
    bool is_polling() const { return timer_.isActive(); }
    int poll_interval_ms() const { return timer_.interval(); }

    void start();
    void stop();

    void mute();
    void unmute();
    void hold();
    void resume();
    // The digit as the caller passed it; only 0-9, * and # are sent.
    void send_dtmf(const QString& digit);
    void hangup();

public slots:
    void refresh();

signals:
    void call_updated(const quorvel::desktop::CallDto& call);
    void polling_error(const QString& message);
    void hangup_started();
    void hangup_error(const QString& message);
    void hangup_finished(const quorvel::desktop::CallDto& call);
    void control_started(const QString& operation);
    void control_error(const QString& operation, const QString& message);
    void control_finished(const QString& operation, const quorvel::desktop::CallDto& call);

private:
    struct Outcome;
    struct Channel;
    using Request = std::function<CallDto(const BackendClient&)>;
    using Handler = void (CallController::*)(const Outcome&, const QString&);

    void run(Request request, Handler handler, const QString& operation);
    void control(const QString& operation, Request request);
    void restart_polling();
    bool last_call_terminal() const;

    void on_poll(const Outcome& outcome, const QString& operation);
    void on_control(const Outcome& outcome, const QString& operation);
    void on_hangup(const Outcome& outcome, const QString& operation);

    std::shared_ptr<BackendClient> client_;
    Uuid call_id_;
    QTimer timer_;
    std::shared_ptr<Channel> channel_;
    bool poll_in_flight_ = false;
    bool hangup_in_flight_ = false;
    bool control_in_flight_ = false;
    bool stopped_ = false;
    std::optional<CallDto> last_call_;
    // Control and hang-up answers shown so far, and their number when the running poll was asked.
    std::uint64_t answers_ = 0;
    std::uint64_t poll_basis_ = 0;
};

}  // namespace quorvel::desktop
