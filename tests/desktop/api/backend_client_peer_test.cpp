// The REST client against a scripted loopback peer: the answers and failures a real server never
// gives, and what exactly goes on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "desktop/api/backend_client.hpp"
#include "desktop/api/payload_reader.hpp"
#include "desktop/net/http_exchange.hpp"
#include "tests/desktop/api/api_expectations.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scripted_http_peer.hpp"
#include "tests/support/test_certificates.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// A complete company record, used both as a whole reply and as an element spliced into lists.
const std::string COMPANY = R"({"company_id": "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41", "name": "Acme", "legal_name": null,
  "email": "office@acme.test", "status": "active", "license_type": "trial",
  "created_at": "2026-03-01T09:30:00+00:00", "updated_at": "2026-03-01T09:30:00+00:00"})";
// A call with only these three keys is enough for the client to build its CallDto.
const std::string CALL = R"({"call_id": "9d8c7b6a-5f4e-4d3c-b2a1-0f9e8d7c6b5a", "state": "active",
  "created_at": "2026-03-01T09:30:00+00:00"})";
// The same id as in CALL, so a test can ask for SOME_ID and check that the reply was really read.
const Uuid SOME_ID = Uuid::parse("9d8c7b6a-5f4e-4d3c-b2a1-0f9e8d7c6b5a");

}  // namespace

// Surrounding whitespace goes from both the address and the token, and every slash at the end of
// the address goes too, so that routes can be appended with a single slash. A token of blanks
// alone counts as no token, in the constructor as in set_access_token.
TEST(BackendClientConstruction, NormalisesItsSettings) {
    const BackendClient client("  http://127.0.0.1:9/prefix//  ", 2.5, "  token-1 ");
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:9/prefix");
    EXPECT_EQ(client.access_token(), "token-1");
    EXPECT_TRUE(client.is_authenticated());
    EXPECT_FALSE(BackendClient("http://h", 5.0, "   ").is_authenticated());

    BackendClient changing("http://h");
    EXPECT_EQ(changing.timeout_seconds(), BackendClient::DEFAULT_TIMEOUT_SECONDS);
    changing.set_access_token(" t ");
    EXPECT_EQ(changing.access_token(), "t");
    changing.set_access_token(std::nullopt);
    EXPECT_FALSE(changing.is_authenticated());

    // The third text is not blank as given. It becomes empty once the blanks and the trailing
    // slash are removed, so the check has to run on the normalised address.
    for (const char* blank : {"", "   ", " / "}) {
        try {
            // The braces matter: with parentheses this statement would declare a new variable
            // named blank instead of constructing a client from it.
            BackendClient{blank};
            ADD_FAILURE() << "accepted '" << blank << "'";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "base_url cannot be empty.");
        }
    }
    // Zero is refused along with negative values.
    for (double timeout : {0.0, -1.0}) {
        try {
            BackendClient("http://h", timeout);
            ADD_FAILURE() << "accepted " << timeout;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "timeout_seconds must be greater than zero.");
        }
    }
}

TEST(BackendClientWire, KeepsThePathPrefixAndSendsTheTokenOnlyWhereItBelongs) {
    // One scripted answer serves all three requests below. An empty items list suits both the user
    // and the company listing.
    ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": [], "total": 0})")});
    // The blanks and the final slash must go while /prefix stays, so the route lands at
    // /prefix/api/users.
    BackendClient client(" " + peer.base_url("/prefix/") + " ", 5.0, "token-1");
    client.list_platform_users(SOME_ID);
    auto request = peer.last_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/prefix/api/users?company_id=" + SOME_ID.to_string());
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("Accept"), "application/json");

    // Without a company the query string is left out altogether, not sent with an empty value.
    client.list_platform_users();
    EXPECT_EQ(peer.last_request().target, "/prefix/api/users");

    // A blank token removes the header itself, so no bare "Bearer " goes out.
    client.set_access_token("   ");
    client.list_companies();
    EXPECT_EQ(peer.last_request().header("Authorization"), std::nullopt);
}

TEST(BackendClientWire, CompanySignUpNeverCarriesTheToken) {
    const std::string reply = R"({"access_token": "new", "token_type": "bearer", "company": )" + COMPANY +
                              R"(, "administrator": {"user_id": "0b6e8f7d-2a4c-4d1e-8f3a-6c5b4a392817",
      "company_id": "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41", "name": "Ann", "email": "ann@acme.test",
      "role": "company_administrator", "status": "active", "created_at": "2026-03-01T09:30:00Z",
      "updated_at": "2026-03-01T09:30:00Z"}, "account": {"account_id": "c3d2e1f0-a9b8-4c7d-9e6f-5a4b3c2d1e0f",
      "platform_user_id": "0b6e8f7d-2a4c-4d1e-8f3a-6c5b4a392817", "company_id": "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41",
      "email": "ann@acme.test", "display_name": "Ann", "role": "company_administrator", "status": "active"}})";
    ScriptedHttpPeer peer({PeerAction::json(201, reply)});
    // The client holds a token on purpose: with none set, the missing Authorization header below
    // would prove nothing.
    BackendClient client(peer.base_url(), 5.0, "old-token");
    // The password has blanks at both ends and must arrive with them, unlike the address and
    // token, which the client trims.
    const auto result = client.register_company(RegisterCompanyData{"Acme", std::nullopt, "office@acme.test", "Ann",
                                                                    "ann@acme.test", " Pass word 1 "});
    EXPECT_EQ(result.access_token, "new");
    const auto request = peer.last_request();
    EXPECT_EQ(request.target, "/api/company-registration");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is compared as text, which fixes the key order and the compact spacing as well as
    // the values. The absent legal name is sent as an explicit null.
    EXPECT_EQ(request.body, R"({"company_name":"Acme","company_legal_name":null,"company_email":"office@acme.test",)"
                            R"("administrator_name":"Ann","administrator_email":"ann@acme.test",)"
                            R"("administrator_password":" Pass word 1 "})");
}

TEST(BackendClientWire, RequestBodiesCarryTheirKeysInOrder) {
    ScriptedHttpPeer peer({PeerAction::json(200, "{}")});
    BackendClient client(peer.base_url(), 5.0, "t");
    // Runs one operation and returns its method, target and body joined by blanks, so a single
    // comparison covers the whole request. Only MissingKeyError is swallowed, the error that an
    // empty reply object causes in the record reader; anything else escapes and fails the test.
    auto body_of = [&](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const MissingKeyError&) {
            // The peer's empty object is no record; only the request matters here.
        }
        const auto request = peer.last_request();
        return request.method + " " + request.target + " " + request.body;
    };
    EXPECT_EQ(body_of([&] {
                  // The two optional transports are independent: the registration transport is
                  // unset and sent as null while the call transport is sent as tcp. Enum values
                  // travel in lower case.
                  client.update_sip_provider(SOME_ID, UpdateSipProviderData{"Main", "sip.test", 5061, SipTransport::TLS,
                                                                            std::nullopt, SipTransport::TCP, "proxy",
                                                                            std::nullopt, false, SipProviderStatus::SUSPENDED});
              }),
              "PUT /api/sip/providers/" + SOME_ID.to_string() +
                  R"( {"name":"Main","host":"sip.test","port":5061,"transport":"tls","registration_transport":null,)"
                  R"("call_transport":"tcp","outbound_proxy":"proxy","realm":null,"registration_required":false,)"
                  R"("status":"suspended"})");
    EXPECT_EQ(body_of([&] {
                  // Seven fields give seven keys. Those left empty are sent as null rather than
                  // dropped.
                  client.update_sip_account(SOME_ID, UpdateSipAccountData{"Line", "alice", std::nullopt, "alice-from",
                                                                          std::nullopt, true, std::nullopt});
              }),
              "PUT /api/sip/accounts/" + SOME_ID.to_string() +
                  R"( {"name":"Line","username":"alice","secret":null,"auth_username":null,"from_user":"alice-from",)"
                  R"("outbound_caller_id":null,"registration_enabled":true})");
    // The secret is sent exactly as typed, blanks included.
    EXPECT_EQ(body_of([&] { client.change_sip_account_secret(SOME_ID, "  spaced secret "); }),
              "POST /api/sip/accounts/" + SOME_ID.to_string() + R"(/secret {"secret":"  spaced secret "})");
    EXPECT_EQ(body_of([&] {
                  client.update_platform_user(SOME_ID, UpdatePlatformUserData{SOME_ID, "Bob", "bob@acme.test",
                                                                              PlatformUserRole::SUPERVISOR,
                                                                              PlatformUserStatus::SUSPENDED});
              }),
              "PUT /api/users/" + SOME_ID.to_string() + R"( {"company_id":")" + SOME_ID.to_string() +
                  R"(","name":"Bob","email":"bob@acme.test","role":"supervisor","status":"suspended"})");
    // Archiving sends no body, so the expected text ends with the blank that body_of puts before
    // it.
    EXPECT_EQ(body_of([&] { client.archive_company(SOME_ID); }),
              "POST /api/companies/" + SOME_ID.to_string() + "/archive ");
}

TEST(BackendClientCalls, EveryCallOperationTakesItsRoute) {
    ScriptedHttpPeer peer({PeerAction::json(200, CALL)});
    BackendClient client(peer.base_url(), 5.0, "t");
    const std::string base = "/api/v1/calls/" + SOME_ID.to_string();
    // The operation returns a CallDto in every row, because each of these routes answers with the
    // call in its new state.
    struct Route {
        std::function<CallDto()> operation;
        std::string method, target, body;
    };
    // The actions on an existing call are POSTs without a body, except for DTMF, whose digit is
    // trimmed and put into upper case: " a " is sent as "A".
    const std::vector<Route> routes = {
        {[&] { return client.get_call(SOME_ID); }, "GET", base, ""},
        {[&] { return client.pause_call(SOME_ID); }, "POST", base + "/pause", ""},
        {[&] { return client.resume_call(SOME_ID); }, "POST", base + "/resume", ""},
        {[&] { return client.mute_call(SOME_ID); }, "POST", base + "/mute", ""},
        {[&] { return client.unmute_call(SOME_ID); }, "POST", base + "/unmute", ""},
        {[&] { return client.complete_call(SOME_ID); }, "POST", base + "/complete", ""},
        {[&] { return client.send_call_dtmf(SOME_ID, " a "); }, "POST", base + "/dtmf", R"({"digit":"A"})"},
        {[&] { return client.send_call_dtmf(SOME_ID, "#"); }, "POST", base + "/dtmf", R"({"digit":"#"})"},
        {[&] {
             // All four texts are trimmed at their ends only, so the blanks inside the phone
             // number stay. Metadata that was not given is sent as an empty object.
             return client.create_outbound_call(
                 CreateOutboundCallData(SOME_ID, " +421 900 000 001 ", " ru ", "de ", " realtime"));
         },
         "POST", "/api/v1/calls/outbound",
         R"({"sip_account_id":")" + SOME_ID.to_string() +
             R"(","remote_number":"+421 900 000 001","source_language":"ru","target_language":"de",)"
             R"("translation_mode":"realtime","metadata":{}})"},
        {[&] {
             // Metadata is passed through as given, even where one of its keys, translation_mode,
             // also stands at the top level.
             return client.create_outbound_call(CreateOutboundCallData(
                 SOME_ID, "100", "ru", "de", "classic", Json{{"source", "desktop-calls-page"}, {"translation_mode", "classic"}}));
         },
         "POST", "/api/v1/calls/outbound",
         R"({"sip_account_id":")" + SOME_ID.to_string() +
             R"(","remote_number":"100","source_language":"ru","target_language":"de","translation_mode":"classic",)"
             R"("metadata":{"source":"desktop-calls-page","translation_mode":"classic"}})"},
    };
    for (const auto& route : routes) {
        const CallDto call = route.operation();
        EXPECT_EQ(call.call_id, SOME_ID);
        // Read straight after the operation, since last_request reflects whichever request came
        // most recently.
        const auto request = peer.last_request();
        EXPECT_EQ(request.method + " " + request.target, route.method + " " + route.target);
        EXPECT_EQ(request.body, route.body) << route.target;
    }
}

TEST(BackendClientCalls, RefusesBadDigitsAndEmptySecretsBeforeAnyRequest) {
    ScriptedHttpPeer peer({PeerAction::json(200, CALL)});
    BackendClient client(peer.base_url(), 5.0, "t");
    // DTMF has the letters A to D, so E is refused in either case. AB and 11 consist of valid
    // digits but are more than one, and ä is a single letter made of two bytes.
    for (const char* digit : {"", "  ", "AB", "E", "e", "11", "ä", "+"}) {
        try {
            client.send_call_dtmf(SOME_ID, digit);
            ADD_FAILURE() << "sent '" << digit << "'";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported DTMF digit.");
        }
    }
    // Only the empty secret is tested here; blanks are part of a secret and are sent untouched.
    try {
        client.change_sip_account_secret(SOME_ID, "");
        ADD_FAILURE() << "sent an empty secret";
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "secret cannot be empty.");
    }
    // No connection at all shows that both checks run before the network is used, not that the
    // peer turned the requests down.
    EXPECT_EQ(peer.connections(), 0);
}

TEST(BackendClientReplies, RefusingStatusesGiveTheirTexts) {
    struct Case {
        // The whole scripted answer is kept, as the loop also reads the expected status out of its
        // bytes.
        PeerAction answer;
        std::string message;
    };
    // For 401 and 403 a fixed text replaces whatever the server says. Otherwise a trimmed detail
    // comes first, then message if the detail is blank, then a text naming the status. A 422 may
    // carry a list: the first entry with a msg is used, prefixed by the last element of its loc,
    // so body and email give "email: ...". An empty list gives a general text about failed
    // validation.
    const std::vector<Case> cases = {
        {PeerAction::json(401, R"({"detail": "Bearer access token is required."})"),
         "Сессия недействительна или истекла. Выполните вход повторно."},
        {PeerAction::json(403, R"({"detail": "Super Administrator access is required."})"),
         "У текущей учётной записи нет доступа к этой операции."},
        {PeerAction::json(409, R"({"error": "call_operation_error", "message": "Call could not be paused.", "path": "/x"})"),
         "Call could not be paused."},
        {PeerAction::json(404, R"({"detail": "  Company x was not found.  "})"), "Company x was not found."},
        {PeerAction::json(409, R"({"detail": "   ", "message": "From the message."})"), "From the message."},
        {PeerAction::answer(500, "Internal Server Error", "text/plain"), "Backend returned HTTP 500."},
        {PeerAction::answer(502, "<html><body>Bad gateway</body></html>", "text/html"), "Backend returned HTTP 502."},
        {PeerAction::json(422, R"({"detail": [{"loc": ["body"], "type": "x"}, {"loc": ["body", "email"], "msg": "value is not a valid email address"}]})"),
         "email: value is not a valid email address"},
        {PeerAction::json(422, R"({"detail": [3, {"msg": "Field required"}]})"), "Field required"},
        {PeerAction::json(422, R"({"detail": []})"), "Введённые данные не прошли проверку."},
        {PeerAction::json(400, R"(["detail"])"), "Backend returned HTTP 400."},
        {PeerAction::json(307, R"({"detail": "Moved to the new address."})"), "Moved to the new address."},
        {PeerAction::answer(307, "", "", {{"Location", "/api/elsewhere"}}), "Backend returned HTTP 307."},
    };
    for (const auto& c : cases) {
        // The second answer is a valid company. A client that followed the 307 would receive it
        // and succeed, so the test would notice.
        ScriptedHttpPeer peer({c.answer, PeerAction::json(200, COMPANY)});
        BackendClient client(peer.base_url(), 5.0, "t");
        // "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset
        // 9.
        const int status = std::stoi(c.answer.bytes.substr(9, 3));
        expect_api_error([&] { client.get_company(SOME_ID); }, c.message, status);
        EXPECT_EQ(peer.connections(), 1) << "a redirect must not be followed: " << c.message;
    }
}

TEST(BackendClientReplies, MalformedRepliesAreRefused) {
    struct Case {
        std::string body;
        // The client is a parameter because the loop builds a new one, with a new peer, for each
        // row.
        std::function<void(BackendClient&)> operation;
        std::string message;
    };
    // Each listing names its own subject in the error. list_calls differs from the others: it
    // expects a bare array, so an object with an items list, which is right for companies, is
    // refused there.
    const std::vector<Case> cases = {
        {"not json", [](BackendClient& c) { c.get_company(SOME_ID); }, "Backend returned invalid JSON."},
        {"[1, 2]", [](BackendClient& c) { c.get_company(SOME_ID); }, "Backend returned an invalid response."},
        {R"({"items": {}})", [](BackendClient& c) { c.list_companies(); }, "Companies response must contain an items list."},
        {R"({"items": 1})", [](BackendClient& c) { c.list_platform_users(); }, "Users response must contain an items list."},
        {R"({"items": "x"})", [](BackendClient& c) { c.list_sip_providers(SOME_ID); },
         "SIP providers response must contain an items list."},
        {R"({"items": null})", [](BackendClient& c) { c.list_sip_accounts(SOME_ID); },
         "SIP accounts response must contain an items list."},
        {R"({"items": {}})", [](BackendClient& c) { c.list_call_dial_options(); },
         "Dial options response must contain an items list."},
        {R"({"items": []})", [](BackendClient& c) { c.list_calls(); }, "Calls response must contain a list."},
        {"<html>", [](BackendClient& c) { c.list_calls(); }, "Backend returned invalid JSON."},
    };
    for (const auto& c : cases) {
        ScriptedHttpPeer peer({PeerAction::json(200, c.body)});
        BackendClient client(peer.base_url());
        // The peer answered 200, so the error carries no status: the fault lies in the body, not
        // in the HTTP exchange.
        expect_api_error([&] { c.operation(client); }, c.message, std::nullopt);
    }
}

TEST(BackendClientReplies, ListsSkipNonObjectsAndCountWhenTotalIsMissing) {
    {
        // The 7 is skipped, yet the total stays 12: when the server gives a total it is taken as
        // it is, not corrected to the number of items read.
        ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": [)" + COMPANY + R"(, 7], "total": 12})")});
        const auto list = BackendClient(peer.base_url()).list_companies();
        ASSERT_EQ(list.items.size(), 1u);
        EXPECT_EQ(list.items[0].name, "Acme");
        EXPECT_EQ(list.total, 12);
    }
    {
        // Without a total the records that were read are counted, so the skipped "x" does not add
        // to it: 2, not 3.
        ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": ["x", )" + COMPANY + "," + COMPANY + "]}")});
        EXPECT_EQ(BackendClient(peer.base_url()).list_companies().total, 2);
    }
    {
        // A missing items key gives an empty list, whereas items of the wrong type are an error,
        // as the malformed replies above show. A null total is treated like a missing one.
        ScriptedHttpPeer peer({PeerAction::json(200, R"({"total": null})")});
        const auto list = BackendClient(peer.base_url()).list_companies();
        EXPECT_TRUE(list.items.empty());
        EXPECT_EQ(list.total, 0);
    }
    {
        // The reply is a bare array and has no place for a total, so the total is the count of
        // objects kept.
        ScriptedHttpPeer peer({PeerAction::json(200, "[" + CALL + R"(, null, "x", )" + CALL + "]")});
        const auto calls = BackendClient(peer.base_url()).list_calls();
        // The client asks for a page the server answers whole, not for every call there is.
        EXPECT_EQ(peer.last_request().target, "/api/v1/calls?limit=200&offset=0");
        EXPECT_EQ(calls.items.size(), 2u);
        EXPECT_EQ(calls.total, 2);
    }
    {
        // Dial options come back as plain JSON objects, which is why an id such as "a", no valid
        // UUID, passes here. The total in the reply has no counterpart in the result.
        ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": [{"sip_account_id": "a", "is_registered": true}, 4], "total": 9})")});
        const auto options = BackendClient(peer.base_url()).list_call_dial_options();
        ASSERT_EQ(options.size(), 1u);
        EXPECT_EQ(options[0]["sip_account_id"], "a");
    }
}

TEST(BackendClientReplies, AnUnreadableRecordFailsTheWholeOperationWithTheReadersError) {
    // Skipping applies to elements that are no objects at all. The second element here is an
    // object with an unreadable id, and it must fail the listing instead of quietly shortening it.
    ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": [)" + COMPANY + R"(, {"company_id": "broken"}]})")});
    EXPECT_THROW(BackendClient(peer.base_url()).list_companies(), ValueError);
}

TEST(BackendClientTransport, ExchangeFailuresHaveTheirTexts) {
    {
        // The peer never answers, so the client's own limit of 0.3 seconds has to end the request.
        ScriptedHttpPeer silent({PeerAction::silence()});
        expect_api_error([&] { BackendClient(silent.base_url(), 0.3).list_companies(); }, "Backend request timed out.",
                         std::nullopt);
    }
    {
        // Nothing listens on this port, so the failure comes while connecting, before any request
        // exists.
        const int closed_port = free_loopback_tcp_port();
        expect_api_error(
            [&] { BackendClient("http://127.0.0.1:" + std::to_string(closed_port)).list_companies(); },
            "Cannot connect to Backend API.", std::nullopt);
    }
    {
        // The certificate is signed by no authority the client accepts. The failed handshake is
        // reported with the same text as a refused connection.
        ScriptedHttpPeer self_signed({PeerAction::json(200, COMPANY)},
                                     TestCertificateAuthority::instance().self_signed_certificate());
        expect_api_error([&] { BackendClient(self_signed.base_url()).get_company(SOME_ID); },
                         "Cannot connect to Backend API.", std::nullopt);
        // The error text alone would not show when the client gave up. The empty request list
        // proves it stopped before sending anything, token included.
        EXPECT_TRUE(self_signed.requests().empty()) << "a request went to an unverified server";
    }
    {
        // The connection is made and then closed without a reply, which gives a different text
        // from a connection that could not be made.
        ScriptedHttpPeer hangs_up({PeerAction::close_connection()});
        expect_api_error([&] { BackendClient(hangs_up.base_url()).list_companies(); }, "Backend request failed.",
                         std::nullopt);
    }
    {
        // The reply is well formed for another protocol; its first line is no HTTP status line, so
        // the exchange as a whole fails.
        ScriptedHttpPeer garbage({PeerAction::answer_raw("SIP/2.0 200 OK\r\n\r\n")});
        expect_api_error([&] { BackendClient(garbage.base_url()).list_companies(); }, "Backend request failed.",
                         std::nullopt);
    }
}

// What the program's exit does to a poll still waiting for its answer: the request fails at once
// instead of holding the thread (and with it the program's end) for ever.
TEST(BackendClientTransport, StoppingTheNetworkThreadFailsARequestInFlight) {
    // The peer holds its answer back until the gate is released, which keeps the request in flight
    // for as long as the test needs.
    auto gate = std::make_shared<PeerGate>();
    ScriptedHttpPeer peer({PeerAction::gated(gate, 200, CALL)});
    // The promise is shared, and the worker captures it and the address by value. If the worker
    // has to be detached below, it can still set the outcome after this function has returned.
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> ended = outcome->get_future();
    std::thread worker([outcome, url = peer.base_url()] {
        try {
            // If the long timeout were what ended the request, the text would be "Backend request
            // timed out." and not the one checked below.
            BackendClient(url, 600.0).get_call(SOME_ID);
            outcome->set_value("answered");
        } catch (const std::exception& e) {
            outcome->set_value(e.what());
        }
    });
    // Stopping makes sense only once the peer has the request. Before that the worker might not
    // have sent anything, and the stop would not meet a request in flight.
    ASSERT_TRUE(eventually([&] { return !peer.requests().empty(); }, EVENT_WAIT));
    stop_network_thread();
    // The outcome is sampled before the gate opens. Released earlier, the peer could answer and
    // hide a request that the stop had failed to end.
    const bool failed_in_time = ended.wait_for(EVENT_WAIT) == std::future_status::ready;
    gate->release();
    if (!failed_in_time) {
        worker.detach();  // it would wait for ever
        FAIL() << "the request outlived the network thread";
    }
    worker.join();
    // The join has already returned, so the outcome is set and this get cannot block. "answered"
    // would mean that the reply won over the stop.
    EXPECT_EQ(ended.get(), "Backend request failed.");
    // A later request starts the thread again.
    ScriptedHttpPeer next({PeerAction::json(200, CALL)});
    EXPECT_EQ(BackendClient(next.base_url()).get_call(SOME_ID).call_id, SOME_ID);
}

TEST(BackendClientHealth, ReportsEveryOutcome) {
    {
        // The status is in upper case and must still count as healthy.
        ScriptedHttpPeer peer({PeerAction::json(200, R"({"status": "HEALTHY", "service": "Svc", "version": "2.0.0-dev"})")});
        const auto health = BackendClient(peer.base_url(), 5.0, "tok").check_health();
        EXPECT_TRUE(health.is_online);
        EXPECT_EQ(health.status, "Online");
        EXPECT_EQ(health.service, "Svc");
        // An assertion rather than an expectation, because the next check dereferences the
        // optional.
        ASSERT_TRUE(health.response_time_ms);
        EXPECT_EQ(health.message, "Svc, version 2.0.0-dev, " + std::to_string(*health.response_time_ms) + " ms");
        EXPECT_EQ(health.base_url, peer.base_url());
        // The probe goes to /health directly below the base address, outside the /api routes, but
        // still carries the token.
        EXPECT_EQ(peer.last_request().target, "/health");
        EXPECT_EQ(peer.last_request().header("Authorization"), "Bearer tok");
    }
    {
        // The server answered, so a response time exists, but its status does not count as online.
        // The service and version missing from the reply are filled with default texts.
        ScriptedHttpPeer peer({PeerAction::json(200, R"({"status": "degraded"})")});
        const auto health = BackendClient(peer.base_url()).check_health();
        EXPECT_FALSE(health.is_online);
        EXPECT_EQ(health.status, "Unhealthy");
        EXPECT_EQ(health.service, "Quorvel Platform Backend");
        EXPECT_EQ(health.version, "unknown");
        EXPECT_TRUE(health.response_time_ms);
    }
    struct Offline {
        std::function<BackendHealth()> probe;
        // An empty message means that the exact text is left open and only has to be non-empty.
        std::string status, message;
    };
    // The body claims ok, but the 503 decides. The peers are declared outside the table because
    // its probes capture them by reference and run only in the loop below.
    ScriptedHttpPeer unavailable({PeerAction::json(503, R"({"status": "ok"})")});
    ScriptedHttpPeer listing({PeerAction::json(200, R"(["ok"])")});
    ScriptedHttpPeer silent({PeerAction::silence()});
    const int closed_port = free_loopback_tcp_port();
    const std::vector<Offline> cases = {
        {[&] { return BackendClient(unavailable.base_url()).check_health(); }, "Connection error", ""},
        {[&] { return BackendClient(listing.base_url()).check_health(); }, "Connection error",
         "Backend returned an invalid response."},
        {[&] { return BackendClient(silent.base_url(), 0.3).check_health(); }, "Timeout", "Backend request timed out."},
        {[&] { return BackendClient("http://127.0.0.1:" + std::to_string(closed_port)).check_health(); }, "Offline",
         "Cannot connect to Backend API."},
    };
    for (const auto& c : cases) {
        // check_health reports failures in its result instead of throwing, so the probe needs no
        // try block, unlike the other operations in these tests.
        const BackendHealth health = c.probe();
        EXPECT_FALSE(health.is_online);
        EXPECT_EQ(health.status, c.status);
        if (!c.message.empty()) {
            EXPECT_EQ(health.message, c.message);
        }
        EXPECT_FALSE(health.message.empty());
        // With no usable reply the service is named "Backend API", not the default name that a
        // reply without a service gets, and there is no response time.
        EXPECT_EQ(health.service, "Backend API");
        EXPECT_EQ(health.version, "unknown");
        EXPECT_FALSE(health.response_time_ms);
    }
}

TEST(BackendClientThreads, OneClientServesSeveralThreadsAtOnce) {
    ScriptedHttpPeer peer({PeerAction::json(200, CALL)});
    // One client object is shared by all the threads without a lock on the test's side, so
    // get_call must be callable concurrently.
    BackendClient client(peer.base_url(), 5.0, "shared-token");
    // Atomic because the pool and the calling thread all count into it.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> pool;
    // Six threads with five requests each make 30; the five from the calling thread bring the
    // total to 35.
    for (int t = 0; t < 6; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                if (client.get_call(SOME_ID).call_id == SOME_ID) ++succeeded;
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        if (client.get_call(SOME_ID).call_id == SOME_ID) ++succeeded;  // the calling (GUI) thread meanwhile
    }
    // Joining first makes the count final and keeps the client and the peer alive until the last
    // request has ended.
    for (auto& thread : pool) thread.join();
    EXPECT_EQ(succeeded.load(), 35);
    EXPECT_EQ(peer.connections(), 35);  // a connection of its own for every request
    // Every request is checked, so a header lost or mixed up between threads would show.
    for (const auto& request : peer.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer shared-token");
}
