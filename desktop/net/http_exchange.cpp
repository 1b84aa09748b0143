/*
 * Carries one HTTP request from a waiting caller to a shared network thread and back.
 * perform_http_exchange starts that thread when there is none, records an Outcome with it, posts
 * start_exchange to it and blocks on the Outcome's future. The reply's finished handler settles
 * the Outcome on the network thread; if the thread ends first, its destructor fails whatever is
 * still waiting. network_mutex guards the thread pointer, while each Outcome and the pending list
 * have locks of their own. The last two functions only build URL text and touch none of this.
 */
#include "desktop/net/http_exchange.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QThread>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "common/text.hpp"

namespace quorvel::desktop {

namespace {

// The answer of one exchange, settled once: by the reply, or by the network thread's stop when the
// reply can no longer come (the reply and its manager then never run again, and whoever waits would
// wait for ever).
class Outcome {
public:
    // To be called once: a promise hands out its future a single time and throws on a second
    // request.
    std::future<HttpExchangeReply> future() { return promise_.get_future(); }
    void settle(HttpExchangeReply reply) {
        std::lock_guard lock(mutex_);
        // The first result wins. A second set_value or set_exception on the same promise would
        // throw, so a late one is dropped here.
        if (settled_) return;
        settled_ = true;
        promise_.set_value(std::move(reply));
    }
    void fail(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (settled_) return;
        settled_ = true;
        promise_.set_exception(std::move(error));
    }

private:
    std::mutex mutex_;
    bool settled_ = false;
    std::promise<HttpExchangeReply> promise_;
};

// The thread on which every exchange's network access manager lives. Started by the first
// exchange, stopped with the application object (or explicitly).
class NetworkThread {
public:
    NetworkThread() {
        thread_.setObjectName(QStringLiteral("desktop-network"));
        thread_.start();
        // Made without a parent, since an object with one cannot move to another thread. Calls
        // posted to it then run on thread_, which is how work gets there.
        context_ = new QObject;
        context_->moveToThread(&thread_);
        // The network managers are children of this object, so those still open when the thread
        // finishes go with it.
        QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    }

    ~NetworkThread() {
        // The order matters: once wait() returns, no reply handler can run any more, so an outcome
        // unsettled at that point would stay so. Those already settled ignore the failure.
        thread_.quit();
        thread_.wait();
        std::lock_guard lock(pending_mutex_);
        for (const std::weak_ptr<Outcome>& waiting : pending_) {
            if (auto outcome = waiting.lock()) {
                outcome->fail(std::make_exception_ptr(HttpExchangeFailure(
                    HttpExchangeFailure::Kind::other, "The network thread stopped during the request.")));
            }
        }
    }

    QObject* context() const { return context_; }
    bool is_current() const { return QThread::currentThread() == &thread_; }

    // Exchanges started and not yet settled, failed when the thread stops.
    void track(const std::shared_ptr<Outcome>& outcome) {
        std::lock_guard lock(pending_mutex_);
        // Drops entries whose exchange is over, so the list does not grow with the number of
        // requests made.
        std::erase_if(pending_, [](const std::weak_ptr<Outcome>& w) { return w.expired(); });
        pending_.push_back(outcome);
    }

private:
    QThread thread_;
    QObject* context_ = nullptr;  // deleted on its own thread when the thread finishes
    std::mutex pending_mutex_;
    std::vector<std::weak_ptr<Outcome>> pending_;
};

// Guards network_thread, the pointer itself: held while the thread is created, given work or taken
// away, but not while a caller waits for its answer.
std::mutex network_mutex;
std::unique_ptr<NetworkThread> network_thread;

void stop_on_application_exit() { stop_network_thread(); }

HttpExchangeFailure::Kind failure_kind(QNetworkReply::NetworkError error) {
    switch (error) {
        case QNetworkReply::TimeoutError:
        case QNetworkReply::OperationCanceledError:  // only the transfer time-out aborts a reply
            return HttpExchangeFailure::Kind::timeout;
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::SslHandshakeFailedError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
            return HttpExchangeFailure::Kind::connect;
        default:
            return HttpExchangeFailure::Kind::other;
    }
}

// Runs on the network thread: starts the exchange and settles `outcome` when it ends.
void start_exchange(QObject* context, const HttpExchangeRequest& request, std::shared_ptr<Outcome> outcome) {
    // Being a child of the context, the manager is still freed if the thread stops before the
    // finished handler can delete it.
    auto* manager = new QNetworkAccessManager(context);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setStrictTransportSecurityEnabled(false);

    QNetworkRequest network_request(QUrl(QString::fromStdString(request.url), QUrl::StrictMode));
    for (const auto& [name, value] : request.headers) {
        network_request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    network_request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    network_request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    network_request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Rounded up and kept between 1 and the largest int: 5.0 s gives 5000, 0.0004 s gives 1
    // instead of 0. Zero would switch Qt's time-out off, and a larger value would not fit the
    // cast.
    const double milliseconds = std::ceil(request.timeout_seconds * 1000.0);
    network_request.setTransferTimeout(static_cast<int>(std::max(1.0, std::min(milliseconds, 2147483647.0))));

    QNetworkReply* reply = nullptr;
    const QByteArray verb = QByteArray::fromStdString(request.method);
    if (request.body) {
        reply = manager->sendCustomRequest(network_request, verb, QByteArray::fromStdString(*request.body));
    } else if (verb == "GET") {
        reply = manager->get(network_request);
    } else {
        // A custom verb sends no content type of Qt's choosing; the empty body is announced as such.
        reply = manager->sendCustomRequest(network_request, verb, QByteArray());
    }

    // With the manager as receiver the handler runs on the network thread, where the reply lives.
    // It holds its own share of the outcome.
    QObject::connect(reply, &QNetworkReply::finished, manager, [reply, manager, outcome] {
        // A 404 has both a status and an error and is still handed back as an answer. A time-out,
        // abort or closed connection after the headers also has a status, but its body may be cut
        // short, so it counts as a failure.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const QNetworkReply::NetworkError error = reply->error();
        // A status means the server answered; Qt reports refusing statuses as errors too.
        if (status.isValid() && error != QNetworkReply::OperationCanceledError && error != QNetworkReply::TimeoutError &&
            error != QNetworkReply::RemoteHostClosedError) {
            HttpExchangeReply answer;
            answer.status = status.toInt();
            answer.body = reply->readAll().toStdString();
            for (const auto& [name, value] : reply->rawHeaderPairs()) {
                answer.headers.emplace_back(name.toStdString(), value.toStdString());
            }
            outcome->settle(std::move(answer));
        } else {
            outcome->fail(std::make_exception_ptr(
                HttpExchangeFailure(failure_kind(error), reply->errorString().toStdString())));
        }
        // Deleted later because this code runs inside the reply's own signal; deleting the sender
        // at once would pull it away beneath the emission.
        reply->deleteLater();
        manager->deleteLater();
    });
}

}  // namespace

std::optional<std::string> HttpExchangeReply::header(const std::string& name) const {
    // Both sides are lower-cased for the comparison. If a name occurs more than once, the first
    // value is returned.
    const std::string wanted = text::ascii_lower(name);
    for (const auto& [key, value] : headers) {
        if (text::ascii_lower(key) == wanted) return value;
    }
    return std::nullopt;
}

HttpExchangeReply perform_http_exchange(const HttpExchangeRequest& request) {
    // This share lives until the wait below ends, so the thread's destructor can still reach the
    // outcome through its weak pointer.
    auto outcome = std::make_shared<Outcome>();
    std::future<HttpExchangeReply> result = outcome->future();
    {
        std::lock_guard lock(network_mutex);
        if (!QCoreApplication::instance()) {
            throw HttpExchangeFailure(HttpExchangeFailure::Kind::other, "No Qt application object exists.");
        }
        if (!network_thread) {
            network_thread = std::make_unique<NetworkThread>();
            // Registered again with each new thread. A repeated run finds no thread and does
            // nothing.
            qAddPostRoutine(stop_on_application_exit);
        }
        // The request would be queued behind the very call that waits for it, and neither would
        // ever finish.
        if (network_thread->is_current()) {
            throw HttpExchangeFailure(HttpExchangeFailure::Kind::other, "An exchange cannot wait on the network thread.");
        }
        // Tracked before it is posted, and both under the lock: stop_network_thread needs the same
        // lock to take the thread, so it cannot slip in between and leave an outcome nobody fails.
        network_thread->track(outcome);
        QObject* context = network_thread->context();
        QMetaObject::invokeMethod(
            context, [context, request, outcome]() mutable { start_exchange(context, request, std::move(outcome)); },
            Qt::QueuedConnection);
    }
    try {
        // Waits outside the lock, so other threads can start exchanges and a stop can get through.
        // A stored HttpExchangeFailure is rethrown here, on the caller's thread.
        return result.get();
    } catch (const std::future_error&) {
        // The network thread stopped before the exchange ended.
        throw HttpExchangeFailure(HttpExchangeFailure::Kind::other, "The network thread stopped during the request.");
    }
}

void stop_network_thread() {
    std::unique_ptr<NetworkThread> ending;
    {
        std::lock_guard lock(network_mutex);
        // Only the pointer is taken under the lock; joining the thread happens after it is
        // released. Without a thread the reset does nothing.
        ending = std::move(network_thread);
    }
    ending.reset();
}

std::string resolve_url_reference(const std::string& base, const std::string& reference) {
    // The base's last path segment is replaced unless it ends in a slash: "c" against /api/ gives
    // /api/c, but against /api it gives /c.
    const QUrl resolved = QUrl(QString::fromStdString(base)).resolved(QUrl(QString::fromStdString(reference)));
    return resolved.toString(QUrl::FullyEncoded).toStdString();
}

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static const char* digits = "0123456789ABCDEF";
    auto encode = [](const std::string& value) {
        std::string out;
        // Bytes are read as unsigned, so those above 0x7F give a valid index into `digits`. "&" is
        // 0x26, giving 2 and 6, so "a b&c" becomes "a+b%26c"; a UTF-8 letter becomes one %XX for
        // each of its bytes.
        for (const unsigned char c : value) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += digits[c >> 4];
                out += digits[c & 0x0F];
            }
        }
        return out;
    };
    std::string query;
    for (const auto& [name, value] : pairs) {
        if (!query.empty()) query += '&';
        query += encode(name) + "=" + encode(value);
    }
    return query;
}

}  // namespace quorvel::desktop
