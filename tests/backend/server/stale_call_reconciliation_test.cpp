#include <gtest/gtest.h>

#include "backend/calls/stale_call_reconciliation.hpp"
#include "domain/call/call_service.hpp"
#include "backend/security/secret_encryption_service.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"
#include "tests/backend/server/backend_fixture.hpp"
#include "tests/support/error_message.hpp"

using namespace quorvel;
using namespace quorvel::domain;
using namespace quorvel::testing;
using infrastructure::SQLiteCallRepository;

namespace {

CallSessionPtr make_call(CallState target) {
    auto session = std::make_shared<CallSession>(CallSessionFields{
        .profile = UserProfile::create("Анна Петрова", "ru", "de", "realtime"),
        .conversation = std::make_shared<ConversationSession>(TranslationMode::REALTIME),
        .origin = CallOrigin::phone,
        .telephony_context = CallTelephonyContext::create_outbound(Uuid::random_v4(), Uuid::random_v4(),
                                                                   Uuid::random_v4(), "+421900123456"),
        .metadata = Json{{"source", "desktop"}},
    });
    CallService service(session);
    if (target == CallState::created) return session;
    service.start();
    if (target == CallState::paused) service.pause();
    if (target == CallState::completed) service.complete();
    return session;
}

TEST(StaleCallReconciliation, FailsOnlyUnfinishedCallsThatAreNotLive) {
    TempDir dir;
    SQLiteCallRepository store(dir / "platform.sqlite3");
    CallManager live;
    const auto active = make_call(CallState::active);
    const auto paused = make_call(CallState::paused);
    const auto completed = make_call(CallState::completed);
    const auto running_here = make_call(CallState::active);
    for (const auto& call : {active, paused, completed, running_here}) store.upsert(*call);
    live.register_call(running_here, std::make_shared<CallService>(running_here));

    const auto reconciled = backend::reconcile_stale_persisted_calls(store, live);

    ASSERT_EQ(reconciled.size(), 2u);
    for (const auto& call : {active, paused}) {
        const auto stored = store.get_by_id(call->call_id());
        EXPECT_EQ(stored->state(), CallState::failed);
        EXPECT_EQ(stored->failure_reason(), "Backend restarted while call was active.");
        EXPECT_EQ(stored->get_metadata()["reconciled_after_backend_restart"], true);
        EXPECT_EQ(stored->get_metadata()["source"], "desktop");
        EXPECT_FALSE(live.contains(call->call_id()));
    }
    EXPECT_EQ(store.get_by_id(completed->call_id())->state(), CallState::completed);
    EXPECT_EQ(store.get_by_id(running_here->call_id())->state(), CallState::active);
    EXPECT_TRUE(backend::reconcile_stale_persisted_calls(store, live).empty());
}

TEST(StaleCallReconciliation, AStoreThatCannotBeReadFailsTheReconciliation) {
    TempDir dir;
    SQLiteCallRepository store(dir / "platform.sqlite3");
    store.upsert(*make_call(CallState::active));
    {
        // A snapshot damaged behind the store's back.
        infrastructure::sqlite::Connection db(dir / "platform.sqlite3", infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
        db.execute("UPDATE call_sessions SET snapshot = '{not json'");
    }
    const std::string message = error_message<backend::StaleCallReconciliationError>(
        [&] { backend::reconcile_stale_persisted_calls(store, CallManager{}); });
    EXPECT_EQ(message.rfind("Persisted calls could not be reconciled: ", 0), 0u) << message;
}

class ReconciliationAtStart : public BackendServerTest {};

TEST_F(ReconciliationAtStart, AnActiveCallOfAnEarlierRunIsFailedWhenServingStarts) {
    const auto left_behind = make_call(CallState::active);
    SQLiteCallRepository(database()).upsert(*left_behind);

    start();

    EXPECT_EQ(runtime.state->startup.reconciled_stale_calls, 1u);
    const auto stored = SQLiteCallRepository(database()).get_by_id(left_behind->call_id());
    EXPECT_EQ(stored->state(), CallState::failed);
    EXPECT_EQ(stored->failure_reason(), "Backend restarted while call was active.");
    EXPECT_EQ(runtime.state->startup.sip_restore, (application::RestoredRegistrations{.started = 0, .failed = 0}));
}

// An account that should stay connected but whose secret no longer opens is counted, and the
// server serves all the same.
TEST_F(ReconciliationAtStart, ASipAccountThatCannotBeRestoredIsCountedAndTheStartGoesOn) {
    start();
    const auto company = sign_up("acme");
    stop();
    const Uuid company_id = Uuid::parse(company.company["company_id"].get<std::string>());
    infrastructure::SQLiteSipProviderRepository providers(database());
    infrastructure::SQLiteSipAccountRepository accounts(database());
    const auto provider = domain::SipProvider::create(company_id, "Loopback PBX", "127.0.0.1", 5060, domain::SipTransport::UDP);
    providers.add(provider);
    // Encrypted under a key this server does not have.
    const std::string foreign = backend::SecretEncryptionService("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")
                                    .encrypt("sip-secret");
    accounts.add(domain::SipAccount::create(company_id, provider.provider_id(), "Desk 1", "desk1", foreign)
                     .request_registration());
    accounts.add(domain::SipAccount::create(company_id, provider.provider_id(), "Desk 2", "desk2", foreign));

    start();
    EXPECT_EQ(runtime.state->startup.sip_restore, (application::RestoredRegistrations{.started = 0, .failed = 1}));
    EXPECT_EQ(get("/health").status, 200);
}

}  // namespace
