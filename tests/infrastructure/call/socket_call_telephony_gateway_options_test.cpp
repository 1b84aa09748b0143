/*
 * Checks how the settings of the socket telephony gateway are read from environment variables and
 * which values are refused. Each read builds a new options value, so a test changes a variable and
 * simply reads again. Text that cannot be used throws an error naming the variable. The gateway's
 * constructor checks the time limits once more, because options can also be filled in by code. The
 * environment belongs to the whole process, so changes go through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"
#include "infrastructure/call/socket_call_telephony_gateway.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/scoped_env.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using quorvel::testing::error_message;
using quorvel::testing::ScopedEnv;

TEST(SocketCallTelephonyGatewayOptions, ReadTheEnvironmentWithNoStunServerBuiltIn) {
    ScopedEnv env;
    // Removes whatever the machine running the test has set, so the values read next are the
    // built-in defaults.
    env.unset("SIP_CALL_TIMEOUT_SECONDS")
        .unset("SIP_CALL_RING_TIMEOUT_SECONDS")
        .unset("SIP_CALL_LOCAL_AUDIO")
        .unset("SIP_CALL_STUN_SERVER");
    auto options = SocketCallTelephonyGatewayOptions::from_environment();
    EXPECT_EQ(options.timeout_seconds, 4.0);
    EXPECT_EQ(options.ring_timeout_seconds, 60.0);
    EXPECT_TRUE(options.local_audio_enabled);
    EXPECT_FALSE(options.stun_server.has_value());

    // Blanks around a value are ignored and so is the case of the switch: " 2.5 " reads as 2.5 and
    // " Yes " as true. The STUN value is split into host and port.
    env.set("SIP_CALL_TIMEOUT_SECONDS", " 2.5 ")
        .set("SIP_CALL_RING_TIMEOUT_SECONDS", "90")
        .set("SIP_CALL_LOCAL_AUDIO", " Yes ")
        .set("SIP_CALL_STUN_SERVER", "stun.example.org:3479");
    options = SocketCallTelephonyGatewayOptions::from_environment();
    EXPECT_EQ(options.timeout_seconds, 2.5);
    EXPECT_EQ(options.ring_timeout_seconds, 90.0);
    EXPECT_TRUE(options.local_audio_enabled);
    ASSERT_TRUE(options.stun_server.has_value());
    EXPECT_EQ(options.stun_server->host, "stun.example.org");
    EXPECT_EQ(options.stun_server->port, 3479);

    // Only recognised words switch local audio on, so even "enabled" reads as off, whereas an
    // unset variable leaves it on.
    for (const char* off : {"0", "off", "enabled", ""}) {
        env.set("SIP_CALL_LOCAL_AUDIO", off);
        EXPECT_FALSE(SocketCallTelephonyGatewayOptions::from_environment().local_audio_enabled) << off;
    }
    // A value of blanks counts as no server rather than as a server with a bad name.
    env.set("SIP_CALL_STUN_SERVER", "  ");
    EXPECT_FALSE(SocketCallTelephonyGatewayOptions::from_environment().stun_server.has_value());
    // Without a port the standard STUN port 3478 is filled in.
    env.set("SIP_CALL_STUN_SERVER", "127.0.0.1");
    EXPECT_EQ(SocketCallTelephonyGatewayOptions::from_environment().stun_server->port, 3478);

    // Zero and "inf" do parse as numbers and are still refused: a limit of zero leaves no time to
    // answer, and an infinite one would not end a wait.
    const struct {
        const char* name;
        const char* value;
        const char* message;
    } refused[] = {
        {"SIP_CALL_TIMEOUT_SECONDS", "four", "SIP_CALL_TIMEOUT_SECONDS must be a number greater than zero."},
        {"SIP_CALL_TIMEOUT_SECONDS", "0", "SIP_CALL_TIMEOUT_SECONDS must be a number greater than zero."},
        {"SIP_CALL_RING_TIMEOUT_SECONDS", "inf", "SIP_CALL_RING_TIMEOUT_SECONDS must be a number greater than zero."},
        {"SIP_CALL_STUN_SERVER", "127.0.0.1:0",
         "SIP_CALL_STUN_SERVER is invalid: STUN server port must be between 1 and 65535."},
        {"SIP_CALL_STUN_SERVER", ":3478", "SIP_CALL_STUN_SERVER is invalid: STUN server host cannot be empty."},
    };
    for (const auto& c : refused) {
        // Each case needs a scope of its own. A bad response time-out left over from one case
        // could otherwise fail the read before the variable of the next is looked at.
        ScopedEnv one;
        one.set(c.name, c.value);
        EXPECT_EQ(error_message<ValueError>([] { SocketCallTelephonyGatewayOptions::from_environment(); }), c.message)
            << c.name << "=" << c.value;
    }
}

TEST(SocketCallTelephonyGatewayOptions, TheGatewayRefusesTimeLimitsThatCannotEnd) {
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        // Filled in directly, so the check made while reading the environment is bypassed and the
        // constructor has to refuse the value itself.
        SocketCallTelephonyGatewayOptions options;
        options.timeout_seconds = bad;
        EXPECT_EQ(error_message<ValueError>([&] { SocketCallTelephonyGateway gateway(options); }),
                  "timeout_seconds must be greater than zero.");
        // Back to the defaults, so the response time-out is valid again and only the ring limit
        // can be the cause of the error.
        options = {};
        options.ring_timeout_seconds = bad;
        EXPECT_EQ(error_message<ValueError>([&] { SocketCallTelephonyGateway gateway(options); }),
                  "ring_timeout_seconds must be greater than zero.");
    }
}
