/*
 * Checks how SMTP settings become a mail service along two routes: a settings struct passed
 * straight to the constructor, and environment variables read by from_environment(). The second
 * route ends in the constructor's checks too, so a refusal is a StateError while the variables are
 * being read and a ValueError once the constructor judges the values. Constructor cases start from
 * one valid struct and spoil it; environment cases share a fixture that clears the variables
 * before each test sets its own. The closing test covers the variable that picks console or SMTP
 * delivery.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/email/console_email_service.hpp"
#include "infrastructure/email/email_delivery.hpp"
#include "infrastructure/email/smtp_email_service.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using quorvel::StateError;
using quorvel::ValueError;
using quorvel::infrastructure::EmailDeliveryMode;
using quorvel::infrastructure::SMTPEmailService;
using quorvel::infrastructure::SmtpSettings;
using quorvel::testing::error_message;
using quorvel::testing::ScopedEnv;

// Passes every constructor check, so a test that changes one field knows which rule it hit. Login,
// TLS flags and timeout stay at the struct's own defaults, and several cases depend on those: no
// login, use_tls on, use_ssl off.
SmtpSettings valid_settings() {
    SmtpSettings s;
    s.host = "smtp.example.com";
    s.port = 587;
    s.from_email = "noreply@example.com";
    s.from_name = "Quorvel Platform";
    return s;
}

TEST(SmtpSettings, ConstructorNormalisesItsValues) {
    SmtpSettings s = valid_settings();
    s.host = "  smtp.example.com \t";
    // The whole address is lower-cased as well as trimmed, the part before the @ included.
    s.from_email = " NoReply@Example.COM ";
    s.from_name = "  Quorvel Platform  ";
    s.username = "  mailer  ";
    s.password = "  secret with blanks  ";
    const SMTPEmailService service(s);
    EXPECT_EQ(service.host(), "smtp.example.com");
    EXPECT_EQ(service.from_email(), "noreply@example.com");
    EXPECT_EQ(service.from_name(), "Quorvel Platform");
    EXPECT_EQ(service.username(), std::optional<std::string>("mailer"));
    EXPECT_TRUE(service.has_password());
    // Nothing above touched the flags or the timeout, so these three checks pin the defaults of
    // SmtpSettings itself.
    EXPECT_TRUE(service.use_tls());
    EXPECT_FALSE(service.use_ssl());
    EXPECT_DOUBLE_EQ(service.timeout_seconds(), 15.0);

    // A username of blanks trims to nothing and an empty password counts as none, so the pair is
    // consistently absent and the service is built without a login.
    SmtpSettings without_login = valid_settings();
    without_login.username = "   ";
    without_login.password = "";
    const SMTPEmailService anonymous(without_login);
    EXPECT_FALSE(anonymous.username().has_value());
    EXPECT_FALSE(anonymous.has_password());
}

TEST(SmtpSettings, ConstructorRefusesEachBadValueInOrder) {
    struct Case {
        std::function<void(SmtpSettings&)> change;
        std::string message;
    };
    // Where a case spoils two fields, the earlier check must win: an empty host with port 0
    // reports the host, and port -25 with an empty sender reports the port. A password of one
    // blank still counts as present, which is why it clashes with a blank username. Setting
    // use_ssl alone is enough for a conflict because use_tls is already on. NaN gets the "greater
    // than zero" message, while infinity passes that check and is stopped by the finite one.
    const std::vector<Case> cases = {
        {[](SmtpSettings& s) { s.host = "   "; }, "host cannot be empty."},
        {[](SmtpSettings& s) { s.host = "smtp.example.com\r\nRCPT TO:<x@y.z>"; }, "host cannot contain line breaks."},
        {[](SmtpSettings& s) { s.host = ""; s.port = 0; }, "host cannot be empty."},
        {[](SmtpSettings& s) { s.port = 0; }, "port must be between 1 and 65535."},
        {[](SmtpSettings& s) { s.port = 65536; }, "port must be between 1 and 65535."},
        {[](SmtpSettings& s) { s.port = -25; s.from_email = ""; }, "port must be between 1 and 65535."},
        {[](SmtpSettings& s) { s.from_email = " "; }, "from_email cannot be empty."},
        {[](SmtpSettings& s) { s.from_email = "a@b.c\nBcc: x@y.z"; }, "from_email cannot contain line breaks."},
        {[](SmtpSettings& s) { s.from_email = "noreply.example.com"; }, "from_email must be a valid email address."},
        {[](SmtpSettings& s) { s.from_email = "no.reply@localhost"; }, "from_email must be a valid email address."},
        {[](SmtpSettings& s) { s.from_name = "\t "; }, "from_name cannot be empty."},
        {[](SmtpSettings& s) { s.from_name = "Quorvel\nBcc: x@y.z"; }, "from_name cannot contain line breaks."},
        {[](SmtpSettings& s) { s.username = "mailer"; }, "username and password must both be configured or both be empty."},
        {[](SmtpSettings& s) { s.password = "secret"; }, "username and password must both be configured or both be empty."},
        {[](SmtpSettings& s) { s.username = "  "; s.password = " "; },
         "username and password must both be configured or both be empty."},
        {[](SmtpSettings& s) { s.use_ssl = true; }, "use_tls and use_ssl cannot both be enabled."},
        {[](SmtpSettings& s) { s.timeout_seconds = 0; }, "timeout_seconds must be greater than zero."},
        {[](SmtpSettings& s) { s.timeout_seconds = -1.5; }, "timeout_seconds must be greater than zero."},
        {[](SmtpSettings& s) { s.timeout_seconds = std::nan(""); }, "timeout_seconds must be greater than zero."},
        {[](SmtpSettings& s) { s.timeout_seconds = INFINITY; }, "timeout_seconds must be a finite number."},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one case's damage out of the next.
        SmtpSettings s = valid_settings();
        c.change(s);
        // The braces matter: SMTPEmailService(s); with parentheses would declare a new variable
        // named s instead of building a service from the settings.
        EXPECT_EQ(error_message<ValueError>([&] { SMTPEmailService{s}; }), c.message) << c.message;
    }
}

// Every SMTP_* variable cleared, so that the machine's own settings cannot leak into a case.
class SmtpEnvironment : public ::testing::Test {
protected:
    // env_ is a member, so it is already constructed when this body uses it.
    SmtpEnvironment() {
        // EMAIL_DELIVERY_MODE is cleared along with the SMTP_* names because the delivery test
        // expects the mode used when that variable is unset.
        for (const char* name : {"SMTP_HOST", "SMTP_PORT", "SMTP_FROM_EMAIL", "SMTP_FROM_NAME", "SMTP_USERNAME",
                                 "SMTP_PASSWORD", "SMTP_USE_TLS", "SMTP_USE_SSL", "SMTP_TIMEOUT_SECONDS",
                                 "EMAIL_DELIVERY_MODE"}) {
            env_.unset(name);
        }
    }
    // Sets the two variables that have no default. Their stray blanks and capitals are deliberate
    // input: DefaultsAndTrimming expects them gone from the host and the address.
    void minimal() { env_.set("SMTP_HOST", " mail.example.com ").set("SMTP_FROM_EMAIL", " Team@Example.com "); }
    // GoogleTest builds a new fixture object for each test, so each one starts from the cleared
    // state.
    ScopedEnv env_;
};

TEST_F(SmtpEnvironment, DefaultsAndTrimming) {
    minimal();
    const SMTPEmailService service = SMTPEmailService::from_environment();
    EXPECT_EQ(service.host(), "mail.example.com");
    EXPECT_EQ(service.port(), 587);
    EXPECT_EQ(service.from_email(), "team@example.com");
    // The sender name, login, flags and timeout were not set, so these are the defaults of the
    // environment route; they agree with those of the struct.
    EXPECT_EQ(service.from_name(), "Quorvel Platform");
    EXPECT_FALSE(service.username().has_value());
    EXPECT_FALSE(service.has_password());
    EXPECT_TRUE(service.use_tls());
    EXPECT_FALSE(service.use_ssl());
    EXPECT_DOUBLE_EQ(service.timeout_seconds(), 15.0);
}

TEST_F(SmtpEnvironment, ReadsEverySetting) {
    minimal();
    // Numbers and boolean words are trimmed before parsing, and the words ignore case.
    // SMTP_USE_TLS has to be off here, since SMTP_USE_SSL is on and the constructor refuses both
    // together.
    env_.set("SMTP_PORT", " 465 ")
        .set("SMTP_FROM_NAME", "  Кворвел  ")
        .set("SMTP_USERNAME", "  mailer ")
        .set("SMTP_PASSWORD", "  pass  ")
        .set("SMTP_USE_TLS", " Off ")
        .set("SMTP_USE_SSL", "YES")
        .set("SMTP_TIMEOUT_SECONDS", " 2.5 ");
    const SMTPEmailService service = SMTPEmailService::from_environment();
    EXPECT_EQ(service.port(), 465);
    EXPECT_EQ(service.from_name(), "Кворвел");
    EXPECT_EQ(service.username(), std::optional<std::string>("mailer"));
    EXPECT_TRUE(service.has_password());
    EXPECT_FALSE(service.use_tls());
    EXPECT_TRUE(service.use_ssl());
    EXPECT_DOUBLE_EQ(service.timeout_seconds(), 2.5);
}

TEST_F(SmtpEnvironment, BooleanWords) {
    minimal();
    // Holding SSL off lets the words that turn TLS on get past the rule against enabling both.
    env_.set("SMTP_USE_SSL", "0");
    for (const char* word : {"1", "on", "yes", "true", " TRUE ", "On"}) {
        env_.set("SMTP_USE_TLS", word);
        EXPECT_TRUE(SMTPEmailService::from_environment().use_tls()) << word;
    }
    // With both flags off the service is still built, so neither is mandatory.
    for (const char* word : {"0", "no", "off", "false", " False "}) {
        env_.set("SMTP_USE_TLS", word);
        EXPECT_FALSE(SMTPEmailService::from_environment().use_tls()) << word;
    }
}

TEST_F(SmtpEnvironment, RefusalsAndTheirOrder) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;  // on top of nothing at all
        std::string message;
        // True when reading the environment fails with StateError, false when the values were
        // readable but the constructor threw ValueError.
        bool state_error;
    };
    const std::string host = "SMTP_HOST", from = "SMTP_FROM_EMAIL";
    // The order fixed here is booleans, host, sender, port, timeout, then the constructor. A blank
    // host with port "abc" therefore reports the host. A variable set to an empty string is not
    // the same as an unset one: an empty SMTP_PORT is refused, while an unset one gives 587. The
    // 23-digit port has the form of an integer, so it must come out as a range error and not as
    // "must be an integer". "inf" and "nan" are already refused while reading and do not reach the
    // constructor's timeout checks.
    const std::vector<Case> cases = {
        // The booleans are judged first, even with the host missing.
        {{{"SMTP_USE_TLS", ""}}, "SMTP_USE_TLS must be a boolean value.", true},
        {{{"SMTP_USE_TLS", "enabled"}}, "SMTP_USE_TLS must be a boolean value.", true},
        {{{"SMTP_USE_SSL", "   "}}, "SMTP_USE_SSL must be a boolean value.", true},
        {{{"SMTP_USE_TLS", "maybe"}, {"SMTP_USE_SSL", "maybe"}}, "SMTP_USE_TLS must be a boolean value.", true},
        {{}, "SMTP_HOST is not configured.", true},
        {{{host, "   "}, {"SMTP_PORT", "abc"}}, "SMTP_HOST is not configured.", true},
        {{{host, "h.example"}, {"SMTP_PORT", "abc"}}, "SMTP_FROM_EMAIL is not configured.", true},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PORT", "58x7"}, {"SMTP_TIMEOUT_SECONDS", "x"}},
         "SMTP_PORT must be an integer.", true},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PORT", "587.0"}}, "SMTP_PORT must be an integer.", true},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PORT", ""}}, "SMTP_PORT must be an integer.", true},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_TIMEOUT_SECONDS", "soon"}},
         "SMTP_TIMEOUT_SECONDS must be a number.", true},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_TIMEOUT_SECONDS", "inf"}},
         "SMTP_TIMEOUT_SECONDS must be a number.", true},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_TIMEOUT_SECONDS", "nan"}},
         "SMTP_TIMEOUT_SECONDS must be a number.", true},
        // Then the constructor's own checks.
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PORT", "0"}}, "port must be between 1 and 65535.", false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PORT", "65536"}}, "port must be between 1 and 65535.", false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PORT", "99999999999999999999999"}},
         "port must be between 1 and 65535.", false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_FROM_NAME", "   "}}, "from_name cannot be empty.", false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_FROM_NAME", "A\nB"}}, "from_name cannot contain line breaks.",
         false},
        {{{host, "h.ex\nample"}, {from, "a@b.c"}}, "host cannot contain line breaks.", false},
        {{{host, "h.example"}, {from, "not-an-address"}}, "from_email must be a valid email address.", false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_USERNAME", "mailer"}},
         "username and password must both be configured or both be empty.", false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_PASSWORD", "secret"}},
         "username and password must both be configured or both be empty.", false},
        // SMTP_USE_TLS defaults to true, so TLS from the first byte needs it switched off.
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_USE_SSL", "true"}}, "use_tls and use_ssl cannot both be enabled.",
         false},
        {{{host, "h.example"}, {from, "a@b.c"}, {"SMTP_TIMEOUT_SECONDS", "0"}},
         "timeout_seconds must be greater than zero.", false},
    };
    for (const auto& c : cases) {
        // Lives for one round only, and the table needs its values gone afterwards: a leftover
        // SMTP_USE_TLS of "maybe" from the fourth case would hide the missing host that the fifth
        // expects.
        ScopedEnv scoped;
        for (const auto& [name, value] : c.vars) scoped.set(name, value);
        const auto build = [] { SMTPEmailService::from_environment(); };
        // The expected exception type is a template argument, so a run-time flag has to choose
        // between two instantiations.
        const std::string message =
            c.state_error ? error_message<StateError>(build) : error_message<ValueError>(build);
        EXPECT_EQ(message, c.message) << c.message;
    }
}

TEST_F(SmtpEnvironment, DeliveryModeChoosesTheService) {
    // Unset means console, whereas the loop at the end shows that a variable set to blanks is
    // refused.
    EXPECT_EQ(quorvel::infrastructure::email_delivery_mode_from_environment(), EmailDeliveryMode::console);
    env_.set("EMAIL_DELIVERY_MODE", "  SMTP ");
    // No host or sender is set yet, so reading the mode does not depend on the SMTP settings.
    EXPECT_EQ(quorvel::infrastructure::email_delivery_mode_from_environment(), EmailDeliveryMode::smtp);
    // SMTP mode builds from the environment and fails at once when its settings are missing.
    EXPECT_EQ(error_message<StateError>([] { quorvel::infrastructure::create_email_service(EmailDeliveryMode::smtp); }),
              "SMTP_HOST is not configured.");
    // Has to come after the failure check above, which needs the host to be missing.
    minimal();
    // The created service is a temporary that is destroyed with this statement, so the cast
    // pointer is only compared with null and not kept.
    EXPECT_NE(dynamic_cast<SMTPEmailService*>(
                  quorvel::infrastructure::create_email_service(EmailDeliveryMode::smtp).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<quorvel::infrastructure::ConsoleEmailService*>(
                  quorvel::infrastructure::create_email_service(EmailDeliveryMode::console).get()),
              nullptr);
    // Only the full words match: "mail" and "sendmail" are refused and do not fall back to a mode.
    for (const char* bad : {"", "  ", "mail", "sendmail"}) {
        env_.set("EMAIL_DELIVERY_MODE", bad);
        EXPECT_EQ(error_message<StateError>([] { quorvel::infrastructure::email_delivery_mode_from_environment(); }),
                  "EMAIL_DELIVERY_MODE must be 'console' or 'smtp'.")
            << bad;
    }
}

}  // namespace
