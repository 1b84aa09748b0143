/*
 * Speaks the client side of SMTP in strict turns: one command goes out, then its full reply is
 * read and its code checked. The usual order is construction, `hello`, optionally `start_tls` and
 * a second `hello`, `authenticate`, `send_mail` and `quit`. Bytes received but not yet used wait
 * in `input_`, and the extensions found by `hello` steer the later steps. A network failure, a
 * closed connection or a malformed reply sets `broken_`, after which `send_line` refuses to send;
 * a mere refusal by the server leaves the session usable.
 */
#include "infrastructure/email/smtp_client.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quorvel::infrastructure {

namespace {

// RFC 5321 allows 512 octets per reply line; servers send longer texts, but nothing legitimate
// comes near these bounds, and a hostile server must not make us buffer without end.
constexpr std::size_t kMaxLineBytes = 16 * 1024;
// Limits the sum of all lines in one reply, which the line limit alone would leave open.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
constexpr std::size_t kMaxQuotedReply = 300;

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The name we give in EHLO: the host's name when it is a fully qualified domain name, else the
// address literal of our end of the connection (RFC 5321, 4.1.4).
std::string local_name(const StreamConnection& connection) {
    // The call is given one byte less than the buffer, so the zero-filled last byte ends the name
    // even if it was truncated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        const std::string host(name);
        const bool well_formed =
            !host.empty() && host.find('.') != std::string::npos && host.front() != '.' && host.back() != '.' &&
            std::all_of(host.begin(), host.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
            });
        if (well_formed) return host;
    }
    return connection.local_address_literal();
}

// Wipes a buffer that held a credential once it has been sent.
void wipe(std::string& s) {
    // Unlike a plain memset just before `clear`, OPENSSL_cleanse is not removed by the optimiser.
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

std::string SmtpReply::text() const {
    std::string out = std::to_string(code);
    for (const auto& line : lines) {
        if (!line.empty()) out += " " + line;
    }
    // The text comes from the server: keep it on one line and of a readable size.
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    if (out.size() > kMaxQuotedReply) out = out.substr(0, kMaxQuotedReply) + "...";
    return out;
}

SmtpClient::SmtpClient(const std::string& host, int port, bool implicit_tls, double timeout_seconds)
    : host_(host), connection_(std::make_unique<StreamConnection>(host, port, timeout_seconds)) {
    // With implicit TLS the handshake precedes the greeting, which the server sends only inside
    // the protected session. In plain mode the greeting is read straight from the connection.
    if (implicit_tls) connection_->start_tls(host_);
    expect(read_reply("greeting"), {220}, "greeting");
}

void SmtpClient::send_line(std::string_view line, bool holds_secret) {
    if (broken_) throw SmtpError("The SMTP connection is no longer usable.");
    // This copy with its CR LF holds the secret as well, so it is wiped on success and on failure,
    // apart from the caller's own copy.
    std::string wire(line);
    wire += "\r\n";
    try {
        connection_->write_all(wire);
    } catch (const NetworkError&) {
        broken_ = true;
        if (holds_secret) wipe(wire);
        throw;
    }
    if (holds_secret) wipe(wire);
}

std::string SmtpClient::read_line() {
    for (;;) {
        // One read may bring several lines, or part of one. Only the first line is taken out; the
        // rest stays in `input_` for the next call, so a new read happens only when no complete
        // line is waiting.
        const auto end = input_.find('\n');
        if (end != std::string::npos) {
            std::string line = input_.substr(0, end);
            input_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Checked before each read, so the buffer never exceeds 16384 + 4096 = 20480 bytes.
        if (input_.size() > kMaxLineBytes) {
            broken_ = true;
            throw SmtpError("The SMTP server sent an overlong reply line.");
        }
        char chunk[4096];
        std::size_t n = 0;
        try {
            n = connection_->read_some(chunk, sizeof chunk);
        } catch (const NetworkError&) {
            broken_ = true;
            throw;
        }
        if (n == 0) {
            broken_ = true;
            throw ConnectionClosedError("The SMTP server " + connection_->peer() + " closed the connection.");
        }
        input_.append(chunk, n);
    }
}

SmtpReply SmtpClient::read_reply(std::string_view step) {
    SmtpReply reply;
    std::size_t total = 0;
    for (;;) {
        const std::string line = read_line();
        total += line.size();
        // A line is three digits, alone or followed by a blank or hyphen. The hyphen announces
        // more lines: "250-SIZE 1000" goes on, "250 HELP" ends the reply.
        const bool well_formed = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                                 std::isdigit(static_cast<unsigned char>(line[1])) &&
                                 std::isdigit(static_cast<unsigned char>(line[2])) &&
                                 (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        const int code = well_formed ? std::stoi(line.substr(0, 3)) : 0;
        // All lines of a reply must repeat the first one's code. After a violation it is unclear
        // where the next reply starts, so the session is given up.
        if (!well_formed || (reply.code != 0 && code != reply.code) || total > kMaxReplyBytes) {
            broken_ = true;
            throw SmtpError("The SMTP server sent a malformed reply to " + std::string(step) + ": " +
                            text::quoted(line.substr(0, kMaxQuotedReply)));
        }
        reply.code = code;
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
        if (line.size() == 3 || line[3] == ' ') return reply;
    }
}

SmtpReply SmtpClient::command(std::string_view line, std::string_view step) {
    send_line(line);
    return read_reply(step);
}

// Takes the line by value so that it has a string of its own to wipe. This happens before the
// reply is awaited, so the credential does not linger while the server is slow.
SmtpReply SmtpClient::secret_command(std::string line, std::string_view step) {
    try {
        send_line(line, true);
    } catch (...) {
        wipe(line);
        throw;
    }
    wipe(line);
    return read_reply(step);
}

// Does not set `broken_`: the reply was read completely, so a caller can still end the session
// with `quit_quietly`.
void SmtpClient::expect(const SmtpReply& reply, std::initializer_list<int> codes, std::string_view step) {
    if (std::find(codes.begin(), codes.end(), reply.code) == codes.end()) {
        throw SmtpError("The SMTP server refused " + std::string(step) + ": " + reply.text());
    }
}

void SmtpClient::hello() {
    const std::string name = local_name(*connection_);
    SmtpReply reply = command("EHLO " + name, "EHLO");
    // Cleared before the fallback, so after HELO no extension is known, and `start_tls` and
    // `authenticate` will refuse.
    extensions_.clear();
    // Only a 5xx reply leads to HELO; a temporary one such as 421 fails in the `expect` below.
    if (reply.code >= 500 && reply.code < 600) {
        expect(command("HELO " + name, "HELO"), {250}, "HELO");
        return;
    }
    expect(reply, {250}, "EHLO");
    // Starts at 1 because the first line is the server's greeting, not an extension.
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        const std::string& line = reply.lines[i];
        // "AUTH=PLAIN LOGIN" is an old spelling of "AUTH PLAIN LOGIN" that some servers still send.
        const auto end = line.find_first_of(" =");
        const std::string keyword = upper_ascii(line.substr(0, end));
        const std::string parameters = end == std::string::npos ? "" : text::strip(line.substr(end + 1));
        // Repeated keywords are merged: "AUTH PLAIN" followed by "AUTH=LOGIN" is stored under AUTH
        // as "PLAIN LOGIN".
        std::string& stored = extensions_[keyword];
        stored = stored.empty() ? parameters : stored + " " + parameters;
    }
}

bool SmtpClient::has_extension(std::string_view keyword) const {
    return extensions_.count(upper_ascii(keyword)) > 0;
}

void SmtpClient::start_tls() {
    // Relies on an earlier `hello`, without which the map is empty and this throws.
    if (!has_extension("STARTTLS")) {
        throw SmtpError("The SMTP server does not offer STARTTLS; the message is not sent without it.");
    }
    expect(command("STARTTLS", "STARTTLS"), {220}, "STARTTLS");
    if (!input_.empty()) {
        // Anything that arrived with the 220 was sent in plain text; carrying it over into the
        // protected session would let a man in the middle inject commands (CVE-2011-0411 class).
        broken_ = true;
        throw SmtpError("The SMTP server sent data after agreeing to STARTTLS.");
    }
    try {
        connection_->start_tls(host_);
    } catch (const NetworkError&) {
        broken_ = true;
        throw;
    }
    // What the server offered in plain text could have been altered on the way, so it is
    // forgotten. Without a new `hello`, `authenticate` would find no AUTH entry.
    extensions_.clear();
}

void SmtpClient::authenticate(const std::string& username, const std::string& password) {
    const auto found = extensions_.find("AUTH");
    if (found == extensions_.end()) {
        throw SmtpError("The SMTP server does not offer SMTP AUTH, but a login is configured.");
    }
    const auto mechanisms = text::split_whitespace(upper_ascii(found->second));
    // Compares whole words, so a longer mechanism name that merely begins with PLAIN does not
    // match.
    const auto offers = [&](std::string_view name) {
        return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
    };
    if (offers("PLAIN")) {
        // The layout is an empty authorisation identity, NUL, user name, NUL, password. The NULs
        // are built by count, since the literal "\0" would convert to an empty string. User "u"
        // with password "p" gives four bytes, encoded as "AHUAcA==".
        std::string credentials = std::string(1, '\0') + username + std::string(1, '\0') + password;
        std::string line = "AUTH PLAIN " + base64_encode(credentials);
        wipe(credentials);
        expect(secret_command(std::move(line), "AUTH PLAIN"), {235}, "AUTH PLAIN");
        return;
    }
    if (offers("LOGIN")) {
        // The server prompts twice with 334, first for the name and then for the password; the
        // wording of the prompts is not looked at.
        expect(command("AUTH LOGIN", "AUTH LOGIN"), {334}, "AUTH LOGIN");
        expect(command(base64_encode(username), "AUTH LOGIN"), {334}, "AUTH LOGIN");
        expect(secret_command(base64_encode(password), "AUTH LOGIN"), {235}, "AUTH LOGIN");
        return;
    }
    throw SmtpError("The SMTP server offers no supported AUTH mechanism (offered: " + found->second + ").");
}

void SmtpClient::send_mail(const std::string& sender, const std::string& recipient, std::string_view message) {
    std::string mail_from = "MAIL FROM:<" + sender + ">";
    if (!is_ascii(sender) || !is_ascii(recipient)) {
        // SMTPUTF8 is a parameter of MAIL FROM, so it is needed there even if only the recipient
        // is non-ASCII. The check comes before the first command, so no mail transaction is left
        // half open.
        if (!has_extension("SMTPUTF8")) {
            throw SmtpError("The SMTP server does not offer SMTPUTF8, which a non-ASCII address needs.");
        }
        mail_from += " SMTPUTF8";
    }
    expect(command(mail_from, "MAIL FROM"), {250}, "MAIL FROM");
    // 251 also means accepted: the server will forward the mail for a recipient who is not local.
    expect(command("RCPT TO:<" + recipient + ">", "RCPT TO"), {250, 251}, "RCPT TO");
    expect(command("DATA", "DATA"), {354}, "DATA");

    // Dot-stuffing (RFC 5321, 4.5.2), every line ended by CR LF, then the lone dot.
    std::string content;
    content.reserve(message.size() + message.size() / 64 + 8);
    std::size_t start = 0;
    while (start < message.size()) {
        std::size_t end = message.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? message.size() : end + 1;
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line that starts with a dot gets a second one, which the receiver removes. ".a"
        // travels as "..a", and a line holding only "." as "..", which therefore cannot end the
        // message early.
        if (!line.empty() && line.front() == '.') content += '.';
        content.append(line);
        content += "\r\n";
        start = next;
    }
    // `send_line` adds the CR LF that completes the end mark, so none is appended here. The reply
    // that follows tells whether the server took the message.
    content += ".";
    expect(command(content, "the message"), {250}, "the message");
}

void SmtpClient::quit() {
    SmtpReply reply;
    try {
        // Only a closed connection is tolerated; other network errors, such as a time-out, reach
        // the caller.
        reply = command("QUIT", "QUIT");
    } catch (const ConnectionClosedError&) {
        return;
    }
    expect(reply, {221}, "QUIT");
}

void SmtpClient::quit_quietly() noexcept {
    if (broken_) return;
    try {
        // The reply is read but its code is not checked, and exceptions stop here because the
        // function is noexcept.
        command("QUIT", "QUIT");
    } catch (...) {
    }
}

}  // namespace quorvel::infrastructure
