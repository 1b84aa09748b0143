/*
 * Sends one HTTP request per call through a fresh libcurl handle, so concurrent calls share only
 * the client's members, which the request methods just read. send, post_json and stream all go
 * through perform, which sets the options, runs the transfer and turns its outcome into a result
 * or an error. While it runs, on_write and on_progress report through a Transfer on perform's
 * stack: they can stop libcurl only by their return value, so they record why, and perform looks
 * at that record before libcurl's own result code.
 */
#include "infrastructure/openai/openai_http_client.hpp"

#include <curl/curl.h>

#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "common/env.hpp"
#include "common/interruption.hpp"
#include "common/text.hpp"
#include "infrastructure/openai/openai_errors.hpp"
#include "infrastructure/openai/secret_redaction.hpp"

namespace quorvel::infrastructure::openai {

namespace {

void ensure_curl_initialised() {
    // curl_global_init is not thread-safe and must run once before any handle exists.
    static std::once_flag once;
    // A throw leaves the flag unset, so the next client constructed tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw OpenAIConnectionError("Connection error: libcurl could not start.");
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// State of one transfer, shared with the callbacks. body gathers what is not streamed; aborted,
// too_large and failure tell why a callback stopped, since libcurl itself reports only a generic
// write or callback error.
struct Transfer {
    CURL* handle = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    const std::function<bool()>* abort_requested = nullptr;
    std::size_t max_body = 0;
    std::string body;
    bool aborted = false;
    bool too_large = false;
    std::exception_ptr failure;
};

long response_status(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // An error answer is gathered even when streaming, so that on_chunk sees nothing of it and
    // perform can put it in the exception. The status line precedes the body, so the status is
    // known by now.
    const bool deliver = t.on_chunk != nullptr && response_status(t.handle) < 400;
    if (!deliver) {
        // A body of exactly max_body bytes passes: with a limit of 10 and 8 bytes held, a piece of
        // 2 fits and one of 3 stops the transfer. Returning a count other than n is how libcurl is
        // told to fail.
        if (t.body.size() + n > t.max_body) {
            t.too_large = true;
            return 0;
        }
        t.body.append(data, n);
        return n;
    }
    try {
        if (!(*t.on_chunk)(std::string_view(data, n))) {
            t.aborted = true;
            return 0;
        }
    } catch (...) {
        // An exception may not cross libcurl's C frames: carried out and rethrown after the transfer.
        t.failure = std::current_exception();
        return 0;
    }
    return n;
}

// A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK. An interruption is kept as an
// exception for perform to throw, while an abort the request asked for is only flagged and makes
// perform return false.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (interruption_requested()) {
        t.failure = std::make_exception_ptr(OperationInterrupted());
        return 1;
    }
    try {
        if (t.abort_requested && (*t.abort_requested)()) {
            t.aborted = true;
            return 1;
        }
    } catch (...) {
        t.failure = std::current_exception();
        return 1;
    }
    return 0;
}

// A line break inside a value would end the header line and let the rest pass as a header of its
// own.
void check_header_text(std::string_view text) {
    if (text::contains_control_characters(text) || text.find('\n') != std::string_view::npos ||
        text.find('\r') != std::string_view::npos) {
        throw ValueError("OpenAI request header contains control characters.");
    }
}

// CURLOPT_LOW_SPEED_TIME takes whole seconds, and 0 would turn the check off. 1500 ms gives 2 and
// 200 ms gives 1, so rounding never shortens the limit.
long whole_seconds_at_least_one(std::chrono::milliseconds d) {
    return std::max<long>(1, static_cast<long>(std::ceil(static_cast<double>(d.count()) / 1000.0)));
}

}  // namespace

Json OpenAIHttpResponse::json() const {
    try {
        return Json::parse(body);
    } catch (const Json::exception&) {
        throw OpenAIResponseError("OpenAI returned a response that is not JSON.");
    }
}

OpenAIHttpClient::OpenAIHttpClient(std::string api_key, OpenAIHttpLimits limits, std::optional<OpenAIEndpoint> endpoint)
    : api_key_(std::move(api_key)), limits_(limits), endpoint_(endpoint ? *endpoint : OpenAIEndpoint::from_environment()) {
    if (text::is_blank(api_key_)) throw ValueError("OpenAI API key cannot be empty.");
    // Checked once here, because perform puts the key into its header line without a further test.
    check_header_text(api_key_);
    if (limits_.connect_timeout.count() <= 0 || limits_.request_timeout.count() <= 0) {
        throw ValueError("OpenAI time limits must be greater than zero.");
    }
    ensure_curl_initialised();
}

std::string OpenAIHttpClient::redact(std::string_view text) const { return redact_secrets(text, api_key_); }

OpenAIHttpResponse OpenAIHttpClient::send(const OpenAIHttpRequest& request) const {
    OpenAIHttpResponse response;
    perform(request, nullptr, response);
    return response;
}

Json OpenAIHttpClient::post_json(std::string_view path, const Json& body, const OpenAIHeaders& headers) const {
    OpenAIHttpRequest request;
    request.path = std::string(path);
    request.json = body;
    request.headers = headers;
    return send(request).json();
}

bool OpenAIHttpClient::stream(const OpenAIHttpRequest& request,
                              const std::function<bool(std::string_view)>& on_chunk) const {
    OpenAIHttpResponse response;
    return perform(request, &on_chunk, response);
}

bool OpenAIHttpClient::perform(const OpenAIHttpRequest& request, const std::function<bool(std::string_view)>* on_chunk,
                               OpenAIHttpResponse& response) const {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw OpenAIConnectionError("Connection error: no transfer handle.");
    CURL* h = handle.get();

    const std::string url = endpoint_.http_url(request.path);
    check_header_text(url);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary answer, since only 400 and above throw, and the key is
    // not sent on to another host.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
    if (on_chunk) {
        // A streamed body may legitimately take long in total; what must not happen is silence.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(limits_.request_timeout));
    } else {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.request_timeout.count()));
    }
    // libcurl's built-in trust store path ignores the variables OpenSSL's own clients honour.
    if (const auto file = get_env("SSL_CERT_FILE"); file && !file->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, file->c_str());
    if (const auto dir = get_env("SSL_CERT_DIR"); dir && !dir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, dir->c_str());

    // Owned from the first line on: a refused header below must not leak the ones before it.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the list's head, which is the old pointer once the list has an
    // entry. The owner must let go before reset, or reset would free the very list it is about to
    // hold. On null the old list is untouched and still owned.
    const auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    };
    add_header("Authorization: Bearer " + api_key_);
    // An empty value removes libcurl's own Expect header, so a large body goes out without first
    // waiting for a 100 Continue.
    add_header("Expect:");
    bool has_accept = false;
    for (const auto& [name, value] : request.headers) {
        check_header_text(name);
        check_header_text(value);
        if (text::ascii_lower(name) == "accept") has_accept = true;
        add_header(name + ": " + value);
    }
    if (!has_accept) add_header("Accept: application/json");

    // libcurl keeps pointers to these and does not copy them, so both must outlive
    // curl_easy_perform. When a request has both a multipart and a JSON body, the multipart one is
    // sent.
    std::string json_body;
    std::unique_ptr<curl_mime, MimeDeleter> mime;
    if (!request.multipart.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& field : request.multipart) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, field.name.c_str());
            curl_mime_data(part, field.value.data(), field.value.size());
            if (field.file_name) curl_mime_filename(part, field.file_name->c_str());
            if (field.content_type) curl_mime_type(part, field.content_type->c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (request.json) {
        // Non-ASCII text goes out as UTF-8, not as \u escapes.
        json_body = request.json->dump(-1, ' ', false, Json::error_handler_t::replace);
        add_header("Content-Type: application/json");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, json_body.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        check_header_text(request.method);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (!request.json && request.multipart.empty()) {
        // Without a body option the handle would send a GET; an empty body of size 0 makes it a
        // POST.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    Transfer transfer;
    transfer.handle = h;
    transfer.on_chunk = on_chunk;
    transfer.max_body = limits_.max_response_bytes;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Asked about once a second while nothing arrives: the user's interruption ends any request.
    if (request.abort_requested) transfer.abort_requested = &request.abort_requested;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress reports are off by default, and on_progress would then not be called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode result = curl_easy_perform(h);
    // The callbacks' reasons come first: a stop they asked for also shows as a failed result, and
    // would otherwise be reported as a connection error.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if ((result == CURLE_WRITE_ERROR || result == CURLE_ABORTED_BY_CALLBACK) && transfer.aborted) return false;
    if (transfer.too_large) {
        throw OpenAIResponseError("OpenAI response exceeds " + std::to_string(limits_.max_response_bytes) + " bytes.");
    }
    if (result == CURLE_OPERATION_TIMEDOUT) throw OpenAITimeoutError("Request timed out.");
    if (result != CURLE_OK) {
        const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        throw OpenAIConnectionError("Connection error: " + redact(detail));
    }

    response.status = static_cast<int>(response_status(h));
    // The string belongs to the handle, so it is copied before the handle goes.
    if (char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    response.body = std::move(transfer.body);
    if (response.status >= 400) throw OpenAIStatusError(response.status, redact(response.body));
    return true;
}

}  // namespace quorvel::infrastructure::openai
