// The invitation client against the real server.
#include <gtest/gtest.h>

#include "desktop/api/invitation_client.hpp"
#include "tests/desktop/api/api_expectations.hpp"
#include "tests/desktop/server_tenants.hpp"
#include "tests/support/loopback_tcp.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

// GoogleTest runs the two static methods once around the whole suite, so its tests share one
// server and whatever they leave on it. Each test therefore signs up companies under names of its
// own and counts records within those.
class InvitationClientAgainstServer : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }
};

// The steps build on one another: the listing expects the single invitation created before it, and
// the second cancellation needs the first to have succeeded.
TEST_F(InvitationClientAgainstServer, InvitationsListedCreatedAndCancelled) {
    const SeededTenant tenant = sign_up("invites");
    // The added slash must not show up doubled in the registration URL compared below.
    const InvitationClient invitations(base_url() + "/", tenant.admin_token());

    const CreatedInvitation created = invitations.create_invitation(
        CreateInvitationData{tenant.company_id(), "Carol@Invites.test", PlatformUserRole::SUPERVISOR, 48});
    // The address was sent with capitals; the server gives it back in lower case.
    EXPECT_EQ(created.invitation.email, "carol@invites.test");
    EXPECT_EQ(created.invitation.status, InvitationStatus::PENDING);
    EXPECT_TRUE(created.invitation.is_pending);
    EXPECT_FALSE(created.invitation.is_expired);
    EXPECT_EQ(created.invitation.created_by_account_id, tenant.registration.account_id);
    // Both times come from the server, so the test machine's clock plays no part. The cast drops
    // fractions of an hour: 47 h 59 min would count as 47 and fail.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(created.invitation.expires_at.utc -
                                                             created.invitation.created_at.utc)
                  .count(),
              48);
    EXPECT_EQ(created.registration_path, "/register?invite=" + created.token);
    EXPECT_EQ(created.registration_url, base_url() + "/register?invite=" + created.token);

    const InvitationList listed = invitations.list_invitations(tenant.company_id());
    // Stops the test here if the list is empty, since the next line reads its first item.
    ASSERT_EQ(listed.total, 1);
    EXPECT_EQ(listed.items[0].invitation_id, created.invitation.invitation_id);

    const InvitationDto cancelled = invitations.cancel_invitation(created.invitation.invitation_id);
    EXPECT_EQ(cancelled.status, InvitationStatus::CANCELLED);
    EXPECT_TRUE(cancelled.cancelled_at);
    EXPECT_FALSE(cancelled.is_pending);

    // The invitation is already cancelled, so repeating the call is a conflict and not a silent
    // success. The server's detail arrives unchanged.
    expect_api_error([&] { invitations.cancel_invitation(created.invitation.invitation_id); },
                     "Only a pending invitation can be cancelled.", 409);
    const Uuid unknown = Uuid::random_v4();
    expect_api_error([&] { invitations.cancel_invitation(unknown); },
                     "Invitation " + unknown.to_string() + " was not found.", 404);
    // Asked with the super administrator's token, which is not held to one company, so the answer
    // is that the company is missing and not the 403 that a company's administrator gets for a
    // foreign one.
    expect_api_error([&] { InvitationClient(base_url(), super_admin_token()).list_invitations(unknown); },
                     "Company " + unknown.to_string() + " was not found.", 404);
}

TEST_F(InvitationClientAgainstServer, TheServersRefusalsGiveTheClientsTexts) {
    // Two companies and a supervisor separate two reasons for a 403: the wrong role in one's own
    // company, and the right role in another's. The client shows one text for both.
    const SeededTenant tenant = sign_up("invrefuse");
    const SeededTenant other = sign_up("invother");
    const SeededEmployee supervisor = hire(tenant, "vera", PlatformUserRole::SUPERVISOR);
    const InvitationClient admin(base_url(), tenant.admin_token());

    expect_api_error([&] { InvitationClient(base_url(), supervisor.token).list_invitations(tenant.company_id()); },
                     "У текущей учётной записи нет доступа к приглашениям этой компании.", 403);
    expect_api_error([&] { admin.list_invitations(other.company_id()); },
                     "У текущей учётной записи нет доступа к приглашениям этой компании.", 403);
    expect_api_error([&] { InvitationClient(base_url(), "expired-or-forged").list_invitations(tenant.company_id()); },
                     "Сессия недействительна или истекла. Выполните вход повторно.", 401);

    // Must succeed first: the same address is refused below because this invitation is still
    // pending. No lifetime is given, so the default applies.
    admin.create_invitation(CreateInvitationData{tenant.company_id(), "dup@invrefuse.test", PlatformUserRole::OPERATOR});
    expect_api_error([&] { admin.create_invitation(
                               CreateInvitationData{tenant.company_id(), "dup@invrefuse.test", PlatformUserRole::OPERATOR}); },
                     "A pending invitation for this email already exists.", 409);
    // Caught by hand because the wording of the validation message is left open; the test pins
    // just the status and what the text must not contain.
    try {
        admin.create_invitation(CreateInvitationData{tenant.company_id(), "no-address", PlatformUserRole::OPERATOR});
        ADD_FAILURE() << "an invalid e-mail was accepted";
    } catch (const BackendApiError& e) {
        // The validation list's message alone, without the field's name.
        EXPECT_EQ(e.status_code(), 422);
        EXPECT_EQ(std::string(e.what()).find("email:"), std::string::npos) << e.what();
        // The client's general text would mean that it found no message in the server's validation
        // list.
        EXPECT_NE(std::string(e.what()), "Введённые данные не прошли проверку.");
    }
    try {
        // One hour above the limit of 720.
        admin.create_invitation(CreateInvitationData{tenant.company_id(), "long@invrefuse.test", PlatformUserRole::OPERATOR, 721});
        ADD_FAILURE() << "a lifetime beyond 720 hours was accepted";
    } catch (const BackendApiError& e) {
        EXPECT_EQ(e.status_code(), 422);
        EXPECT_EQ(std::string(e.what()).find("lifetime_hours:"), std::string::npos) << e.what();
    }
}

// A server whose mail relay is unreachable: the invitation nobody can receive is cancelled and the
// refusal's detail reaches the user.
class InvitationClientWithoutMailRelay : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() {
        ServerProcess::Options options = server_options();
        // Assigning replaces the whole set of settings that the options came with, so everything
        // this server needs has to be listed here. The relay's port is one that was just found
        // free, so connecting to it fails, and the timeout of two seconds bounds the attempt.
        options.settings = {{"CALL_TELEPHONY_MODE", "simulated"},
                            {"EMAIL_DELIVERY_MODE", "smtp"},
                            {"SMTP_HOST", "127.0.0.1"},
                            {"SMTP_PORT", std::to_string(free_loopback_tcp_port())},
                            {"SMTP_FROM_EMAIL", "no-reply@quorvel.test"},
                            {"SMTP_USE_TLS", "false"},
                            {"SMTP_TIMEOUT_SECONDS", "2"}};
        start_server(options);
    }
    static void TearDownTestSuite() { stop_server(); }
};

TEST_F(InvitationClientWithoutMailRelay, AnUndeliveredInvitationIsRefusedAndLeftCancelled) {
    const SeededTenant tenant = sign_up("nomail");
    const InvitationClient invitations(base_url(), tenant.admin_token());
    // The call fails as a whole, so the caller gets no invitation id; the listing below is how the
    // test finds what became of the record.
    expect_api_error(
        [&] { invitations.create_invitation(CreateInvitationData{tenant.company_id(), "dan@nomail.test",
                                                                 PlatformUserRole::OPERATOR}); },
        "Invitation email could not be delivered, so the invitation was cancelled. Check the address or try again later.",
        502);
    const InvitationList listed = invitations.list_invitations(tenant.company_id());
    // The invitation is still there after the failure: it is kept as cancelled, not deleted.
    ASSERT_EQ(listed.total, 1);
    EXPECT_EQ(listed.items[0].status, InvitationStatus::CANCELLED);
    EXPECT_FALSE(listed.items[0].is_pending);
}
