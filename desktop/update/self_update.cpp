/*
 * Fetches a JSON manifest over https, compares its version with the application's own, downloads
 * the offered installer while hashing it, keeps it in the application's data folder and starts it.
 * The address and digest found by check_for_updates() feed download_update(), whose temporary file
 * goes to save_downloaded_update(); the digest is needed again to find a kept file or to start
 * one. A failed check becomes an "error" result, whereas downloading, saving and starting throw.
 * Network steps block their caller in a local event loop, and calls share no mutable state here.
 */
#include "desktop/update/self_update.hpp"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryFile>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <charconv>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "desktop/app/desktop_environment.hpp"

#ifndef QUORVEL_UPDATE_MANIFEST_URL
// The build may define either macro on its own. The manifest address and the host accepted for
// installers are separate values, so changing one does not move the other.
#define QUORVEL_UPDATE_MANIFEST_URL "https://updates.quorvel.example/version.json"
#endif
#ifndef QUORVEL_UPDATE_ALLOWED_HOST
#define QUORVEL_UPDATE_ALLOWED_HOST "updates.quorvel.example"
#endif

namespace quorvel::desktop {

const char* const UPDATE_MANIFEST_URL = QUORVEL_UPDATE_MANIFEST_URL;
const char* const ALLOWED_HOST = QUORVEL_UPDATE_ALLOWED_HOST;

namespace {

// Both timeouts go to setTransferTimeout(), which measures time without progress, so a slow but
// steady download may last longer than a minute.
constexpr int MANIFEST_TIMEOUT_MS = 10'000;
constexpr int DOWNLOAD_TIMEOUT_MS = 60'000;
constexpr int MAX_MANIFEST_REDIRECTS = 10;
constexpr int CANCEL_POLL_MS = 20;
// Used both as the reply's read buffer limit and as the largest single read, which bounds the
// memory a download needs.
constexpr qint64 PIECE_SIZE = 256 * 1024;

UpdateCheckResult with_message(const char* status, const char* message) {
    UpdateCheckResult result;
    result.status = status;
    result.message = message;
    return result;
}
UpdateCheckResult error_result() { return with_message("error", "Не удалось проверить обновления."); }

// Starts from the default configuration, so extra certificates add to the usual trust roots
// instead of replacing them. Peer verification stays on in either case.
QSslConfiguration trust_for(const UpdateEndpoint& endpoint) {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    for (const auto& file : endpoint.extra_ca_certificates) {
        configuration.addCaCertificates(QString::fromStdString(file.string()));
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

QNetworkRequest request_for(const QUrl& url, const QSslConfiguration& trust, int timeout_ms) {
    QNetworkRequest request(url);
    request.setSslConfiguration(trust);
    request.setTransferTimeout(timeout_ms);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Redirects are left to the callers: fetch_manifest() follows them after checking the scheme
    // of each target, while the installer download treats a 3xx answer as a failure.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

void configure(QNetworkAccessManager& manager) {
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager.setStrictTransportSecurityEnabled(false);
    // Connections go straight to the server, whatever proxy the application has set as its
    // default.
    manager.setProxy(QNetworkProxy::NoProxy);
}

// Reads one version part as an integer: optional blanks and sign around decimal digits.
std::optional<long long> version_part(std::string part) {
    part = std::string(text::strip(part));
    // std::from_chars() accepts a minus but no plus, so one leading plus is removed first; a
    // second one makes the part invalid.
    if (!part.empty() && part.front() == '+') part.erase(part.begin());
    if (part.empty() || part.front() == '+') return std::nullopt;
    long long value = 0;
    const char* first = part.data();
    const char* last = part.data() + part.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole part has to be consumed: "3b" stops at the "b" and is refused, as is a number too
    // large for long long.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Splits at the dots and keeps every part as a number, so "1.10.2" becomes {1, 10, 2}. One bad
// part rejects the whole version; "1..2" and "1." fail because of their empty part.
std::optional<std::vector<long long>> parse_version(const std::string& version) {
    std::vector<long long> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const auto part = version_part(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

bool is_hex_digest(const std::string& digest) {
    // SHA-256 has 256 bits and a hex digit holds four, hence 64 digits. Either letter case passes
    // here; callers lower the text before comparing, since file digests are written in lower case.
    if (digest.size() != 64) return false;
    for (const char c : digest) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

bool has_installer_suffix(const std::string& name) {
    const std::string lower = text::ascii_lower(name);
    return lower.ends_with(".exe") || lower.ends_with(".dmg");
}

// The name gets appended to the updates folder, where a separator or a dot name would lead
// elsewhere. Both kinds of slash are refused on every platform.
bool is_bare_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The SHA-256 of a whole file in lower-case hex, or nothing when it cannot be read.
std::optional<std::string> file_digest(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the open file to its end through the device, so the installer need not be loaded into
    // one buffer first.
    if (!hash.addData(&file)) return std::nullopt;
    return hash.result().toHex().toStdString();
}

// Only works out the path; save_downloaded_update() creates the folder. Nothing is returned when
// Qt knows no writable location.
std::optional<std::filesystem::path> updates_folder() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (location.isEmpty()) return std::nullopt;
    return std::filesystem::path(location.toStdString()) / "updates";
}

std::string http_failure_text(QNetworkReply& reply) {
    // Qt's own error text comes first. The text built below serves answers that Qt does not count
    // as errors, such as a 302 that was not followed, giving "server replied: 302" and the reason
    // phrase if there is one.
    if (reply.error() != QNetworkReply::NoError) return reply.errorString().toStdString();
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    return "Error transferring " + reply.url().toString().toStdString() + " - server replied: " + std::to_string(status) +
           (reason.isEmpty() ? "" : " " + reason.toStdString());
}

bool is_success(int status) { return status >= 200 && status < 300; }

// One GET of the manifest on the calling thread's own event loop; redirects only to https.
std::string fetch_manifest(const UpdateEndpoint& endpoint) {
    QNetworkAccessManager manager;
    configure(manager);
    const QSslConfiguration trust = trust_for(endpoint);
    QUrl url(QString::fromStdString(endpoint.manifest_url), QUrl::StrictMode);
    // The first request plus ten redirects makes up to 11 requests; if the last of them is
    // redirected too, the loop ends and the final throw is reached.
    for (int hop = 0; hop <= MAX_MANIFEST_REDIRECTS; ++hop) {
        // Tested at the top of every round, so a redirect target passes the same check as the
        // first address before anything is sent to it.
        if (!url.isValid() || url.scheme() != QStringLiteral("https")) throw UpdateTransferError("not an https address");
        QNetworkReply* reply = manager.get(request_for(url, trust, MANIFEST_TIMEOUT_MS));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A finished reply will not emit its signal again, and waiting for it would never end,
        // hence the test before the loop starts.
        if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
        std::unique_ptr<QNetworkReply> owned(reply);
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Without a status code no HTTP answer arrived, for instance after a failed name lookup or
        // TLS handshake, so the text comes from the transport error.
        if (!status.isValid()) throw UpdateTransferError(http_failure_text(*reply));
        const int code = status.toInt();
        if (code >= 300 && code < 400) {
            const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (!target.isValid() || target.isEmpty()) throw UpdateTransferError(http_failure_text(*reply));
            // A relative target such as "/new/version.json" keeps the current scheme and host; an
            // absolute one replaces the address.
            url = url.resolved(target);
            continue;
        }
        // Both tests are needed: a reply can carry status 200 and still end in an error when the
        // connection breaks during the body.
        if (!is_success(code) || reply->error() != QNetworkReply::NoError) {
            throw UpdateTransferError(http_failure_text(*reply));
        }
        return reply->readAll().toStdString();
    }
    throw UpdateTransferError("too many redirects");
}

UpdateCheckResult judge_manifest(const std::string& body, const std::string& platform_key) {
    // With exceptions switched off, malformed JSON yields a discarded value, which is reported
    // like any other failed check.
    const nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return error_result();
    nlohmann::json entry = nlohmann::json::object();
    // A missing or null platform entry leaves the empty object in place. It then has no version
    // and gives "unavailable", while an entry of another type gives "error".
    if (const auto found = manifest.find(platform_key); found != manifest.end() && !found->is_null()) entry = *found;
    if (!entry.is_object()) return error_result();
    const auto version = entry.find("version");
    const auto unavailable = [] { return with_message("unavailable", "Информация об обновлениях пока недоступна."); };
    if (version == entry.end() || version->is_null()) return unavailable();
    if (!version->is_string()) return error_result();
    const std::string offered_text = version->get<std::string>();
    if (offered_text.empty()) return unavailable();
    const auto offered = parse_version(offered_text);
    const auto own = parse_version(APP_VERSION);
    if (!offered || !own) return error_result();
    // Vectors compare number by number, so {1, 10} is above {1, 9}, which a text comparison would
    // reverse. If one is the beginning of the other, the longer is higher: {1, 2, 0} is above {1,
    // 2}.
    if (*offered <= *own) return with_message("current", "Установлена актуальная версия приложения.");
    UpdateCheckResult result;
    result.status = "available";
    result.version = offered_text;
    // Address and digest are copied only when they are strings. An "available" result can
    // therefore lack either, and its users have to test for that.
    if (const auto url = entry.find("url"); url != entry.end() && url->is_string()) result.url = url->get<std::string>();
    if (const auto digest = entry.find("sha256"); digest != entry.end() && digest->is_string()) {
        result.sha256 = digest->get<std::string>();
    }
    return result;
}

// The streamed download of one installer into `file`, hashed as it arrives. Throws the first
// failure; the caller removes the file.
class InstallerTransfer {
public:
    // Endpoint, file and cancel query are held by reference and must outlive the transfer. The
    // file must already be open for writing.
    InstallerTransfer(const UpdateEndpoint& endpoint, const QUrl& url, QFile& file, const CancelQuery& should_cancel)
        : endpoint_(endpoint), url_(url), file_(file), should_cancel_(should_cancel) {}

    std::string run() {
        QNetworkAccessManager manager;
        configure(manager);
        reply_ = manager.get(request_for(url_, trust_for(endpoint_), DOWNLOAD_TIMEOUT_MS));
        std::unique_ptr<QNetworkReply> owned(reply_);
        // Qt stops reading from the network once this much is waiting, so a server faster than the
        // disk cannot fill the memory.
        reply_->setReadBufferSize(PIECE_SIZE);
        QEventLoop loop;
        loop_ = &loop;
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, &loop, [this] { guard([this] { check_head(); }); });
        QObject::connect(reply_, &QNetworkReply::readyRead, &loop, [this] { guard([this] { take_pieces(); }); });
        QObject::connect(reply_, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer cancel_poll;
        // A stalled server sends no readyRead, so the query is also asked every 20 ms; otherwise a
        // cancel would go unnoticed until data came or the timeout struck. An empty query needs no
        // timer.
        if (should_cancel_) {
            QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [this] { guard([this] { poll_cancel(); }); });
            cancel_poll.start(CANCEL_POLL_MS);
        }
        if (!reply_->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);
        cancel_poll.stop();
        loop_ = nullptr;
        // From here the steps are called directly and may throw to the caller, so no signal may
        // run them any more. loop_ is cleared because it points to a local object.
        QObject::disconnect(reply_, nullptr, &loop, nullptr);
        // Comes before the reply's own error is read: guard() aborts the reply, which would
        // otherwise be reported as a cancelled operation instead of the real cause.
        if (failure_) std::rethrow_exception(failure_);

        if (!head_checked_) check_head();
        if (reply_->error() != QNetworkReply::NoError) throw UpdateTransferError(http_failure_text(*reply_));
        // The finished signal can end the loop with bytes still buffered; without this call they
        // would be missing from both file and digest.
        take_pieces();
        // Asked a last time, so a cancel that arrives after the final piece still discards the
        // download.
        poll_cancel();
        return hash_.result().toHex().toStdString();
    }

private:
    // A failure inside a signal stops the transfer at once and is thrown once the loop has ended.
    template <class Step>
    void guard(Step step) {
        if (failure_) return;
        try {
            step();
        } catch (...) {
            // Stored before abort(), which can emit further signals at once. A step entered from
            // there sees the failure and returns, so the first cause is kept.
            failure_ = std::current_exception();
            reply_->abort();
            if (loop_) loop_->quit();
        }
    }

    void check_head() {
        const QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) return;  // no answer yet; the end of the reply says why
        head_checked_ = true;
        if (!is_success(status.toInt())) throw UpdateTransferError(http_failure_text(*reply_));
        // A length is optional, as with chunked answers. The running total in take_pieces()
        // enforces the limit in that case.
        if (!reply_->hasRawHeader("Content-Length")) return;
        const std::string declared = std::string(text::strip(reply_->rawHeader("Content-Length").toStdString()));
        long long length = 0;
        const char* last = declared.data() + declared.size();
        const auto [end, error] = std::from_chars(declared.data(), last, length);
        // Only text that is not a number is refused here. For an overlong number from_chars()
        // still moves past all the digits, so "99999999999999999999" goes on to the next test and
        // is reported as a size out of range.
        if (declared.empty() || error == std::errc::invalid_argument || end != last) {
            throw ValueError("Некорректный размер обновления.");
        }
        if (error == std::errc::result_out_of_range || length < 0 || length > endpoint_.max_download_size) {
            throw ValueError("Недопустимый размер обновления.");
        }
    }

    void poll_cancel() {
        if (should_cancel_ && should_cancel_()) throw UpdateInterrupted("Скачивание обновления отменено.");
    }

    void take_pieces() {
        // Body bytes are not written before the status has been judged, so an error page does not
        // end up in the file.
        if (!head_checked_) check_head();
        while (reply_->bytesAvailable() > 0) {
            poll_cancel();
            const QByteArray piece = reply_->read(PIECE_SIZE);
            if (piece.isEmpty()) break;
            total_ += piece.size();
            // Counted before writing, so the file does not grow past the limit even when the
            // declared length was absent. A total exactly at the limit is accepted.
            if (total_ > endpoint_.max_download_size) throw ValueError("Размер обновления превышает 1 ГБ.");
            hash_.addData(piece);
            // Flushing after each piece makes a full disk show up at that piece rather than when
            // the file is closed.
            if (file_.write(piece) != piece.size() || !file_.flush()) throw IoError("Не удалось записать обновление.");
        }
    }

    const UpdateEndpoint& endpoint_;
    QUrl url_;
    QFile& file_;
    const CancelQuery& should_cancel_;
    QNetworkReply* reply_ = nullptr;
    QEventLoop* loop_ = nullptr;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    qint64 total_ = 0;
    bool head_checked_ = false;
    std::exception_ptr failure_;
};

#if defined(_WIN32) || defined(__APPLE__)
void start_detached_installer(InstallerKind kind, const std::filesystem::path& path) {
#ifdef _WIN32
    if (kind == InstallerKind::windows_exe) {
        const std::wstring file = path.wstring();
        const auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW() reports success with a value above 32; the result is not a usable
        // handle. Success means the installer was started, not that it has finished.
        if (result <= 32) throw Error("Не удалось запустить установщик Windows.");
        return;
    }
#endif
    if (kind == InstallerKind::macos_dmg) {
        // The path travels as one list element, so blanks in it need no quoting. True means that
        // the "open" command started, not that the image was mounted.
        if (!QProcess::startDetached(QStringLiteral("open"), {QString::fromStdString(path.string())})) {
            throw Error("Не удалось открыть установщик macOS.");
        }
        return;
    }
    throw Error("Запуск EXE поддерживается только на Windows.");
}
#endif

}  // namespace

// An empty key marks a platform without updates, which includes Macs whose processor is not arm64.
// Otherwise the key selects the manifest's entry for this platform.
std::string current_platform_key() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return text::ascii_lower(QSysInfo::currentCpuArchitecture().toStdString()) == "arm64" ? "macos_arm64" : "";
#else
    return "";
#endif
}

UpdateEndpoint build_update_endpoint() {
    UpdateEndpoint endpoint;
    endpoint.manifest_url = UPDATE_MANIFEST_URL;
    endpoint.allowed_host = ALLOWED_HOST;
    endpoint.platform_key = current_platform_key();
    return endpoint;
}

UpdateCheckResult check_for_updates() { return check_for_updates(build_update_endpoint()); }

UpdateCheckResult check_for_updates(const UpdateEndpoint& endpoint) {
    // Decided before any network access, so a platform without a key sends no request.
    if (endpoint.platform_key.empty()) {
        return with_message("unsupported", "Обновления для этой платформы пока недоступны.");
    }
    try {
        return judge_manifest(fetch_manifest(endpoint), endpoint.platform_key);
    } catch (const std::exception&) {
        return error_result();
    }
}

std::string update_file_name(const std::string& url) {
    const QString path = QUrl(QString::fromStdString(url)).path();
    // The path excludes query and fragment, so "/files/setup.exe?x=1" gives "setup.exe". Without a
    // slash lastIndexOf() returns -1 and the whole path is kept; after a final slash the name is
    // empty.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toStdString();
}

std::filesystem::path download_update(const std::string& url, const std::optional<std::string>& expected_sha256,
                                      const CancelQuery& should_cancel) {
    return download_update(build_update_endpoint(), url, expected_sha256, should_cancel);
}

std::filesystem::path download_update(const UpdateEndpoint& endpoint, const std::string& url,
                                      const std::optional<std::string>& expected_sha256,
                                      const CancelQuery& should_cancel) {
    const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
    // The host must equal the allowed one apart from letter case, so a subdomain of it does not
    // match. All arguments are checked before a file is created or a request is sent.
    if (!address.isValid() || address.scheme() != QStringLiteral("https") || address.host().isEmpty() ||
        address.host().toLower().toStdString() != text::ascii_lower(endpoint.allowed_host)) {
        throw ValueError("Недопустимый адрес обновления.");
    }
    if (!expected_sha256) throw ValueError("Отсутствует контрольная сумма обновления.");
    const std::string expected = text::ascii_lower(*expected_sha256);
    if (!is_hex_digest(expected)) throw ValueError("Некорректная контрольная сумма обновления.");
    const std::string name = update_file_name(url);
    const auto dot = name.rfind('.');
    // The suffix is carried into the temporary name because save_downloaded_update() accepts only
    // a source ending in an installer suffix.
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot);
    if (suffix != ".exe" && suffix != ".dmg") throw ValueError("Неподдерживаемый формат обновления.");

    // Removed with this object unless the download succeeds.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("quorvel-update-XXXXXX") +
                                                        QString::fromStdString(suffix)));
    // Asking for the name gives Qt's unnamed temporary file its name in the folder at once.
    if (!file.open() || file.fileName().isEmpty()) throw IoError("Не удалось создать временный файл обновления.");
    InstallerTransfer transfer(endpoint, address, file, should_cancel);
    const std::string digest = transfer.run();
    // The digest covers the bytes as they were received. A mismatch throws while the temporary
    // file still removes itself.
    if (digest != expected) throw ValueError("Контрольная сумма обновления не совпадает.");
    if (!file.flush()) throw IoError("Не удалось записать обновление.");
    file.close();
    // Reached only after the digest matched and the file was flushed and closed; from now on the
    // caller has to move or delete it.
    file.setAutoRemove(false);
    return std::filesystem::path(file.fileName().toStdString());
}

std::filesystem::path save_downloaded_update(const std::filesystem::path& downloaded_path, const std::string& filename) {
    std::error_code error;
    // The overload with an error code turns a missing file into false, so it ends in the same
    // ValueError as a bad name.
    if (!std::filesystem::is_regular_file(downloaded_path, error) ||
        !has_installer_suffix(downloaded_path.filename().string()) || !has_installer_suffix(filename) ||
        !is_bare_file_name(filename)) {
        throw ValueError("Некорректный файл обновления.");
    }
    const auto folder = updates_folder();
    if (!folder) throw Error("Не удалось определить папку данных приложения.");
    std::filesystem::create_directories(*folder);
    const std::filesystem::path destination = *folder / filename;
    // Saving a file that already lies at its destination changes nothing. Existence is tested
    // first because equivalent() fails when a path is missing.
    if (std::filesystem::exists(destination) && std::filesystem::equivalent(downloaded_path, destination)) {
        return destination;
    }
    // On one file system this moves the file without copying and replaces an older file of the
    // same name. Only a cross-device error leads to the copy below.
    std::filesystem::rename(downloaded_path, destination, error);
    if (!error) return destination;
    if (error != std::errc::cross_device_link) throw std::filesystem::filesystem_error("move", downloaded_path, destination, error);
    // The temporary folder is on another file system: copy beside the destination, then rename over it,
    // so that a half-copied file never carries the kept name.
    const std::filesystem::path staging = *folder / ("." + filename + ".partial");
    // Overwriting lets a partial copy left by an interrupted run be replaced. The source is
    // removed last, so a failure before then leaves the download in place.
    std::filesystem::copy_file(downloaded_path, staging, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staging, destination);
    std::filesystem::remove(downloaded_path);
    return destination;
}

std::optional<std::filesystem::path> find_downloaded_update(const std::string& filename,
                                                            const std::string& expected_sha256) {
    if (!is_bare_file_name(filename) || !has_installer_suffix(filename) || !is_hex_digest(expected_sha256)) {
        return std::nullopt;
    }
    const auto folder = updates_folder();
    if (!folder) return std::nullopt;
    const std::filesystem::path candidate = *folder / filename;
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error)) return std::nullopt;
    // The kept file is hashed at every lookup, so one that was changed or cut short since it was
    // saved counts as not found.
    const auto digest = file_digest(candidate);
    if (!digest || *digest != text::ascii_lower(expected_sha256)) return std::nullopt;
    return candidate;
}

std::filesystem::path verify_installer_before_start(InstallerKind kind, const std::filesystem::path& installer_path,
                                                    const std::string& expected_sha256) {
    if (!is_hex_digest(expected_sha256)) throw ValueError("Некорректный SHA-256 установщика.");
    const bool windows = kind == InstallerKind::windows_exe;
    std::error_code error;
    // Links are resolved first, so suffix, digest and start all concern the same target: a link
    // named "setup.exe" is judged by the file it points to. Callers must start the returned path,
    // not their own.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(installer_path, error);
    if (error) resolved = installer_path;
    if (!std::filesystem::is_regular_file(resolved, error) ||
        !text::ascii_lower(resolved.filename().string()).ends_with(windows ? ".exe" : ".dmg")) {
        throw ValueError(windows ? "Файл установщика Windows не найден." : "Файл установщика macOS не найден.");
    }
    const auto digest = file_digest(resolved);
    if (!digest || *digest != text::ascii_lower(expected_sha256)) throw ValueError("SHA-256 установщика не совпадает.");
    return resolved;
}

void launch_windows_installer(const std::filesystem::path& installer_path, const std::string& expected_sha256) {
#ifndef _WIN32
    (void)installer_path;
    (void)expected_sha256;
    throw Error("Запуск EXE поддерживается только на Windows.");
#else
    // The check is evaluated as an argument, so if it throws, the installer is not started.
    // open_macos_installer() relies on the same order.
    start_detached_installer(InstallerKind::windows_exe,
                             verify_installer_before_start(InstallerKind::windows_exe, installer_path, expected_sha256));
#endif
}

void open_macos_installer(const std::filesystem::path& installer_path, const std::string& expected_sha256) {
#ifndef __APPLE__
    (void)installer_path;
    (void)expected_sha256;
    throw Error("Открытие DMG поддерживается только на macOS.");
#else
    start_detached_installer(InstallerKind::macos_dmg,
                             verify_installer_before_start(InstallerKind::macos_dmg, installer_path, expected_sha256));
#endif
}

std::int64_t milliseconds_until_midnight(std::chrono::system_clock::time_point now, std::chrono::seconds utc_offset) {
    using namespace std::chrono;
    // Adding the offset makes day boundaries fall on local midnights. At 22:30 UTC with an offset
    // of 7200 seconds the local time is 00:30 the next day, leaving 23.5 hours, or 84,600,000 ms.
    const auto local = now + utc_offset;
    // Exactly at midnight this picks the following one, a full day away, so a timer firing on time
    // does not get a zero wait.
    const auto next_local_midnight = floor<days>(local) + days(1);
    const auto until = duration_cast<milliseconds>(next_local_midnight - local).count();
    // Less than a millisecond before midnight the cast truncates to 0, which is raised to 1.
    return std::max<std::int64_t>(1, until);
}

std::int64_t milliseconds_until_midnight() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds_since_epoch =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The offset is taken for the same instant that is passed on, so daylight saving in force at
    // that moment is included.
    const int offset = QDateTime::fromSecsSinceEpoch(seconds_since_epoch).offsetFromUtc();
    return milliseconds_until_midnight(now, std::chrono::seconds(offset));
}

}  // namespace quorvel::desktop
