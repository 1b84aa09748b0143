// The invitation client against a scripted loopback peer.
#include <gtest/gtest.h>

#include "desktop/api/invitation_client.hpp"
#include "tests/desktop/api/api_expectations.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/scripted_http_peer.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// The same id as the company_id inside INVITATION. The cancellation cases also pass it where an
// invitation id is expected, which works because the peer answers from its script whatever id it
// is asked about.
const Uuid COMPANY_ID = Uuid::parse("5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41");
// A complete JSON object, so the tests splice it into larger replies by plain concatenation. The
// address is in lower case here while bob() sends capitals, which lets a test tell the reply's
// address from the one that was sent. The acceptance and cancellation times and the two state
// flags are left out.
const std::string INVITATION = R"({"invitation_id": "0b6e8f7d-2a4c-4d1e-8f3a-6c5b4a392817",
  "company_id": "5f0c7a56-3c1e-4f8b-9a52-0d6f1c2b3a41", "created_by_account_id": "c3d2e1f0-a9b8-4c7d-9e6f-5a4b3c2d1e0f",
  "email": "bob@acme.test", "role": "supervisor", "status": "pending", "created_at": "2026-03-01T09:30:00+00:00",
  "updated_at": "2026-03-01T09:30:00+00:00", "expires_at": "2026-03-04T09:30:00+00:00"})";

// The last value is the lifetime, which goes out as lifetime_hours 24.
CreateInvitationData bob() { return CreateInvitationData{COMPANY_ID, "Bob@Acme.test", PlatformUserRole::SUPERVISOR, 24}; }

}  // namespace

TEST(InvitationClientConstruction, NormalisesAndRefusesItsSettings) {
    const InvitationClient client(" http://127.0.0.1:9/base/// ", " tok ");
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:9/base");
    EXPECT_EQ(client.timeout_seconds(), 10.0);
    struct Refusal {
        std::string base_url, token;
        double timeout;
        std::string message;
    };
    // Each row spoils one setting and keeps the other two valid, so the message shows which check
    // refused it. Zero is the boundary for the timeout: it is refused too, not just negative
    // values.
    for (const auto& c : std::vector<Refusal>{{"   ", "t", 1.0, "base_url cannot be empty."},
                                             {"http://h", "  ", 1.0, "access_token cannot be empty."},
                                             {"http://h", "t", 0.0, "timeout_seconds must be greater than zero."}}) {
        try {
            // The temporary is built for its constructor's error alone; the next line is reached
            // just when nothing was thrown.
            InvitationClient(c.base_url, c.token, c.timeout);
            ADD_FAILURE() << c.message;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(InvitationClientWire, ListsWithTheCompanyQueryUnderThePrefix) {
    // The items list mixes one invitation with a text and a number. The entries that are no
    // objects are dropped without an error, and the total of 1 agrees with what was kept, not with
    // the three entries sent.
    ScriptedHttpPeer peer({PeerAction::json(200, R"({"items": [)" + INVITATION + R"(, "x", 5]})")});
    InvitationClient client(peer.base_url("/prefix//"), "tok");
    const auto list = client.list_invitations(COMPANY_ID);
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.total, 1);
    EXPECT_EQ(list.items[0].role, PlatformUserRole::SUPERVISOR);
    const auto request = peer.last_request();
    EXPECT_EQ(request.method, "GET");
    // The two slashes after the prefix were cut at construction, so prefix and path join with a
    // single one.
    EXPECT_EQ(request.target, "/prefix/api/invitations?company_id=" + COMPANY_ID.to_string());
    EXPECT_EQ(request.header("Authorization"), "Bearer tok");
    EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST(InvitationClientWire, CreationBuildsTheRegistrationAddress) {
    struct Case {
        std::string base_path;
        // Must begin with a comma and end with the closing brace, since it finishes the object
        // that the reply below opens.
        std::string reply_tail;
        std::string expected_path;
        std::string expected_url_tail;  // after "http://127.0.0.1:port"
    };
    // The first row takes the server's path as sent. The second has no path, so the client builds
    // one from the token and puts the prefix into the URL but not into the path. In the third a
    // path of blanks counts as absent. In the fourth the path is already a full address, so it
    // serves as the URL unchanged and "/p" is not put before it.
    const std::vector<Case> cases = {
        {"", R"(, "token": " tok-1 ", "registration_path": "/register?invite=tok-1"})", "/register?invite=tok-1",
         "/register?invite=tok-1"},
        {"/prefix/", R"(, "token": "tok-2"})", "/register?invite=tok-2", "/prefix/register?invite=tok-2"},
        {"", R"(, "token": "tok-3", "registration_path": "   "})", "/register?invite=tok-3", "/register?invite=tok-3"},
        {"/p", R"(, "token": "tok-4", "registration_path": "https://join.example.test/r?invite=tok-4"})",
         "https://join.example.test/r?invite=tok-4", ""},
    };
    for (const auto& c : cases) {
        ScriptedHttpPeer peer({PeerAction::json(201, R"({"invitation": )" + INVITATION + c.reply_tail)});
        InvitationClient client(peer.base_url(c.base_path), "tok");
        const auto created = client.create_invitation(bob());
        EXPECT_EQ(created.registration_path, c.expected_path);
        // An empty tail marks the row whose URL equals its path. Elsewhere the peer's address is
        // taken without the prefix, so the prefix has to be spelled out in the row's tail.
        EXPECT_EQ(created.registration_url,
                  c.expected_url_tail.empty() ? c.expected_path : peer.base_url() + c.expected_url_tail);
        EXPECT_EQ(created.invitation.email, "bob@acme.test");
        const auto request = peer.last_request();
        EXPECT_EQ(request.method, "POST");
        // Compared as text, so the order of the keys and the lack of spaces count as well. The
        // address goes out with the capitals it was given.
        EXPECT_EQ(request.body, R"({"company_id":")" + COMPANY_ID.to_string() +
                                    R"(","email":"Bob@Acme.test","role":"supervisor","lifetime_hours":24})");
    }
}

TEST(InvitationClientReplies, RefusalsAndMalformedAnswers) {
    struct Case {
        PeerAction answer;
        std::function<void(const InvitationClient&)> operation;
        std::string message;
        // Holds a number when the server answered with a refusal, and nothing when no usable
        // answer came: a 2xx reply with the wrong content, a timeout or a dropped connection.
        std::optional<int> status;
    };
    auto list = [](const InvitationClient& c) { c.list_invitations(COMPANY_ID); };
    auto create = [](const InvitationClient& c) { c.create_invitation(bob()); };
    auto cancel = [](const InvitationClient& c) { c.cancel_invitation(COMPANY_ID); };
    // For 401 and 403 the client's own text replaces the server's detail. Other refusals show the
    // detail, trimmed; a validation list gives its entry's msg, or a fixed text when the entry has
    // none. An empty detail falls back to message, and a body that is no JSON leaves just the
    // status number.
    const std::vector<Case> cases = {
        {PeerAction::json(401, R"({"detail": "x"})"), list, "Сессия недействительна или истекла. Выполните вход повторно.", 401},
        {PeerAction::json(403, R"({"detail": "Company Administrator role is required."})"), cancel,
         "У текущей учётной записи нет доступа к приглашениям этой компании.", 403},
        {PeerAction::json(422, R"({"detail": [{"loc": ["body", "email"], "msg": "value is not a valid email address"}]})"),
         create, "value is not a valid email address", 422},
        {PeerAction::json(422, R"({"detail": [{"loc": ["query"]}]})"), list, "Введённые данные не прошли проверку.", 422},
        {PeerAction::json(409, R"({"detail": " Only a pending invitation can be cancelled. "})"), cancel,
         "Only a pending invitation can be cancelled.", 409},
        {PeerAction::json(502, R"({"detail": "", "message": "Mail relay refused."})"), create, "Mail relay refused.", 502},
        {PeerAction::answer(500, "Internal Server Error", "text/plain"), create, "Backend returned HTTP 500.", 500},
        {PeerAction::json(200, "nope"), list, "Backend returned invalid JSON.", std::nullopt},
        {PeerAction::json(200, "[]"), cancel, "Backend returned an invalid response.", std::nullopt},
        {PeerAction::json(200, R"({"items": {}})"), list, "Invitations response must contain an items list.", std::nullopt},
        {PeerAction::json(201, R"({"invitation": null, "token": "t"})"), create, "Backend did not return invitation data.",
         std::nullopt},
        {PeerAction::json(201, R"({"invitation": )" + INVITATION + R"(, "token": "   "})"), create,
         "Backend did not return the invitation token.", std::nullopt},
        {PeerAction::silence(), list, "Backend request timed out.", std::nullopt},
        {PeerAction::close_connection(), cancel, "Backend request failed.", std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedHttpPeer peer({c.answer});
        // Half a second instead of the default ten keeps the silent peer's case short.
        const InvitationClient client(peer.base_url(), "tok", 0.5);
        expect_api_error([&] { c.operation(client); }, c.message, c.status);
    }
    // Nothing listens on a port that was just found free, so the connection itself fails; that has
    // a different text from a connection that opens and then closes.
    const InvitationClient unreachable("http://127.0.0.1:" + std::to_string(free_loopback_tcp_port()), "tok");
    expect_api_error([&] { unreachable.list_invitations(COMPANY_ID); }, "Cannot connect to Backend API.", std::nullopt);
}

TEST(InvitationClientReplies, AnUnreadableInvitationIsTheReadersError) {
    // An object under status 200 gets past the check that refuses "[]" above. The fault shows up
    // when the record is read, because "x" is no UUID, and that ValueError reaches the caller.
    ScriptedHttpPeer peer({PeerAction::json(200, R"({"invitation_id": "x"})")});
    EXPECT_THROW(InvitationClient(peer.base_url(), "tok").cancel_invitation(COMPANY_ID), ValueError);
}
