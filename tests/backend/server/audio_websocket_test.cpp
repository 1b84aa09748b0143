// The audio WebSocket of phone calls over a real server on loopback: the call service with a test
// gateway and test bridges, login accounts in a real SQLite file checked by the real token service.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/api/access_guards.hpp"
#include "backend/api/audio_websocket_routes.hpp"
#include "backend/api/call_routes.hpp"
#include "backend/http/http_app.hpp"
#include "common/bytes.hpp"
#include "domain/auth/auth_account.hpp"
#include "infrastructure/auth/sqlite_auth_account_repository.hpp"
#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "tests/backend/calls/call_service_fixture.hpp"
#include "tests/backend/http/server_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/security_services.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;
using domain::AuthAccountRole;

namespace {

using Client = std::unique_ptr<WebSocketTestClient>;

// A PCM piece whose bytes say which piece it is.
std::string piece(int number, std::size_t bytes = 640) {
    // Byte i is number + i, then the first two bytes are replaced by the number, low byte first:
    // 300 is stored as 0x2C, 0x01. At least two bytes are needed, and numbers up to 65535 can be
    // read back. The default 640 bytes are 20 ms at 16000 samples a second, mono, 16 bits.
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((number + i) & 0xff);
    data[0] = static_cast<char>(number & 0xff);
    data[1] = static_cast<char>((number >> 8) & 0xff);
    return data;
}
int piece_number(const std::string& data) {
    // The casts keep bytes above 127 from turning negative where char is signed. For the example
    // of 300: 0x2C | (0x01 << 8) = 44 + 256. The data must hold at least two bytes.
    return static_cast<unsigned char>(data[0]) | (static_cast<unsigned char>(data[1]) << 8);
}
Bytes as_bytes(const std::string& data) { return Bytes(data.begin(), data.end()); }

// Keeps the order of the object's members, so a comparison with a list checks the order in which
// they were written too.
std::vector<std::string> keys_of_json(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Adds the socket and REST routes to the call service fixture, on one real server. The constructor
// makes the accounts and a token for each kind of caller, SetUp() starts the server, and the
// helpers place calls and open connections for a given token.
class AudioWebSocket : public CallServiceTest {
protected:
    AudioWebSocket() {
        // Accounts and companies are kept in the same SQLite file, as the companies member below
        // opens the same path.
        accounts = std::make_shared<infrastructure::SQLiteAuthAccountRepository>(dir / "accounts.sqlite3");
        // The fixture's company is copied into this file because the account standing check reads
        // the company from here. The tests that suspend or archive it change this copy.
        companies->add(*sip.companies->get_by_id(company_id));
        tokens = test_token_service(SystemWallClock::instance());
        // Just an id for an account of somebody else's company; no company record is stored for
        // it.
        const Uuid other_company = Uuid::random_v4();
        const auto op = add_account("op1@acme.test", AuthAccountRole::OPERATOR, company_id);
        // Ties this account to the calls that the base fixture places: its token opens them, while
        // the second operator of the same company is refused.
        operator_account_id = op.account_id();
        operator_token = token_of(op);
        other_operator_token = token_of(add_account("op2@acme.test", AuthAccountRole::OPERATOR, company_id));
        supervisor_token = token_of(add_account("sup@acme.test", AuthAccountRole::SUPERVISOR, company_id));
        foreign_admin_token =
            token_of(add_account("admin@other.test", AuthAccountRole::COMPANY_ADMINISTRATOR, other_company));
        // A super administrator belongs to no company, hence the empty company and the missing
        // company claim in its token. That is what the route refuses when it asks for a company
        // account.
        const auto root = domain::AuthAccount::create("root@quorvel.test", "Root", "argon2-hash",
                                                      AuthAccountRole::SUPER_ADMINISTRATOR, std::nullopt,
                                                      std::nullopt, true);
        accounts->add(root);
        super_admin_token = token_of(root);
    }

    void SetUp() override {
        gateway = with_gateway();
        auto guards = AccessGuards::from(create_current_account_dependency(accounts, tokens));
        auto app = std::make_shared<HttpApp>();
        // The test owns the service; the server ends before it does.
        std::shared_ptr<CallApplicationService> shared_service(service.get(), [](CallApplicationService*) {});
        // Accounts are checked again every 20 ms, so the tests that change an account see its
        // connection end quickly. Time for audio pacing and for stale speech comes from the manual
        // clock and so does not depend on how fast the tests run.
        app->include_router(create_audio_websocket_router(registry, manager, guards.get_current_account,
                                                          guards.require_company_account, shared_service,
                                                          AudioWebSocketRouterOptions{
                                                              .processor_registry = std::make_shared<AudioTurnProcessorRegistry>(
                                                                  engine::AppSettings("sk-audio-test-key")),
                                                              .account_standing = create_account_standing_check(accounts, companies),
                                                              .account_check_interval = std::chrono::milliseconds(20),
                                                              .clock = &clock}));
        // The REST routes work on the same service and the same server, so a test can ask over
        // HTTP what a socket has changed and whether requests are still answered while sockets
        // wait.
        app->include_router(create_call_router(shared_service, guards.require_company_account,
                                               guards.require_company_management, guards.require_company_supervision));
        add_call_error_answers(*app);
        server = std::make_unique<RunningServer>(app);
    }

    // The account is stored and also returned, because the token is made from its id, email, role
    // and company. Each account gets a random person id of its own.
    domain::AuthAccount add_account(const std::string& email, AuthAccountRole role, const Uuid& company) {
        const auto account =
            domain::AuthAccount::create(email, "Person " + email, "argon2-hash", role, Uuid::random_v4(), company);
        accounts->add(account);
        return account;
    }
    std::string token_of(const domain::AuthAccount& account) const {
        // The role is written in the text form of the domain type. The company claim is left out
        // for an account without a company.
        return tokens->create_access_token(account.account_id().to_string(), account.email(),
                                           std::string(domain::to_string(account.role())),
                                           account.company_id() ? std::optional(account.company_id()->to_string())
                                                                : std::nullopt,
                                           account.is_super_admin());
    }

    // A dialled call whose bridge is running, with its two participants' ids.
    struct PhoneCall {
        std::string id;
        std::string operator_id;
        std::string client_id;
    };
    // Both participant ids come from the call's metadata. A missing or non-text value would throw
    // in the conversion to a string, so a broken call does not get as far as a connection attempt.
    PhoneCall phone_call() {
        const auto call = dialled().to_dict();
        return {call["call_id"], call["metadata"]["operator_participant_id"],
                call["metadata"]["client_participant_id"]};
    }

    static std::string target(const std::string& call_id, const std::string& participant_id) {
        return "/ws/calls/" + call_id + "/participants/" + participant_id + "/audio";
    }
    // Does not wait for admission, so that the tests of refusals can read the error themselves. An
    // empty token sends no Authorization header at all, which differs from sending a bad one.
    Client connect(const std::string& call_id, const std::string& participant_id, const std::string& token) {
        HeaderList headers;
        if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
        return std::make_unique<WebSocketTestClient>(server->port(), target(call_id, participant_id), headers);
    }
    // A connection that must be admitted: its "connection.ready".
    Json ready(const Client& client) {
        const auto message = client->read_json();
        // Not fatal: the caller goes on with an empty object, and its checks of the members fail
        // as well.
        EXPECT_TRUE(message.has_value()) << "no connection.ready";
        return message.value_or(Json::object());
    }
    // A running phone call with both participants connected, the client's stream start read.
    struct BothConnected {
        PhoneCall call;
        Client op;
        Client client;
    };
    // The client's connection may belong to another account than the operator's, which lets a test
    // end one of them and watch the other.
    BothConnected connect_both(const std::string& client_token) {
        BothConnected both{phone_call(), nullptr, nullptr};
        both.op = connect(both.call.id, both.call.operator_id, operator_token);
        ready(both.op);
        both.client = connect(both.call.id, both.call.client_id, client_token);
        ready(both.client);
        // Takes the stream start off the connection, so the next message a test reads is one it
        // caused. The operator's connection gets no stream start and has nothing to take.
        both.client->read_json();
        return both;
    }
    // A running phone call's client connection, which plays the bridge's speech (stream start read).
    struct Playback {
        PhoneCall call;
        std::shared_ptr<TestPhoneBridge> bridge;
        Client client;
    };
    Playback playback_client() {
        // Waits for the bridge before connecting, so the test holds the object that it will use to
        // play speech into the client's connection.
        Playback playback{phone_call(), bridges.wait_for_bridge(), nullptr};
        playback.client = connect(playback.call.id, playback.call.client_id, operator_token);
        ready(playback.client);
        playback.client->read_json();
        return playback;
    }
    // Looks at the live session and not at a REST answer or a copy, so it shows the state at the
    // moment of the call.
    bool is_connected(const PhoneCall& call, const std::string& participant_id) const {
        return live(call.id)->participant_manager()->get(participant_id)->is_connected();
    }

    std::shared_ptr<infrastructure::SQLiteAuthAccountRepository> accounts;
    // Built before the constructor's body adds the company to it. The directory belongs to the
    // base fixture and therefore exists already.
    std::shared_ptr<infrastructure::SQLiteCompanyRepository> companies =
        std::make_shared<infrastructure::SQLiteCompanyRepository>(dir / "accounts.sqlite3");
    std::shared_ptr<TokenService> tokens;
    std::string operator_token, other_operator_token, supervisor_token, foreign_admin_token, super_admin_token;
    std::shared_ptr<FullTestGateway> gateway;
    std::shared_ptr<AudioConnectionRegistry> registry = std::make_shared<AudioConnectionRegistry>();
    // Stands still unless a test moves it: operator audio then never earns more allowance.
    ManualMonotonicClock clock;
    // Declared last and thus destroyed first, while the registry, the clock and the repositories
    // it refers to are still there. The service lives in the base class and goes later still.
    std::unique_ptr<RunningServer> server;
};

// Each refusal is an error message followed by a close frame with a code and a short reason.
// Several cases are wrong in more than one way, and the expected answer shows which check comes
// first.
TEST_F(AudioWebSocket, RefusesEachFailedCheckInItsOrderAndRegistersNothing) {
    const auto call = phone_call();
    // Separate calls, because pausing or completing one would make every later case about the main
    // call fail for that reason instead.
    const auto paused = phone_call();
    service->pause_call(paused.id);
    const auto finished = phone_call();
    service->complete_call(finished.id);
    const auto other = phone_call();
    const std::string observer_id =
        service->create_participant(call.id, "observer", "Quiet observer", "en")["participant_id"];
    const std::string muted_id = service->create_participant(call.id, "assistant", "Muted helper", "en")["participant_id"];
    service->mute_participant(call.id, muted_id);
    // A well-formed id that no call has, so it passes the identity check and fails just at the
    // lookup.
    const std::string unknown_call = Uuid::random_v4().to_string();

    // `message` is the text inside the error object and `reason` the one in the close frame; they
    // often differ. An empty `message` means that its wording is not fixed, and the loop then asks
    // only that it is not empty.
    struct Case {
        const char* what;
        std::string call_id, participant_id, token;
        std::uint16_t code;
        std::string error, message, reason;
    };
    // The close codes group the refusals: 4000 for a malformed identity, 4003 for a caller or
    // participant without the right, 4004 for something not found, 4009 for a call in the wrong
    // state. For example, the first case has a bad call id and no token, and gets 4000, not 4003.
    const std::vector<Case> cases = {
        // The identities before the header, the header before the call.
        {"call id not a UUID", "not-a-uuid", call.operator_id, "", 4000, "invalid_identity", "", "Invalid call identity."},
        {"participant id not a UUID", call.id, "nobody", "", 4000, "invalid_identity",
         "Participant ID must contain a valid UUID.", "Invalid call identity."},
        {"no header", unknown_call, call.operator_id, "", 4003, "authentication_failed",
         "Bearer access token is required.", "Bearer access token is required."},
        {"forged token", call.id, call.operator_id, "forged.token.value", 4003, "authentication_failed",
         "Authentication credentials are invalid or expired.", "Authentication credentials are invalid or expired."},
        {"unknown call", unknown_call, call.operator_id, operator_token, 4004, "call_not_found",
         "Call session was not found: " + unknown_call + ".", "Call was not found."},
        {"super administrator", call.id, call.operator_id, super_admin_token, 4003, "call_access_denied",
         "A company account is required.", "A company account is required."},
        {"another company", call.id, call.operator_id, foreign_admin_token, 4003, "call_access_denied",
         "Access to another company call is forbidden.", "Access to another company call is forbidden."},
        {"another operator", call.id, call.operator_id, other_operator_token, 4003, "call_access_denied",
         "Operator can access only their own calls.", "Operator can access only their own calls."},
        {"paused call", paused.id, paused.operator_id, operator_token, 4009, "call_not_active", "Call is paused.",
         "Call is not active."},
        {"finished call", finished.id, finished.operator_id, operator_token, 4009, "call_not_active",
         "Call has already finished.", "Call is not active."},
        {"participant of another call", call.id, other.client_id, operator_token, 4004, "participant_not_found",
         "Participant does not belong to this call.", "Participant was not found."},
        {"observer", call.id, observer_id, supervisor_token, 4003, "audio_not_allowed",
         "Observer is not allowed to send audio.", "Audio is not allowed."},
        {"muted participant", call.id, muted_id, operator_token, 4003, "participant_muted",
         "Muted participant cannot send audio.", "Participant is muted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto client = connect(c.call_id, c.participant_id, c.token);
        const auto error = client->read_json();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->value("type", ""), "error");
        EXPECT_EQ(error->value("error", ""), c.error);
        if (!c.message.empty()) {
            EXPECT_EQ(error->value("message", ""), c.message);
        }
        EXPECT_FALSE(error->value("message", "").empty());
        // Nothing may follow the error but the close. Reading on is also what lets the client see
        // the close frame, so it comes before the checks of closed().
        EXPECT_FALSE(client->read().has_value());
        ASSERT_TRUE(client->closed().has_value());
        EXPECT_EQ(client->closed()->code, c.code);
        EXPECT_EQ(client->closed()->reason, c.reason);
    }
    // After the whole list no attempt has left an entry, and none of the participants of the main
    // call was marked as connected on the way to a refusal.
    EXPECT_EQ(registry->count(), 0u);
    for (const auto& id : {call.operator_id, call.client_id, observer_id, muted_id}) {
        EXPECT_FALSE(is_connected(call, id)) << id;
    }
}

// The two directions of a phone call: the operator's connection only sends sound and the client's
// only receives it. The flags in connection.ready tell the desktop which is which.
TEST_F(AudioWebSocket, OperatorAudioGoesToTheBridgeAndTheBridgeSpeechToTheClientConnection) {
    const auto call = phone_call();
    const auto bridge = bridges.wait_for_bridge();
    // Fatal and placed before the connections, because audio input and playback are reported as
    // enabled here on account of the running bridge.
    ASSERT_TRUE(bridge && bridge->started());

    const auto op = connect(call.id, call.operator_id, operator_token);
    const Json op_ready = ready(op);
    EXPECT_EQ(keys_of_json(op_ready), (std::vector<std::string>{
        "type", "call_id", "participant_id", "participant_role", "source_language_code", "default_audio_format",
        "max_turn_size_bytes", "audio_processing_configured", "partial_transcription_configured",
        "partial_translation_configured", "incremental_translation_enabled", "server_managed_phone_audio",
        "audio_input_enabled", "websocket_tts_enabled", "realtime_transcription_connected",
        "streaming_tts_configured", "server_barge_in_enabled"}));
    EXPECT_EQ(op_ready["type"], "connection.ready");
    EXPECT_EQ(op_ready["call_id"], call.id);
    EXPECT_EQ(op_ready["participant_id"], call.operator_id);
    EXPECT_EQ(op_ready["participant_role"], "operator");
    EXPECT_EQ(op_ready["source_language_code"], "ru");
    EXPECT_EQ(op_ready["default_audio_format"], "webm");
    // 26214400 bytes are 25 * 1024 * 1024, so 25 MiB.
    EXPECT_EQ(op_ready["max_turn_size_bytes"], 26214400);
    EXPECT_EQ(op_ready["audio_processing_configured"], true);
    EXPECT_EQ(op_ready["incremental_translation_enabled"], false);
    EXPECT_EQ(op_ready["server_managed_phone_audio"], true);
    EXPECT_EQ(op_ready["audio_input_enabled"], true);
    EXPECT_EQ(op_ready["websocket_tts_enabled"], false);
    EXPECT_EQ(op_ready["realtime_transcription_connected"], false);
    EXPECT_EQ(op_ready["server_barge_in_enabled"], true);

    // The supervisor of the same company may open this connection although the call belongs to the
    // operator; another operator may not, as the refusal list shows.
    const auto client = connect(call.id, call.client_id, supervisor_token);
    const Json client_ready = ready(client);
    EXPECT_EQ(client_ready["participant_role"], "client");
    EXPECT_EQ(client_ready["source_language_code"], "de");
    EXPECT_EQ(client_ready["audio_input_enabled"], false);
    EXPECT_EQ(client_ready["websocket_tts_enabled"], true);
    // Sent right after connection.ready. Bridge speech is raw PCM at 16000 samples a second, so
    // 32000 bytes are one second.
    EXPECT_EQ(client->read_json(), (Json{{"type", "translation.audio.stream.start"},
                                         {"sample_rate", 16000},
                                         {"channels", 1},
                                         {"sample_width_bytes", 2},
                                         {"format", "pcm_s16le"}}));
    EXPECT_TRUE(is_connected(call, call.operator_id));
    EXPECT_TRUE(is_connected(call, call.client_id));
    EXPECT_EQ(registry->count(), 2u);

    // The operator's frames reach the bridge unchanged and in order; nothing is answered.
    op->send_binary(piece(1));
    op->send_binary(piece(2));
    // Waits for 1280 bytes, which is both frames of 640. Comparing the joined bytes shows that
    // nothing was altered, added or swapped.
    EXPECT_EQ(bridge->wait_for_operator_audio(1280), as_bytes(piece(1) + piece(2)));

    // Each piece of the bridge's speech: one chunk message, then its frame, in order.
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(bridge->play_to_desktop(as_bytes(piece(n))));
    for (int n = 1; n <= 3; ++n) {
        // The whole object is compared: a chunk message carries nothing but its type, so the frame
        // after it has to be matched by position alone.
        EXPECT_EQ(client->read_json(), (Json{{"type", "translation.audio.chunk"}}));
        const auto frame = client->read();
        ASSERT_TRUE(frame && frame->binary);
        EXPECT_EQ(frame->data, piece(n));
    }
    // The client's frames and the operator's speech to nobody: dropped without reply.
    client->send_binary(piece(9));
    client->send_text("ping");
    // Messages of one connection are handled in order, so a reply to the frame would come before
    // this pong. The same holds for the operator's connection below, whose two frames would
    // otherwise have left replies waiting.
    EXPECT_EQ(client->read_json(), (Json{{"type", "pong"}}));
    op->send_text("ping");
    EXPECT_EQ(op->read_json(), (Json{{"type", "pong"}}));
}

// A bridge that fails to start does not end the call or refuse the connections. Both sides are
// admitted, but neither can send or play sound.
TEST_F(AudioWebSocket, WithoutARunningBridgeBothPathsAreOffAndFramesAreDroppedWithOneLine) {
    // Has to be set before the call is placed, since the bridge is started along with the call.
    bridges.fail_starts("No translation today.");
    const auto call = phone_call();
    LogCapture log;
    const auto op = connect(call.id, call.operator_id, operator_token);
    const Json op_ready = ready(op);
    EXPECT_EQ(op_ready["audio_input_enabled"], false);
    EXPECT_EQ(op_ready["websocket_tts_enabled"], false);
    const auto client = connect(call.id, call.client_id, operator_token);
    const Json client_ready = ready(client);
    EXPECT_EQ(client_ready["audio_input_enabled"], false);
    EXPECT_EQ(client_ready["websocket_tts_enabled"], false);

    for (int n = 0; n < 3; ++n) op->send_binary(piece(n));
    op->send_text("ping");
    // The pong is the next message: no stream start, no reply to the frames.
    EXPECT_EQ(op->read_json(), (Json{{"type", "pong"}}));
    client->send_text("ping");
    // As the next message after connection.ready, the pong shows that a client without playback
    // gets no stream start either.
    EXPECT_EQ(client->read_json(), (Json{{"type", "pong"}}));
    const auto rejected = log.starting_with("[operator-audio-diag] pcm_rejected");
    // Three frames were dropped, but one line is written, so a sender that keeps talking does not
    // fill the log. The check is fatal because the line is indexed next.
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0], "[operator-audio-diag] pcm_rejected call=" + call.id +
                               " role=operator bridge_present=False chunk_bytes=640");
    op->close(1000);
    ASSERT_TRUE(log.wait_for("[operator-audio-diag] closed call=" + call.id + " role=operator", EVENT_WAIT));
    // A chunk count of -1 stands here for a connection without a bridge. With a running bridge
    // that got no audio the same line says 0, as the test of oversized frames shows.
    EXPECT_EQ(log.starting_with("[operator-audio-diag] closed")[0],
              "[operator-audio-diag] closed call=" + call.id + " role=operator pcm_chunks=-1 pcm_bytes=0");
}

// On a phone call the turn commands have no effect and no answer, whether sent as plain text or as
// JSON. ping and close work as plain text only; as JSON types they are refused. Both forms ignore
// case and outer spaces.
TEST_F(AudioWebSocket, TextCommandsAreAnsweredAndCloseEndsTheConnection) {
    const auto call = phone_call();
    const auto op = connect(call.id, call.operator_id, operator_token);
    ready(op);
    const std::string unsupported = "Supported messages: ping, stop, close, audio.turn.start and audio.turn.stop.";
    struct Case {
        std::string sent;
        Json answer;  // null: ignored without reply
    };
    const std::vector<Case> cases = {
        {"ping", Json{{"type", "pong"}}},
        {"  PiNg \n", Json{{"type", "pong"}}},
        {"stop", nullptr},
        {" Audio.Turn.Stop ", nullptr},
        {"audio.turn.start", nullptr},
        {R"({"type": " AUDIO.TURN.START ", "format": "pcm_s16le"})", nullptr},
        {R"({"type": "audio.turn.stop"})", nullptr},
        {"   ", Json{{"type", "error"}, {"error", "empty_text_message"}, {"message", "Text message cannot be empty."}}},
        {"hello", Json{{"type", "error"}, {"error", "unsupported_message"}, {"message", unsupported}}},
        {"[1, 2]",
         Json{{"type", "error"}, {"error", "invalid_message"}, {"message", "JSON message must contain an object."}}},
        {R"({"type": "ping"})",
         Json{{"type", "error"}, {"error", "unsupported_message"}, {"message", "Unsupported JSON message type."}}},
        {R"({"type": "close"})",
         Json{{"type", "error"}, {"error", "unsupported_message"}, {"message", "Unsupported JSON message type."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        // The cases share one connection, so each answer also shows that the input before it did
        // not end the connection or leave a reply behind.
        op->send_text(c.sent);
        if (c.answer.is_null()) {
            // Whatever came of it would arrive before the answer to this ping.
            op->send_text("ping");
            EXPECT_EQ(op->read_json(), (Json{{"type", "pong"}}));
        } else {
            EXPECT_EQ(op->read_json(), c.answer);
        }
    }

    op->send_text(" Close ");
    EXPECT_EQ(op->read_json(), (Json{{"type", "connection.closing"}}));
    // The server closes the connection itself after the closing message. The client reads until
    // there is nothing left and then finds the close frame.
    EXPECT_FALSE(op->read().has_value());
    ASSERT_TRUE(op->closed().has_value());
    // The registry and the participant are cleaned up on the server after the close frame was
    // sent, so both are awaited together.
    EXPECT_TRUE(eventually([&] { return registry->count() == 0 && !is_connected(call, call.operator_id); }, EVENT_WAIT));
}

// A participant has one connection at a time. The risk is in the order: the older connection's
// teardown runs after the newer one has been set up, and must remove neither its registration, nor
// its playback handler, nor the participant's connected state.
TEST_F(AudioWebSocket, ANewerConnectionReplacesTheOlderOneAndKeepsTheParticipantAndThePlayback) {
    const auto call = phone_call();
    const auto bridge = bridges.wait_for_bridge();
    const auto first = connect(call.id, call.client_id, operator_token);
    ready(first);
    first->read_json();  // stream start
    const auto first_token = bridge->desktop_token();
    // The token names the handler installed on the bridge, and 0 means none. Without a real first
    // token the comparison after the replacement would prove nothing.
    ASSERT_NE(first_token, 0u);

    // Begun after the first connection is up, so the first "closed" line it catches is that
    // connection's teardown.
    LogCapture log;
    const auto second = connect(call.id, call.client_id, operator_token);
    ready(second);
    EXPECT_EQ(second->read_json().value_or(Json())["type"], "translation.audio.stream.start");
    // The replaced connection gets no error message before it ends; the close frame with 4001
    // alone tells the desktop why.
    EXPECT_FALSE(first->read().has_value());
    ASSERT_TRUE(first->closed().has_value());
    EXPECT_EQ(first->closed()->code, 4001);
    EXPECT_EQ(first->closed()->reason, "Participant connected from another session.");

    // The older teardown has run: the participant stays connected, the newer handler installed.
    ASSERT_TRUE(log.wait_for("[operator-audio-diag] closed call=" + call.id, EVENT_WAIT));
    EXPECT_TRUE(is_connected(call, call.client_id));
    // Different from the first token and not 0: the newer handler was installed, and the late
    // teardown of the older connection did not take it away.
    EXPECT_NE(bridge->desktop_token(), first_token);
    EXPECT_NE(bridge->desktop_token(), 0u);
    EXPECT_EQ(registry->count(), 1u);
    ASSERT_TRUE(bridge->play_to_desktop(as_bytes(piece(7))));
    // Playing a piece shows that the handler really leads to the newer connection, which the token
    // alone could not.
    EXPECT_EQ(second->read_json(), (Json{{"type", "translation.audio.chunk"}}));
    EXPECT_EQ(second->read().value_or(WebSocketTestClient::Message{}).data, piece(7));

    // A piece the bridge hands to the old handler after its removal is dropped, not sent anywhere.
    second->close(1000);
    // No connection is left to take over this time, so closing must clear the handler, the
    // participant's state and the registry.
    ASSERT_TRUE(bridge->wait_for_desktop_token(0));
    EXPECT_TRUE(eventually([&] { return !is_connected(call, call.client_id) && registry->count() == 0; }, EVENT_WAIT));
}

TEST_F(AudioWebSocket, APieceArrivingAfterTheTeardownIsDropped) {
    const auto call = phone_call();
    const auto bridge = bridges.wait_for_bridge();
    const auto client = connect(call.id, call.client_id, operator_token);
    ready(client);
    client->read_json();
    // The bridge thread took the handler just before the connection ended.
    const auto late_handler = bridge->desktop_handler();
    // A copy of the handler, which stays callable after the bridge has given it up. Calling it
    // later reproduces a bridge thread that had already picked it up.
    ASSERT_TRUE(late_handler);
    client->close(1000);
    // Waits until the handler is really gone from the bridge. Calling the copy earlier would
    // merely be normal playback.
    ASSERT_TRUE(bridge->wait_for_desktop_token(0));
    // Must neither crash nor throw although the connection it was made for has ended.
    late_handler(as_bytes(piece(3)));
    // A newer connection hears nothing of it.
    const auto again = connect(call.id, call.client_id, operator_token);
    ready(again);
    again->read_json();
    // Had the late piece been kept for the participant, its chunk message would arrive before this
    // pong.
    again->send_text("ping");
    EXPECT_EQ(again->read_json(), (Json{{"type", "pong"}}));
}

// A frame larger than the route takes (above one second of operator audio, or text beyond a short
// command) ends the connection with 1009 on its header: it is neither read into memory nor parsed,
// and never reaches the bridge.
TEST_F(AudioWebSocket, AFrameOverTheRoutesLimitEndsTheConnectionBeforeItIsRead) {
    // One second is 16000 samples of 2 bytes, so 32000 bytes, and 32001 is the smallest frame
    // above it. The text is a valid command padded with 1024 characters, so its size and not its
    // meaning is what ends the connection.
    const std::vector<std::pair<std::string, std::function<void(WebSocketTestClient&)>>> oversized = {
        {"operator audio", [](WebSocketTestClient& op) { op.send_binary(std::string(32001, '\x01')); }},
        {"text", [](WebSocketTestClient& op) {
             op.send_text(Json{{"type", "audio.turn.start"}, {"pad", std::string(1024, 'x')}}.dump());
         }}};
    // A new call and a new log capture for each kind, since the first connection is closed and its
    // lines must not be counted for the second.
    for (const auto& [kind, send] : oversized) {
        SCOPED_TRACE(kind);
        const auto call = phone_call();
        LogCapture log;
        const auto op = connect(call.id, call.operator_id, operator_token);
        ready(op);
        send(*op);
        // No error message comes before the close, in contrast to the refusals at admission.
        EXPECT_FALSE(op->read().has_value());
        ASSERT_TRUE(op->closed().has_value());
        EXPECT_EQ(op->closed()->code, 1009);
        ASSERT_TRUE(log.wait_for("[operator-audio-diag] closed", EVENT_WAIT));
        EXPECT_EQ(log.count("[operator-audio-diag] submit_error"), 0u);
        // Zero chunks and zero bytes, so the refused frame was not counted as received. The last
        // line with this prefix is taken because other diagnostic lines may come before it.
        EXPECT_EQ(log.starting_with("[operator-audio-diag]").back(),
                  "[operator-audio-diag] closed call=" + call.id + " role=operator pcm_chunks=0 pcm_bytes=0");
        EXPECT_TRUE(eventually([&] { return !is_connected(call, call.operator_id); }, EVENT_WAIT));
    }
}

TEST_F(AudioWebSocket, AConnectionTheServerEndsDisconnectsItsParticipantAtOnce) {
    // The client reads nothing after the end, so it never answers the server's close frame.
    struct Case {
        // Two ways in which the server and not the client ends the connection: at the client's
        // request, and because of a frame over the limit.
        const char* name;
        std::function<void(WebSocketTestClient&)> end;
    };
    // 32002 bytes are over the limit of 32000 but still whole 16-bit samples, so the size is the
    // only thing wrong with the frame.
    const std::vector<Case> cases = {
        {"close", [](WebSocketTestClient& op) {
             op.send_text("close");
             EXPECT_EQ(op.read_json(), (Json{{"type", "connection.closing"}}));
         }},
        {"refused operator frame", [](WebSocketTestClient& op) { op.send_binary(std::string(32002, '\x01')); }},
    };
    HttpTestClient rest(server->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto call = phone_call();
        const auto op = connect(call.id, call.operator_id, operator_token);
        ready(op);
        c.end(*op);
        const std::string participant = "/api/v1/calls/" + call.id + "/participants/" + call.operator_id;
        // Asks through the REST route, as another user of the service would. Both the status and
        // the flag are tested, so an error answer does not pass for a disconnected participant.
        EXPECT_TRUE(eventually(
            [&] {
                const auto read = rest.get(participant, {{"Authorization", "Bearer " + operator_token}});
                return read.status == 200 && read.json()["is_connected"] == false;
            },
            EVENT_WAIT));
        EXPECT_EQ(registry->count(), 0u);
        // The practical consequence of the state above: the participant can be removed right after
        // its connection ended, with no need for the client to finish the close.
        const auto removed = rest.request("DELETE", participant, "", {{"Authorization", "Bearer " + operator_token}});
        EXPECT_EQ(removed.status, 200) << removed.body;
    }
}

// The error message and the close frame that end a connection the server ends.
void expect_ended_with(WebSocketTestClient& client, const Json& error, std::uint16_t code, const std::string& reason) {
    // The order is fixed: the error message, then the end of the stream, then the close frame. A
    // fatal check in here leaves just this helper, and the calling test goes on.
    EXPECT_EQ(client.read_json(), error);
    EXPECT_FALSE(client.read().has_value());
    ASSERT_TRUE(client.closed().has_value());
    EXPECT_EQ(client.closed()->code, code);
    EXPECT_EQ(client.closed()->reason, reason);
}

// Ending the call through the service reaches the open sockets without a request from them. Both
// participants get the same error and close code, and what they get depends on how the call ended.
TEST_F(AudioWebSocket, ACallThatEndsClosesEveryConnectionOfIt) {
    struct Case {
        const char* name;
        std::function<void(CallApplicationService&, const std::string&)> end;
        std::uint16_t code;
        // Null for the deleted call, because its message contains the call's id, which is known
        // only once the loop has placed the call.
        Json error;
        std::string reason;
    };
    const Json finished = {{"type", "error"}, {"error", "call_not_active"}, {"message", "Call has already finished."}};
    // A call that completes and one that fails look the same to the desktop: 4009 and "finished".
    // A deleted call is no longer there to be asked and gives 4004.
    const std::vector<Case> cases = {
        {"completed", [](CallApplicationService& s, const std::string& id) { s.complete_call(id); }, 4009, finished,
         "Call is not active."},
        {"failed", [](CallApplicationService& s, const std::string& id) { s.fail_call(id, "Line dropped."); }, 4009,
         finished, "Call is not active."},
        {"deleted while running", [](CallApplicationService& s, const std::string& id) { s.remove_call(id, false); },
         4004, nullptr, "Call was not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [call, op, client] = connect_both(operator_token);
        c.end(*service, call.id);
        // Builds the message with the id of the call for the deleted case, and takes the error
        // from the table for the others.
        const Json error = c.error.is_null() ? Json{{"type", "error"},
                                                    {"error", "call_not_found"},
                                                    {"message", "Call session was not found: " + call.id + "."}}
                                             : c.error;
        expect_ended_with(*op, error, c.code, c.reason);
        expect_ended_with(*client, error, c.code, c.reason);
        // Checked without waiting, so the entries must be gone by the time the clients have seen
        // their close frames.
        EXPECT_EQ(registry->count(), 0u);
    }
}

// A token stays valid after its account has changed, so an open connection is checked again at
// intervals. A lost account ends its own connection alone; a suspended or archived company ends
// those of its whole staff.
TEST_F(AudioWebSocket, AnAccountThatNoLongerStandsLosesItsConnections) {
    // A copy taken before anything is changed. The changes and the restoring are all made from it,
    // so they do not build on one another.
    const auto op_account = *accounts->get_by_id(operator_account_id);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        std::string message;
    };
    // Returns an action for the table. It captures copies, since it runs long after this call has
    // returned. The company, email and name stay as they were, and just the role and the status
    // vary.
    const auto with = [&](AuthAccountRole role, domain::AuthAccountStatus status) {
        return [this, op_account, role, status] {
            accounts->update(op_account.update_platform_identity(company_id, op_account.email(),
                                                                 op_account.display_name(), role, status));
        };
    };
    const auto company_status = [this](domain::CompanyStatus status) {
        return [this, status] {
            // Reads the stored company again when the action runs, so the undo starts from the
            // suspended or archived record and changes its status alone.
            domain::Company::Fields fields = companies->get_by_id(company_id)->fields();
            fields.status = status;
            companies->update(domain::Company(fields));
        };
    };
    // The state that the operator's token was made for. The next case needs it back before it can
    // connect.
    const auto restore = with(AuthAccountRole::OPERATOR, domain::AuthAccountStatus::ACTIVE);
    const std::vector<Case> cases = {
        {"archived", with(AuthAccountRole::OPERATOR, domain::AuthAccountStatus::ARCHIVED), restore,
         "Authentication account is not active."},
        {"suspended", with(AuthAccountRole::OPERATOR, domain::AuthAccountStatus::SUSPENDED), restore,
         "Authentication account is not active."},
        {"role changed", with(AuthAccountRole::SUPERVISOR, domain::AuthAccountStatus::ACTIVE), restore,
         "Authentication account has changed."},
        {"company suspended", company_status(domain::CompanyStatus::SUSPENDED),
         company_status(domain::CompanyStatus::ACTIVE), "Company is not active."},
        {"company archived", company_status(domain::CompanyStatus::ARCHIVED),
         company_status(domain::CompanyStatus::ACTIVE), "Company is not active."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client participant's connection is another account's, which stays.
        const auto [call, op, client] = connect_both(supervisor_token);
        // Nothing is sent on the connection after this. The repeated check, every 20 ms here, has
        // to find the change by itself.
        c.change();
        expect_ended_with(*op, Json{{"type", "error"}, {"error", "authentication_failed"}, {"message", c.message}},
                          4003, c.message);
        // True for the names that do not begin with "company". There the supervisor's connection
        // must live on; in the company cases it loses its standing as well, so it is not asked.
        if (std::string(c.name).rfind("company", 0) != 0) {
            client->send_text("ping");
            EXPECT_EQ(client->read_json(), (Json{{"type", "pong"}}));
            EXPECT_TRUE(is_connected(call, call.client_id));
        }
        EXPECT_FALSE(is_connected(call, call.operator_id));
        // Undone before the next case connects with the same token. The call is then completed,
        // which also ends a client connection that is still open.
        c.undo();
        service->complete_call(call.id);
    }
}

// Pacing works like an allowance in seconds of sound that refills with time. The manual clock does
// not move in this test, so nothing refills and the numbers of accepted and dropped frames are
// exact.
TEST_F(AudioWebSocket, OperatorAudioFarAheadOfRealTimeIsDroppedThenEndsTheConnection) {
    const auto call = phone_call();
    const auto bridge = bridges.wait_for_bridge();
    LogCapture log;
    const auto op = connect(call.id, call.operator_id, operator_token);
    ready(op);
    // Recorded audio pushed at once: 1.5 s of burst reach the bridge, 3 s more are dropped, and the
    // sender is then cut off; the frames after that are never read.
    for (int n = 0; n < 400; ++n) op->send_binary(piece(n));
    // No error message is sent; the next thing the sender sees is the close with 1008.
    EXPECT_FALSE(op->read().has_value());
    ASSERT_TRUE(op->closed().has_value());
    EXPECT_EQ(op->closed()->code, 1008);
    EXPECT_EQ(op->closed()->reason, "Operator audio runs ahead of real time.");
    // At 32000 bytes a second, 1.5 s are 48000 bytes, which is 75 frames of 640.
    EXPECT_EQ(bridge->wait_for_operator_audio(48000).size(), 48000u);
    ASSERT_TRUE(log.wait_for("[operator-audio-diag] closed call=" + call.id, EVENT_WAIT));
    // One report of the drops within the second, not one per frame.
    const auto paced = log.starting_with("[operator-audio-diag] paced");
    // The prefix matches both the "paced" and the "paced_close" line, hence two: one for the first
    // dropped frame and one for the end. The frames dropped in between are not reported singly.
    ASSERT_EQ(paced.size(), 2u);
    EXPECT_EQ(paced[0], "[operator-audio-diag] paced call=" + call.id + " dropped_chunks=1 dropped_bytes=640");
    // 3 s of sound are 96000 bytes or 150 frames. Together with the 75 accepted ones the
    // connection ends after 225 of the 400 frames sent.
    EXPECT_EQ(paced[1],
              "[operator-audio-diag] paced_close call=" + call.id + " dropped_chunks=150 dropped_bytes=96000");
    EXPECT_EQ(log.starting_with("[operator-audio-diag] closed")[0],
              "[operator-audio-diag] closed call=" + call.id + " role=operator pcm_chunks=75 pcm_bytes=48000");
    EXPECT_FALSE(is_connected(call, call.operator_id));
}

// The manual clock stands still, so no piece grows old in this test. What is dropped here is
// dropped because the queue for a slow client is limited, and the oldest pieces go first.
TEST_F(AudioWebSocket, AClientThatStopsReadingLosesOldPiecesOnly) {
    const auto [call, bridge, client] = playback_client();
    // Far more than the socket buffers hold, while the client reads nothing.
    constexpr int PIECES = 1500;
    // 1500 pieces of 32000 bytes are 48 MB, one second of sound each. The bridge must be able to
    // hand them over although the client takes none; the loop would hang if it had to wait for the
    // socket.
    for (int n = 1; n <= PIECES; ++n) bridge->play_to_desktop(as_bytes(piece(n, 32000)));
    client->send_text("ping");
    std::vector<int> received;
    bool pong = false;
    int after_pong = 0;
    // Runs until the newest piece arrives, which therefore must survive the dropping. Its number
    // is read from the frame, so gaps in the sequence do no harm.
    while (received.empty() || received.back() != PIECES) {
        const auto message = client->read();
        // Fatal, since a connection that ended would otherwise leave the loop running for ever.
        ASSERT_TRUE(message.has_value()) << "the newest piece never came; got " << received.size();
        if (message->binary) {
            received.push_back(piece_number(message->data));
            if (pong) ++after_pong;
        } else if (Json::parse(message->data) == Json{{"type", "pong"}}) {
            pong = true;
        }
    }
    EXPECT_TRUE(pong);
    // Pieces stay in order; old ones were dropped; what waited when the client asked is the queue.
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    // Fewer pieces than were played, so some really were dropped and the sorted order above is not
    // just that of a complete delivery.
    EXPECT_LT(received.size(), static_cast<std::size_t>(PIECES));
    // The pong overtakes the waiting speech, so the pieces after it are those that were still
    // queued. Their number bounds the queue; the pieces before it were already on their way
    // through the socket.
    EXPECT_LE(after_pong, 49);
}

// The counterpart of the test above: here the clock moves, and the age of the speech decides. A
// listener who comes back should hear what is said now and not the sentences he missed.
TEST_F(AudioWebSocket, ADesktopThatResumesReadingHearsCurrentSpeechNotTheBacklog) {
    const auto [call, bridge, client] = playback_client();
    LogCapture log;
    // The desktop stalls while far more speech comes than the socket buffers hold.
    constexpr int PIECES = 1500;
    for (int n = 1; n <= PIECES; ++n) bridge->play_to_desktop(as_bytes(piece(n, 32000)));
    // A second later everything still waiting is old; then new speech comes.
    clock.advance(1.0);
    // The number 2000 lies outside the 1 to 1500 of the backlog, so the new piece cannot be
    // mistaken for an old one. It is queued after the clock moved and so has no age.
    ASSERT_TRUE(bridge->play_to_desktop(as_bytes(piece(2000, 32000))));
    // The pong leaves behind what the socket already holds and before the queue.
    client->send_text("ping");
    std::vector<int> after_pong;
    bool pong = false;
    // Ends with the new piece. Pieces before the pong are not collected, because they had left the
    // queue for the socket and could no longer be dropped.
    while (after_pong.empty() || after_pong.back() != 2000) {
        const auto message = client->read();
        ASSERT_TRUE(message.has_value()) << "the new speech never came";
        if (!message->binary) {
            pong = pong || Json::parse(message->data) == Json{{"type", "pong"}};
        } else if (pong) {
            after_pong.push_back(piece_number(message->data));
        }
    }
    // Nothing of the queued backlog: it was older than half a second when its turn came.
    EXPECT_EQ(after_pong, std::vector<int>{2000});
    // The dropping is also logged as stale playback, which confirms that age was the reason and
    // not the limit of the queue.
    ASSERT_TRUE(log.wait_for("[operator-audio-diag] playback_stale call=" + call.id, EVENT_WAIT));
}

TEST_F(AudioWebSocket, ConnectionsWaitingForStartingBridgesLeaveTheRestRoutesFree) {
    // Must come before the calls are placed, so that every bridge stops in the middle of its
    // start.
    bridges.hold_starts();
    // Far more waiting connections than the server has workers.
    constexpr std::size_t CALLS = 10;
    std::vector<Json> calls;
    for (std::size_t n = 0; n < CALLS; ++n) {
        // The numbers end in 100 to 109, so each call goes to a number of its own.
        const auto placed = service->create_outbound_call(outbound("+421 900 123 " + std::to_string(100 + n)));
        // Each bridge is seen to be starting before the next call is placed, so its index matches
        // that of the call.
        ASSERT_TRUE(bridges.wait_for_bridge(n)->wait_until_starting());
        calls.push_back(service->get_call(placed.call_id()).to_dict());
    }
    LogCapture log;
    std::vector<Client> clients;
    for (const auto& call : calls) {
        const std::string id = call["call_id"];
        clients.push_back(connect(id, call["metadata"]["client_participant_id"], operator_token));
        // Without this the request below might be sent while some of the connections had not begun
        // to wait, and would then prove nothing about busy workers.
        ASSERT_TRUE(log.wait_for("[sip-ai-bridge] waiting for the bridge to start call=" + id, EVENT_WAIT));
    }
    // Answered while every one of them still waits.
    HttpTestClient rest(server->port());
    const std::string first = calls[0]["call_id"];
    // Would get no answer if the waiting connections held the workers, because no bridge finishes
    // its start before this request has returned.
    const auto read = rest.get("/api/v1/calls/" + first, {{"Authorization", "Bearer " + operator_token}});
    EXPECT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.json()["call_id"], first);

    // Released only after the REST answer was checked. Each waiting connection must then be
    // admitted with playback on, as if the bridge had been running from the beginning.
    for (std::size_t n = 0; n < CALLS; ++n) bridges.wait_for_bridge(n)->let_start_finish();
    for (const auto& client : clients) {
        EXPECT_EQ(ready(client)["websocket_tts_enabled"], true);
        EXPECT_EQ(client->read_json().value_or(Json())["type"], "translation.audio.stream.start");
    }
}

TEST_F(AudioWebSocket, AConnectionWhileTheBridgeStartsWaitsForIt) {
    bridges.hold_starts();
    const auto placed = service->create_outbound_call(outbound());
    const auto bridge = bridges.wait_for_bridge();
    ASSERT_TRUE(bridge->wait_until_starting());
    const auto call = service->get_call(placed.call_id()).to_dict();
    // The call is already active while its bridge is still starting, so the state of the call does
    // not tell whether sound can flow.
    ASSERT_EQ(call["state"], "active");
    LogCapture log;
    const auto client = connect(call["call_id"], call["metadata"]["client_participant_id"], operator_token);
    // The start ends only once the connection waits for it.
    ASSERT_TRUE(log.wait_for("[sip-ai-bridge] waiting for the bridge to start call=" + call["call_id"].get<std::string>(),
                             EVENT_WAIT));
    bridge->let_start_finish();
    const Json client_ready = ready(client);
    // True shows that the connection waited for the bridge. Admitted too early, it would have been
    // told that playback is off, as with a bridge that failed to start.
    EXPECT_EQ(client_ready["websocket_tts_enabled"], true);
    EXPECT_EQ(client->read_json().value_or(Json())["type"], "translation.audio.stream.start");
}

TEST_F(AudioWebSocket, ACompanyAtItsShareOfConnectionsIsRefusedUntilOneCloses) {
    CallLimits limits;
    // Two places, which connect_both() fills. The limit is set before the connections are opened,
    // so both of them count against it.
    limits.max_audio_connections_per_company = 2;
    service->configure_limits(limits);
    const auto both = connect_both(operator_token);

    // Asks for a participant that is already connected. With a free place this would replace the
    // older connection; here the limit must refuse the newcomer before the older one is touched.
    // Another account of the same company is used, so the limit counts by company.
    const auto third = connect(both.call.id, both.call.operator_id, supervisor_token);
    const auto refusal = third->read_json().value_or(Json());
    EXPECT_EQ(refusal["error"], "connection_limit_reached");
    EXPECT_EQ(refusal["message"], "The company already holds its 2 open audio connections.");
    EXPECT_FALSE(third->read().has_value());
    ASSERT_TRUE(third->closed().has_value());
    // 1013 is the WebSocket code for trying again later, which fits a refusal that ends as soon as
    // a place is free.
    EXPECT_EQ(third->closed()->code, 1013);
    // The refused socket replaced nobody.
    EXPECT_TRUE(is_connected(both.call, both.call.operator_id));

    // A place comes back when a connection closes.
    both.client->close(1000);
    // The place is given back by the teardown on the server, after the client has closed, so the
    // next attempt has to wait for it.
    ASSERT_TRUE(eventually([&] { return !is_connected(both.call, both.call.client_id); }, EVENT_WAIT));
    const auto again = connect(both.call.id, both.call.client_id, supervisor_token);
    // Admission itself is the check: with the limit still used up, the first message would be an
    // error instead.
    EXPECT_EQ(ready(again)["type"], "connection.ready");
}

}  // namespace
