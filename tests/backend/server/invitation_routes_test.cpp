/*
 * Follows invitations over HTTP from creation to their end: accepted by registration, cancelled by
 * an administrator, or expired. The base fixture sets the environment, starts the server and signs
 * up two companies, so that each refusal can be tried from inside and outside the inviting
 * company. Derived fixtures set their mail variables first and then call the base SetUp, because
 * the server is started there. The one-time token connects the steps: it is returned on creation,
 * mailed as a link, looked up and finally spent on registration. Log capture, a local SMTP sink
 * and direct SQL reach what the routes do not show.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_tcp.hpp"
#include "tests/support/smtp_sink.hpp"
#include "tests/support/sqlite_inspection.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using domain::PlatformUserRole;

namespace {

// The full invitation record as creation, listing and cancelling return it. Lookup and
// registration answer with other shapes, so they are not compared with this list.
const std::vector<std::string> INVITATION_RESPONSE_KEYS{
    "invitation_id", "company_id", "created_by_account_id", "email", "role", "status", "created_at",
    "updated_at", "expires_at", "accepted_at", "cancelled_at", "is_expired", "is_pending"};

// The whole error body, so comparing with it also fails when the answer carries any further key.
Json detail(const std::string& text) { return Json{{"detail", text}}; }

class InvitationRoutes : public BackendServerTest {
protected:
    void SetUp() override {
        // Set before start(), so that the server is created with it. The address already has a
        // query string, which forces the mailed link to add its parameter with "&" and not with a
        // second "?".
        env.set("INVITATION_REGISTRATION_URL", "https://app.quorvel.test/register?lang=ru");
        start();
        acme = sign_up("acme");
        other = sign_up("other");
        acme_id = acme.company["company_id"];
        root = super_admin_token();
    }

    HttpTestResponse invite(const std::string& email, const std::string& token, Json extra = Json::object()) {
        // Entries in extra are added to the body or replace what is there, so a case can override
        // even the address or the company, for example with {"company_id", "nope"}.
        Json body{{"company_id", acme_id}, {"email", email}};
        body.update(extra);
        return post("/api/invitations", body, token);
    }
    // A created invitation's one-time token; the test fails otherwise.
    std::string invite_token(const std::string& email, const std::string& role = "operator") {
        const auto response = invite(email, acme.token, {{"role", role}});
        EXPECT_EQ(response.status, 201) << response.body;
        // EXPECT_EQ does not stop the test, so a refused invitation returns an empty string here;
        // reading "token" from an error body would throw and hide the real answer.
        return response.status == 201 ? response.json()["token"].get<std::string>() : std::string();
    }
    // No access token is passed: whoever holds the invitation token may look it up. The text goes
    // into the path unchanged, so callers write special characters percent-encoded, as in "%20".
    HttpTestResponse lookup(const std::string& token) { return get("/api/invitations/token/" + token); }
    HttpTestResponse register_with(const std::string& token, const std::string& name = "New Person",
                                   const std::string& password = STRONG_PASSWORD) {
        // The body holds only a name and a password. Address, role and company come from the
        // invitation, so the invited person cannot choose them.
        return post("/api/invitations/token/" + token + "/register",
                    Json{{"display_name", name}, {"password", password}});
    }
    Json listed(const std::string& email) {
        // Reads as acme's administrator and returns the first match, which is the newest when an
        // address was invited more than once. Null means that the list has no such address.
        const Json list = get("/api/invitations?company_id=" + acme_id, acme.token).json();
        for (const auto& item : list["items"]) {
            if (item["email"] == email) return item;
        }
        return nullptr;
    }
    // Moves an invitation's whole life into the past, as if its time had run out.
    void backdate(const std::string& invitation_id) {
        // Written straight to the database because a request cannot ask for a lifetime that is
        // already over. Creation moves together with expiry, so the record still expires one day
        // after it was created. The status column is not touched: the row stays "pending" until
        // the server itself notices that the time has passed.
        execute(database(),
                                   "UPDATE invitations SET created_at = ?1, updated_at = ?1, expires_at = ?2 "
                                   "WHERE invitation_id = ?3",
                                   {std::string("2020-01-01T00:00:00+00:00"), std::string("2020-01-02T00:00:00+00:00"),
                                    invitation_id});
    }

    LogCapture logs;  // before the server: the console e-mails land here
    SignedUp acme, other;
    std::string acme_id, root;
};

TEST_F(InvitationRoutes, InviteMailLookupRegisterAndTheSpentToken) {
    // The mixed-case address must come back, be mailed and be registered in lower case.
    const auto created = invite("New.Person@Example.com", acme.token, {{"role", "supervisor"}});
    ASSERT_EQ(created.status, 201) << created.body;
    const Json body = created.json();
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"invitation", "token", "registration_path"}));
    EXPECT_EQ(keys_of(body["invitation"]), INVITATION_RESPONSE_KEYS);
    const std::string token = body["token"];
    EXPECT_EQ(token.size(), 43u);
    // The answer gives a path without a host and with its own query, whereas the mail below uses
    // the configured address.
    EXPECT_EQ(body["registration_path"], "/register?invite=" + token);
    const Json& invitation = body["invitation"];
    EXPECT_EQ(invitation["email"], "new.person@example.com");
    EXPECT_EQ(invitation["role"], "supervisor");
    EXPECT_EQ(invitation["status"], "pending");
    // The inviter is recorded by login account id, not by platform user id.
    EXPECT_EQ(invitation["created_by_account_id"], get("/api/auth/me", acme.token).json()["account"]["account_id"]);
    EXPECT_EQ(invitation["accepted_at"], nullptr);
    EXPECT_EQ(invitation["is_pending"], true);
    EXPECT_EQ(invitation["is_expired"], false);

    // The e-mail the console delivery printed carries the link with the token.
    std::vector<std::string> mails;
    // The server logs other lines too, so the mails are picked out by their marker. One captured
    // entry holds a whole message with its line breaks.
    for (const auto& line : logs.lines()) {
        if (line.find("EMAIL DELIVERY MODE: CONSOLE") != std::string::npos) mails.push_back(line);
    }
    // Exactly one mail: the two sign-ups during set-up must not have sent any.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].find("To: new.person@example.com"), std::string::npos);
    // The line break after the token pins the end of the link, so nothing may follow the token.
    EXPECT_NE(mails[0].find("https://app.quorvel.test/register?lang=ru&invite=" + token + "\n"), std::string::npos);

    const auto found = lookup(token);
    ASSERT_EQ(found.status, 200) << found.body;
    // Whoever holds the token sees only these five fields. The full comparison fails if the
    // invitation's id or the inviter's account appears here.
    EXPECT_EQ(found.json(), (Json{{"company_id", acme_id},
                                  {"email", "new.person@example.com"},
                                  {"role", "supervisor"},
                                  {"status", "pending"},
                                  {"expires_at", invitation["expires_at"]}}));

    // The padded name must be stored trimmed, as the "New Person" expected below shows.
    const auto registered = register_with(token, "  New Person  ");
    ASSERT_EQ(registered.status, 201) << registered.body;
    const Json r = registered.json();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"access_token", "token_type", "invitation", "user"}));
    EXPECT_EQ(r["token_type"], "bearer");
    EXPECT_EQ(r["invitation"]["status"], "accepted");
    EXPECT_NE(r["invitation"]["accepted_at"], nullptr);
    EXPECT_EQ(r["invitation"]["is_pending"], false);
    EXPECT_EQ(keys_of(r["user"]), (std::vector<std::string>{"user_id", "company_id", "name", "email", "role", "status"}));
    EXPECT_EQ(r["user"]["name"], "New Person");
    EXPECT_EQ(r["user"]["email"], "new.person@example.com");
    EXPECT_EQ(r["user"]["role"], "supervisor");
    EXPECT_EQ(r["user"]["status"], "active");

    // Registration also logs the person in: the returned token works at once and leads to an
    // account tied to the inviting company and to the user just created.
    const auto me = get("/api/auth/me", r["access_token"].get<std::string>());
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.json()["account"]["email"], "new.person@example.com");
    EXPECT_EQ(me.json()["account"]["company_id"], acme_id);
    EXPECT_EQ(me.json()["account"]["platform_user_id"], r["user"]["user_id"]);

    // A different name and a valid password leave the spent token as the only reason for refusal.
    // Lookup gives the same answer, so both routes treat an accepted invitation as gone.
    const auto again = register_with(token, "Someone Else", "Another-Password-9");
    EXPECT_EQ(again.status, 410);
    EXPECT_EQ(again.json(), detail("Invitation has already been accepted."));
    EXPECT_EQ(lookup(token).json(), detail("Invitation has already been accepted."));
    EXPECT_EQ(listed("new.person@example.com")["status"], "accepted");
}

TEST_F(InvitationRoutes, WhoMayInviteAndWhatTheBodyMustHold) {
    add_employee(acme_id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
    add_employee(acme_id, PlatformUserRole::OPERATOR, "op@acme.test");
    const std::string supervisor = login("sup@acme.test", STRONG_PASSWORD);
    // An id that no company has. Only the super administrator is asked about it below, since a
    // company administrator would be stopped by the access check first.
    const std::string missing = Uuid::random_v4().to_string();

    struct Case {
        const char* what;
        HttpTestResponse response;
        int status;
        Json body;
    };
    // The requests are sent while this list is being built, in the order written; the loop
    // afterwards only compares. Each of them is refused, so none changes the state that the next
    // one meets.
    const std::vector<Case> cases{
        {"no token", invite("a@example.com", ""), 401, detail("Bearer access token is required.")},
        {"supervisor", invite("a@example.com", supervisor), 403, detail("Company Administrator role is required.")},
        {"supervisor lists", get("/api/invitations?company_id=" + acme_id, supervisor), 403,
         detail("Company Administrator role is required.")},
        {"operator", invite("a@example.com", login("op@acme.test", STRONG_PASSWORD)), 403,
         detail("Company Administrator role is required.")},
        {"another company", invite("a@example.com", other.token), 403, detail("Access to another company is forbidden.")},
        {"another company lists", get("/api/invitations?company_id=" + acme_id, other.token), 403,
         detail("Access to another company is forbidden.")},
        {"super administrator role", invite("a@example.com", acme.token, {{"role", "super_administrator"}}), 409,
         detail("Invitation cannot grant the super_administrator role.")},
        {"company nobody has", post("/api/invitations", Json{{"company_id", missing}, {"email", "a@example.com"}}, root),
         404, detail("Company " + missing + " was not found.")},
        {"listing a company nobody has", get("/api/invitations?company_id=" + missing, root), 404,
         detail("Company " + missing + " was not found.")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.response.status, c.status) << c.what;
        EXPECT_EQ(c.response.json(), c.body) << c.what;
    }

    // The request rules answer 422 before anything is created.
    for (const Json& extra : {Json{{"lifetime_hours", 0}}, Json{{"lifetime_hours", 721}}, Json{{"role", "owner"}},
                              Json{{"email", "not-an-address"}}, Json{{"company_id", "nope"}}, Json{{"note", "x"}}}) {
        // Each extra breaks one rule. 0 and 721 hours lie just outside the allowed lifetime, whose
        // upper end of 720 is accepted further down; the other cases are an unknown role, a bad
        // address, an id that is not a UUID and an unknown key.
        EXPECT_EQ(invite("b@example.com", acme.token, extra).status, 422) << extra.dump();
    }
    // The company must be named even by an administrator who has only one; it is not taken from
    // the token.
    EXPECT_EQ(get("/api/invitations", acme.token).status, 422);
    // Zero here proves that none of the refused requests above stored an invitation.
    EXPECT_EQ(get("/api/invitations?company_id=" + acme_id, acme.token).json()["total"], 0);

    const auto longest = invite("b@example.com", acme.token, {{"lifetime_hours", 720}, {"role", "company_administrator"}});
    ASSERT_EQ(longest.status, 201) << longest.body;
    EXPECT_EQ(longest.json()["invitation"]["role"], "company_administrator");
    // Trimmed and lower-cased, this is the address invited just before, so the check for a pending
    // duplicate works on the cleaned address.
    EXPECT_EQ(invite(" B@Example.com ", acme.token).json(), detail("A pending invitation for this email already exists."));
    // The super administrator invites for any company; another company may invite the same address.
    EXPECT_EQ(post("/api/invitations", Json{{"company_id", other.company["company_id"]}, {"email", "b@example.com"}}, root)
                  .status,
              201);

    // Still one, although the same address now has a second invitation: that one belongs to the
    // other company.
    const Json list = get("/api/invitations?company_id=" + acme_id, acme.token).json();
    EXPECT_EQ(list["total"], 1);
    EXPECT_EQ(keys_of(list["items"][0]), INVITATION_RESPONSE_KEYS);

    ASSERT_EQ(post("/api/companies/" + acme_id + "/archive", Json::object(), root).status, 200);
    // Sent as the super administrator, who may act for any company, so the refusal can only come
    // from the archived state.
    EXPECT_EQ(invite("c@example.com", root).json(), detail("Archived company cannot create invitations."));
    EXPECT_EQ(get("/api/invitations?company_id=" + acme_id, root).json()["total"], 1);  // still listed
}

TEST_F(InvitationRoutes, TokenLookupAndRegistrationRefusals) {
    const std::string token = invite_token("joiner@example.com");

    EXPECT_EQ(lookup("no-such-token").json(), detail("Invitation was not found."));
    EXPECT_EQ(register_with("no-such-token").json(), detail("Invitation was not found."));
    // The spaces decode to a blank token, which is an invalid value and not an unknown one: 422
    // instead of "not found", in a body with "error" and "message" in place of "detail".
    const auto blank = lookup("%20%20");
    EXPECT_EQ(blank.status, 422);
    EXPECT_EQ(blank.json()["error"], "invalid_value");
    EXPECT_EQ(blank.json()["message"], "Invitation token cannot be empty.");
    EXPECT_EQ(register_with("%20").json()["message"], "Invitation token cannot be empty.");
    // The token is trimmed before it is hashed.
    EXPECT_EQ(lookup("%20" + token + "%0A").status, 200);

    // Request rules, the password policy, the record's rules: 422, and nobody is created.
    const auto too_short = register_with(token, "New Person", "Short-pw-01");
    EXPECT_EQ(too_short.status, 422);
    EXPECT_TRUE(too_short.json()["detail"].is_array());
    EXPECT_EQ(register_with(token, "New Person", "No-digits-here").json(), detail("Password must contain a number."));
    // One letter remains after trimming, which is too short for a name.
    EXPECT_EQ(register_with(token, " N ").status, 422);
    // The role is fixed by the invitation; sending one fails the request and does not override it.
    EXPECT_EQ(post("/api/invitations/token/" + token + "/register",
                   Json{{"display_name", "New Person"}, {"password", STRONG_PASSWORD}, {"role", "admin"}})
                  .status,
              422);
    // Failed attempts do not use up the invitation, so the person can correct the input and try
    // again. The refused login shows that no account was created on the way.
    EXPECT_EQ(listed("joiner@example.com")["status"], "pending");
    EXPECT_EQ(post("/api/auth/login", Json{{"email", "joiner@example.com"}, {"password", STRONG_PASSWORD}}).status, 401);

    // An address that already has a login account cannot sign up again.
    const std::string taken = invite_token("admin@acme.test");
    EXPECT_EQ(register_with(taken).json(), detail("Authentication account already exists."));

    // A company suspended after the invitation went out: the invitation is still shown, the sign-up refused.
    Json update = get("/api/companies/" + acme_id, root).json();
    // Copies the current values so that only the status changes. The record just read cannot be
    // sent back whole, because the update route refuses keys such as company_id.
    Json put_body{{"name", update["name"]}, {"email", update["email"]}, {"license_type", update["license_type"]},
                  {"status", "suspended"}};
    ASSERT_EQ(put("/api/companies/" + acme_id, put_body, root).status, 200);
    EXPECT_EQ(lookup(token).status, 200);
    // The token itself is still good, as the lookup shows, so this 409 comes from the state of the
    // company at the time of registration and not at the time of inviting.
    const auto suspended = register_with(token);
    EXPECT_EQ(suspended.status, 409);
    EXPECT_EQ(suspended.json(), detail("Suspended company cannot receive new or updated users."));
}

TEST_F(InvitationRoutes, CancellingAndExpiryOnRead) {
    const auto created = invite("leaving@example.com", acme.token).json();
    const std::string id = created["invitation"]["invitation_id"];
    const std::string token = created["token"];
    add_employee(acme_id, PlatformUserRole::SUPERVISOR, "sup@acme.test");
    const std::string supervisor = login("sup@acme.test", STRONG_PASSWORD);

    const std::string missing = Uuid::random_v4().to_string();
    // Loaded before the access check: a missing invitation is 404 whoever asks.
    EXPECT_EQ(post("/api/invitations/" + missing + "/cancel", Json::object(), supervisor).json(),
              detail("Invitation " + missing + " was not found."));
    // The invitation exists this time, so the access check is reached, and it answers differently
    // for a missing role and for a foreign company.
    EXPECT_EQ(post("/api/invitations/" + id + "/cancel", Json::object(), supervisor).json(),
              detail("Company Administrator role is required."));
    EXPECT_EQ(post("/api/invitations/" + id + "/cancel", Json::object(), other.token).json(),
              detail("Access to another company is forbidden."));
    // Text that is not a UUID fails the request rules, before any invitation is searched for.
    EXPECT_EQ(post("/api/invitations/nope/cancel", Json::object(), acme.token).status, 422);

    const auto cancelled = post("/api/invitations/" + id + "/cancel", Json::object(), acme.token);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(keys_of(cancelled.json()), INVITATION_RESPONSE_KEYS);
    EXPECT_EQ(cancelled.json()["status"], "cancelled");
    EXPECT_NE(cancelled.json()["cancelled_at"], nullptr);
    EXPECT_EQ(cancelled.json()["is_pending"], false);
    // Cancelling is not repeatable: the second call finds an invitation that is no longer pending
    // and is refused.
    EXPECT_EQ(post("/api/invitations/" + id + "/cancel", Json::object(), acme.token).json(),
              detail("Only a pending invitation can be cancelled."));
    // 410 tells the holder that the invitation existed and is over, with the reason; an unknown
    // token gets "Invitation was not found." instead.
    const auto gone = lookup(token);
    EXPECT_EQ(gone.status, 410);
    EXPECT_EQ(gone.json(), detail("Invitation has been cancelled."));
    EXPECT_EQ(register_with(token).json(), detail("Invitation has been cancelled."));

    // An invitation whose time ran out is marked expired when it is next read.
    const auto late = invite("late@example.com", acme.token).json();
    const std::string late_id = late["invitation"]["invitation_id"];
    backdate(late_id);
    // This lookup both refuses the token and stores the new status. The list read afterwards must
    // therefore show "expired", and cancelling must fail because the invitation is no longer
    // pending.
    const auto expired = lookup(late["token"]);
    EXPECT_EQ(expired.status, 410);
    EXPECT_EQ(expired.json(), detail("Invitation has expired."));
    const Json listed_late = listed("late@example.com");
    EXPECT_EQ(listed_late["status"], "expired");
    EXPECT_EQ(listed_late["is_expired"], true);
    EXPECT_EQ(post("/api/invitations/" + late_id + "/cancel", Json::object(), acme.token).json(),
              detail("Only a pending invitation can be cancelled."));

    // An expired pending invitation found on creation makes way for the new one.
    const auto stale = invite("stale@example.com", acme.token).json();
    // Nothing reads this invitation between the change and the next invite, so it is still stored
    // as pending. Creation has to expire it first; otherwise the second request would be refused
    // as a duplicate.
    backdate(stale["invitation"]["invitation_id"]);
    EXPECT_EQ(invite("stale@example.com", acme.token).status, 201);
    // listed() returns just one match, and this check needs both invitations of the address.
    const auto stale_list = get("/api/invitations?company_id=" + acme_id, acme.token).json();
    std::vector<std::string> stale_statuses;
    for (const auto& item : stale_list["items"]) {
        if (item["email"] == "stale@example.com") stale_statuses.push_back(item["status"]);
    }
    EXPECT_EQ(stale_statuses, (std::vector<std::string>{"pending", "expired"}));  // newest first
}

// The token reaches no log line but the console e-mail itself, with the access log on and through
// every route that carries it.
TEST_F(InvitationRoutes, TheTokenNeverReachesTheLog) {
    // The server from SetUp is replaced by one with the access log switched on. The new runtime is
    // composed from the same directory, so the company signed up before is still there. The
    // runtime has to exist before the server that uses its app, and the server must be started
    // before the client asks for its port.
    stop();
    runtime = backend::create_runtime(test_composition(tree.path()));
    backend::HttpServerOptions options = loopback_options();
    options.access_log = true;
    server = std::make_unique<backend::HttpServer>(runtime.http_app, options);
    server->start();
    client = std::make_unique<HttpTestClient>(server->port());
    // Logs in again through the new runtime and replaces the token that invite() uses.
    acme.token = login("admin@acme.test", STRONG_PASSWORD);

    const std::string token = invite_token("quiet@example.com");
    // Covers successful, rejected, spent and blank requests, because error handling is as likely
    // to write the path or the body to a log as the normal route is.
    EXPECT_EQ(lookup(token).status, 200);
    EXPECT_EQ(register_with(token, "Q", "short").status, 422);
    EXPECT_EQ(register_with(token).status, 201);
    EXPECT_EQ(register_with(token).status, 410);
    EXPECT_EQ(lookup("%20").status, 422);

    bool logged_lookup = false;
    for (const auto& line : logs.lines()) {
        // The console mail has to contain the link, so it is the one entry allowed to carry the
        // token.
        if (line.find("EMAIL DELIVERY MODE: CONSOLE") != std::string::npos) continue;
        EXPECT_EQ(line.find(token), std::string::npos) << "a log line carries the token";
        // The access log must show the route pattern with the literal "{token}" in place of the
        // real value.
        if (line.find("\"GET /api/invitations/token/{token}\" 200") != std::string::npos) logged_lookup = true;
    }
    // Without this check the test would also pass with the access log off, as no line could then
    // contain the token.
    EXPECT_TRUE(logged_lookup);
}

// The e-mail cannot be delivered: nobody got the token, so the invitation is cancelled at once and
// the address can be invited again.
class UndeliverableInvitationRoutes : public InvitationRoutes {
protected:
    void SetUp() override {
        // The port was free when it was picked, so no mail server is expected to answer on it and
        // delivery fails. The short timeout limits the wait if the connection hangs. All this must
        // be set before the base SetUp starts the server.
        env.set("EMAIL_DELIVERY_MODE", "smtp")
            .set("SMTP_HOST", "127.0.0.1")
            .set("SMTP_PORT", std::to_string(free_loopback_tcp_port()))
            .set("SMTP_FROM_EMAIL", "noreply@quorvel.test")
            .set("SMTP_USE_TLS", "false")
            .set("SMTP_TIMEOUT_SECONDS", "2");
        InvitationRoutes::SetUp();
    }
};

TEST_F(UndeliverableInvitationRoutes, TheInvitationIsCancelledAndTheAnswerSaysSo) {
    // The second round is the real proof: had the first invitation stayed pending, the answer
    // would be the duplicate error and not the same 502.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto response = invite("unlucky@example.com", acme.token);
        EXPECT_EQ(response.status, 502) << response.body;
        EXPECT_EQ(response.json(), detail("Invitation email could not be delivered, so the invitation was cancelled. "
                                          "Check the address or try again later."));
    }
    const auto list = get("/api/invitations?company_id=" + acme_id, acme.token).json();
    // Both attempts stay in the list as cancelled records. The total is asserted first, because
    // the loop below would pass on an empty list.
    ASSERT_EQ(list["total"], 2);
    for (const auto& item : list["items"]) EXPECT_EQ(item["status"], "cancelled");
}

// The invitation e-mail through a real SMTP server (STARTTLS and login) carries the link.
class SmtpInvitationRoutes : public InvitationRoutes {
protected:
    void SetUp() override {
        // Makes the sink's certificate trusted, so that certificate checking can stay on. The
        // directory variable is removed so that this file is the configured source of trust. The
        // sink already exists at this point, since members are constructed before SetUp runs, and
        // its port can be read.
        env.set("SSL_CERT_FILE", sink.trust_file().string())
            .unset("SSL_CERT_DIR")
            .set("EMAIL_DELIVERY_MODE", "smtp")
            .set("SMTP_HOST", "127.0.0.1")
            .set("SMTP_PORT", std::to_string(sink.starttls_port()))
            .set("SMTP_FROM_EMAIL", "noreply@quorvel.test")
            .set("SMTP_USERNAME", "mailer")
            .set("SMTP_PASSWORD", "mailpass");
        InvitationRoutes::SetUp();
    }

    SmtpSink sink;
};

TEST_F(SmtpInvitationRoutes, TheMailCarriesTheRegistrationLink) {
    const std::string token = invite_token("mailed@example.com");
    // Waits for the delivery to be recorded before looking at it, and the size is asserted because
    // the lines below index the first entry.
    const auto deliveries = sink.wait_for_deliveries(1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0]["to"], Json::array({"mailed@example.com"}));
    // Confirms that the message travelled encrypted, although SMTP_USE_TLS is not set in this
    // fixture.
    EXPECT_EQ(deliveries[0]["tls"], true);
    // Decoded before searching, since mail encoding may break or escape a long link in the raw
    // message.
    const Json mail = sink.decode(deliveries[0]);
    EXPECT_NE(mail["body"].get<std::string>().find("https://app.quorvel.test/register?lang=ru&invite=" + token),
              std::string::npos);
    // The token found in the mailed link is the one that registers, so the link leads to a usable
    // invitation.
    EXPECT_EQ(register_with(token).status, 201);
}

}  // namespace
