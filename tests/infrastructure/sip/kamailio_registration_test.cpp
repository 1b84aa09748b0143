/*
 * Runs the socket gateway against a real kamailio registrar on the loopback address, once for
 * every combination of digest algorithm and qop. Each test registers through the gateway and then
 * asks kamailio itself which contacts it holds, so a success reported by the client is confirmed
 * from the other side. The tests cover the transports, refreshes that reuse one binding and one
 * connection, a wrong password, and the managed runtime's clean-up at close. After each test the
 * captured log is searched for the subscribers' passwords.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "infrastructure/sip/managed_sip_registration_gateway.hpp"
#include "infrastructure/sip/socket_sip_registration_gateway.hpp"
#include "tests/support/kamailio_registrar.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peer_requirement.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_certificates.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::infrastructure;
using quorvel::testing::KamailioRegistrar;

namespace {

struct Challenge {
    bool sha256;
    bool qop;
};

// The test framework allows only letters, digits and underscores here and needs a different name
// for each value; {true, false} becomes Sha256WithoutQop.
std::string name_of(const ::testing::TestParamInfo<Challenge>& info) {
    return std::string(info.param.sha256 ? "Sha256" : "Md5") + (info.param.qop ? "WithQop" : "WithoutQop");
}

// One real kamailio per test, listening on UDP, TCP and TLS, with alice and bob as subscribers. Its
// TLS certificate comes from the test CA, which the client trusts through SSL_CERT_FILE.
class KamailioRegistrationTest : public ::testing::TestWithParam<Challenge> {
protected:
    void SetUp() override {
        // If the peer is missing and this ends SetUp early, registrar_ stays null, so TearDown
        // must not touch it.
        QUORVEL_REQUIRE_PEER(KamailioRegistrar::available(), "kamailio");
        // OpenSSL looks at this variable when it loads its default trust locations, so it has to
        // be set before a gateway opens a TLS connection.
        env_.set("SSL_CERT_FILE", quorvel::testing::TestCertificateAuthority::instance().ca_file().string());
        KamailioRegistrar::Options options;
        options.tls = true;
        options.sha256 = GetParam().sha256;
        options.qop = GetParam().qop;
        options.subscribers = {{"alice", "secret123"}, {"bob", "bob-pass-456"}};
        registrar_ = std::make_unique<KamailioRegistrar>(options);
    }
    // Checks every line captured during the test, so no path, failing ones included, may write a
    // subscriber's password to the log.
    void TearDown() override {
        for (const auto& line : capture_.lines()) {
            EXPECT_EQ(line.find("secret123"), std::string::npos) << line;
            EXPECT_EQ(line.find("bob-pass-456"), std::string::npos) << line;
        }
    }

    SipProvider provider(SipTransport transport, const std::string& host = "127.0.0.1") {
        // UDP and TCP share one port number, while TLS listens on its own.
        const int port = transport == SipTransport::TLS ? registrar_->tls_port() : registrar_->sip_port();
        // The name at the end is the one that appears as the realm in the challenge line checked
        // below.
        return SipProvider::create(company_, "Loopback kamailio", host, port, transport, std::nullopt, std::nullopt,
                                   std::nullopt, std::string("kamailio.test"));
    }
    SipAccount account(const SipProvider& p, const std::string& username) {
        return SipAccount::create(company_, p.provider_id(), "Line " + username, username, "gAAAAA-ciphertext");
    }

    // The contacts kamailio holds for a user, as `kamcmd ul.dump` shows them.
    std::vector<std::string> bindings(const std::string& user) {
        const std::string dump = registrar_->dump_locations();
        std::vector<std::string> contacts;
        // The group captures the URI up to the next blank, and the optional s admits the sips
        // contacts made over TLS. The user name goes into the pattern as it is, so it must hold no
        // characters special to a regex.
        std::regex contact("Address: (sips?:" + user + "@[^\\s]+)");
        // The iterator refers to dump and contact without copying them, so both have to stay alive
        // as named variables during the loop.
        for (std::sregex_iterator it(dump.begin(), dump.end(), contact), end; it != end; ++it) {
            contacts.push_back((*it)[1].str());
        }
        return contacts;
    }

    // Provider and account are both made with this id, because the gateway refuses a pair from
    // different companies.
    Uuid company_ = Uuid::random_v4();
    std::unique_ptr<KamailioRegistrar> registrar_;
    quorvel::testing::LogCapture capture_;
    quorvel::testing::ScopedEnv env_;
};

}  // namespace

TEST_P(KamailioRegistrationTest, RegistersOverEveryTransportAndUnregisters) {
    // A time-out of two seconds per exchange and a requested expiry of 120 seconds.
    SocketSipRegistrationGateway gateway(2.0, 120);
    struct Route {
        SipTransport transport;
        std::string host;
        std::string contact_pattern;
    } routes[] = {
        {SipTransport::UDP, "127.0.0.1", "^sip:alice@127\\.0\\.0\\.1:\\d+;transport=udp$"},
        {SipTransport::TCP, "127.0.0.1", "^sip:alice@127\\.0\\.0\\.1:\\d+;transport=tcp$"},
        {SipTransport::TLS, "127.0.0.1", "^sips:alice@127\\.0\\.0\\.1:\\d+;transport=tls$"},
        {SipTransport::TLS, "localhost", "^sips:alice@127\\.0\\.0\\.1:\\d+;transport=tls$"},  // the name is checked
    };
    // Every route makes a new account for the same subscriber, so a binding left by one route
    // would make the next one count two.
    for (const auto& route : routes) {
        SCOPED_TRACE(std::string(domain::to_string(route.transport)) + " to " + route.host);
        auto p = provider(route.transport, route.host);
        auto a = account(p, "alice");

        SipRegistration tested = gateway.test_registration(a, p, "secret123");
        EXPECT_EQ(tested.last_test_succeeded(), true) << tested.last_error().value_or("");

        SipRegistration registered = gateway.register_account(a, p, "secret123");
        // Stops here on failure, since the checks of the contact below need a binding; the
        // registrar's log is printed to show its view.
        ASSERT_TRUE(registered.is_registered()) << registered.last_error().value_or("") << "\n" << registrar_->log();
        auto contacts = bindings("alice");
        ASSERT_EQ(contacts.size(), 1u) << registrar_->dump_locations();
        EXPECT_TRUE(std::regex_match(contacts[0], std::regex(route.contact_pattern))) << contacts[0];

        SipRegistration off = gateway.unregister(a, p, "secret123");
        EXPECT_EQ(off.state(), SipRegistrationState::OFFLINE) << off.last_error().value_or("");
        EXPECT_TRUE(bindings("alice").empty()) << registrar_->dump_locations();
    }
    // The log spells the algorithm as it stands in the challenge and writes none when no qop is
    // offered.
    const std::string algorithm = GetParam().sha256 ? "SHA-256" : "MD5";
    const std::string qop = GetParam().qop ? "auth" : "none";
    const auto lines = capture_.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[sip-registration] digest challenge realm=kamailio.test algorithm=" + algorithm + " qop=" + qop +
                            " stale=False"),
              lines.end());
}

TEST_P(KamailioRegistrationTest, RefreshesKeepOneBindingPerAccount) {
    SocketSipRegistrationGateway gateway(2.0, 120);
    for (SipTransport transport : {SipTransport::UDP, SipTransport::TCP}) {
        SCOPED_TRACE(domain::to_string(transport));
        auto p = provider(transport);
        auto a = account(p, "alice");
        std::vector<std::string> first;
        // The first round makes the binding and the other three refresh it. The contact includes
        // the port, so equal contacts mean that the account kept its local port throughout.
        for (int refresh = 0; refresh < 4; ++refresh) {
            SipRegistration r = gateway.register_account(a, p, "secret123");
            ASSERT_TRUE(r.is_registered()) << r.last_error().value_or("");
            // A test between two refreshes must neither add a binding nor replace the existing
            // one.
            EXPECT_EQ(gateway.test_registration(a, p, "secret123").last_test_succeeded(), true);
            const auto contacts = bindings("alice");
            ASSERT_EQ(contacts.size(), 1u) << registrar_->dump_locations();
            if (refresh == 0) first = contacts;
            EXPECT_EQ(contacts, first);
        }
        EXPECT_EQ(gateway.unregister(a, p, "secret123").state(), SipRegistrationState::OFFLINE);
        EXPECT_TRUE(bindings("alice").empty()) << registrar_->dump_locations();
    }
}

// Over TCP and TLS the binding lives on the connection it was made over: refreshes renew it there and
// keep-alives go out there, so the registrar sees the account alive on the one connection it would
// route the account's calls over, and the de-registration leaves from it too.
TEST_P(KamailioRegistrationTest, RefreshesAndKeepAlivesTravelOnTheBindingsConnection) {
    SocketSipRegistrationGateway gateway(2.0, 120);
    for (SipTransport transport : {SipTransport::TCP, SipTransport::TLS}) {
        const std::string protocol(domain::to_string(transport));
        SCOPED_TRACE(protocol);
        auto p = provider(transport);
        auto a = account(p, "alice");
        // Three registers with a test after each give the request counts checked below.
        for (int refresh = 0; refresh < 3; ++refresh) {
            SipRegistration r = gateway.register_account(a, p, "secret123");
            ASSERT_TRUE(r.is_registered()) << r.last_error().value_or("");
            EXPECT_EQ(gateway.test_registration(a, p, "secret123").last_test_succeeded(), true);
        }
        const auto contacts = bindings("alice");
        ASSERT_EQ(contacts.size(), 1u) << registrar_->dump_locations();
        // The match refers into contacts[0] and does not copy it, so contacts has to stay
        // unchanged until the last use of the port.
        std::smatch port_of_contact;
        ASSERT_TRUE(std::regex_search(contacts[0], port_of_contact, std::regex(":(\\d+);transport=")));
        // Comes before the log is read, so that the requests of the de-registration are among
        // those checked.
        EXPECT_EQ(gateway.unregister(a, p, "secret123").state(), SipRegistrationState::OFFLINE);

        // kamailio logs where every request came from: "REQ <method> <uri> from <ip>:<port>/<protocol>".
        const std::string log = registrar_->log();
        // The log grows over both transports, so the pattern includes the protocol to keep the TCP
        // requests out of the TLS count.
        const std::regex request("REQ (REGISTER|OPTIONS) \\S+ from 127\\.0\\.0\\.1:(\\d+)/" + protocol);
        std::map<std::string, int> seen;
        for (std::sregex_iterator it(log.begin(), log.end(), request), end; it != end; ++it) {
            ++seen[(*it)[1].str()];
            EXPECT_EQ((*it)[2].str(), port_of_contact[1].str()) << (*it)[0].str();
        }
        // Each operation sends one request that is challenged and one that answers it: three
        // registers make 6, and the de-registration brings it to 8.
        EXPECT_EQ(seen["REGISTER"], 3 * 2 + 2) << "three challenged registers and the de-registration";
        // One OPTIONS per test, as these are not challenged.
        EXPECT_EQ(seen["OPTIONS"], 3);
    }
}

TEST_P(KamailioRegistrationTest, WrongPasswordEndsFailed) {
    SocketSipRegistrationGateway gateway(2.0, 120);
    auto p = provider(SipTransport::UDP);
    auto a = account(p, "bob");
    // A refused password comes back as a FAILED registration, not as an exception, and the same
    // record can be read from the gateway afterwards.
    SipRegistration r = gateway.register_account(a, p, "not-bobs-password");
    EXPECT_EQ(r.state(), SipRegistrationState::FAILED);
    EXPECT_EQ(r.last_error(), "SIP authentication failed (401 Unauthorized).");
    EXPECT_TRUE(bindings("bob").empty());
    EXPECT_EQ(gateway.get_registration(a.account_id()), r);
}

TEST_P(KamailioRegistrationTest, ManagedRuntimeRegistersAtOnceAndDeregistersAtClose) {
    auto socket = std::make_shared<SocketSipRegistrationGateway>(2.0, 120);
    ManagedSipRegistrationGateway::Settings settings;
    settings.registration_expires = 120;
    // The short tick, 50 ms, keeps the maintenance thread from making the test wait.
    settings.tick_seconds = 0.05;
    ManagedSipRegistrationGateway runtime(socket, settings);
    auto p = provider(SipTransport::TCP);
    auto alice = account(p, "alice");
    auto bob = account(p, "bob");
    EXPECT_TRUE(runtime.register_account(alice, p, "secret123").is_registered());
    EXPECT_TRUE(runtime.register_account(bob, p, "bob-pass-456").is_registered());
    // The runtime's answer is compared with what the registrar holds, so both accounts are known
    // to be bound before the close.
    EXPECT_EQ(bindings("alice").size(), 1u);
    EXPECT_EQ(bindings("bob").size(), 1u);
    EXPECT_TRUE(runtime.get_registration(alice.account_id())->is_registered());

    // Close has to finish the de-registrations before it returns, since the bindings are read
    // straight afterwards.
    runtime.close();
    EXPECT_TRUE(bindings("alice").empty()) << registrar_->dump_locations();
    EXPECT_TRUE(bindings("bob").empty());
    EXPECT_EQ(runtime.get_registration(alice.account_id())->state(), SipRegistrationState::OFFLINE);
}

// The first value selects SHA-256 and the second qop, so the suite starts with Md5WithQop and ends
// with Sha256WithoutQop.
INSTANTIATE_TEST_SUITE_P(Challenges, KamailioRegistrationTest,
                         ::testing::Values(Challenge{false, true}, Challenge{false, false}, Challenge{true, true},
                                           Challenge{true, false}),
                         name_of);
