/*
 * Tests email delivery over SMTP from the service down to the bytes on the wire. One group sends
 * to a sink that offers STARTTLS and implicit TLS with a test certificate, then decodes what
 * arrived. A second group uses a scripted server to give answers a normal server would not, and a
 * third covers closed, silent and stalled connections. Most failure checks go through
 * delivery_failure, which separates the fixed Russian message a caller sees from the technical
 * cause kept beneath it. The TLS tests depend on SSL_CERT_FILE being set before a service sends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application/email/email_message.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "infrastructure/email/smtp_client.hpp"
#include "infrastructure/email/smtp_email_service.hpp"
#include "infrastructure/net/stream_connection.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_smtp_server.hpp"
#include "tests/support/smtp_sink.hpp"

namespace {

using quorvel::Json;
using quorvel::application::EmailDeliveryError;
using quorvel::application::EmailMessage;
using quorvel::infrastructure::SMTPEmailService;
using quorvel::infrastructure::SmtpSettings;
using quorvel::testing::LogCapture;
using quorvel::testing::ScopedEnv;
using quorvel::testing::ScriptedSmtpServer;
using quorvel::testing::SmtpSink;

const std::string kRussianFailure = "Не удалось отправить электронное письмо.";
const std::string kSubject = "Приглашение в компанию «Кворвел» — регистрация сотрудника";
// The last line begins with a dot on purpose: SMTP ends a message with a line holding a single
// dot, so leading dots need special treatment during transfer. The Cyrillic text makes the body
// non-ASCII as well.
const std::string kBody =
    "Здравствуйте!\n\nВас пригласили в компанию.\nСсылка для регистрации:\n"
    "http://127.0.0.1:8000/register?token=Zm9vYmFy\n.точка в начале строки";

// The form in which a body should arrive: every LF becomes CR LF, and one more line end closes the
// text.
std::string canonical(const std::string& body) { return quorvel::text::replace_all(body, "\n", "\r\n") + "\r\n"; }

EmailMessage invitation(const std::string& to = "ivan@example.com") { return EmailMessage(to, kSubject, kBody); }

// Leaves use_tls, use_ssl and the login untouched. The defaults mean STARTTLS is required and no
// login takes place, so a test that wants implicit TLS has to switch use_tls off as well.
SmtpSettings loopback_settings(int port) {
    SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = port;
    s.from_email = "noreply@quorvel.test";
    s.from_name = "Quorvel Platform";
    s.timeout_seconds = 5.0;
    return s;
}

// The delivery failure a caller sees, and what lies beneath it.
struct Failure {
    std::string message;
    std::string cause;
    bool has_cause = false;
};

// Cause is the exception type the test expects beneath the delivery error. If another type is
// found, has_cause stays false and its text is stored with a marker, so a failed check prints what
// really happened. Exceptions other than EmailDeliveryError are not caught here and fail the test.
template <class Cause = std::exception>
Failure delivery_failure(SMTPEmailService& service, const EmailMessage& message) {
    Failure failure;
    try {
        service.send(message);
        // Reached only when send returns normally. Tests compare with this marker to state that
        // delivery succeeded.
        failure.message = "<no error>";
    } catch (const EmailDeliveryError& e) {
        failure.message = e.what();
        if (e.cause()) {
            try {
                std::rethrow_exception(e.cause());
            } catch (const Cause& inner) {
                failure.cause = inner.what();
                failure.has_cause = true;
            } catch (const std::exception& other) {
                failure.cause = std::string("<another cause kind: ") + other.what() + ">";
            }
        }
    }
    return failure;
}

// A sink on free ports whose certificate the process trusts through SSL_CERT_FILE.
class SmtpSinkTest : public ::testing::Test {
protected:
    // Options let derived fixtures change the login or the names in the certificate. SSL_CERT_DIR
    // is cleared so that the trusted certificates come from the one file set here.
    explicit SmtpSinkTest(SmtpSink::Options options = {}) : sink_(options) {
        env_.set("SSL_CERT_FILE", sink_.trust_file().string()).unset("SSL_CERT_DIR");
    }

    SmtpSettings starttls_settings() {
        SmtpSettings s = loopback_settings(sink_.starttls_port());
        s.username = "mailer";
        s.password = "mailpass";
        return s;
    }

    // sink_ must come first, because the constructor asks it for the trust file. On the way out
    // env_ is destroyed before the sink.
    SmtpSink sink_;
    ScopedEnv env_;
};

TEST_F(SmtpSinkTest, StartTlsWithLoginDeliversTheMessageAsWritten) {
    // A Cyrillic sender name, so that the From header has to be encoded as well as the subject.
    SmtpSettings settings = starttls_settings();
    settings.from_name = "Платформа «Кворвел»";
    SMTPEmailService service(settings);
    const auto before = std::chrono::system_clock::now();
    service.send(invitation("Ivan.Petrov@Example.com"));

    const auto deliveries = sink_.wait_for_deliveries(1);
    ASSERT_EQ(deliveries.size(), 1u) << sink_.log();
    const Json& d = deliveries[0];
    EXPECT_EQ(d.at("tls"), true);
    EXPECT_EQ(d.at("auth"), true);
    EXPECT_EQ(d.at("login"), "mailer");
    EXPECT_EQ(d.at("from"), "noreply@quorvel.test");
    // The recipient was given with capitals and reaches the envelope in lower case, as an array
    // with exactly one entry.
    EXPECT_EQ(d.at("to"), Json::array({"ivan.petrov@example.com"}));

    const Json mail = sink_.decode(d);
    // Comparing arrays checks the order too, and shows that no other header is present.
    EXPECT_EQ(mail.at("header_names"), Json::array({"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                                   "Content-Type", "Content-Transfer-Encoding"}));
    EXPECT_EQ(mail.at("from_display_name"), "Платформа «Кворвел»");
    EXPECT_EQ(mail.at("from_address"), "noreply@quorvel.test");
    EXPECT_EQ(mail.at("to"), "ivan.petrov@example.com");
    EXPECT_EQ(mail.at("subject"), kSubject);
    EXPECT_EQ(mail.at("content_type"), "text/plain");
    EXPECT_EQ(mail.at("charset"), "utf-8");
    // The body arrives line for line in canonical CR LF form; the leading dot survived the transfer.
    EXPECT_EQ(mail.at("body"), canonical(kBody));
    EXPECT_EQ(mail.at("defects"), Json::array());
    EXPECT_LE(mail.at("max_line_length").get<int>(), 78);
    for (const auto& line : mail.at("raw_header_lines")) {
        // Read as unsigned char, because with a signed char a byte of 0x80 or more would be
        // negative and slip past this check.
        for (unsigned char c : line.get<std::string>()) EXPECT_LT(c, 0x80) << line;
    }
    const std::string message_id = mail.at("message_id");
    EXPECT_EQ(message_id.front(), '<');
    EXPECT_NE(message_id.find("@quorvel.test>"), std::string::npos);
    // The Date header is now, in UTC.
    const std::string date = mail.at("date_utc");
    // The last six characters are the offset, and the first ten compared below are the calendar
    // day.
    EXPECT_EQ(date.substr(date.size() - 6), "+00:00");
    EXPECT_EQ(date.substr(0, 10), quorvel::to_iso(std::chrono::time_point_cast<std::chrono::microseconds>(before))
                                      .substr(0, 10));
}

TEST_F(SmtpSinkTest, ImplicitTlsDelivers) {
    SmtpSettings settings = loopback_settings(sink_.smtps_port());
    settings.username = "mailer";
    settings.password = "mailpass";
    // Both switches have to change: use_tls stands for STARTTLS and is on by default, while
    // use_ssl starts TLS before any SMTP is spoken.
    settings.use_tls = false;
    settings.use_ssl = true;
    // The comma forces quotes around the name in the header. The sink must give it back without
    // them.
    settings.from_name = "Quorvel, Platform";
    SMTPEmailService service(settings);
    service.send(invitation());

    const auto deliveries = sink_.wait_for_deliveries(1);
    ASSERT_EQ(deliveries.size(), 1u) << sink_.log();
    // The sink's "tls" flag covers STARTTLS only; this port speaks nothing but TLS.
    EXPECT_EQ(deliveries[0].at("login"), "mailer");
    const Json mail = sink_.decode(deliveries[0]);
    EXPECT_EQ(mail.at("from_display_name"), "Quorvel, Platform");
    EXPECT_EQ(mail.at("subject"), kSubject);
    EXPECT_EQ(mail.at("body"), canonical(kBody));
}

TEST_F(SmtpSinkTest, RefusedLoginIsADeliveryErrorWithoutThePassword) {
    SmtpSettings settings = starttls_settings();
    settings.password = "wrong-Secret-42";
    SMTPEmailService service(settings);
    const Failure failure = delivery_failure<quorvel::infrastructure::SmtpError>(service, invitation());
    EXPECT_EQ(failure.message, kRussianFailure);
    ASSERT_TRUE(failure.has_cause) << failure.cause;
    // The server's reply code for a rejected login has to be kept in the cause, so that the reason
    // can be found.
    EXPECT_NE(failure.cause.find("535"), std::string::npos) << failure.cause;
    EXPECT_EQ(failure.cause.find("wrong-Secret-42"), std::string::npos);
    // The password must not appear in encoded form either. This is the AUTH PLAIN answer: NUL,
    // user, NUL, password, which makes 1 + 6 + 1 + 15 = 23 bytes. The length is passed because a
    // string built from the literal alone would end at the first NUL.
    EXPECT_EQ(failure.cause.find(quorvel::base64_encode(std::string("\0mailer\0wrong-Secret-42", 23))),
              std::string::npos);
    EXPECT_TRUE(sink_.deliveries().empty());
}

TEST_F(SmtpSinkTest, PlainSessionIsRefusedByAServerThatRequiresStartTls) {
    SmtpSettings settings = starttls_settings();
    // The client now skips STARTTLS, so the refusal has to come from the server.
    settings.use_tls = false;
    SMTPEmailService service(settings);
    EXPECT_EQ(delivery_failure(service, invitation()).message, kRussianFailure);
    EXPECT_TRUE(sink_.deliveries().empty());
}

TEST_F(SmtpSinkTest, UntrustedCertificateStopsBothKindsOfTls) {
    // Trust only a certificate that did not sign the sink's.
    env_.set("SSL_CERT_FILE",
             quorvel::testing::TestCertificateAuthority::instance().self_signed_certificate().certificate.string());
    SmtpSettings starttls = starttls_settings();
    // Starts from the STARTTLS settings to keep the same login, then moves to the other port and
    // swaps the two TLS switches.
    SmtpSettings implicit = starttls_settings();
    implicit.port = sink_.smtps_port();
    implicit.use_tls = false;
    implicit.use_ssl = true;
    for (const auto& settings : {starttls, implicit}) {
        SMTPEmailService service(settings);
        const Failure failure = delivery_failure<quorvel::infrastructure::TlsError>(service, invitation());
        EXPECT_EQ(failure.message, kRussianFailure);
        // The text comes from the TLS library. It shows that the handshake failed on the
        // certificate and not for some other reason.
        EXPECT_NE(failure.cause.find("certificate verify failed"), std::string::npos) << failure.cause;
    }
    EXPECT_TRUE(sink_.deliveries().empty());
}

TEST_F(SmtpSinkTest, SeveralThreadsSendAtOnce) {
    // One service is shared by all four threads, so calls to send must not disturb each other's
    // sessions.
    SMTPEmailService service(starttls_settings());
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&, i] {
            try {
                service.send(invitation("user" + std::to_string(i) + "@example.com"));
            } catch (const std::exception&) {
                // Exceptions are counted inside the thread, since one that left the thread
                // function would end the whole program.
                ++failures;
            }
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(failures.load(), 0);
    const auto deliveries = sink_.wait_for_deliveries(4);
    std::set<std::string> recipients;
    // Sessions may finish in any order, so the recipients are compared as a set. With four
    // expected names, a lost or mixed-up message shows as a missing one.
    for (const auto& d : deliveries) recipients.insert(d.at("to").at(0).get<std::string>());
    EXPECT_EQ(recipients, (std::set<std::string>{"user0@example.com", "user1@example.com", "user2@example.com",
                                                 "user3@example.com"}));
}

// A password with blanks around it is used as it is; the user name is trimmed.
class SmtpSinkWithSpacedPassword : public SmtpSinkTest {
protected:
    SmtpSinkWithSpacedPassword() : SmtpSinkTest(SmtpSink::Options{"mailer", "  pass with blanks  "}) {}
};

TEST_F(SmtpSinkWithSpacedPassword, FromEnvironmentLogsInWithThePasswordUnchanged) {
    // Host and user name carry blanks that must be trimmed, while the password's blanks belong to
    // it: the sink accepts only the exact text. The unset variables check the defaults, which are
    // STARTTLS on, implicit TLS off and the sender name "Quorvel Platform".
    env_.set("SMTP_HOST", " 127.0.0.1 ")
        .set("SMTP_PORT", std::to_string(sink_.starttls_port()))
        .set("SMTP_FROM_EMAIL", "NoReply@Quorvel.test")
        .unset("SMTP_FROM_NAME")
        .set("SMTP_USERNAME", "  mailer  ")
        .set("SMTP_PASSWORD", "  pass with blanks  ")
        .unset("SMTP_USE_TLS")
        .unset("SMTP_USE_SSL")
        .set("SMTP_TIMEOUT_SECONDS", "5");
    SMTPEmailService service = SMTPEmailService::from_environment();
    service.send(invitation());
    const auto deliveries = sink_.wait_for_deliveries(1);
    ASSERT_EQ(deliveries.size(), 1u) << sink_.log();
    EXPECT_EQ(deliveries[0].at("login"), "mailer");
    // SMTP_USE_TLS was not set, so this shows that encryption is on unless it is switched off.
    EXPECT_EQ(deliveries[0].at("tls"), true);
    EXPECT_EQ(sink_.decode(deliveries[0]).at("from_display_name"), "Quorvel Platform");
}

// The certificate names only "localhost": the host name we dial is what gets checked.
class SmtpSinkNamedLocalhost : public SmtpSinkTest {
protected:
    SmtpSinkNamedLocalhost() : SmtpSinkTest(SmtpSink::Options{"mailer", "mailpass", "DNS:localhost"}) {}
};

TEST_F(SmtpSinkNamedLocalhost, CertificateMustNameTheHostDialled) {
    SmtpSettings settings = starttls_settings();
    SMTPEmailService by_address(settings);
    const Failure failure = delivery_failure<quorvel::infrastructure::TlsError>(by_address, invitation());
    EXPECT_EQ(failure.message, kRussianFailure);
    EXPECT_NE(failure.cause.find("certificate verify failed"), std::string::npos) << failure.cause;
    EXPECT_TRUE(sink_.deliveries().empty());

    // The same server and certificate, now dialled by the name in the certificate. One delivery in
    // total also confirms that the first attempt left nothing behind.
    settings.host = "localhost";
    SMTPEmailService by_name(settings);
    by_name.send(invitation());
    EXPECT_EQ(sink_.wait_for_deliveries(1).size(), 1u) << sink_.log();
}

// --- Cases a real server does not produce, against the scripted double -----------------------

SmtpSettings plain_settings(int port) {
    SmtpSettings s = loopback_settings(port);
    s.use_tls = false;
    return s;
}

TEST(SmtpScripted, PlainSessionWithoutLoginSendsTheEnvelopeAndStuffsDots) {
    ScriptedSmtpServer server({.extensions = {"PIPELINING", "8BITMIME"}});
    SMTPEmailService service(plain_settings(server.port()));
    service.send(EmailMessage("ivan@example.com", "Plain", "Hello\n.hidden line\n..two dots"));
    const auto commands = server.commands();
    // Exactly five commands: neither STARTTLS nor AUTH may appear when TLS is off and no user name
    // is set.
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0].rfind("EHLO ", 0), 0u);
    EXPECT_EQ(commands[1], "MAIL FROM:<noreply@quorvel.test>");
    EXPECT_EQ(commands[2], "RCPT TO:<ivan@example.com>");
    EXPECT_EQ(commands[3], "DATA");
    EXPECT_EQ(commands[4], "QUIT");
    // Raw bytes as sent, so each leading dot is doubled: ".hidden line" travels as "..hidden line"
    // and "..two dots" as "...two dots". The empty line at the front of the pattern ties the match
    // to the start of the body.
    EXPECT_NE(server.raw_data().find("\r\n\r\nHello\r\n..hidden line\r\n...two dots\r\n"), std::string::npos)
        << server.raw_data();
}

TEST(SmtpScripted, RefusalsBecomeDeliveryErrors) {
    struct Case {
        std::string name;
        ScriptedSmtpServer::Script script;
        // A plain function pointer, so that plain_settings and the two lambdas below, which
        // capture nothing, all fit. The port is known only once the server for the case is
        // running, hence a function instead of ready settings.
        SmtpSettings (*settings)(int port);
        std::string cause_fragment;
        std::string never_sent;  // the command the failure must come before
    };
    const auto with_tls = [](int port) { return loopback_settings(port); };
    const auto with_login = [](int port) {
        SmtpSettings s = plain_settings(port);
        s.username = "mailer";
        s.password = "mailpass";
        return s;
    };
    // Each case stops the session at a different step. The fragment must appear in the cause, and
    // the last column names a command the server must not have received, which proves that the
    // client stopped in time.
    const std::vector<Case> cases = {
        // STARTTLS is required when asked for: never carry on in plain text.
        {"no STARTTLS offered", {.extensions = {"AUTH PLAIN"}}, with_tls, "does not offer STARTTLS", "MAIL FROM"},
        {"STARTTLS refused", {.extensions = {"STARTTLS"}}, with_tls, "454", "MAIL FROM"},
        // Plain-text bytes sent along with the go-ahead could be injected commands.
        {"data after STARTTLS",
         {.extensions = {"STARTTLS"}, .starttls_answer = "220 Go ahead\r\n250 injected\r\n"},
         with_tls,
         "after agreeing to STARTTLS",
         "MAIL FROM"},
        {"login configured, no AUTH offered", {.extensions = {"8BITMIME"}}, with_login, "does not offer SMTP AUTH",
         "MAIL FROM"},
        {"no usable mechanism", {.extensions = {"AUTH CRAM-MD5 XOAUTH2"}}, with_login, "no supported AUTH", "MAIL FROM"},
        {"recipient refused", {.rcpt_reply = "550 5.1.1 No such user"}, plain_settings, "550 5.1.1", "DATA"},
    };
    for (const auto& c : cases) {
        ScriptedSmtpServer server(c.script);
        SMTPEmailService service(c.settings(server.port()));
        const Failure failure = delivery_failure(service, invitation());
        // The caller sees the same general message in every case; only the cause tells them apart.
        EXPECT_EQ(failure.message, kRussianFailure) << c.name;
        EXPECT_NE(failure.cause.find(c.cause_fragment), std::string::npos) << c.name << ": " << failure.cause;
        if (!c.never_sent.empty()) EXPECT_FALSE(server.received(c.never_sent)) << c.name;
    }
}

// Once the server has answered 250 to the message it is on its way: a session that ends badly
// afterwards is logged, never a failed delivery (that would cancel an invitation already sent).
TEST(SmtpScripted, AMessageAcceptedBeforeABadQuitIsDelivered) {
    for (const std::string quit_reply : {"250 Whatever", "", "421 4.4.2 Timeout"}) {
        // A new capture for each reply, so that the count of one log line below applies to this
        // session alone.
        LogCapture log;
        ScriptedSmtpServer server({.quit_reply = quit_reply});
        SMTPEmailService service(plain_settings(server.port()));
        // The marker from delivery_failure for a send that returned normally.
        EXPECT_EQ(delivery_failure(service, invitation()).message, "<no error>") << quit_reply;
        EXPECT_TRUE(server.received("QUIT")) << quit_reply;
        const auto lines = log.starting_with("[email]");
        ASSERT_EQ(lines.size(), 1u) << quit_reply;
        EXPECT_NE(lines[0].find("did not end cleanly"), std::string::npos) << lines[0];
    }
}

TEST(SmtpScripted, SessionEndsWithQuitAfterARefusal) {
    ScriptedSmtpServer server({.rcpt_reply = "550 5.1.1 No such user"});
    SMTPEmailService service(plain_settings(server.port()));
    EXPECT_EQ(delivery_failure(service, invitation()).message, kRussianFailure);
    // A refused recipient does not make the client just drop the connection: it skips DATA and
    // still takes its leave with QUIT.
    EXPECT_EQ(server.commands().back(), "QUIT");
    EXPECT_FALSE(server.received("DATA"));
}

TEST(SmtpNetwork, ClosedPortIsADeliveryError) {
    // Nothing listens on this port, so connecting is refused at once and no timeout is involved.
    const int closed_port = quorvel::testing::free_loopback_tcp_port();
    for (const bool implicit_tls : {false, true}) {
        SmtpSettings settings = loopback_settings(closed_port);
        // Exactly one of the two TLS switches is on in each round. The connection fails before
        // either matters, so both must report the same kind of cause.
        settings.use_tls = !implicit_tls;
        settings.use_ssl = implicit_tls;
        SMTPEmailService service(settings);
        const Failure failure = delivery_failure<quorvel::infrastructure::NetworkError>(service, invitation());
        EXPECT_EQ(failure.message, kRussianFailure);
        EXPECT_TRUE(failure.has_cause) << failure.cause;
        EXPECT_NE(failure.cause.find("Connection refused"), std::string::npos) << failure.cause;
    }
}

TEST(SmtpNetwork, SilentServerTimesOutWithinTheTimeout) {
    // A greeting that never comes, and a TLS handshake that never gets an answer.
    ScriptedSmtpServer silent({.silent = true});
    for (const bool implicit_tls : {false, true}) {
        SmtpSettings settings = loopback_settings(silent.port());
        settings.use_tls = !implicit_tls;
        settings.use_ssl = implicit_tls;
        settings.timeout_seconds = 0.3;
        SMTPEmailService service(settings);
        // A steady clock, because changes to the system time must not affect the measured wait.
        const auto started = std::chrono::steady_clock::now();
        // The expected cause is the timeout type, which tells a server that never answers from one
        // that refuses the connection.
        const Failure failure = delivery_failure<quorvel::infrastructure::NetworkTimeoutError>(service, invitation());
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(failure.message, kRussianFailure);
        EXPECT_TRUE(failure.has_cause) << failure.cause;
        // Generous upper bound: the point is that the wait ends, not how fast.
        EXPECT_LT(waited, std::chrono::seconds(20));
    }
}

TEST(SmtpNetwork, ServerThatStallsMidSessionTimesOut) {
    // Unlike the silent server, this one sends its greeting, so the timeout has to apply to later
    // replies too and not only to the first read.
    quorvel::testing::LoopbackTcpListener listener;
    std::thread server([&] {
        const int fd = listener.accept_for(std::chrono::seconds(5));
        // If no client connects within five seconds the thread returns, so the join at the end
        // cannot hang.
        if (fd < 0) return;
        // Sent with MSG_NOSIGNAL, so that a client that has already gone gives an error instead of
        // a signal that would end the test program.
        const std::string greeting = "220 slow.test ESMTP\r\n";
        ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        // Read the EHLO and leave it unanswered until the client gives up and hangs up.
        char buffer[512];
        // recv returns 0 once the client closes its side. The thread therefore ends only if the
        // client really drops the connection after its timeout.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
    });
    SmtpSettings settings = plain_settings(listener.port());
    settings.timeout_seconds = 0.3;
    SMTPEmailService service(settings);
    const Failure failure = delivery_failure<quorvel::infrastructure::NetworkTimeoutError>(service, invitation());
    EXPECT_EQ(failure.message, kRussianFailure);
    EXPECT_TRUE(failure.has_cause) << failure.cause;
    // The join must be reached on every path, since destroying a thread that is still joinable
    // ends the program. The checks above are therefore EXPECT, which carries on after a failure,
    // and not ASSERT, which would return early.
    server.join();
}

}  // namespace
