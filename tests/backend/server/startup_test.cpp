/*
 * Builds runtimes from controlled environments and checks which settings stop the build, with what
 * message, and which values reach the result. The refusal table begins each row from a working
 * environment and breaks a few variables, so the message can be traced to them. Further tests
 * cover a missing web folder and the .env file, whose values fill gaps but do not replace
 * variables already set. The last ones call the telephony and media settings readers directly,
 * without building a runtime. ScopedEnv and TempDir give each test its own variables and
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "backend/app/telephony_settings.hpp"
#include "infrastructure/call/simulated_call_telephony_gateway.hpp"
#include "domain/call/call_session.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using backend::CallMediaSettings;
using backend::CallTelephonySettings;
namespace fs = std::filesystem;

namespace {

// One row of the refusal table: what to change in a working environment, and the error that must
// follow.
struct BadEnvironment {
    // Becomes the last part of the generated test name, so it has to be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    // The values are bare pointers that the row does not own; what they point to must live as long
    // as the table, as literals and SHORT_KEY do.
    std::vector<std::pair<const char*, const char*>> set;  // a null value removes the variable
    // Compared as a whole, so a change of wording in the product code has to be repeated here.
    std::string message;
};

// Runs once for each row, with a new directory and environment each time, so no row sees the
// changes of another.
class StartupRefusal : public ::testing::TestWithParam<BadEnvironment> {};

// Each bad setting stops the start with its own message, and the first check in the wiring order wins.
TEST_P(StartupRefusal, StopsTheStartWithItsMessage) {
    TempDir tree;
    make_tree(tree.path());
    ScopedEnv env;
    // The working values go in first and the row's changes on top; the other way round they would
    // cover the fault under test.
    set_working_environment(env);
    for (const auto& [name, value] : GetParam().set) {
        if (value) {
            env.set(name, value);
        } else {
            // Removing a variable differs from setting it to blanks, and the table tries both for
            // settings such as the encryption key and the telephony mode's neighbours in the
            // account setup.
            env.unset(name);
        }
    }
    // Error is the common base, so rows may fail with different exception types and still be
    // compared by their text.
    EXPECT_EQ(error_message<Error>([&] { backend::create_runtime(test_composition(tree.path())); }), GetParam().message);
}

// One character short of the 64 that are required. It stands at namespace scope because a table
// row keeps its c_str() pointer, which must stay valid until the tests have run.
const std::string SHORT_KEY(63, 'k');

// Rows with two faults pin the order of the checks: a bad SIP_REGISTRATION_EXPIRES beside a bad
// CALL_TELEPHONY_MODE reports the former, and a missing token key is reported before a missing
// administrator email. Numeric rows sit just outside their limits, such as ports 0 and 65536, or
// 30001 as minimum over 30000 as maximum. " SMTP " gets as far as the SMTP_HOST check, so the mode
// is trimmed and its case ignored. Moving a check in the wiring can change which message a row
// sees.
INSTANTIATE_TEST_SUITE_P(
    Environment, StartupRefusal,
    ::testing::Values(
        BadEnvironment{"no_encryption_key", {{"SIP_CREDENTIAL_ENCRYPTION_KEY", nullptr}, {"AUTH_SECRET_KEY", nullptr}},
                       "SIP_CREDENTIAL_ENCRYPTION_KEY is not configured."},
        BadEnvironment{"blank_encryption_key", {{"SIP_CREDENTIAL_ENCRYPTION_KEY", "   "}},
                       "SIP_CREDENTIAL_ENCRYPTION_KEY is not configured."},
        BadEnvironment{"malformed_encryption_key", {{"SIP_CREDENTIAL_ENCRYPTION_KEY", "not-a-fernet-key"}},
                       "Encryption key must be a valid Fernet key."},
        BadEnvironment{"sip_registration_settings",
                       {{"SIP_REGISTRATION_EXPIRES", "soon"}, {"CALL_TELEPHONY_MODE", "pstn"}},
                       "SIP_REGISTRATION_EXPIRES must contain an integer."},
        BadEnvironment{"sip_refresh_ratio", {{"SIP_REREGISTER_RATIO", "2"}}, "refresh_ratio must be between 0.1 and 1.0."},
        BadEnvironment{"unknown_telephony_mode", {{"CALL_TELEPHONY_MODE", "pstn"}},
                       "CALL_TELEPHONY_MODE must be 'sip' or 'simulated'."},
        BadEnvironment{"blank_telephony_mode", {{"CALL_TELEPHONY_MODE", "  "}},
                       "CALL_TELEPHONY_MODE must be 'sip' or 'simulated'."},
        BadEnvironment{"sip_timeout_not_a_number",
                       {{"CALL_TELEPHONY_MODE", "sip"}, {"SIP_CALL_TIMEOUT_SECONDS", "soon"}},
                       "SIP_CALL_TIMEOUT_SECONDS must be a number greater than zero."},
        BadEnvironment{"answer_delay_not_a_number", {{"CALL_SIMULATED_ANSWER_DELAY_SECONDS", "inf"}},
                       "CALL_SIMULATED_ANSWER_DELAY_SECONDS must be a number."},
        BadEnvironment{"blank_media_host", {{"CALL_RTP_ADVERTISE_HOST", " "}}, "local_media_host cannot be empty."},
        BadEnvironment{"port_min_not_an_integer", {{"CALL_RTP_PORT_MIN", "20k"}}, "CALL_RTP_PORT_MIN must be an integer."},
        BadEnvironment{"port_min_zero", {{"CALL_RTP_PORT_MIN", "0"}}, "media_port_min must be between 1 and 65535."},
        BadEnvironment{"port_max_too_large", {{"CALL_RTP_PORT_MAX", "65536"}},
                       "media_port_max must be between 1 and 65535."},
        BadEnvironment{"port_bounds_crossed", {{"CALL_RTP_PORT_MIN", "30001"}, {"CALL_RTP_PORT_MAX", "30000"}},
                       "media_port_min cannot be greater than media_port_max."},
        // The settings read such a range; the call service cannot hand out a port from it.
        BadEnvironment{"port_range_without_even_port", {{"CALL_RTP_PORT_MIN", "20001"}, {"CALL_RTP_PORT_MAX", "20001"}},
                       "The media port range 20001..20001 holds no even port."},
        BadEnvironment{"legacy_call_idle_zero", {{"CALL_LEGACY_CALL_IDLE_SECONDS", "0"}},
                       "CALL_LEGACY_CALL_IDLE_SECONDS must be between 1 and 604800."},
        BadEnvironment{"unknown_email_mode", {{"EMAIL_DELIVERY_MODE", "pigeon"}},
                       "EMAIL_DELIVERY_MODE must be 'console' or 'smtp'."},
        BadEnvironment{"smtp_without_host", {{"EMAIL_DELIVERY_MODE", " SMTP "}}, "SMTP_HOST is not configured."},
        BadEnvironment{"smtp_port_not_an_integer",
                       {{"EMAIL_DELIVERY_MODE", "smtp"}, {"SMTP_HOST", "127.0.0.1"}, {"SMTP_FROM_EMAIL", "no-reply@q.test"},
                        {"SMTP_PORT", "25a"}},
                       "SMTP_PORT must be an integer."},
        BadEnvironment{"blank_registration_url", {{"INVITATION_REGISTRATION_URL", "  "}},
                       "INVITATION_REGISTRATION_URL cannot be empty."},
        BadEnvironment{"no_token_key", {{"AUTH_SECRET_KEY", nullptr}, {"SUPER_ADMIN_EMAIL", nullptr}},
                       "AUTH_SECRET_KEY is not configured."},
        BadEnvironment{"short_token_key", {{"AUTH_SECRET_KEY", SHORT_KEY.c_str()}},
                       "AUTH_SECRET_KEY must contain at least 64 characters."},
        BadEnvironment{"token_minutes_not_an_integer", {{"AUTH_ACCESS_TOKEN_MINUTES", "ten"}},
                       "AUTH_ACCESS_TOKEN_MINUTES must contain an integer."},
        BadEnvironment{"token_minutes_zero", {{"AUTH_ACCESS_TOKEN_MINUTES", "0"}},
                       "Access token lifetime must be greater than zero."},
        BadEnvironment{"blank_issuer", {{"AUTH_TOKEN_ISSUER", ""}}, "JWT issuer cannot be empty."},
        BadEnvironment{"blank_audience", {{"AUTH_TOKEN_AUDIENCE", "  "}}, "JWT audience cannot be empty."},
        BadEnvironment{"no_super_admin_email", {{"SUPER_ADMIN_EMAIL", nullptr}, {"SUPER_ADMIN_PASSWORD", nullptr}},
                       "SUPER_ADMIN_EMAIL is not configured."},
        BadEnvironment{"no_super_admin_password", {{"SUPER_ADMIN_PASSWORD", nullptr}},
                       "SUPER_ADMIN_PASSWORD is not configured."},
        BadEnvironment{"blank_super_admin_name", {{"SUPER_ADMIN_NAME", "  "}}, "SUPER_ADMIN_NAME cannot be empty."},
        BadEnvironment{"weak_super_admin_password", {{"SUPER_ADMIN_PASSWORD", "Short-Pass1"}},
                       "Password must contain at least 12 characters."},
        // Blanks are part of a password: eleven characters and two spaces make thirteen.
        BadEnvironment{"blank_padded_password_is_not_trimmed", {{"SUPER_ADMIN_PASSWORD", " nouppercase1 "}},
                       "Password must contain an uppercase letter."}),
    [](const auto& info) { return std::string(info.param.name); });

// The tree is left without make_tree(), so the web folder is missing while the settings are all in
// order.
TEST(Startup, WithoutTheWebFolderFailsAfterEveryServiceWasBuilt) {
    TempDir tree;
    ScopedEnv env;
    set_working_environment(env);
    // The message names the absolute path, so the expected text is built from one too, whatever
    // form the temporary path has.
    const fs::path web = fs::absolute(tree.path()) / "backend" / "web";
    EXPECT_EQ(error_message<Error>([&] { backend::create_runtime(test_composition(tree.path())); }),
              "Browser web directory was not found: " + web.string() + ".");
    // The administrator's row is in the database although create_runtime threw: the folder is
    // checked after the account was written, and the failure does not take that write back.
    infrastructure::SQLiteAuthAccountRepository accounts(backend::database_path_of(tree.path()));
    EXPECT_TRUE(accounts.get_by_email(SUPER_ADMIN_EMAIL).has_value());
}

TEST(Startup, ReadsTheEnvFileWithoutOverridingTheEnvironment) {
    TempDir tree;
    make_tree(tree.path());
    ScopedEnv env;
    set_working_environment(env);
    // Both must be gone from the environment, or the values in the file would be passed over.
    // CALL_TELEPHONY_MODE stays set on purpose, to compete with the file.
    env.unset("SUPER_ADMIN_PASSWORD").unset("SUPER_ADMIN_NAME");
    // The real environment's telephony mode wins over the file's; the rest comes from the file.
    std::ofstream(tree.path() / ".env") << "SUPER_ADMIN_PASSWORD='Padded-Secret-42'\nSUPER_ADMIN_NAME=Root of All\n"
                                           "CALL_TELEPHONY_MODE=pstn\n";
    // Had the file won, its "pstn" would have been refused and this call would throw. Success also
    // shows that the password was found in the file, since the build fails without one.
    const auto runtime = backend::create_runtime(test_composition(tree.path()));
    EXPECT_EQ(runtime.state->call_telephony_mode, "simulated");
    infrastructure::SQLiteAuthAccountRepository accounts(backend::database_path_of(tree.path()));
    EXPECT_EQ(accounts.get_by_email(SUPER_ADMIN_EMAIL)->display_name(), "Root of All");
}

// The key in .env alone reaches the engine settings the runtime is built with; without a key the
// server builds without them.
TEST(Startup, EngineSettingsComeFromTheEnvFileOrAreAbsent) {
    TempDir tree;
    make_tree(tree.path());
    ScopedEnv env;
    set_working_environment(env);
    // The runtime is a temporary and is gone at the end of this statement, before the second one
    // is built on the same directory.
    EXPECT_EQ(backend::create_runtime(test_composition(tree.path())).state->engine_settings, nullptr);

    // A new random key each time means that a match can only come from the file written below.
    const std::string key = "sk-test-only-" + Uuid::random_v4().hex();
    std::ofstream(tree.path() / ".env") << "OPENAI_API_KEY=" << key << "\n";
    const auto runtime = backend::create_runtime(test_composition(tree.path()));
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(runtime.state->engine_settings, nullptr);
    // Comparing inside EXPECT_TRUE keeps the key out of a failure report; EXPECT_EQ would print
    // both values.
    EXPECT_TRUE(runtime.state->engine_settings->api_key() == key);
}

TEST(TelephonySettings, ChoosesTheModeAndReadsOnlyItsOwnVariables) {
    ScopedEnv env;
    // "Socket " is trimmed, its case is ignored and it counts as another word for sip. The two
    // unset variables then show the defaults, 4.0 seconds and local audio on.
    env.set("CALL_TELEPHONY_MODE", "Socket ").unset("SIP_CALL_TIMEOUT_SECONDS").unset("SIP_CALL_LOCAL_AUDIO");
    auto settings = CallTelephonySettings::from_environment();
    EXPECT_EQ(settings.mode, "sip");
    EXPECT_EQ(settings.sip.timeout_seconds, 4.0);
    EXPECT_TRUE(settings.sip.local_audio_enabled);

    // Case and outer blanks do not matter. A word that is not recognised, such as "enabled", reads
    // as false and raises no error.
    for (const auto& [value, enabled] : std::vector<std::pair<const char*, bool>>{
             {"Yes", true}, {" ON ", true}, {"0", false}, {"off", false}, {"enabled", false}}) {
        env.set("SIP_CALL_LOCAL_AUDIO", value);
        EXPECT_EQ(CallTelephonySettings::from_environment().sip.local_audio_enabled, enabled) << value;
    }

    // "TEST" is another word for simulated. The timeout "soon" would stop the sip mode, so reading
    // on without an error shows that simulated mode does not look at it.
    env.set("CALL_TELEPHONY_MODE", "TEST").set("SIP_CALL_TIMEOUT_SECONDS", "soon").set(
        "CALL_SIMULATED_ANSWER_DELAY_SECONDS", " 0.5 ");
    settings = CallTelephonySettings::from_environment();
    EXPECT_EQ(settings.mode, "simulated");
    EXPECT_EQ(settings.simulated_answer_delay_seconds, 0.5);
    // The cast gives null for any other gateway type, so this checks that the mode also decides
    // which class is created.
    EXPECT_NE(std::dynamic_pointer_cast<infrastructure::SimulatedCallTelephonyGateway>(settings.create_gateway()),
              nullptr);
}

TEST(TelephonySettings, MediaPortsMayNarrowToOnePort) {
    ScopedEnv env;
    // Equal bounds pass here, since the settings only ask that the minimum does not exceed the
    // maximum. The even port that 20001..20001 lacks is demanded later, when the whole runtime is
    // built. The host loses its outer blanks.
    env.set("CALL_RTP_ADVERTISE_HOST", " 10.0.0.5 ").set("CALL_RTP_PORT_MIN", "20001").set("CALL_RTP_PORT_MAX", "20001");
    const auto media = CallMediaSettings::from_environment();
    EXPECT_EQ(media.local_media_host, "10.0.0.5");
    EXPECT_EQ(media.media_port_min, 20001);
    EXPECT_EQ(media.media_port_max, 20001);
}

}  // namespace
