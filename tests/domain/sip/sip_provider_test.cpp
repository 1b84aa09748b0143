/*
 * Exercises SIP provider creation, URI building, validation, updates and the in-memory repository.
 * A fixture supplies a controllable clock, a company id and a helper that builds a valid provider,
 * so a test varies just the name or transport. Bad values go through both creation and update,
 * which have to refuse them with identical messages. Changes return new provider objects, so tests
 * compare a result with the one it came from, and the clock is ticked wherever two timestamps must
 * be told apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "domain/sip/in_memory_sip_provider_repository.hpp"
#include "domain/sip/sip_provider.hpp"
#include "tests/support/fixed_clock.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// gtest builds a new fixture object for each test, so each one starts with its own clock and its
// own random company id.
struct SipProviderTest : ::testing::Test {
    quorvel::testing::FixedClock clock;
    Uuid company_id = Uuid::random_v4();

    // Leaves both transport overrides, the outbound proxy and the realm unset and asks for
    // registration. Each call creates a separate provider, which the repository test needs in
    // order to offer a taken name from another object.
    SipProvider provider(const std::string& name = "Carrier One", SipTransport transport = SipTransport::UDP) {
        return SipProvider::create(company_id, name, "sip.carrier.example", 5060, transport, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, true, clock);
    }
};

TEST_F(SipProviderTest, CreateNormalisesEveryField) {
    // Whitespace runs inside the name, tabs included, shrink to one space. Host and outbound proxy
    // are trimmed and lower-cased, while the realm is trimmed but keeps its case.
    auto p = SipProvider::create(company_id, "  Carrier \t  One  ", "  SIP.Carrier.Example:5080 ", 5060,
                                 SipTransport::TCP, SipTransport::TLS, std::nullopt, " Proxy.Carrier.Example;lr ",
                                 " Carrier.Example ", false, clock);
    EXPECT_EQ(p.name(), "Carrier One");
    EXPECT_EQ(p.host(), "sip.carrier.example:5080");
    EXPECT_EQ(p.outbound_proxy(), "proxy.carrier.example;lr");
    EXPECT_EQ(p.realm(), "Carrier.Example");
    EXPECT_FALSE(p.registration_required());
    EXPECT_EQ(p.status(), SipProviderStatus::ACTIVE);
    EXPECT_TRUE(p.is_available());
    EXPECT_EQ(p.created_at(), clock.now());
    EXPECT_EQ(p.updated_at(), p.created_at());
    // The registration override, TLS, wins over the main transport. No call override is given, so
    // calls fall back to the main one, TCP.
    EXPECT_EQ(p.effective_registration_transport(), SipTransport::TLS);
    EXPECT_EQ(p.effective_call_transport(), SipTransport::TCP);
    EXPECT_EQ(p.endpoint(), "sip.carrier.example:5080:5060");

    // Optional text holding just whitespace is stored as absent, so readers get nullopt and not an
    // empty string.
    auto blank = SipProvider::create(company_id, "Carrier", "h.example", 1, SipTransport::UDP, std::nullopt,
                                     std::nullopt, "  ", "\t", true, clock);
    EXPECT_EQ(blank.outbound_proxy(), std::nullopt);
    EXPECT_EQ(blank.realm(), std::nullopt);
    // Port 65535 is the upper limit, and the colons of a bracketed IPv6 host are not taken for a
    // port. This call also leans on the default arguments, clock included.
    EXPECT_EQ(SipProvider::create(company_id, "Carrier", "[2001:db8::1]", 65535, SipTransport::UDP).outbound_proxy(),
              std::nullopt);
}

// TLS switches the scheme to sips and drops the transport parameter. The other four, WSS included,
// keep sip and name the transport in lower case.
TEST_F(SipProviderTest, SipUriFollowsTheMainTransportOnly) {
    struct Case {
        SipTransport transport;
        const char* uri;
    } cases[] = {
        {SipTransport::UDP, "sip:sip.carrier.example:5060;transport=udp"},
        {SipTransport::TCP, "sip:sip.carrier.example:5060;transport=tcp"},
        {SipTransport::TLS, "sips:sip.carrier.example:5060"},
        {SipTransport::WS, "sip:sip.carrier.example:5060;transport=ws"},
        {SipTransport::WSS, "sip:sip.carrier.example:5060;transport=wss"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider("Carrier", c.transport).sip_uri(), c.uri);

    // The three transports differ, so a URI built from an override would show up as sips
    // (registration) or transport=tcp (calls).
    auto tls_registration =
        SipProvider::create(company_id, "Carrier", "sip.carrier.example", 5060, SipTransport::UDP, SipTransport::TLS,
                            SipTransport::TCP, std::nullopt, std::nullopt, true, clock);
    EXPECT_EQ(tls_registration.sip_uri(), "sip:sip.carrier.example:5060;transport=udp");
    EXPECT_EQ(tls_registration.effective_registration_transport(), SipTransport::TLS);
    EXPECT_EQ(tls_registration.effective_call_transport(), SipTransport::TCP);
}

// Fields are checked in the order name, host, port, outbound proxy, realm. Rows prove it by being
// wrong in later fields too: the one-letter name comes with an empty host and port 0, yet the
// name's message must win.
TEST_F(SipProviderTest, RefusesBadValuesInTheDocumentedOrder) {
    // 249 letters plus the 4 characters of ".com" give 253, the longest host allowed; the table
    // appends an x to reach 254.
    const std::string host253 = std::string(249, 'h') + ".com";
    const std::string long255(255, 'p');
    using Opt = std::optional<std::string>;
    // Host checks have an order of their own: "host name/x" reports the whitespace before the
    // path, and "host/path;x" the path before the parameters. A port written inside the host is
    // checked before the separate one. The NUL row passes the length 6, as a string made from the
    // bare literal would end at "host".
    struct Case {
        std::string name, host;
        int port;
        Opt outbound_proxy, realm;
        const char* message;
    } cases[] = {
        {" a  ", "", 0, "", "", "SIP provider name must contain at least 2 characters."},
        {std::string(121, 'n'), "", 0, "", "", "SIP provider name cannot exceed 120 characters."},
        {"Carrier", "  ", 0, "", "", "SIP provider host cannot be empty."},
        {"Carrier", host253 + "x", 0, "", "", "SIP provider host cannot exceed 253 characters."},
        {"Carrier", "sip://host/path", 0, "", "", "SIP provider host must not contain a URI scheme."},
        {"Carrier", "host name/x", 0, "", "", "SIP provider host cannot contain whitespace."},
        {"Carrier", "host\r\nVia:x", 0, "", "", "SIP provider host cannot contain whitespace."},
        {"Carrier", "host/path;x", 0, "", "", "SIP provider host cannot contain a path."},
        {"Carrier", "host;transport=tcp", 0, "", "", "SIP provider host cannot contain URI parameters."},
        {"Carrier", std::string("host\0x", 6), 0, "", "", "SIP provider host cannot contain control characters."},
        {"Carrier", "host\x7f", 0, "", "", "SIP provider host cannot contain control characters."},
        {"Carrier", "pbx:70000", 5060, "", "", "SIP provider host port must be between 1 and 65535."},
        {"Carrier", "[2001:db8::1]:0", 5060, "", "", "SIP provider host port must be between 1 and 65535."},
        {"Carrier", "host", 0, "", "", "SIP provider port must be between 1 and 65535."},
        {"Carrier", "host", 65536, "", "", "SIP provider port must be between 1 and 65535."},
        {"Carrier", "host", 5060, long255 + "p", "", "outbound_proxy cannot exceed 255 characters."},
        {"Carrier", "host", 5060, "sip://proxy", "", "outbound_proxy must not contain a URI scheme."},
        {"Carrier", "host", 5060, "proxy name", "", "outbound_proxy cannot contain whitespace."},
        {"Carrier", "host", 5060, "proxy/path", "", "outbound_proxy cannot contain a path."},
        {"Carrier", "host", 5060, "proxy\x01", "", "outbound_proxy cannot contain control characters."},
        {"Carrier", "host", 5060, "proxy:70000", "", "outbound_proxy port must be between 1 and 65535."},
        {"Carrier", "host", 5060, "proxy:0", "", "outbound_proxy port must be between 1 and 65535."},
        {"Carrier", "host", 5060, "[2001:db8::1]:65536", "", "outbound_proxy port must be between 1 and 65535."},
        {"Carrier", "host", 5060, "proxy:99999999999999999999", "", "outbound_proxy port must be between 1 and 65535."},
        {"Carrier", "host", 5060, std::nullopt, long255 + "r", "realm cannot exceed 255 characters."},
        {"Carrier", "host", 5060, std::nullopt, "realm\r\nContact: <sip:evil>",
         "realm cannot contain control characters."},
        {"Carrier", "host", 5060, std::nullopt, "realm\tname", "realm cannot contain control characters."},
    };
    // One provider serves all rows, because update() returns a new object and a refused call
    // yields none.
    auto stored = provider();
    for (const auto& c : cases) {
        // All rows fail at the same two assertions, so the trace is what tells them apart in the
        // output.
        SCOPED_TRACE(c.message);
        // StrEq compares the whole message, so checks run in the wrong order fail here even though
        // a ValueError is still thrown.
        EXPECT_THAT(
            [&] {
                SipProvider::create(company_id, c.name, c.host, c.port, SipTransport::UDP, std::nullopt, std::nullopt,
                                    c.outbound_proxy, c.realm, true, clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.message)));
        EXPECT_THAT(
            [&] {
                stored.update(c.name, c.host, c.port, SipTransport::UDP, std::nullopt, std::nullopt, c.outbound_proxy,
                              c.realm, true, SipProviderStatus::ACTIVE, clock);
            },
            ThrowsMessage<ValueError>(StrEq(c.message)));
    }
    // The limits themselves pass.
    auto at_limits = SipProvider::create(company_id, std::string(120, 'n'), host253, 65535, SipTransport::UDP,
                                         std::nullopt, std::nullopt, long255, long255, true, clock);
    EXPECT_EQ(at_limits.host(), host253);
    EXPECT_EQ(at_limits.realm(), long255);
    EXPECT_EQ(SipProvider::create(company_id, "Carrier", "h", 1, SipTransport::UDP).port(), 1);
    // Ports that fit, and addresses whose colons are no port, pass.
    for (const char* proxy : {"proxy:65535", "proxy:00001", "[2001:db8::1]:5061", "[2001:db8::1]", "proxy:sip"}) {
        // Leading zeros do not matter, so "proxy:00001" is port 1. In "proxy:sip" the part after
        // the colon is no number, so the range check does not refuse it.
        EXPECT_NO_THROW(SipProvider::create(company_id, "Carrier", "h", 5060, SipTransport::UDP, std::nullopt,
                                            std::nullopt, std::string(proxy), std::nullopt, true, clock))
            << proxy;
    }
    // Without brackets the last group, ":1", could pass for a port; the address has to come back
    // whole.
    EXPECT_EQ(SipProvider::create(company_id, "Carrier", "2001:db8::1", 5060, SipTransport::UDP).host(), "2001:db8::1");
}

TEST_F(SipProviderTest, UpdateAndStatusChangesKeepIdentity) {
    auto p = provider();
    // Moves time on, so that a created_at wrongly reset by update() would differ from the
    // original.
    const Instant later = clock.tick();
    auto updated = p.update("Carrier Two", "Other.Example", 5070, SipTransport::TLS, std::nullopt, SipTransport::TCP,
                            "PROXY.example:5061", "Realm", false, SipProviderStatus::SUSPENDED, clock);
    EXPECT_EQ(updated.provider_id(), p.provider_id());
    EXPECT_EQ(updated.company_id(), p.company_id());
    EXPECT_EQ(updated.created_at(), p.created_at());
    EXPECT_EQ(updated.updated_at(), later);
    EXPECT_EQ(updated.host(), "other.example");
    EXPECT_EQ(updated.outbound_proxy(), "proxy.example:5061");
    EXPECT_EQ(updated.status(), SipProviderStatus::SUSPENDED);
    EXPECT_FALSE(updated.is_available());
    EXPECT_EQ(updated.effective_call_transport(), SipTransport::TCP);

    // A second tick separates the activation from the update above. Both start from p, which
    // neither of them alters.
    const Instant even_later = clock.tick();
    auto activated = p.activate(clock);
    EXPECT_EQ(activated.updated_at(), even_later);
    // p was already ACTIVE, so activating it may move updated_at and nothing else. With the old
    // time put back, the rebuilt provider must equal p.
    auto fields = activated.fields();
    fields.updated_at = p.updated_at();
    EXPECT_EQ(SipProvider(fields), p);
    EXPECT_EQ(updated.archive(clock).status(), SipProviderStatus::ARCHIVED);
    // Archiving is not final: an archived provider can be activated again.
    EXPECT_EQ(updated.archive(clock).activate(clock).status(), SipProviderStatus::ACTIVE);
    EXPECT_EQ(p.suspend(clock).status(), SipProviderStatus::SUSPENDED);
}

TEST_F(SipProviderTest, InMemoryRepositoryKeepsNamesUniquePerCompany) {
    InMemorySipProviderRepository repository;
    auto first = provider("Carrier One");
    repository.add(first);
    // Names clash regardless of case and spacing: "  CARRIER   one " counts as "Carrier One".
    EXPECT_THAT([&] { repository.add(provider("  CARRIER   one ")); },
                ThrowsMessage<ValueError>(StrEq("SIP provider already exists.")));
    EXPECT_THAT([&] { repository.add(first); }, ThrowsMessage<ValueError>(StrEq("SIP provider already exists.")));
    const Uuid other_company = Uuid::random_v4();
    // The same name is free in another company. This record also makes the total count differ from
    // the company's own.
    repository.add(SipProvider::create(other_company, "Carrier One", "h", 1, SipTransport::UDP));
    // Gives second a later time than first; with equal times the list order checked below would
    // say nothing about age.
    clock.tick();
    auto second = provider("Carrier Two");
    repository.add(second);

    // The no-break space U+00A0 counts as whitespace, so together with the plain space after it,
    // it shrinks to one space before the lookup.
    EXPECT_EQ(repository.get_by_name(company_id, " carrier\u00a0 ONE"), first);
    EXPECT_FALSE(repository.get_by_name(company_id, "Carrier Three"));
    // A blank name is an error, whereas an unknown one, as above, gives an empty result.
    EXPECT_THAT([&] { repository.get_by_name(company_id, "   "); },
                ThrowsMessage<ValueError>(StrEq("SIP provider name cannot be empty.")));

    // Keeps second's id but takes first's name in another case, so the clash is with a different
    // record and gets update()'s own message.
    auto renamed = second.update("carrier ONE", "h", 1, SipTransport::UDP, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, true, SipProviderStatus::ACTIVE, clock);
    EXPECT_THAT([&] { repository.update(renamed); },
                ThrowsMessage<ValueError>(StrEq("SIP provider name already exists for this company.")));
    // update() does not insert: a provider that was not added before is refused.
    EXPECT_THAT([&] { repository.update(provider("Never Stored")); },
                ThrowsMessage<ValueError>(StrEq("SIP provider was not found.")));
    // Built from second and not from renamed, so the name is unchanged; a record must not clash
    // with its own stored name.
    repository.update(second.suspend(clock));
    EXPECT_EQ(repository.get_by_id(second.provider_id())->status(), SipProviderStatus::SUSPENDED);

    // The later provider comes first, and the other company's record is left out.
    auto listed = repository.list_all(company_id);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].provider_id(), second.provider_id());
    EXPECT_EQ(listed[1].provider_id(), first.provider_id());
    // The refused adds leave no trace: two records of this company plus one of the other make 3.
    EXPECT_EQ(repository.count(), 3u);
    EXPECT_EQ(repository.count(other_company), 1u);
}

}  // namespace
