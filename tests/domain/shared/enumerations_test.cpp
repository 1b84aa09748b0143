/*
 * Holds the rule that an enumeration value and its text convert both ways, exactly. Two typed
 * tests run once for each enumeration in a list and take their values from EnumTraits, so the
 * round trip covers new values without edits. The plain tests then check how employee roles and
 * statuses map to account ones, and spell out the texts of six enumerations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "domain/auth/auth_account_role.hpp"
#include "domain/auth/auth_account_status.hpp"
#include "domain/companies/company_license_type.hpp"
#include "domain/companies/company_status.hpp"
#include "domain/invitations/invitation_status.hpp"
#include "domain/platform_users/platform_user_role.hpp"
#include "domain/platform_users/platform_user_status.hpp"
#include "domain/sip/sip_account_status.hpp"
#include "domain/sip/sip_provider_status.hpp"
#include "domain/sip/sip_registration_intent.hpp"
#include "domain/sip/sip_registration_state.hpp"
#include "domain/sip/sip_transport.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Empty fixture that only carries the type parameter. A further enumeration is tested once it is
// added to the list below.
template <class E>
class ExactTextEnumeration : public ::testing::Test {};

using Enumerations = ::testing::Types<AuthAccountRole, AuthAccountStatus, PlatformUserRole, PlatformUserStatus,
                                      CompanyStatus, CompanyLicenseType, InvitationStatus, SipTransport,
                                      SipProviderStatus, SipAccountStatus, SipRegistrationIntent, SipRegistrationState>;
TYPED_TEST_SUITE(ExactTextEnumeration, Enumerations);

TYPED_TEST(ExactTextEnumeration, EveryValueRoundTripsThroughItsText) {
    for (const auto& entry : EnumTraits<TypeParam>::entries) {
        EXPECT_EQ(to_string(entry.value), entry.text);
        EXPECT_EQ(enum_from_value<TypeParam>(entry.text), entry.value);
        std::ostringstream printed;
        printed << entry.value;
        EXPECT_EQ(printed.str(), entry.text);
    }
}

TYPED_TEST(ExactTextEnumeration, OnlyTheExactTextParses) {
    const std::string type_name(EnumTraits<TypeParam>::type_name);
    const std::string value(EnumTraits<TypeParam>::entries.front().text);
    const std::string upper = text::upper(value);
    // Changed case, a leading space, a trailing line feed and empty text must each fail, so
    // parsing neither trims nor folds case.
    for (const std::string& near_miss : {upper, " " + value, value + "\n", std::string()}) {
        EXPECT_THAT([&] { enum_from_value<TypeParam>(near_miss); },
                    ThrowsMessage<ValueError>(StrEq(text::quoted(near_miss) + " is not a valid " + type_name + ".")));
    }
}

}  // namespace

TEST(EmployeeRoles, MapToTheAccountRoleOfTheSameText) {
    for (const auto& entry : EnumTraits<PlatformUserRole>::entries) {
        // Compares texts, not numbers, so the two enumerations may order their values differently.
        EXPECT_EQ(to_string(to_auth_account_role(entry.value)), entry.text);
    }
    for (const auto& entry : EnumTraits<PlatformUserStatus>::entries) {
        EXPECT_EQ(to_string(to_auth_account_status(entry.value)), entry.text);
    }
    // The account roles include this text, but the employee roles must not.
    EXPECT_THROW(enum_from_value<PlatformUserRole>("super_administrator"), ValueError);
}

TEST(EnumerationTexts, AreTheStoredValuesInDeclarationOrder) {
    auto texts = [](const auto& entries) {
        std::string joined;
        // Adds a space after each text, the last one too, which is why the expected strings end in
        // a space.
        for (const auto& entry : entries) joined += std::string(entry.text) + " ";
        return joined;
    };
    // Written out by hand, so a renamed, added or reordered value fails here, though the round
    // trip above would still pass.
    EXPECT_EQ(texts(EnumTraits<AuthAccountRole>::entries),
              "super_administrator company_administrator supervisor operator ");
    EXPECT_EQ(texts(EnumTraits<CompanyLicenseType>::entries), "trial monthly annual enterprise partner lifetime ");
    EXPECT_EQ(texts(EnumTraits<InvitationStatus>::entries), "pending accepted cancelled expired ");
    EXPECT_EQ(texts(EnumTraits<SipTransport>::entries), "udp tcp tls ws wss ");
    EXPECT_EQ(texts(EnumTraits<SipRegistrationState>::entries), "offline registering registered failed ");
    EXPECT_EQ(texts(EnumTraits<SipRegistrationIntent>::entries), "disconnected connected ");
}
