#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "application/sip/sip_registration_service.hpp"
#include "backend/calls/call_application_service.hpp"
#include "domain/call/call_manager.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"
#include "infrastructure/sip/in_memory_sip_registration_gateway.hpp"
#include "tests/application/sip/sip_services_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_call_gateway.hpp"

namespace quorvel::testing {

// The call service over a real call store (which a test can make fail), the SIP services over
// in-memory repositories with one registered account, and a test gateway of the test's choice.
class CallServiceTest : public ::testing::Test {
protected:
    CallServiceTest() {
        company_id = sip.add_company();
        provider_id = sip.add_provider(company_id);
        account_id = sip.add_account(company_id, provider_id, "Front desk", "1001", "desk-secret");
        registrations->register_account(account_id, company_id);
    }

    ~CallServiceTest() override { service->close_telephony(); }

    // Telephony over the given gateway; the bridges come from `bridges` unless told otherwise.
    template <class Gateway = FullTestGateway>
    std::shared_ptr<Gateway> with_gateway(int port_min = 20000, int port_max = 30000, bool with_bridges = true) {
        auto gateway = std::make_shared<Gateway>();
        configure(gateway, port_min, port_max, with_bridges);
        return gateway;
    }

    void configure(std::shared_ptr<application::CallTelephonyGateway> gateway, int port_min = 20000,
                   int port_max = 30000, bool with_bridges = true) {
        service->configure_telephony(backend::CallTelephonyConfiguration{
            .gateway = std::move(gateway),
            .sip_account_service = sip.account_service,
            .sip_provider_service = sip.provider_service,
            .sip_registration_service = registrations,
            .local_media_host = " 192.0.2.10 ",
            .media_port_min = port_min,
            .media_port_max = port_max,
            .bridge_factory = with_bridges ? bridges.factory() : backend::PhoneBridgeFactory{},
            .remote_hangup_poll_seconds = remote_hangup_poll_seconds,
        });
    }

    backend::OutboundCallRequest outbound(const std::string& number = "+421 900 123 456") const {
        return backend::OutboundCallRequest{
            .company_id = company_id,
            .operator_account_id = operator_account_id,
            .sip_account_id = account_id,
            .remote_number = number,
            .user_name = "Anna Operator",
            .source_language = "ru",
            .target_language = "de",
            .translation_mode = "realtime",
            .metadata = Json{{"source", "desktop-calls-page"}},
        };
    }

    // Places a call and waits until its dial thread has finished its steps: its last store is the
    // call's second, unless a bridge closed on the way stored the call in between (then `stores` says
    // which one is the last).
    backend::CallDto dialled(const std::string& number = "+421 900 123 456", int stores = 2) {
        const auto placed = service->create_outbound_call(outbound(number));
        EXPECT_TRUE(store->wait_for_writes(placed.call_id(), stores));
        return service->get_call(placed.call_id());
    }

    domain::CallSessionPtr live(const std::string& call_id) const { return manager->get_session(call_id); }

    // How often the service looks for a call's media when the gateway cannot tell of the far end's
    // hang-up itself.
    double remote_hangup_poll_seconds = 0.01;
    SipServices sip;
    std::shared_ptr<infrastructure::InMemorySipRegistrationGateway> registration_gateway =
        std::make_shared<infrastructure::InMemorySipRegistrationGateway>();
    std::shared_ptr<application::SipRegistrationService> registrations =
        std::make_shared<application::SipRegistrationService>(sip.account_service, sip.provider_service,
                                                              registration_gateway, sip.clock);
    Uuid company_id;
    Uuid provider_id;
    Uuid account_id;
    Uuid operator_account_id = Uuid::random_v4();

    TempDir dir;
    std::shared_ptr<FailingCallStore> store = std::make_shared<FailingCallStore>(
        std::make_shared<infrastructure::SQLiteCallRepository>(dir / "platform.sqlite3"));
    std::shared_ptr<domain::CallManager> manager = std::make_shared<domain::CallManager>();
    TestBridgeFactory bridges;
    std::unique_ptr<backend::CallApplicationService> service =
        std::make_unique<backend::CallApplicationService>(manager, store);
};

}  // namespace quorvel::testing
