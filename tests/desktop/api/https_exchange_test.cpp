// HTTPS certificates are verified: a server whose certificate chains to a trusted authority is
// reached, one that signs itself is refused before any request leaves the client.
#include <gtest/gtest.h>

#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include "desktop/api/backend_client.hpp"
#include "tests/desktop/api/api_expectations.hpp"
#include "tests/support/scripted_http_peer.hpp"
#include "tests/support/test_certificates.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::testing;

namespace {

// Trusts the test authority for the duration of one test, as a machine's store would.
class TrustedTestAuthority {
public:
    TrustedTestAuthority() : saved_(QSslConfiguration::defaultConfiguration()) {
        QSslConfiguration trusting = saved_;
        trusting.addCaCertificates(
            QString::fromStdString(TestCertificateAuthority::instance().ca_file().string()));
        QSslConfiguration::setDefaultConfiguration(trusting);
    }
    ~TrustedTestAuthority() { QSslConfiguration::setDefaultConfiguration(saved_); }

private:
    QSslConfiguration saved_;
};

const std::string HEALTH = R"({"status": "ok", "service": "Quorvel Platform Backend", "version": "2.0.0-dev"})";

}  // namespace

TEST(HttpsExchange, VerifiesTheServersCertificate) {
    const TrustedTestAuthority trust;
    ScriptedHttpPeer trusted({PeerAction::json(200, HEALTH)},
                             TestCertificateAuthority::instance().server_certificate("IP:127.0.0.1,DNS:localhost"));
    const BackendHealth health = BackendClient(trusted.base_url()).check_health();
    EXPECT_TRUE(health.is_online) << health.message;
    EXPECT_EQ(trusted.requests().size(), 1u);

    ScriptedHttpPeer self_signed({PeerAction::json(200, HEALTH)},
                                 TestCertificateAuthority::instance().self_signed_certificate());
    const BackendHealth refused = BackendClient(self_signed.base_url()).check_health();
    EXPECT_FALSE(refused.is_online);
    EXPECT_EQ(refused.status, "Offline");
    EXPECT_TRUE(self_signed.requests().empty());

    // A certificate for another name than the one dialled is refused as well.
    ScriptedHttpPeer other_name({PeerAction::json(200, HEALTH)},
                                TestCertificateAuthority::instance().server_certificate("DNS:elsewhere.test"));
    expect_api_error([&] { BackendClient(other_name.base_url()).list_companies(); }, "Cannot connect to Backend API.",
                     std::nullopt);
    EXPECT_TRUE(other_name.requests().empty());
}
