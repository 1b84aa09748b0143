/*
 * Checks the SIP registration gateway that keeps its results in memory and contacts no registrar.
 * One test follows an account through test, register, unregister and close and looks at the state
 * after each; the other checks which combinations of account, provider and secret are refused, and
 * in what order.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "infrastructure/sip/in_memory_sip_registration_gateway.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::infrastructure;

TEST(InMemorySipRegistrationGateway, RecordsWithoutAnyNetwork) {
    InMemorySipRegistrationGateway gateway;
    auto p = SipProvider::create(Uuid::random_v4(), "Anywhere", "sip.example.test", 5060, SipTransport::UDP);
    auto a = SipAccount::create(p.company_id(), p.provider_id(), "Line", "alice", "cipher");
    EXPECT_FALSE(gateway.get_registration(a.account_id()).has_value());

    // A successful test records its outcome but leaves the state OFFLINE, since only a
    // registration may change that.
    SipRegistration tested = gateway.test_registration(a, p, "pw");
    EXPECT_EQ(tested.state(), SipRegistrationState::OFFLINE);
    EXPECT_EQ(tested.last_test_succeeded(), true);
    SipRegistration registered = gateway.register_account(a, p, "pw");
    EXPECT_TRUE(registered.is_registered());
    EXPECT_EQ(registered.last_test_succeeded(), true);  // carried over from the test
    EXPECT_EQ(gateway.get_registration(a.account_id()), registered);
    EXPECT_EQ(gateway.unregister(a, p, "pw").state(), SipRegistrationState::OFFLINE);
    gateway.close();
    // Closing keeps the records readable; the account was already offline from the unregister
    // before it.
    EXPECT_EQ(gateway.get_registration(a.account_id())->state(), SipRegistrationState::OFFLINE);
}

TEST(InMemorySipRegistrationGateway, RefusesWhatTheRealGatewayRefuses) {
    InMemorySipRegistrationGateway gateway;
    auto p = SipProvider::create(Uuid::random_v4(), "Anywhere", "sip.example.test", 5060, SipTransport::UDP);
    // Shares the company and address of p and differs only in its id, so just the check of the
    // provider can refuse it.
    auto other = SipProvider::create(p.company_id(), "Elsewhere", "sip.example.test", 5060, SipTransport::UDP);
    auto foreign = SipProvider::create(Uuid::random_v4(), "Foreign", "sip.example.test", 5060, SipTransport::UDP);
    auto a = SipAccount::create(p.company_id(), p.provider_id(), "Line", "alice", "cipher");
    // Names the foreign provider but the company of p, so it passes the provider check and reaches
    // the company check.
    auto in_foreign = SipAccount::create(p.company_id(), foreign.provider_id(), "Line", "alice", "cipher");
    // The mismatches are tried through different operations, so register, test and unregister are
    // each seen to refuse bad input.
    std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { gateway.register_account(a, p, ""); }, "SIP secret cannot be empty."},
        {[&] { gateway.test_registration(a, other, "pw"); }, "SIP account does not belong to the supplied provider."},
        {[&] { gateway.unregister(in_foreign, foreign, "pw"); }, "SIP account and provider belong to different companies."},
        {[&] { gateway.register_account(a, other, ""); }, "SIP secret cannot be empty."},  // the secret is tested first
    };
    for (auto& [action, message] : cases) EXPECT_EQ(quorvel::testing::error_message<ValueError>(action), message);
    // Three of the refused calls concerned this account, and none may leave a record.
    EXPECT_FALSE(gateway.get_registration(a.account_id()).has_value());
}
