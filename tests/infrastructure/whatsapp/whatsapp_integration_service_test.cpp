/*
 * Tests the integration service together with the real SQLite store, so that its own checks and
 * the database constraints are seen working as one. A request passes through the service, which
 * trims the company id and looks for an existing integration, and then reaches the store, whose
 * constraints have the last word. The message of a refusal shows which of the two stopped it. The
 * last test runs several services on one file at once to reach the gap between check and save.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "application/whatsapp/whatsapp_integration_service.hpp"
#include "common/errors.hpp"
#include "infrastructure/whatsapp/sqlite_whatsapp_integration_repository.hpp"
#include "tests/infrastructure/whatsapp/whatsapp_database_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using application::WhatsAppIntegrationService;
using domain::WhatsAppIntegration;
using infrastructure::SQLiteWhatsAppIntegrationRepository;

namespace {

// The service over the real store, as the server builds it.
class WhatsAppServiceTest : public WhatsAppDatabaseFixture {
protected:
    // Must be declared before service: members are initialised in order of declaration, and
    // service is built from this pointer.
    std::shared_ptr<SQLiteWhatsAppIntegrationRepository> store =
        std::make_shared<SQLiteWhatsAppIntegrationRepository>(db);
    WhatsAppIntegrationService service{store, clock};
};

}  // namespace

TEST_F(WhatsAppServiceTest, NoIntegrationThenAPendingOneThenARefusedSecond) {
    const std::string company = add_company();
    EXPECT_EQ(service.get_for_company(company), std::nullopt);

    // The blanks around the id must be gone from the record, or later lookups by the plain id
    // would miss it.
    const auto created = service.create_pending("  " + company + " ");
    EXPECT_EQ(created.company_id(), company);
    // No provider was passed, so this is the default one.
    EXPECT_EQ(created.provider(), domain::WhatsAppProvider::META_DIRECT);
    EXPECT_EQ(created.status(), domain::WhatsAppIntegrationStatus::PENDING);
    EXPECT_EQ(created.created_at(), clock.now());
    EXPECT_FALSE(created.is_connected());
    EXPECT_FALSE(created.is_ready_for_calls());
    EXPECT_EQ(service.get_for_company(company), created);

    // The shorter message is the service's own, so its check stopped the request before the save.
    // Asking for another provider makes no difference: the limit is per company.
    EXPECT_EQ(error_message<ValueError>([&] { service.create_pending(company, domain::WhatsAppProvider::TWILIO); }),
              "Company already has a WhatsApp integration.");
    EXPECT_EQ(service.get_for_company(" " + company), created);
}

TEST_F(WhatsAppServiceTest, DeleteReportsWhetherItRemovedOne) {
    const auto created = service.create_pending(add_company());
    EXPECT_TRUE(service.delete_integration(created.integration_id()));
    EXPECT_EQ(service.get_for_company(created.company_id()), std::nullopt);
    EXPECT_FALSE(service.delete_integration(created.integration_id()));
    // After removal the company may create one again.
    EXPECT_NE(service.create_pending(created.company_id()).integration_id(), created.integration_id());
}

TEST_F(WhatsAppServiceTest, RefusedArguments) {
    EXPECT_EQ(error_message<ValueError>([&] { service.create_pending(" \t "); }), "company_id cannot be empty.");
    EXPECT_EQ(error_message<ValueError>([&] { service.get_for_company(""); }), "company_id cannot be empty.");
    // A company that exists nowhere: the store refuses the record.
    EXPECT_EQ(error_message<ValueError>([&] { service.create_pending(Uuid::random_v4().to_string()); }),
              "Company already has a WhatsApp integration or the integration references invalid data.");
    // A null store is refused on construction, so the mistake shows at once and not at the first
    // request.
    EXPECT_EQ(error_message<TypeError>([] { WhatsAppIntegrationService(nullptr); }),
              "repository must implement WhatsAppIntegrationRepository.");
}

// Several requests for one company at once: the check and the save are two steps, so more than one
// may find no integration; the store's unique index lets exactly one through.
TEST_F(WhatsAppServiceTest, RacingCreationsLeaveExactlyOneIntegration) {
    const std::string company = add_company();
    // Separate stores over the same file, as separate server processes or connections would be.
    std::vector<std::unique_ptr<WhatsAppIntegrationService>> services;
    // Six services with a store each share nothing in memory, so only the database can settle the
    // race.
    for (int i = 0; i < 6; ++i) {
        services.push_back(std::make_unique<WhatsAppIntegrationService>(
            std::make_shared<SQLiteWhatsAppIntegrationRepository>(db)));
    }
    // The threads change both counters at the same time, so they have to be atomic.
    std::atomic<int> created{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (auto& s : services) {
        // The pointer is copied into the thread because s names another service on the next pass.
        // The rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, svc = s.get()] {
            try {
                svc->create_pending(company);
                ++created;
            } catch (const ValueError& e) {
                // Both messages are normal for a loser: the first if its check already saw the
                // winner's record, the second if the check found nothing and the save was refused.
                const std::string message = e.what();
                if (message != "Company already has a WhatsApp integration." &&
                    message != "Company already has a WhatsApp integration or the integration references invalid data.") {
                    ++unexpected;
                }
            } catch (...) {
                // Other errors, such as a busy database, count as unexpected. They must be caught
                // here, because an exception leaving a thread function ends the whole program.
                ++unexpected;
            }
        });
    }
    // Joining comes before the counters are read, so the totals are final: one success and five
    // refusals of a known kind.
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) AS count FROM whatsapp_integrations"), 1);
}
