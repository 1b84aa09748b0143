/*
 * Tests the SQLite store for WhatsApp integrations on a real database file: its table layout, the
 * round trip of records, and the rules that the schema enforces. Companies are added through the
 * company repository first, because an integration row must refer to an existing one. Records are
 * then saved and read back by company id, while direct SQL on the same file inspects the schema or
 * makes changes that the store's own methods would not. Refused saves are compared by message,
 * since callers see a ValueError and not the SQLite error.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "infrastructure/whatsapp/sqlite_whatsapp_integration_repository.hpp"
#include "tests/infrastructure/whatsapp/whatsapp_database_fixture.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using domain::WhatsAppIntegration;
using infrastructure::SQLiteWhatsAppIntegrationRepository;

namespace {

// One message covers two causes, a second integration for a company and a company id that does not
// exist, so a caller cannot tell them apart by the text.
const std::string kIntegrityFailure =
    "Company already has a WhatsApp integration or the integration references invalid data.";

// Base class members are constructed before store, so the company repository has already set up
// the database file when the store opens it.
class WhatsAppStoreTest : public WhatsAppDatabaseFixture {
protected:
    SQLiteWhatsAppIntegrationRepository store{db};
};

}  // namespace

TEST_F(WhatsAppStoreTest, TableColumnsIndexesAndForeignKey) {
    // canonical() fails on a missing path, so this also relies on the file having been created by
    // now.
    EXPECT_EQ(store.database_path(), std::filesystem::canonical(db));
    const std::vector<ColumnInfo> expected{
        {"integration_id", "TEXT", false, std::nullopt, 1},
        {"company_id", "TEXT", true, std::nullopt, 0},
        {"provider", "TEXT", true, std::nullopt, 0},
        {"status", "TEXT", true, std::nullopt, 0},
        {"business_account_id", "TEXT", false, std::nullopt, 0},
        {"phone_number_id", "TEXT", false, std::nullopt, 0},
        {"phone_number", "TEXT", false, std::nullopt, 0},
        {"display_name", "TEXT", false, std::nullopt, 0},
        {"messaging_enabled", "INTEGER", true, "0", 0},
        {"calling_enabled", "INTEGER", true, "0", 0},
        {"inbound_calling_enabled", "INTEGER", true, "0", 0},
        {"outbound_calling_enabled", "INTEGER", true, "0", 0},
        {"webhook_verified", "INTEGER", true, "0", 0},
        {"created_at", "TEXT", false, std::nullopt, 0},
        {"updated_at", "TEXT", false, std::nullopt, 0},
    };
    EXPECT_EQ(table_info(db, "whatsapp_integrations"), expected);
    // Only the company index is unique, and it is what limits a company to one integration. The
    // other two allow duplicates.
    EXPECT_EQ(named_indexes(db, "whatsapp_integrations"),
              (std::vector<IndexInfo>{
                  {"idx_whatsapp_integrations_company", true, false, {"company_id"}},
                  {"idx_whatsapp_integrations_waba", false, false, {"business_account_id"}},
                  {"idx_whatsapp_integrations_phone_number_id", false, false, {"phone_number_id"}},
              }));

    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    // table, from and to are SQL keywords, so they are quoted and given aliases by which the row
    // can be read.
    auto fk = c.prepare("SELECT \"table\" AS parent, \"from\" AS child_column, \"to\" AS parent_column,"
                        " on_delete FROM pragma_foreign_key_list('whatsapp_integrations')");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.row().text("parent"), "companies");
    EXPECT_EQ(fk.row().text("child_column"), "company_id");
    EXPECT_EQ(fk.row().text("parent_column"), "company_id");
    EXPECT_EQ(fk.row().text("on_delete"), "CASCADE");
    // One row means one foreign key made of one column; a further key would give another row.
    EXPECT_FALSE(fk.step());

    // Building the store again over an existing table changes nothing.
    SQLiteWhatsAppIntegrationRepository again{db};
    EXPECT_EQ(table_info(db, "whatsapp_integrations"), expected);
}

TEST_F(WhatsAppStoreTest, RecordsRoundTripWithEveryField) {
    const auto pending = WhatsAppIntegration::create_pending(add_company(), domain::WhatsAppProvider::META_DIRECT, clock);
    // Fills every field. The inbound and outbound flags differ so that swapped columns would be
    // noticed, the name is not ASCII, and 1500 microseconds is 1.5 ms, which storage in whole
    // milliseconds would lose.
    const WhatsAppIntegration connected(WhatsAppIntegration::Fields{
        .integration_id = domain::WhatsAppIntegrationId::create(),
        .company_id = add_company(),
        .provider = domain::WhatsAppProvider::TWILIO,
        .status = domain::WhatsAppIntegrationStatus::CONNECTED,
        .business_account_id = domain::WhatsAppBusinessAccountId("waba-42"),
        .phone_number_id = domain::WhatsAppPhoneNumberId("pn-7"),
        .phone_number = "+421 900 123 456",
        .display_name = "Кворвел Support",
        .messaging_enabled = true,
        .calling_enabled = true,
        .inbound_calling_enabled = true,
        .outbound_calling_enabled = false,
        .webhook_verified = true,
        .created_at = clock.now() + 1500us,
        .updated_at = clock.now() + 3s,
    });
    // Leaves everything else at its default, so the two times are absent and must come back
    // absent, not as some zero time.
    const WhatsAppIntegration without_times(WhatsAppIntegration::Fields{
        .integration_id = domain::WhatsAppIntegrationId::create(),
        .company_id = add_company(),
    });
    // The records belong to three different companies, as the unique index requires, so each
    // lookup can find only its own.
    for (const auto& record : {pending, connected, without_times}) {
        store.save(record);
        EXPECT_EQ(store.get_by_company_id(record.company_id()), record);
    }
    EXPECT_TRUE(store.get_by_company_id(connected.company_id())->is_ready_for_calls());
    // The company id is trimmed before the lookup; an unknown one finds nothing.
    EXPECT_EQ(store.get_by_company_id("  " + pending.company_id() + "\t"), pending);
    EXPECT_EQ(store.get_by_company_id(Uuid::random_v4().to_string()), std::nullopt);
    // Trimming comes before the check, so blanks count as empty. That is an error, unlike an
    // unknown id, which is simply not found.
    EXPECT_EQ(error_message<ValueError>([&] { store.get_by_company_id("  "); }), "company_id cannot be empty.");
}

TEST_F(WhatsAppStoreTest, SavingAgainUpdatesAllButTheIdAndTheFirstCreationTime) {
    const auto first = WhatsAppIntegration::create_pending(add_company(), domain::WhatsAppProvider::META_DIRECT, clock);
    store.save(first);
    // The copy keeps the integration id and the company id, which makes the second save an update
    // of the same row.
    auto fields = first.fields();
    fields.status = domain::WhatsAppIntegrationStatus::DISABLED;
    fields.provider = domain::WhatsAppProvider::TWILIO;
    fields.display_name = "Renamed";
    fields.messaging_enabled = true;
    // This later creation time is expected to be ignored: the row keeps the time from the first
    // save, while updated_at moves on by two hours.
    fields.created_at = clock.now() + 1h;
    fields.updated_at = clock.now() + 2h;
    store.save(WhatsAppIntegration(fields));

    const auto read = store.get_by_company_id(first.company_id());
    ASSERT_TRUE(read);
    // The expected record is the second save with the creation time set back to the first one.
    fields.created_at = first.created_at();
    EXPECT_EQ(*read, WhatsAppIntegration(fields));
    // Still one row, so the second save changed the record and did not add another.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) AS count FROM whatsapp_integrations"), 1);
}

TEST_F(WhatsAppStoreTest, OneIntegrationPerExistingCompany) {
    const std::string company = add_company();
    const auto first = WhatsAppIntegration::create_pending(company);
    store.save(first);
    // A second record for the same company, and a record for a company that does not exist.
    for (const auto& refused :
         {WhatsAppIntegration::create_pending(company), WhatsAppIntegration::create_pending(Uuid::random_v4().to_string())}) {
        // Both refused records have integration ids of their own, so neither counts as an update
        // of the first. One runs into the unique company index, the other into the foreign key.
        EXPECT_EQ(error_message<ValueError>([&] { store.save(refused); }), kIntegrityFailure);
    }
    // A refused save must not replace or alter the integration that was there.
    EXPECT_EQ(store.get_by_company_id(company), first);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) AS count FROM whatsapp_integrations"), 1);
}

TEST_F(WhatsAppStoreTest, DeleteTellsWhetherThereWasARecord) {
    const auto record = WhatsAppIntegration::create_pending(add_company());
    store.save(record);
    EXPECT_TRUE(store.delete_integration(record.integration_id()));
    // Deleting a record that is already gone is no error; the result is just false, as for an id
    // that was never stored.
    EXPECT_FALSE(store.delete_integration(record.integration_id()));
    EXPECT_FALSE(store.delete_integration(domain::WhatsAppIntegrationId::create()));
    EXPECT_EQ(store.get_by_company_id(record.company_id()), std::nullopt);
}

TEST_F(WhatsAppStoreTest, DeletingTheCompanyRowDeletesItsIntegration) {
    const auto kept = WhatsAppIntegration::create_pending(add_company());
    const auto dropped = WhatsAppIntegration::create_pending(add_company());
    store.save(kept);
    store.save(dropped);
    // The company is removed with plain SQL, so the integration can vanish only through ON DELETE
    // CASCADE. SQLite applies that only if foreign keys are on for the connection doing the
    // delete.
    execute(db, "DELETE FROM companies WHERE company_id = ?1", {dropped.company_id()});
    EXPECT_EQ(store.get_by_company_id(dropped.company_id()), std::nullopt);
    EXPECT_EQ(store.get_by_company_id(kept.company_id()), kept);
}

TEST_F(WhatsAppStoreTest, AnyNonZeroFlagReadsAsTrue) {
    const auto record = WhatsAppIntegration::create_pending(add_company());
    store.save(record);
    // A bool in a record cannot hold 2, -1 or 7, so they are written directly. Comparing the
    // column with 1, or testing for values above 0, would misread some of them.
    execute(db,
            "UPDATE whatsapp_integrations SET webhook_verified = 2, messaging_enabled = -1, calling_enabled = 7,"
            " outbound_calling_enabled = 2 WHERE integration_id = ?1",
            {record.integration_id().value()});
    const auto read = store.get_by_company_id(record.company_id());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->webhook_verified());
    EXPECT_TRUE(read->messaging_enabled());
    EXPECT_TRUE(read->calling_enabled());
    EXPECT_TRUE(read->outbound_calling_enabled());
    // The one flag left out of the update still holds 0, so false is still told apart from true.
    EXPECT_FALSE(read->inbound_calling_enabled());
}
