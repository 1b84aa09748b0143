/*
 * Checks that call directions and telephony contexts turn loosely written input into one normal
 * form, or refuse it with an exact message. Text passes through `from_value`, `create_outbound`,
 * the constructor or `with_transport_call_id`, and the tests read the result back through
 * accessors, equality and the JSON dump. Error texts are compared literally, so rewording one in
 * the domain code breaks a test here.
 */
#include "domain/call/call_telephony_context.hpp"

#include "tests/domain/call/call_test_support.hpp"

using namespace quorvel;
using namespace quorvel::domain;

namespace {

// The three ids are spelled differently on purpose: upper case, without hyphens, and in braces.
// The dictionary test expects all of them back in lower case with hyphens.
const Uuid kCompany = Uuid::parse("0A0B0C0D-1111-4222-8333-444455556666");
const Uuid kAccount = Uuid::parse("1a0b0c0d111142228333444455556666");
const Uuid kSip = Uuid::parse("{2a0b0c0d-1111-4222-8333-444455556666}");

CallTelephonyContext context_for(const std::string& number) {
    return CallTelephonyContext::create_outbound(kCompany, kAccount, kSip, number);
}

}  // namespace

TEST(CallDirection, ReadsAliasesInAnyCase) {
    struct Case {
        const char* text;
        CallDirection expected;
    } cases[] = {
        {"Outgoing", CallDirection::outbound},    {"OUT", CallDirection::outbound},
        {" исходящий ", CallDirection::outbound}, {"in", CallDirection::inbound},
        {"INCOMING", CallDirection::inbound},     {"Входящий", CallDirection::inbound},
    };
    // Streaming the text names the failing alias, since every case shares this one assertion.
    for (const auto& c : cases) EXPECT_EQ(CallDirection::from_value(c.text), c.expected) << c.text;
    EXPECT_TRUE(CallDirection(CallDirection::outbound).is_outbound());
    EXPECT_TRUE(CallDirection(CallDirection::inbound).is_inbound());
    EXPECT_EQ(CallDirection(CallDirection::inbound).value(), "inbound");
}

TEST(CallDirection, RefusesEmptyAndUnknownText) {
    EXPECT_ERROR(CallDirection::from_value("  "), ValueError, "Call direction cannot be empty.");
    EXPECT_ERROR(CallDirection::from_value("sideways"), ValueError,
                 "Unknown call direction: 'sideways'. Available directions: outbound, inbound.");
    // The caller's own text is quoted, not the normalised key.
    EXPECT_ERROR(CallDirection::from_value(" Out_Bound "), ValueError,
                 "Unknown call direction: ' Out_Bound '. Available directions: outbound, inbound.");
}

TEST(CallTelephonyContext, RemoteNumberIsStrippedAndBounded) {
    EXPECT_EQ(context_for("  +421 900 123 456 ").remote_number(), "+421 900 123 456");
    // The limit applies after stripping: this input has 66 characters, but the 64 that remain are
    // accepted.
    EXPECT_EQ(context_for(" " + std::string(64, '7') + "\t").remote_number(), std::string(64, '7'));
    // Counted in characters, not bytes.
    std::string cyrillic;
    // Each letter takes two bytes in UTF-8, so the string is 128 bytes long yet still within the
    // limit of 64.
    for (int i = 0; i < 64; ++i) cyrillic += "д";
    EXPECT_EQ(context_for(cyrillic).remote_number(), cyrillic);
    EXPECT_ERROR(context_for(std::string(65, '7')), ValueError, "remote_number is too long.");
    EXPECT_ERROR(context_for("   "), ValueError, "remote_number cannot be empty.");
}

TEST(CallTelephonyContext, TransportCallIdIsNormalisedAndReplacedByCopy) {
    CallTelephonyContext outbound = context_for("100");
    EXPECT_TRUE(outbound.direction().is_outbound());
    EXPECT_FALSE(outbound.transport_call_id().has_value());

    CallTelephonyContext with_id = outbound.with_transport_call_id("  abc  ");
    EXPECT_EQ(with_id.transport_call_id(), "abc");
    EXPECT_FALSE(outbound.transport_call_id().has_value());
    EXPECT_NE(with_id, outbound);
    // Clearing the id gives a value equal to the original, so equality depends on content, not on
    // how the object was made.
    EXPECT_EQ(with_id.with_transport_call_id(std::nullopt), outbound);
    EXPECT_FALSE(with_id.with_transport_call_id("").transport_call_id().has_value());
    EXPECT_FALSE(with_id.with_transport_call_id(" \t ").transport_call_id().has_value());

    // The constructor must turn a blank id into no id by itself, as this path bypasses
    // `with_transport_call_id`.
    CallTelephonyContext built(kCompany, kAccount, kSip, "100", CallDirection::inbound, "  ");
    EXPECT_FALSE(built.transport_call_id().has_value());
    EXPECT_TRUE(built.direction().is_inbound());
}

TEST(CallTelephonyContext, DictionaryCarriesCanonicalIdsInOrder) {
    Json dict = context_for("100").to_dict();
    // Comparing the dumped text also pins key order and requires an absent id to appear as null,
    // not be left out.
    EXPECT_EQ(dict.dump(), R"({"company_id":"0a0b0c0d-1111-4222-8333-444455556666",)"
                           R"("operator_account_id":"1a0b0c0d-1111-4222-8333-444455556666",)"
                           R"("sip_account_id":"2a0b0c0d-1111-4222-8333-444455556666",)"
                           R"("remote_number":"100","call_direction":"outbound","transport_call_id":null})");
    EXPECT_EQ(context_for("100").with_transport_call_id("dlg-1").to_dict()["transport_call_id"], "dlg-1");
    EXPECT_EQ(context_for("100").company_id_as_string(), "0a0b0c0d-1111-4222-8333-444455556666");
}
