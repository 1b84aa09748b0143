#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/net/stream_connection.hpp"

namespace quorvel::infrastructure {

// The SMTP server refused a command, answered something that is not SMTP, or lacks an extension
// that the delivery needs. Never carries a credential: the text holds only the server's reply and
// the name of the step.
class SmtpError : public Error {
public:
    using Error::Error;
};

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // the text of each reply line, after the code
    std::string text() const;        // "code line1 line2 ..."
};

// One SMTP session on one connection (RFC 5321, with STARTTLS from RFC 3207 and AUTH PLAIN/LOGIN
// from RFC 4954). Network failures pass through as the NetworkError family; after one the session
// is no longer usable and `quit_quietly` does nothing.
class SmtpClient {
public:
    // Connects (within the time-out), starts TLS at once with `implicit_tls`, and reads the greeting,
    // which must be 220.
    SmtpClient(const std::string& host, int port, bool implicit_tls, double timeout_seconds);

    // EHLO, or HELO when the server does not know EHLO; remembers the offered extensions.
    void hello();
    bool has_extension(std::string_view keyword) const;
    bool secure() const { return connection_->secure(); }

    // STARTTLS and the handshake; the caller says hello again afterwards. A server that does not
    // offer it, or refuses it, is an SmtpError: the session is never continued in plain text.
    void start_tls();

    // AUTH with PLAIN, or LOGIN when PLAIN is not offered; refused when the server offers no AUTH.
    void authenticate(const std::string& username, const std::string& password);

    // MAIL FROM, RCPT TO, DATA with the message (CR LF lines; dot-stuffed here).
    void send_mail(const std::string& sender, const std::string& recipient, std::string_view message);

    // QUIT, which must be answered 221; a server that has already hung up is fine.
    void quit();
    // QUIT after a failure: its outcome is of no interest, and it is skipped on a broken connection.
    void quit_quietly() noexcept;

private:
    SmtpReply command(std::string_view line, std::string_view step);
    // A command that carries a credential: the line is wiped from memory once it has been sent.
    SmtpReply secret_command(std::string line, std::string_view step);
    SmtpReply read_reply(std::string_view step);
    std::string read_line();
    void send_line(std::string_view line, bool holds_secret = false);
    static void expect(const SmtpReply& reply, std::initializer_list<int> codes, std::string_view step);

    std::string host_;
    std::unique_ptr<StreamConnection> connection_;
    std::string input_;
    bool broken_ = false;
    std::map<std::string, std::string> extensions_;  // keyword (upper case) -> parameters
};

}  // namespace quorvel::infrastructure
