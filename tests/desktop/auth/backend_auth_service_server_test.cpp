// The sign-in service against the real server.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "desktop/auth/backend_auth_service.hpp"
#include "tests/desktop/server_tenants.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

// One server runs for the whole suite, so what a test creates stays there for the next. Each test
// therefore signs up a company under its own name.
class SignInAgainstServer : public DesktopServerSuite {
protected:
    static void SetUpTestSuite() { start_server(); }
    static void TearDownTestSuite() { stop_server(); }

    // Turns the outcome into a string that can be compared directly: the refusal's text, or
    // "signed in" when there was none. Other exception types pass through and fail the test.
    static std::string refusal(const std::string& email, const std::string& password) {
        try {
            BackendAuthService(base_url(), 30.0).authenticate(email, password);
        } catch (const AuthenticationError& e) {
            return e.what();
        }
        return "signed in";
    }
};

TEST_F(SignInAgainstServer, SessionsOfTheSuperAdministratorAndOfACompanyAdministrator) {
    BackendAuthService service(base_url(), 30.0);
    const UserSession root = service.authenticate(server().super_admin_email(), server().super_admin_password());
    EXPECT_EQ(root.role, "Super Administrator");
    EXPECT_TRUE(root.is_super_admin);
    EXPECT_EQ(root.license_type, "Developer");
    // The super administrator belongs to no company, so the id is empty, whereas the company
    // administrator below must carry one.
    EXPECT_EQ(root.company_id, "");
    EXPECT_EQ(root.username, "Super Administrator");
    EXPECT_FALSE(root.access_token.empty());

    const SeededTenant tenant = sign_up("signin");
    // The address is sent in capitals with blanks around it, yet the session must show it as it
    // was registered. The password goes in unchanged.
    const UserSession admin = service.authenticate("  " + text::upper(tenant.admin_email) + " ", tenant.admin_password);
    EXPECT_EQ(admin.role, "Company Administrator");
    EXPECT_EQ(admin.email, tenant.admin_email);
    EXPECT_EQ(admin.username, "Admin signin");
    EXPECT_EQ(admin.company_id, tenant.company_id().to_string());
    EXPECT_EQ(admin.platform_user_id, tenant.registration.platform_user_id.to_string());
    EXPECT_EQ(admin.license_type, "");
    EXPECT_FALSE(admin.is_super_admin);
    EXPECT_EQ(admin.token_type, "bearer");
    // The token works for the REST client.
    EXPECT_EQ(client(admin.access_token).get_company(tenant.company_id()).name, "Company signin");
}

TEST_F(SignInAgainstServer, APasswordWithEdgeBlanksWorksExactlyAsTyped) {
    const SeededTenant tenant = sign_up("blanks");
    const SeededEmployee op = hire(tenant, "edge", PlatformUserRole::OPERATOR, "  Edge-Pass-1234  ");
    EXPECT_FALSE(op.token.empty());
    // The same password without its blanks must fail. If the client and the server both trimmed,
    // this sign-in would succeed and the line above would not reveal it.
    EXPECT_EQ(refusal(op.email, "Edge-Pass-1234"), "Неверная электронная почта или пароль.");
}

TEST_F(SignInAgainstServer, TheServersRefusalsGiveTheClientsTexts) {
    const SeededTenant tenant = sign_up("refusals");
    const SeededEmployee op = hire(tenant, "leaver", PlatformUserRole::OPERATOR);
    // The update carries the whole record, so name, email and role are repeated with their present
    // values and only the status changes.
    const auto suspended = client(tenant.admin_token())
                               .update_platform_user(op.platform_user_id,
                                                     UpdatePlatformUserData{tenant.company_id(), "Person leaver", op.email,
                                                                            PlatformUserRole::OPERATOR,
                                                                            PlatformUserStatus::SUSPENDED});
    EXPECT_EQ(suspended.status, PlatformUserStatus::SUSPENDED);

    EXPECT_EQ(refusal(tenant.admin_email, "Wrong-Password-1"), "Неверная электронная почта или пароль.");
    // An unknown address and a wrong password give the same text, so the answer does not tell
    // whether an account exists. The suspended account below gets its own text, though its
    // password is right.
    EXPECT_EQ(refusal("nobody@refusals.test", "Whatever-1"), "Неверная электронная почта или пароль.");
    EXPECT_EQ(refusal(op.email, op.password), "Учётная запись заблокирована или недоступна.");
    // The server's validation list: its first message, without the field's name.
    const std::string invalid = refusal("not-an-address", "Whatever-1");
    // The wording belongs to the server and is not fixed here. The checks only demand that the
    // sign-in is refused, that the field's name is left out, and that the text is not the general
    // fallback.
    EXPECT_NE(invalid, "signed in");
    EXPECT_EQ(invalid.find("email:"), std::string::npos) << invalid;
    EXPECT_NE(invalid, "Backend отклонил запрос авторизации.");
}
