/*
 * Keeps the state of one call current by polling and carries out control and hang-up requests on
 * it. Each request runs on a pool thread, and its outcome returns as a queued event to a handler
 * on the controller's own thread. The in-flight flags, the answer counter and the last record are
 * used without a lock, so the public methods must be called on that thread too. One control or
 * hang-up runs at a time, while a poll may overlap it and is then recognised as outdated by the
 * counter. Polling ends once the call reaches a terminal state.
 */
#include "desktop/call/call_controller.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QThreadPool>

#include <mutex>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "desktop/api/backend_api_error.hpp"
#include "desktop/api/backend_client.hpp"

namespace quorvel::desktop {

std::string normalized_call_state(const std::string& state) { return text::lower(text::strip(state)); }

bool is_terminal_call_state(const std::string& state) {
    const std::string normalized = normalized_call_state(state);
    return normalized == "completed" || normalized == "failed";
}

// The status is added only when the backend error carries one, as in "Call not found (HTTP 404)".
// Blank messages are replaced so that the user never sees an empty text.
QString call_request_error_text(const std::exception& error) {
    if (const auto* api = dynamic_cast<const BackendApiError*>(&error); api && api->status_code()) {
        std::string message = text::strip(api->what());
        if (message.empty()) message = "Backend API error.";
        return QString::fromStdString(message + " (HTTP " + std::to_string(*api->status_code()) + ")");
    }
    const std::string message = text::strip(error.what());
    return QString::fromStdString(message.empty() ? "Unknown backend error." : message);
}

// Either the call is set or the error text is; handlers decide by the call alone.
struct CallController::Outcome {
    std::optional<CallDto> call;
    QString error;
};

// What a pool thread needs to hand an outcome back: the controller, or nothing once it is gone. The
// destructor clears the pointer under the lock, so a worker either posts while the controller still
// exists (and the event is discarded with it) or sees that it is gone and drops the outcome.
struct CallController::Channel {
    std::mutex mutex;
    CallController* receiver = nullptr;
};

CallController::CallController(std::shared_ptr<BackendClient> backend_client, const Uuid& call_id, QObject* parent,
                               int poll_interval_ms)
    : QObject(parent), client_(std::move(backend_client)), call_id_(call_id), channel_(std::make_shared<Channel>()) {
    if (!client_) throw TypeError("backend_client must be an instance of BackendClient.");
    if (poll_interval_ms < MINIMUM_POLL_INTERVAL_MS) throw ValueError("poll_interval_ms must be at least 250.");
    // Lets the record travel as a signal argument through queued connections.
    qRegisterMetaType<CallDto>();
    timer_.setInterval(poll_interval_ms);
    connect(&timer_, &QTimer::timeout, this, &CallController::refresh);
    channel_->receiver = this;
}

CallController::~CallController() {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver = nullptr;
}

// The task captures the client and the channel but not the controller, so a slow request may
// outlive it. The handler is only a member pointer here and is applied once the event reaches the
// controller's thread.
void CallController::run(Request request, Handler handler, const QString& operation) {
    auto client = client_;
    auto channel = channel_;
    QThreadPool::globalInstance()->start([client, channel, request = std::move(request), handler, operation] {
        auto outcome = std::make_shared<Outcome>();
        try {
            outcome->call = request(*client);
        } catch (const std::exception& e) {
            outcome->error = call_request_error_text(e);
        } catch (...) {
            // An outcome must be delivered after any exception: the handler clears the in-flight
            // flag, and without that, later requests would be turned away for good.
            outcome->error = QStringLiteral("Unknown backend error.");
        }
        std::lock_guard lock(channel->mutex);
        if (CallController* receiver = channel->receiver) {
            // The event is only posted here, so the lock is held briefly and the handler's work
            // stays off the pool thread.
            QMetaObject::invokeMethod(
                receiver, [receiver, handler, outcome, operation] { (receiver->*handler)(*outcome, operation); },
                Qt::QueuedConnection);
        }
    });
}

bool CallController::last_call_terminal() const { return last_call_ && is_terminal_call_state(last_call_->state); }

// Polls at once instead of waiting for the first interval, and also resumes a controller that was
// stopped.
void CallController::start() {
    stopped_ = false;
    if (!timer_.isActive()) timer_.start();
    refresh();
}

// A request already on a pool thread is not cancelled. Its outcome still reaches the handler,
// which clears the flag.
void CallController::stop() {
    stopped_ = true;
    timer_.stop();
}

void CallController::refresh() {
    // A tick that finds a request running is skipped, not queued, so polls slower than the
    // interval do not pile up.
    if (stopped_ || poll_in_flight_ || hangup_in_flight_ || control_in_flight_) return;
    poll_in_flight_ = true;
    // If this is 3 and a mute answer then raises the counter to 4, on_poll sees the mismatch and
    // discards the older record.
    poll_basis_ = answers_;
    const Uuid id = call_id_;
    run([id](const BackendClient& client) { return client.get_call(id); }, &CallController::on_poll, QString());
}

void CallController::on_poll(const Outcome& outcome, const QString&) {
    poll_in_flight_ = false;
    if (!outcome.call) {
        // The timer keeps running after a failure, so the next tick tries again.
        if (!stopped_) emit polling_error(outcome.error);
        return;
    }
    if (poll_basis_ != answers_) {
        // The poll was asked before a control or hang-up answer that has been shown since: its
        // record is older than that answer (a call just muted would read unmuted again). A fresh
        // poll takes its place.
        if (timer_.isActive()) refresh();
        return;
    }
    last_call_ = outcome.call;
    emit call_updated(*outcome.call);
    if (is_terminal_call_state(outcome.call->state)) timer_.stop();
}

// A request made while stopped, busy or after the call's end is dropped without a signal. The flag
// is set before control_started is emitted, so a slot that calls back into the controller is
// turned away.
void CallController::control(const QString& operation, Request request) {
    if (stopped_ || hangup_in_flight_ || control_in_flight_ || last_call_terminal()) return;
    control_in_flight_ = true;
    emit control_started(operation);
    run(std::move(request), &CallController::on_control, operation);
}

void CallController::mute() {
    // Copied so that the request, which runs on a pool thread, does not reach into the controller.
    const Uuid id = call_id_;
    control(QStringLiteral("mute"), [id](const BackendClient& client) { return client.mute_call(id); });
}

void CallController::unmute() {
    const Uuid id = call_id_;
    control(QStringLiteral("unmute"), [id](const BackendClient& client) { return client.unmute_call(id); });
}

void CallController::hold() {
    const Uuid id = call_id_;
    control(QStringLiteral("hold"), [id](const BackendClient& client) { return client.pause_call(id); });
}

void CallController::resume() {
    const Uuid id = call_id_;
    control(QStringLiteral("resume"), [id](const BackendClient& client) { return client.resume_call(id); });
}

// Takes one character after trimming: " 5 " is sent as "5", while "12" and "A" are refused with
// control_error and no request. The error quotes the input as it was given.
void CallController::send_dtmf(const QString& digit) {
    const QString trimmed = digit.trimmed();
    static const QString allowed = QStringLiteral("0123456789*#");
    if (trimmed.size() != 1 || !allowed.contains(trimmed)) {
        emit control_error(QStringLiteral("dtmf"), QStringLiteral("Unsupported DTMF digit: '%1'.").arg(digit));
        return;
    }
    const Uuid id = call_id_;
    const std::string sent = trimmed.toStdString();
    control(QStringLiteral("dtmf"), [id, sent](const BackendClient& client) { return client.send_call_dtmf(id, sent); });
}

void CallController::on_control(const Outcome& outcome, const QString& operation) {
    control_in_flight_ = false;
    if (!outcome.call) {
        emit control_error(operation, outcome.error);
        // A failure does not tell whether the server applied the change, so a poll fetches the
        // actual state.
        restart_polling();
        return;
    }
    // Marks any poll still in flight as older than this answer.
    ++answers_;
    last_call_ = outcome.call;
    const CallDto call = *outcome.call;
    emit call_updated(call);
    emit control_finished(operation, call);
    if (is_terminal_call_state(call.state)) {
        timer_.stop();
    } else {
        restart_polling();
    }
}

void CallController::restart_polling() {
    if (stopped_ || hangup_in_flight_) return;
    // Must run before the poll check: on_poll replaces an outdated poll only while the timer is
    // active, and that replacement is what makes skipping the refresh below acceptable.
    if (!timer_.isActive()) timer_.start();
    if (!poll_in_flight_) refresh();
}

void CallController::hangup() {
    if (stopped_ || hangup_in_flight_ || control_in_flight_) return;
    // A call already known to be over is reported from the last record, without a request and
    // without hangup_started.
    if (last_call_terminal()) {
        emit hangup_finished(*last_call_);
        return;
    }
    hangup_in_flight_ = true;
    // No polls are begun while hanging up; on_hangup decides whether they resume.
    timer_.stop();
    emit hangup_started();
    const Uuid id = call_id_;
    run([id](const BackendClient& client) { return client.complete_call(id); }, &CallController::on_hangup, QString());
}

void CallController::on_hangup(const Outcome& outcome, const QString&) {
    hangup_in_flight_ = false;
    if (!outcome.call) {
        emit hangup_error(outcome.error);
        restart_polling();
        return;
    }
    // An earlier poll that returns after this is discarded, so it cannot show a finished call as
    // still active.
    ++answers_;
    last_call_ = outcome.call;
    const CallDto call = *outcome.call;
    emit call_updated(call);
    emit hangup_finished(call);
    if (is_terminal_call_state(call.state)) {
        // The server may accept the hang-up before the call is over. Polling then goes on until a
        // terminal state arrives, unless the controller was stopped meanwhile.
        timer_.stop();
    } else if (!stopped_) {
        timer_.start();
        refresh();
    }
}

}  // namespace quorvel::desktop
