/*
 * Tests the WhatsApp integration record and its identifiers: what a new pending record contains,
 * when a record is ready for calls, which flag combinations are refused, and how ids are parsed.
 * Most cases begin with a complete connected record and change one part of it, so a failure points
 * to a single rule.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <vector>

#include "common/errors.hpp"
#include "domain/whatsapp/whatsapp_integration.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using quorvel::testing::error_message;

namespace {

// Holds everything is_ready_for_calls() asks for; the inbound and outbound flags are left to their
// defaults. Designated initialisers must follow the declaration order in Fields, so reordering
// members there stops this from compiling.
WhatsAppIntegration::Fields connected_fields() {
    return WhatsAppIntegration::Fields{
        .integration_id = WhatsAppIntegrationId::create(),
        .company_id = "0b6f8f8e-2d0c-4c53-9a43-5d2c1b0c9e11",
        .provider = WhatsAppProvider::TWILIO,
        .status = WhatsAppIntegrationStatus::CONNECTED,
        .business_account_id = WhatsAppBusinessAccountId("waba-1"),
        .phone_number_id = WhatsAppPhoneNumberId("pn-1"),
        .calling_enabled = true,
    };
}

}  // namespace

TEST(WhatsAppIntegration, PendingRecordHasNothingConnected) {
    quorvel::testing::FixedClock clock;
    const auto pending = WhatsAppIntegration::create_pending("  company-1 ", WhatsAppProvider::META_DIRECT, clock);
    EXPECT_EQ(pending.company_id(), "company-1");
    EXPECT_EQ(pending.status(), WhatsAppIntegrationStatus::PENDING);
    EXPECT_EQ(pending.provider(), WhatsAppProvider::META_DIRECT);
    // Version 4 marks a randomly generated UUID.
    EXPECT_EQ(pending.integration_id().value().version(), 4);
    EXPECT_FALSE(pending.business_account_id() || pending.phone_number_id() || pending.phone_number() ||
                 pending.display_name());
    EXPECT_FALSE(pending.messaging_enabled() || pending.calling_enabled() || pending.inbound_calling_enabled() ||
                 pending.outbound_calling_enabled() || pending.webhook_verified());
    EXPECT_EQ(pending.created_at(), clock.now());
    EXPECT_EQ(pending.updated_at(), clock.now());
    EXPECT_FALSE(pending.is_connected());
    EXPECT_FALSE(pending.is_ready_for_calls());
    // The id does not depend on the company: a second pending record for "company-1" gets another
    // one. Provider and clock may be left out.
    EXPECT_NE(WhatsAppIntegration::create_pending("company-1").integration_id(), pending.integration_id());
    EXPECT_EQ(error_message<ValueError>([] { WhatsAppIntegration::create_pending(" \t"); }),
              "company_id cannot be empty.");
}

TEST(WhatsAppIntegration, ReadyForCallsNeedsEveryPart) {
    EXPECT_TRUE(WhatsAppIntegration(connected_fields()).is_ready_for_calls());
    // Each entry takes away one of the four conditions, so dropping any of them from
    // is_ready_for_calls() makes a round fail.
    const std::vector<std::function<void(WhatsAppIntegration::Fields&)>> missing_one = {
        [](auto& f) { f.status = WhatsAppIntegrationStatus::DISABLED; },
        [](auto& f) { f.calling_enabled = false; },
        [](auto& f) { f.business_account_id.reset(); },
        [](auto& f) { f.phone_number_id.reset(); },
    };
    for (const auto& change : missing_one) {
        // Starts again from complete fields; otherwise removals would pile up, and an earlier one
        // could hide a condition that is no longer checked.
        auto fields = connected_fields();
        change(fields);
        EXPECT_FALSE(WhatsAppIntegration(fields).is_ready_for_calls());
    }
    EXPECT_TRUE(is_connected(WhatsAppIntegrationStatus::CONNECTED));
    for (auto s : {WhatsAppIntegrationStatus::PENDING, WhatsAppIntegrationStatus::DISABLED,
                   WhatsAppIntegrationStatus::ERROR}) {
        EXPECT_FALSE(is_connected(s)) << s;
    }
}

TEST(WhatsAppIntegration, FieldRules) {
    auto fields = connected_fields();
    // Trimming touches the ends and leaves the spaces inside the number. A display name of spaces
    // alone becomes absent.
    fields.phone_number = "  +421 900 000 000 ";
    fields.display_name = "   ";
    const WhatsAppIntegration record(fields);
    EXPECT_EQ(record.phone_number(), "+421 900 000 000");
    EXPECT_EQ(record.display_name(), std::nullopt);

    // One round sets inbound alone, the other outbound alone, so either flag by itself must be
    // refused while calling is off.
    for (const bool inbound : {true, false}) {
        auto bad = connected_fields();
        bad.calling_enabled = false;
        bad.inbound_calling_enabled = inbound;
        bad.outbound_calling_enabled = !inbound;
        EXPECT_EQ(error_message<ValueError>([&] { WhatsAppIntegration{bad}; }),
                  "Inbound/outbound calling cannot be enabled when calling_enabled is False.");
    }
    auto both = connected_fields();
    // calling_enabled is already true in these fields, which is what makes both directions
    // acceptable.
    both.inbound_calling_enabled = both.outbound_calling_enabled = true;
    EXPECT_NO_THROW(WhatsAppIntegration{both});
}

TEST(WhatsAppIdentifiers, ParsingAndTrimming) {
    const auto id = WhatsAppIntegrationId::create();
    EXPECT_EQ(WhatsAppIntegrationId::restore("  " + id.as_string() + "\n"), id);
    // Ids are compared as UUID values, so neither letter case nor the written form matters after
    // parsing.
    std::string upper_without_hyphens = id.value().hex();
    for (char& c : upper_without_hyphens) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(WhatsAppIntegrationId::restore(upper_without_hyphens), id);
    EXPECT_EQ(error_message<ValueError>([] { WhatsAppIntegrationId::restore("   "); }), "value cannot be empty.");
    // Asks for some error without fixing its wording, unlike the blank case above.
    EXPECT_NE(error_message<ValueError>([] { WhatsAppIntegrationId::restore("not-a-uuid"); }), "<no error>");

    EXPECT_EQ(WhatsAppBusinessAccountId("  1234567890 ").as_string(), "1234567890");
    // Trimming happens on construction, so padded and plain text give equal ids.
    EXPECT_EQ(WhatsAppPhoneNumberId("pn-1"), WhatsAppPhoneNumberId(" pn-1 "));
    EXPECT_EQ(error_message<ValueError>([] { WhatsAppPhoneNumberId(" "); }), "value cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([] { WhatsAppBusinessAccountId(""); }), "value cannot be empty.");
}
