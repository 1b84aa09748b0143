// The sign-in service against a scripted loopback peer: every answer the real server never gives.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "desktop/session/current_session.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// The good answer that the other tests alter one field at a time. Its details are chosen to show
// clean-up: the token has a blank on each side, `platform_user_id` is null, and there is no
// company name at all.
Json login_reply() {
    return Json{{"access_token", " tok "},
                {"token_type", "bearer"},
                {"account",
                 {{"account_id", "c3d2e1f0-a9b8-4c7d-9e6f-5a4b3c2d1e0f"}, {"platform_user_id", nullptr},
                  {"company_id", "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41"}, {"email", "ann@acme.test"},
                  {"display_name", "Ann"}, {"role", "company_administrator"}, {"status", "active"},
                  {"is_super_admin", false}}}};
}

// Works on its own copy of the reply, so calls can be nested to alter two fields and
// `login_reply()` stays as it was. Only fields inside `account` can be reached; top-level ones
// such as `token_type` are erased by the tests themselves.
Json changed(Json reply, const std::string& key, Json value) {
    // A discarded value means "remove the field". Null could not serve as that mark, because a
    // null field is itself an answer worth testing.
    if (value.is_discarded()) {
        reply["account"].erase(key);
    } else {
        reply["account"][key] = std::move(value);
    }
    return reply;
}

// Only AuthenticationError is caught. An exception of another type leaves the helper and fails the
// test, so a failure that keeps its text but changes its type does not pass.
void expect_refusal(BackendAuthService& service, const std::string& message) {
    try {
        service.authenticate("ann@acme.test", "secret");
        ADD_FAILURE() << "signed in; expected \"" << message << "\"";
    } catch (const AuthenticationError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

TEST(BackendAuthService, SendsTheEmailNormalisedAndThePasswordAsTyped) {
    ScriptedHttpPeer peer({PeerAction::json(200, login_reply().dump())});
    // Blanks around the address and its three trailing slashes go, while the path stays:
    // "/gateway/api-root///" becomes "/gateway/api-root", to which the login path is then joined
    // with a single slash.
    BackendAuthService service("  " + peer.base_url("/gateway/api-root///") + " ");
    EXPECT_EQ(service.base_url(), peer.base_url("/gateway/api-root"));
    // The two inputs are treated differently on purpose: the email is trimmed and lowercased, the
    // password keeps its two blanks on each side, since blanks may belong to it.
    const UserSession session = service.authenticate("  Ann@ACME.test ", "  pass word  ");
    const auto request = peer.last_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/gateway/api-root/api/auth/login");
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
    // Compared as text, so the order of the keys and the compact form count too, as does the
    // absence of further fields.
    EXPECT_EQ(request.body, R"({"email":"ann@acme.test","password":"  pass word  "})");

    EXPECT_EQ(session.user_id, "c3d2e1f0-a9b8-4c7d-9e6f-5a4b3c2d1e0f");
    EXPECT_EQ(session.username, "Ann");
    EXPECT_EQ(session.role, "Company Administrator");
    EXPECT_EQ(session.access_token, "tok");
    EXPECT_EQ(session.token_type, "bearer");
    // A null field and a missing one both end as an empty string, as this line and the one for
    // `company_name` show.
    EXPECT_EQ(session.platform_user_id, "");
    EXPECT_EQ(session.company_id, "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41");
    EXPECT_EQ(session.company_name, "");
    EXPECT_EQ(session.license_type, "");
    EXPECT_FALSE(session.is_super_admin);
}

// Three gaps and their fallbacks: a blank display name gives way to the email, a missing token
// type to "bearer", and the super administrator flag sets the licence type to "Developer", which
// is empty for the ordinary account above.
TEST(BackendAuthService, FillsTheSessionFromWhatTheAnswerLeavesOut) {
    Json reply = changed(changed(login_reply(), "display_name", " "), "role", "super_administrator");
    reply["account"]["is_super_admin"] = true;
    reply.erase("token_type");
    ScriptedHttpPeer peer({PeerAction::json(200, reply.dump())});
    const UserSession session = BackendAuthService(peer.base_url()).authenticate("ann@acme.test", "x");
    EXPECT_EQ(session.username, "ann@acme.test");
    EXPECT_EQ(session.token_type, "bearer");
    EXPECT_EQ(session.role, "Super Administrator");
    EXPECT_EQ(session.license_type, "Developer");
    EXPECT_TRUE(session.is_super_admin);
}

TEST(BackendAuthService, EveryFailureHasItsText) {
    struct Case {
        PeerAction answer;
        std::string message;
    };
    const Json discard = Json(Json::value_t::discarded);
    Json without_token = login_reply();
    without_token.erase("access_token");
    Json list_account = login_reply();
    list_account["account"] = Json::array();
    // The 401 and 403 rows expect fixed texts whatever the server wrote. Elsewhere the server's
    // own words win: a usable `detail`, then `message`, then a general text. In the first 422 row
    // the list's first `msg` is empty, so the second one, "Too short", is shown. "Active" is
    // refused like "suspended" because the status is compared with its case.
    const std::vector<Case> cases = {
        {PeerAction::json(401, R"({"detail": "Something else."})"), "Неверная электронная почта или пароль."},
        {PeerAction::json(403, R"({"detail": "Authentication account is not active."})"),
         "Учётная запись заблокирована или недоступна."},
        {PeerAction::json(422, R"({"detail": [{"loc": ["body", "email"], "msg": ""}, {"loc": ["body", "password"], "msg": "Too short"}]})"),
         "Too short"},
        {PeerAction::json(422, R"({"detail": []})"), "Введённые данные не прошли проверку."},
        {PeerAction::json(500, R"({"detail": "Authenticated account could not be loaded."})"),
         "Authenticated account could not be loaded."},
        {PeerAction::json(409, R"({"detail": "  ", "message": "Use the message."})"), "Use the message."},
        {PeerAction::answer(502, "<html>Bad gateway</html>", "text/html"), "Backend отклонил запрос авторизации."},
        {PeerAction::json(200, "<html>"), "Backend вернул некорректный JSON."},
        {PeerAction::json(200, "[]"), "Backend вернул некорректный ответ."},
        {PeerAction::json(200, without_token.dump()), "Backend не вернул access token."},
        {PeerAction::json(200, list_account.dump()), "Backend не вернул данные учётной записи."},
        {PeerAction::json(200, changed(login_reply(), "account_id", " ").dump()), "Backend вернул пустой account_id."},
        {PeerAction::json(200, changed(login_reply(), "email", discard).dump()), "Backend вернул пустой email."},
        {PeerAction::json(200, changed(login_reply(), "role", "").dump()), "Backend вернул пустую роль."},
        {PeerAction::json(200, changed(login_reply(), "status", "suspended").dump()), "Учётная запись не активна."},
        {PeerAction::json(200, changed(login_reply(), "status", "Active").dump()), "Учётная запись не активна."},
        {PeerAction::silence(), "Backend не ответил вовремя."},
        {PeerAction::close_connection(), "Ошибка соединения с Backend API."},
    };
    for (const auto& c : cases) {
        ScriptedHttpPeer peer({c.answer});
        // The short limit matters for the silent peer, whose case ends only when the client gives
        // up waiting.
        BackendAuthService service(peer.base_url(), 0.5);
        expect_refusal(service, c.message);
    }
    // Nothing listens on this port, so no connection is made at all. That has a different text
    // from the row where the peer accepts and then closes.
    BackendAuthService unreachable("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()));
    expect_refusal(unreachable, "Не удалось подключиться к Backend API.");
}

TEST(BackendAuthService, RefusesEmptyInputBeforeAnyRequest) {
    // The peer would answer with a good sign-in, so a check that failed to stop the request would
    // show up as a success and as a connection.
    ScriptedHttpPeer peer({PeerAction::json(200, login_reply().dump())});
    BackendAuthService service(peer.base_url());
    struct Case {
        std::string email, password, message;
    };
    for (const auto& c : std::vector<Case>{{"  ", "x", "Введите электронную почту."}, {"a@b.c", "", "Введите пароль."}}) {
        try {
            service.authenticate(c.email, c.password);
            ADD_FAILURE() << c.message;
        } catch (const AuthenticationError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_EQ(peer.connections(), 0);
    // Once blanks and slashes are stripped nothing is left of this address. Both bad arguments are
    // refused by the constructor, before `authenticate` can be called.
    EXPECT_THROW(BackendAuthService(" // "), ValueError);
    EXPECT_THROW(BackendAuthService("http://h", -1.0), ValueError);
}

TEST(BackendAuthService, RoleDisplayNames) {
    EXPECT_EQ(role_display_name("company_administrator"), "Company Administrator");
    EXPECT_EQ(role_display_name("supervisor"), "Supervisor");
    // The name does not depend on the case of the input: capitals are lowered except for the first
    // letter of a word.
    EXPECT_EQ(role_display_name("OPERATOR"), "Operator");
}

TEST(CurrentSession, HoldsAtMostOneSession) {
    CurrentSession current;
    EXPECT_FALSE(current.is_authenticated());
    try {
        current.session();
        ADD_FAILURE() << "an empty holder gave a session";
    } catch (const StateError& e) {
        EXPECT_EQ(std::string(e.what()), "User is not authenticated.");
    }
    current.login(UserSession{.user_id = "1", .username = "Ann", .email = "a@b.c", .role = "Operator"});
    // A second login without a logout between replaces the first session instead of being refused.
    // The token type and account status checked below were not given here, so they come from the
    // defaults of UserSession.
    current.login(UserSession{.user_id = "2", .username = "Bob", .email = "b@b.c", .role = "Supervisor"});
    EXPECT_TRUE(current.is_authenticated());
    EXPECT_EQ(current.session().username, "Bob");
    EXPECT_EQ(current.session().token_type, "bearer");
    EXPECT_EQ(current.session().account_status, "active");
    current.logout();
    EXPECT_FALSE(current.is_authenticated());
}
