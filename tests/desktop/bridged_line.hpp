#pragma once

// A real server in SIP mode whose company line is registered with kamailio, which routes the dialled
// numbers to a baresip phone that answers, and whose translations go to the fake OpenAI service:
// what a translated phone call from the desktop needs. The members are torn down in reverse order,
// so the line is unregistered while the server still runs.

#include <string>

#include "tests/desktop/registered_line.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/baresip_agent.hpp"
#include "tests/support/fake_openai_server.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/test_paths.hpp"

namespace quorvel::testing {

struct BridgedLine {
    FakeOpenAIServer openai;
    BaresipAgent phone;
    ServerProcess server;
    RegisteredLine line;

    // `tag` names the company, made unique per run.
    explicit BridgedLine(const std::string& tag)
        : server(server_options(openai)),
          line(server.base_url(), tag + Uuid::random_v4().hex().substr(0, 8), phone.gateway_uri()) {}

    // Which of the fake's realtime sessions translates into `language`; the session count when none.
    std::size_t translation_into(const std::string& language) const {
        for (std::size_t i = 0; i < openai.realtime_session_count(); ++i) {
            if (openai.realtime_session(i).output_language == language) return i;
        }
        return openai.realtime_session_count();
    }

    static ServerProcess::Options server_options(const FakeOpenAIServer& openai) {
        const int rtp = free_udp_port_block(8);
        ServerProcess::Options options;
        options.binary = QUORVEL_SERVER_BINARY;
        options.settings = {{"CALL_TELEPHONY_MODE", "sip"},
                            {"EMAIL_DELIVERY_MODE", "console"},
                            {"SIP_CALL_LOCAL_AUDIO", "0"},
                            {"SIP_CALL_TIMEOUT_SECONDS", "15"},
                            {"SIP_SOCKET_TIMEOUT_SECONDS", "5"},
                            {"SIP_REGISTRATION_EXPIRES", "120"},
                            {"CALL_RTP_ADVERTISE_HOST", "127.0.0.1"},
                            {"CALL_RTP_PORT_MIN", std::to_string(rtp)},
                            {"CALL_RTP_PORT_MAX", std::to_string(rtp + 6)},
                            {"OPENAI_API_KEY", openai.api_key()},
                            {"OPENAI_BASE_URL", openai.base_url()}};
        return options;
    }
};

}  // namespace quorvel::testing
