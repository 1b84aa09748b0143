// What each company may hold and see: pages of its own calls merged from the registry and the
// store, finished calls leaving the registry after their grace, and the per-company shares of live
// calls, calls without telephony and media ports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/api/company_connection_share.hpp"
#include "backend/calls/call_application_service.hpp"
#include "tests/backend/calls/call_service_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/stored_calls.hpp"

using namespace quorvel;
using namespace quorvel::backend;
using namespace quorvel::testing;
using domain::CallListScope;

namespace {

class CompanyShares : public CallServiceTest {
protected:
    // A second company with its own registered account, placing through the same service.
    OutboundCallRequest other_company_call() {
        if (!other_company) {
            other_company = sip.add_company();
            const Uuid provider = sip.add_provider(*other_company);
            other_account = sip.add_account(*other_company, provider, "Other desk", "2001", "other-secret");
            registrations->register_account(other_account, *other_company);
        }
        OutboundCallRequest request = outbound();
        request.company_id = *other_company;
        request.sip_account_id = other_account;
        return request;
    }

    // A finished phone call of the company, stored by an earlier run and not live in this one.
    std::string stored_only(const Uuid& company, int minute) {
        const auto call = company_phone_call(company, operator_account_id, minute_of_the_day(minute));
        store->upsert(*call);
        return call->call_id_as_string();
    }

    static std::vector<std::string> ids(const std::vector<CallDto>& calls) {
        std::vector<std::string> out;
        for (const auto& call : calls) out.push_back(call.call_id());
        return out;
    }

    std::vector<std::string> page(const CallListScope& scope, std::size_t limit, std::size_t offset,
                                  std::optional<std::string> state = std::nullopt) {
        return ids(service->list_calls(CallListQuery{.scope = scope, .state = state, .limit = limit, .offset = offset}));
    }

    std::optional<Uuid> other_company;
    Uuid other_account;
};

TEST_F(CompanyShares, PagesMergeTheScopesLiveAndStoredCallsNewestFirst) {
    with_gateway();
    const std::string s1 = stored_only(company_id, 1), s2 = stored_only(company_id, 2), s3 = stored_only(company_id, 3);
    const std::string live = dialled().call_id();
    const std::string foreign = service->create_outbound_call(other_company_call()).call_id();
    const CallListScope acme{.company_id = company_id};

    EXPECT_EQ(page(acme, 50, 0), (std::vector<std::string>{live, s3, s2, s1}));
    EXPECT_EQ(page(acme, 2, 0), (std::vector<std::string>{live, s3}));
    EXPECT_EQ(page(acme, 2, 2), (std::vector<std::string>{s2, s1}));
    EXPECT_EQ(page(acme, 2, 4), std::vector<std::string>{});
    EXPECT_EQ(page(CallListScope{.company_id = *other_company}, 50, 0), std::vector<std::string>{foreign});
    EXPECT_EQ(page(CallListScope{.company_id = company_id, .operator_account_id = Uuid::random_v4()}, 50, 0),
              std::vector<std::string>{});
    EXPECT_EQ(page(acme, 50, 0, "completed"), (std::vector<std::string>{s3, s2, s1}));
    EXPECT_EQ(page(CallListScope{}, 50, 0).size(), 5u);

    // When the store misses a change, the live call's own state decides the filter.
    store->fail_writes();
    EXPECT_THROW(service->pause_call(live), CallOperationError);
    store->fail_writes(false);
    EXPECT_EQ(page(acme, 50, 0, "paused"), std::vector<std::string>{live});
    EXPECT_EQ(page(acme, 50, 0, "active"), std::vector<std::string>{});

    // The summary counts the scope's live calls only.
    EXPECT_EQ(service->get_summary(acme).to_dict()["calls_count"], 1);
    EXPECT_EQ(service->get_summary(acme).to_dict()["paused_calls_count"], 1);
    EXPECT_EQ(service->get_summary(CallListScope{.company_id = Uuid::random_v4()}).to_dict()["calls_count"], 0);

    EXPECT_EQ(error_message<ValueError>([&] { page(acme, 50, 0, std::string("\x01pa\nused")); }),
              "Invalid call state filter: '\\x01pa\\nused'.");
}

TEST_F(CompanyShares, AFinishedCallLeavesTheRegistryAfterItsGraceAndIsReadFromTheStore) {
    with_gateway();
    CallLimits limits;
    limits.finished_call_grace = std::chrono::hours(1);
    service->configure_limits(limits);
    const std::string id = dialled().call_id();
    service->complete_call(id);
    EXPECT_EQ(service->evict_finished_calls(), 0u);
    EXPECT_TRUE(manager->contains(id));

    limits.finished_call_grace = std::chrono::seconds(0);
    service->configure_limits(limits);
    const std::string running = dialled().call_id();
    EXPECT_EQ(page(CallListScope{.company_id = company_id}, 50, 0), (std::vector<std::string>{running, id}));
    EXPECT_FALSE(manager->contains(id));
    EXPECT_TRUE(manager->contains(running));
    EXPECT_EQ(service->get_call(id).state(), "completed");
    EXPECT_EQ(service->get_summary(CallListScope{.company_id = company_id}).to_dict()["calls_count"], 1);
}

TEST_F(CompanyShares, ACompanyAtItsShareOfPortsIsRefusedWhileOthersStillPlaceCalls) {
    with_gateway(20000, 20006);  // four ports
    CallLimits limits;
    limits.media_port_share_per_company = 0.5;
    service->configure_limits(limits);

    const std::string first = dialled("+421900000001").call_id();
    dialled("+421900000002");
    // Two ports are this company's half of the range: the third call is refused like a full range.
    EXPECT_EQ(error_message<CallOperationError>([&] { service->create_outbound_call(outbound("+421900000003")); }),
              "No free media port is left in the company's share of the range (2 ports).");
    const auto other = service->create_outbound_call(other_company_call());
    EXPECT_EQ(other.state(), "connecting");
    // An ended call gives its place back.
    service->complete_call(first);
    EXPECT_EQ(service->create_outbound_call(outbound("+421900000004")).state(), "connecting");
}

TEST_F(CompanyShares, ACompanyAtItsLiveCallShareIsToldWhenToTryAgain) {
    with_gateway();
    CallLimits limits;
    limits.max_live_calls_per_company = 3;
    limits.retry_after_seconds = 7;
    service->configure_limits(limits);
    for (int i = 0; i < 3; ++i) service->create_outbound_call(outbound("+42190000001" + std::to_string(i)));
    try {
        service->create_outbound_call(outbound("+421900000020"));
        ADD_FAILURE() << "a fourth live call was placed";
    } catch (const CallCapacityError& e) {
        EXPECT_EQ(std::string(e.what()), "The company already holds 3 live calls; end one before placing another.");
        EXPECT_EQ(e.retry_after_seconds(), 7);
    }
    EXPECT_EQ(service->create_outbound_call(other_company_call()).state(), "connecting");
}

TEST_F(CompanyShares, CallsWithoutTelephonyCountAgainstTheirCreatorsCompany) {
    CallLimits limits;
    limits.max_live_legacy_calls_per_company = 2;
    service->configure_limits(limits);
    const domain::CallCreator acme{company_id, Uuid::random_v4()};
    const domain::CallCreator other{Uuid::random_v4(), Uuid::random_v4()};

    const auto first = service->create_call("Desk", "ru", "de", "classic", Json::object(), acme);
    service->create_call("Desk", "ru", "de", "classic", Json::object(), domain::CallCreator{company_id, Uuid::random_v4()});
    EXPECT_THROW(service->create_call("Desk", "ru", "de", "classic", Json::object(), acme), CallCapacityError);
    EXPECT_EQ(service->create_call("Desk", "ru", "de", "classic", Json::object(), other).state(), "active");

    // Its record stays as it was; the store keeps the creator beside it.
    EXPECT_TRUE(first.to_dict()["telephony"].is_null());
    const auto kept = infrastructure::SQLiteCallRepository(dir / "platform.sqlite3")
                          .creator_of(domain::CallId::restore(first.call_id()));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->company_id, company_id);
    EXPECT_EQ(kept->account_id, acme.account_id);

    // An ended call frees its place.
    service->fail_call(first.call_id(), "done");
    EXPECT_EQ(service->create_call("Desk", "ru", "de", "classic", Json::object(), acme).state(), "active");
}

TEST_F(CompanyShares, AnIdleCallWithoutTelephonyIsFailedAndGivesItsPlaceBack) {
    // Nothing a company may call ends such a call, so only idleness can give its place back.
    const auto clock = std::make_shared<ManualWallClock>(minute_of_the_day(0));
    service->configure_clock(clock);
    CallLimits limits;
    limits.max_live_legacy_calls_per_company = 1;
    limits.legacy_call_idle = std::chrono::seconds(60);
    service->configure_limits(limits);
    const domain::CallCreator acme{company_id, Uuid::random_v4()};
    const auto create = [&] { return service->create_call("Desk", "ru", "de", "classic", Json::object(), acme); };

    const std::string held = create().call_id();
    EXPECT_THROW(create(), CallCapacityError);
    // A change restarts the idle time: a minute after creation but not after the change, it stays.
    clock->advance(std::chrono::seconds(40));
    service->create_participant(held, "operator", "Anna", "ru");
    clock->advance(std::chrono::seconds(40));
    EXPECT_THROW(create(), CallCapacityError);
    EXPECT_EQ(service->get_call(held).state(), "active");

    clock->advance(std::chrono::seconds(20));
    const std::string next = create().call_id();
    const auto failed = service->get_call(held);
    EXPECT_EQ(failed.state(), "failed");
    EXPECT_EQ(failed.to_dict()["failure_reason"], "The call without telephony had no change for 60 seconds and was ended.");
    // The failure is stored, so the call reads the same from the store after a restart.
    const auto stored = infrastructure::SQLiteCallRepository(dir / "platform.sqlite3").get_by_id(held);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->failure_reason(), failed.to_dict()["failure_reason"].get<std::string>());
    EXPECT_EQ(service->get_call(next).state(), "active");
    EXPECT_EQ(service->expire_idle_legacy_calls(), 0u);  // a failed call is not failed again
}

TEST_F(CompanyShares, IdlenessNeverEndsAPhoneCall) {
    with_gateway();
    const auto clock = std::make_shared<ManualWallClock>(minute_of_the_day(0));
    service->configure_clock(clock);
    CallLimits limits;
    limits.legacy_call_idle = std::chrono::seconds(1);
    service->configure_limits(limits);
    const std::string id = dialled().call_id();
    const std::string before = service->get_call(id).state();
    clock->advance(std::chrono::hours(1));
    EXPECT_EQ(service->expire_idle_legacy_calls(), 0u);
    EXPECT_EQ(service->get_call(id).state(), before);
}

TEST_F(CompanyShares, LimitsOutsideTheirRangesAreRefused) {
    const auto refused = [&](auto change) {
        CallLimits limits;
        change(limits);
        return error_message<ValueError>([&] { service->configure_limits(limits); });
    };
    EXPECT_EQ(refused([](CallLimits& l) { l.max_live_calls_per_company = 0; }),
              "max_live_calls_per_company must be at least 1.");
    EXPECT_EQ(refused([](CallLimits& l) { l.media_port_share_per_company = 0; }),
              "media_port_share_per_company must be above 0 and at most 1.");
    EXPECT_EQ(refused([](CallLimits& l) { l.media_port_share_per_company = 1.5; }),
              "media_port_share_per_company must be above 0 and at most 1.");
    EXPECT_EQ(refused([](CallLimits& l) { l.finished_call_grace = std::chrono::seconds(-1); }),
              "finished_call_grace cannot be negative.");
    EXPECT_EQ(refused([](CallLimits& l) { l.legacy_call_idle = std::chrono::seconds(0); }),
              "legacy_call_idle must be at least 1 second.");
}

TEST(CompanyConnectionShare, PlacesAreCountedPerCompanyAndComeBackWhenLetGo) {
    CompanyConnectionShare share;
    const Uuid acme = Uuid::random_v4(), other = Uuid::random_v4();
    auto first = share.try_take(acme, 2);
    auto second = share.try_take(acme, 2);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(share.try_take(acme, 2));
    EXPECT_TRUE(share.try_take(other, 2));  // let go at once
    EXPECT_EQ(share.held(other), 0u);
    // A copy holds the same place; the place comes back with the last one.
    auto copy = first;
    first.reset();
    EXPECT_FALSE(share.try_take(acme, 2));
    copy.reset();
    EXPECT_EQ(share.held(acme), 1u);
    EXPECT_TRUE(share.try_take(acme, 2));
    // A lowered limit applies to the next connection; the open ones stay.
    EXPECT_FALSE(share.try_take(acme, 1));
    EXPECT_EQ(share.held(acme), 1u);
}

}  // namespace
