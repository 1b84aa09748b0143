/*
 * Seeds the SQLite database as an earlier run would have left it, starts the backend and checks
 * how it deals with those rows. The tests write through the repositories at the path the server
 * opens, and then read the outcome from runtime.state->startup, where the call count is ready
 * after the start while the SIP restore goes on in the background. Tests that need a company start
 * once to sign it up and stop again, so that the second start meets the prepared rows. One test
 * runs without a server and checks that objects sharing call state refuse to be wired to different
 * managers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "domain/call/call_service.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loopback_udp.hpp"
#include "tests/support/sip_test_double.hpp"
#include "tests/support/stored_calls.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::testing;
using infrastructure::SQLiteCallRepository;

namespace {

// Adds nothing to its base, so each test decides when start() runs and can put rows in the
// database before it.
class ReconciliationAtStart : public BackendServerTest {};

TEST_F(ReconciliationAtStart, AnActiveCallOfAnEarlierRunIsFailedWhenServingStarts) {
    const auto left_behind = call_in_state(CallState::active);
    // Stored before start(), because stale calls are looked for while the server starts, not
    // later.
    SQLiteCallRepository(database()).upsert(*left_behind);

    start();

    EXPECT_EQ(runtime.state->startup.reconciled_stale_calls, 1u);
    const auto stored = SQLiteCallRepository(database()).get_by_id(left_behind->call_id());
    EXPECT_EQ(stored->state(), CallState::failed);
    EXPECT_EQ(stored->failure_reason(), "Backend restarted while call was active.");
    // No SIP account is stored here, so the restore has nothing to try and both counts stay zero.
    EXPECT_EQ(runtime.state->startup.sip_restore.wait(), (application::RestoredRegistrations{.started = 0, .failed = 0}));
}

// An account that should stay connected but whose secret no longer opens is counted, and the
// server serves all the same.
TEST_F(ReconciliationAtStart, ASipAccountThatCannotBeRestoredIsCountedAndTheStartGoesOn) {
    // This first run only serves to create the company through the API; it is stopped so that the
    // next start() finds the accounts added below.
    start();
    const auto company = sign_up("acme");
    stop();
    const Uuid company_id = Uuid::parse(company.company["company_id"].get<std::string>());
    infrastructure::SQLiteSipProviderRepository providers(database());
    infrastructure::SQLiteSipAccountRepository accounts(database());
    const auto provider = domain::SipProvider::create(company_id, "Loopback PBX", "127.0.0.1", 5060, domain::SipTransport::UDP);
    providers.add(provider);
    // Encrypted under a key this server does not have.
    const std::string foreign = backend::SecretEncryptionService("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=")
                                    .encrypt("sip-secret");
    // request_registration() is what marks an account as one to reconnect at the next start.
    accounts.add(domain::SipAccount::create(company_id, provider.provider_id(), "Desk 1", "desk1", foreign)
                     .request_registration());
    // Desk 2 holds the same unreadable secret but never asked for registration. The restore passes
    // over it, which is why failed is 1 below and not 2.
    accounts.add(domain::SipAccount::create(company_id, provider.provider_id(), "Desk 2", "desk2", foreign));

    // Capturing has to begin before start(), or warnings written early in the restore would be
    // missed.
    LogCapture log;
    start();
    EXPECT_EQ(runtime.state->startup.sip_restore.wait(), (application::RestoredRegistrations{.started = 0, .failed = 1}));
    EXPECT_EQ(get("/health").status, 200);
    // Read only after wait() has returned, since the restore writes its lines beside the serving.
    // The account id expected below is taken from the back of list_all(), so the check relies on
    // Desk 1, the first one added, being listed last.
    const auto lines = log.lines();
    // The account that failed is named with the reason; the counts follow.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[server] WARNING SIP registration not restored account=" +
                            accounts.list_all(company_id).back().account_id().to_string() +
                            ": Encrypted secret is invalid or was encrypted with another key."),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[server] SIP registrations restored: 0, failed: 1"), lines.end());
}

// A provider that takes its time does not hold the server: it answers while the account waits.
TEST_F(ReconciliationAtStart, ServingStartsWhileARegistrarIsStillBeingWaitedFor) {
    start();
    const auto company = sign_up("acme");
    stop();
    const Uuid company_id = Uuid::parse(company.company["company_id"].get<std::string>());
    LoopbackUdpSocket registrar;
    infrastructure::SQLiteSipProviderRepository providers(database());
    infrastructure::SQLiteSipAccountRepository accounts(database());
    const auto provider =
        domain::SipProvider::create(company_id, "Slow PBX", "127.0.0.1", registrar.port(), domain::SipTransport::UDP);
    providers.add(provider);
    // This secret opens under the server's key, so the attempt gets as far as sending a REGISTER.
    const std::string secret = backend::SecretEncryptionService(TEST_FERNET_KEY).encrypt("sip-secret");
    accounts.add(domain::SipAccount::create(company_id, provider.provider_id(), "Desk 1", "desk1", secret)
                     .request_registration());
    // The long timeout keeps the unanswered registration pending; a short one could end the
    // restore before the checks that it is still running.
    env.set("SIP_SOCKET_TIMEOUT_SECONDS", "60");

    start();
    EXPECT_EQ(get("/health").status, 200);
    // The REGISTER is out and unanswered: the restore is still under way.
    std::optional<LoopbackUdpSocket::Received> request;
    // Leaves at the first datagram and gives up after 100 empty turns, so a missing REGISTER ends
    // in the assertion below and not in an endless loop.
    for (int turn = 0; turn < 100 && !request; ++turn) request = registrar.receive(100);
    ASSERT_TRUE(request.has_value()) << "no REGISTER reached the registrar";
    // result() looks without blocking and is empty while the restore runs; wait() here would block
    // on the registrar that has not answered yet.
    EXPECT_FALSE(runtime.state->startup.sip_restore.result().has_value());
    // From now on the registrar answers everything, the de-registration at the stop included.
    std::atomic<bool> done{false};
    // The loop begins with the request already received, so the first REGISTER is answered without
    // waiting for it to be sent again. After an empty receive it only looks at done once more. No
    // fatal assertion may stand between here and join(): leaving the test with the thread still
    // joinable would terminate the process.
    std::thread answering([&] {
        for (auto next = request; !done; next = registrar.receive(20)) {
            if (!next) continue;
            const SipDoubleRequest seen{"udp", std::string(next->data.begin(), next->data.end())};
            const std::string ok = sip_reply(seen, 200, "OK");
            registrar.send_to(std::vector<std::uint8_t>(ok.begin(), ok.end()), next->port);
        }
    });
    EXPECT_EQ(runtime.state->startup.sip_restore.wait(), (application::RestoredRegistrations{.started = 1, .failed = 0}));
    // The server stops while the thread still answers, because the de-registration needs its reply
    // too. Only then may done be set and the thread joined.
    stop();
    done = true;
    answering.join();
}

}  // namespace

namespace {

// A call store that cannot be read stops the start, and what the build opened is closed again.
TEST_F(ReconciliationAtStart, AStoreThatCannotBeReadStopsTheStartAndClosesTheTelephony) {
    SQLiteCallRepository(database()).upsert(*call_in_state(CallState::active));
    {
        // The inner block closes this connection before the runtime opens the same database.
        infrastructure::sqlite::Connection db(database(), infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
        db.execute("UPDATE call_sessions SET snapshot = '{not json'");
    }
    // Building the runtime succeeds in spite of the broken snapshot; the calls are first read in
    // start(), which is where the error is expected.
    runtime = backend::create_runtime(test_composition(tree.path()));
    backend::HttpServer refused(runtime.http_app, loopback_options());
    const std::string message = error_message<backend::CallOperationError>([&] { refused.start(); });
    // rfind with position 0 matches only at the beginning, which leaves the rest of the message,
    // the cause, open.
    EXPECT_EQ(message.rfind("Persisted calls could not be reconciled: ", 0), 0u) << message;
    // An empty request is enough, as the closed transport is reported before its missing fields
    // matter.
    EXPECT_EQ(error_message<backend::CallOperationError>([&] {
                  runtime.state->call_application_service->create_outbound_call(backend::OutboundCallRequest{});
              }),
              "Telephony transport has been closed.");
}

// The managers are compared by identity: both are new and empty, and the pair is refused all the
// same.
TEST(BackendApplication, TheServiceAndTheRuntimeShareOneCallManager) {
    const auto manager = std::make_shared<CallManager>();
    const auto elsewhere = std::make_shared<CallManager>();
    EXPECT_EQ(error_message<ValueError>([&] {
                  backend::BackendApplication(manager, std::make_shared<backend::CallApplicationService>(elsewhere));
              }),
              "BackendApplication and CallApplicationService must use the same CallManager instance.");
    auto application = std::make_shared<backend::BackendApplication>(
        manager, std::make_shared<backend::CallApplicationService>(manager));
    EXPECT_EQ(application->get_call_application_service()->call_manager(), manager);
    // The two null arguments do no harm here, because the differing managers are reported first.
    EXPECT_EQ(error_message<ValueError>([&] { backend::make_backend_runtime(elsewhere, application, nullptr, nullptr); }),
              "BackendRuntime and BackendApplication must use the same CallManager instance.");
}

}  // namespace
