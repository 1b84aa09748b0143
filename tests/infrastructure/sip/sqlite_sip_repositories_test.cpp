/*
 * These tests run the SIP provider and account repositories against an SQLite file that each test
 * gets afresh from the fixture. Domain objects built by the two helpers are written through a
 * repository, read back and compared by value, while schema checks, cascades and old table layouts
 * go through direct SQL on the same file. An account row needs its company and its provider stored
 * first, so tests add the provider before its accounts. Refused writes are checked by exact
 * message, because the repositories turn constraint failures into ValueError with a different text
 * for add and update.
 */
#include <gtest/gtest.h>

#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "infrastructure/sip/sqlite_sip_account_repository.hpp"
#include "infrastructure/sip/sqlite_sip_provider_repository.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using domain::SipAccount;
using domain::SipProvider;
using domain::SipRegistrationIntent;
using domain::SipTransport;
using infrastructure::SQLiteSipAccountRepository;
using infrastructure::SQLiteSipProviderRepository;

namespace {

// Host, port and transport are fixed and the optional fields stay empty, so two providers from
// here differ in id, company, name and time stamps. Tests that depend on ordering pass their own
// clock.
SipProvider make_provider(const Uuid& company_id, const std::string& name = "Main Carrier",
                          const WallClock& clock = SystemWallClock::instance()) {
    return SipProvider::create(company_id, name, "sip.carrier.example", 5061, SipTransport::TLS, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt, true, clock);
}

// Company and provider ids both come from the given provider, so the pair always matches. A test
// that wants a mismatched pair has to edit the fields afterwards. The secret goes in as text that
// counts as already encrypted; no test decrypts it.
SipAccount make_account(const SipProvider& provider, const std::string& name, const std::string& username,
                        const WallClock& clock = SystemWallClock::instance()) {
    return SipAccount::create(provider.company_id(), provider.provider_id(), name, username, "gAAAAABciphertext",
                              std::nullopt, std::nullopt, std::nullopt, true, clock);
}

class SipRepositoriesTest : public ::testing::Test {
protected:
    // The body runs after all members below are initialised, so both companies and the repository
    // exist by now. Their rows satisfy the foreign key on sip_accounts.company_id; without them
    // every account insert in this fixture's main file would fail.
    SipRepositoriesTest() {
        companies.add(acme);
        companies.add(globex);
    }
    // Declaration order matters from here on: the path is built from the directory and the
    // repositories open the path. Destruction runs in reverse, so the repositories go before the
    // directory object does.
    TempDir dir;
    std::filesystem::path db = dir / "platform.sqlite3";
    infrastructure::SQLiteCompanyRepository companies{db};
    SQLiteSipProviderRepository providers{db};
    SQLiteSipAccountRepository accounts{db};
    domain::Company acme = make_company();
    domain::Company globex = make_company();
};

// Stands for a column without a default in the expected schema rows.
const std::optional<std::string> none;

}  // namespace

TEST_F(SipRepositoriesTest, ProviderSchemaHasColumnsChecksAndIndexes) {
    // The values per row are name, type, NOT NULL, default and position in the primary key. The
    // key itself shows NOT NULL as false because SQLite doesn't imply it for a TEXT primary key.
    std::vector<ColumnInfo> expected{
        {"provider_id", "TEXT", false, none, 1},          {"company_id", "TEXT", true, none, 0},
        {"name", "TEXT", true, none, 0},                  {"normalized_name", "TEXT", true, none, 0},
        {"host", "TEXT", true, none, 0},                  {"port", "INTEGER", true, none, 0},
        {"transport", "TEXT", true, none, 0},             {"registration_transport", "TEXT", false, none, 0},
        {"call_transport", "TEXT", false, none, 0},       {"outbound_proxy", "TEXT", false, none, 0},
        {"realm", "TEXT", false, none, 0},                {"registration_required", "INTEGER", true, none, 0},
        {"status", "TEXT", true, none, 0},                {"created_at", "TEXT", true, none, 0},
        {"updated_at", "TEXT", true, none, 0},
    };
    EXPECT_EQ(table_info(db, "sip_providers"), expected);
    // Vectors compare element by element, so index order counts as well as content. The automatic
    // index behind the table's own UNIQUE clause is not in this list, which is why that clause is
    // looked up in the SQL text below.
    EXPECT_EQ(named_indexes(db, "sip_providers"),
              (std::vector<IndexInfo>{{"idx_sip_providers_company_id", false, false, {"company_id"}},
                                      {"idx_sip_providers_status", false, false, {"status"}},
                                      {"idx_sip_providers_company_name", true, false, {"company_id", "normalized_name"}}}));
    auto sql = schema_sql(db, "sip_providers");
    EXPECT_NE(sql.find("UNIQUE (company_id, normalized_name)"), std::string::npos);
    // With no default on any column, an insert has to supply each NOT NULL value itself.
    EXPECT_EQ(sql.find("DEFAULT"), std::string::npos);
}

TEST_F(SipRepositoriesTest, AccountSchemaHasColumnsForeignKeysAndIndexes) {
    // SQLite reports a default as SQL source text, hence the inner quotes around disconnected.
    // This is the one column with a default: SQLite accepts a NOT NULL column added to an existing
    // table only when it has a non-null default.
    std::vector<ColumnInfo> expected{
        {"account_id", "TEXT", false, none, 1},
        {"company_id", "TEXT", true, none, 0},
        {"provider_id", "TEXT", true, none, 0},
        {"name", "TEXT", true, none, 0},
        {"username", "TEXT", true, none, 0},
        {"auth_username", "TEXT", false, none, 0},
        {"encrypted_secret", "TEXT", true, none, 0},
        {"from_user", "TEXT", false, none, 0},
        {"outbound_caller_id", "TEXT", false, none, 0},
        {"registration_enabled", "INTEGER", true, none, 0},
        {"status", "TEXT", true, none, 0},
        {"desired_registration_state", "TEXT", true, std::string("'disconnected'"), 0},
        {"created_at", "TEXT", true, none, 0},
        {"updated_at", "TEXT", true, none, 0},
    };
    EXPECT_EQ(table_info(db, "sip_accounts"), expected);
    EXPECT_EQ(named_indexes(db, "sip_accounts"),
              (std::vector<IndexInfo>{
                  {"idx_sip_accounts_provider_name", true, false, {"company_id", "provider_id", "name"}},
                  {"idx_sip_accounts_provider_username", true, false, {"company_id", "provider_id", "username"}},
                  {"idx_sip_accounts_provider", false, false, {"provider_id"}}}));
    // The index description lists columns but not their collation, so the case rule for names has
    // to be read from the index's SQL.
    EXPECT_NE(schema_sql(db, "idx_sip_accounts_provider_name").find("COLLATE NOCASE"), std::string::npos);
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    // Sorting by the referencing column puts company_id before provider_id, which fixes the order
    // of the two steps below. The quotes are needed because table and from are SQL keywords.
    auto fk = c.prepare(
        "SELECT \"table\" AS t, \"from\" AS f, on_delete FROM pragma_foreign_key_list('sip_accounts') ORDER BY \"from\"");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.row().text("t"), "companies");
    // NO ACTION means a company can't be deleted while accounts still refer to it, whereas
    // deleting a provider removes its accounts.
    EXPECT_EQ(fk.row().text("on_delete"), "NO ACTION");
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.row().text("t"), "sip_providers");
    EXPECT_EQ(fk.row().text("f"), "provider_id");
    EXPECT_EQ(fk.row().text("on_delete"), "CASCADE");
}

TEST_F(SipRepositoriesTest, ProvidersRoundTripWithEveryOptionalField) {
    auto bare = make_provider(acme.company_id());
    // Sets each optional field, a differing transport for each use, and a status other than the
    // initial one, so a swapped or dropped column shows up. The comparison is with the object and
    // not with these literals, so any normalising done by create doesn't matter here.
    auto full = SipProvider::create(acme.company_id(), "Backup  Trunk", "PBX.Example.com", 5060, SipTransport::UDP,
                                    SipTransport::TCP, SipTransport::WSS, std::string("Proxy.Example.com:5070"),
                                    std::string("Example.COM"), false)
                    .suspend();
    providers.add(bare);
    providers.add(full);
    EXPECT_EQ(providers.get_by_id(bare.provider_id()), bare);
    EXPECT_EQ(providers.get_by_id(full.provider_id()), full);
    EXPECT_EQ(providers.get_by_id(Uuid::random_v4()), std::nullopt);
    EXPECT_EQ(providers.count(), 2u);
}

TEST_F(SipRepositoriesTest, ProviderNamesAreUniquePerCompanyByTheirNormalisedForm) {
    auto main = make_provider(acme.company_id(), "Main Carrier");
    providers.add(main);
    // Both spellings reduce to "main carrier": case is folded and a run of spaces becomes one.
    for (const std::string clash : {"MAIN CARRIER", "main   carrier"}) {
        EXPECT_EQ(error_message<ValueError>([&] { providers.add(make_provider(acme.company_id(), clash)); }),
                  "SIP provider already exists.")
            << clash;
    }
    // The same name is free under another company, since uniqueness covers the company id together
    // with the normalised name.
    providers.add(make_provider(globex.company_id(), "Main Carrier"));
    // Lookups normalise their argument too. In the first form the outer spaces are trimmed and
    // space, tab, space in the middle becomes a single space, giving "main carrier".
    for (const std::string form : {"  MAIN \t carrier ", "main carrier"}) {
        EXPECT_EQ(providers.get_by_name(acme.company_id(), form), main) << form;
    }
    EXPECT_EQ(providers.get_by_name(acme.company_id(), "Other"), std::nullopt);
    // A name that is blank after trimming is an error, unlike an unknown name, which gives an
    // empty result.
    EXPECT_EQ(error_message<ValueError>([&] { providers.get_by_name(acme.company_id(), "  \t"); }),
              "SIP provider name cannot be empty.");
    // Shows that the two refused adds left no row and that the other company's provider is not
    // counted.
    EXPECT_EQ(providers.count(acme.company_id()), 1u);

    // A renamed provider takes its new normalised name with it.
    auto backup = make_provider(acme.company_id(), "Backup");
    providers.add(backup);
    // The call returns a changed copy with the same id and leaves backup as it was, so the next
    // copy can start from backup again. The new name reduces to "main carrier", which the first
    // provider already holds.
    auto renamed = backup.update("Main  CARRIER", backup.host(), backup.port(), backup.transport(), std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, true, backup.status());
    EXPECT_EQ(error_message<ValueError>([&] { providers.update(renamed); }),
              "SIP provider name already exists for this company.");
    auto fine = backup.update("Spare", backup.host(), 5080, backup.transport(), std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, true, backup.status());
    providers.update(fine);
    EXPECT_EQ(providers.get_by_name(acme.company_id(), "SPARE"), fine);
    EXPECT_EQ(providers.get_by_name(acme.company_id(), "backup"), std::nullopt);
    // An update needs an existing row; an unknown id is refused and not inserted.
    EXPECT_EQ(error_message<ValueError>([&] { providers.update(make_provider(acme.company_id(), "Ghost")); }),
              "SIP provider was not found.");
}

TEST_F(SipRepositoriesTest, ProviderRowsThatBreakACheckAreRefused) {
    // Building from raw fields carries the port past the domain object to the database, whose
    // CHECK then refuses it. The table is empty, so the message can't come from a duplicate: add
    // reports a failed CHECK with the same text as a name clash.
    auto fields = make_provider(acme.company_id()).fields();
    fields.port = 70000;
    EXPECT_EQ(error_message<ValueError>([&] { providers.add(SipProvider(fields)); }), "SIP provider already exists.");
    EXPECT_EQ(providers.count(), 0u);
}

TEST_F(SipRepositoriesTest, AccountNamesAreUniqueRegardlessOfAsciiCaseOnly) {
    auto provider = make_provider(acme.company_id());
    providers.add(provider);
    accounts.add(make_account(provider, "Front Desk", "100"));
    // The user name is new, so the clash comes from the account name alone.
    EXPECT_EQ(error_message<ValueError>([&] { accounts.add(make_account(provider, "FRONT desk", "101")); }),
              "SIP account already exists or references invalid data.");
    // NOCASE leaves other letters alone, and user names compare exactly.
    accounts.add(make_account(provider, "Приёмная", "alice"));
    accounts.add(make_account(provider, "ПРИЁМНАЯ", "Alice"));
    EXPECT_EQ(error_message<ValueError>([&] { accounts.add(make_account(provider, "Another", "alice")); }),
              "SIP account already exists or references invalid data.");
    // Front Desk and the two Cyrillic names; the two refused adds left nothing behind.
    EXPECT_EQ(accounts.count(acme.company_id(), provider.provider_id()), 3u);

    // The argument is trimmed and matched without regard to ASCII case, but inner spaces are kept.
    // That is why the double space in "front  desk" finds nothing here, while provider names would
    // collapse it.
    auto front = accounts.get_by_name(acme.company_id(), provider.provider_id(), "  front DESK ");
    ASSERT_TRUE(front);
    EXPECT_EQ(front->username(), "100");
    EXPECT_EQ(accounts.get_by_name(acme.company_id(), provider.provider_id(), "front  desk"), std::nullopt);
    EXPECT_EQ(accounts.get_by_username(acme.company_id(), provider.provider_id(), " Alice ")->name(), "ПРИЁМНАЯ");
    // User names are trimmed as well but compared exactly, so neither alice nor Alice matches.
    EXPECT_EQ(accounts.get_by_username(acme.company_id(), provider.provider_id(), "ALICE"), std::nullopt);
    EXPECT_EQ(error_message<ValueError>([&] { accounts.get_by_name(acme.company_id(), provider.provider_id(), " "); }),
              "name cannot be empty.");
    EXPECT_EQ(
        error_message<ValueError>([&] { accounts.get_by_username(acme.company_id(), provider.provider_id(), ""); }),
        "username cannot be empty.");
}

TEST_F(SipRepositoriesTest, AccountsNeedAStoredCompanyAndProvider) {
    auto provider = make_provider(acme.company_id());
    providers.add(provider);
    // Each copy breaks one reference and keeps the other valid, so both foreign keys are tested
    // separately.
    auto elsewhere = make_account(provider, "Desk", "200").fields();
    elsewhere.company_id = Uuid::random_v4();
    auto unknown_provider = make_account(provider, "Desk", "200").fields();
    unknown_provider.provider_id = Uuid::random_v4();
    for (const auto& f : {elsewhere, unknown_provider}) {
        EXPECT_EQ(error_message<ValueError>([&] { accounts.add(SipAccount(f)); }),
                  "SIP account already exists or references invalid data.");
    }
    EXPECT_EQ(accounts.count(), 0u);
}

TEST_F(SipRepositoriesTest, AccountsRoundTripAndUpdateEverythingButIdAndCreationTime) {
    auto provider = make_provider(acme.company_id());
    providers.add(provider);
    auto other_provider = make_provider(acme.company_id(), "Second");
    providers.add(other_provider);
    auto account = SipAccount::create(acme.company_id(), provider.provider_id(), "Sales", "300", "ciphertext-1",
                                      std::string("auth300"), std::string("sales"), std::string("+421900000000"), false);
    accounts.add(account);
    EXPECT_EQ(accounts.get_by_id(account.account_id()), account);

    // The registration request sets the intent to CONNECTED and suspending keeps it, so one update
    // changes intent and status together. Moving the provider and clearing auth_username covers a
    // key change and a write of NULL.
    auto changed = account.request_registration().suspend().fields();
    changed.provider_id = other_provider.provider_id();
    changed.auth_username.reset();
    // Saved before the shift by an hour, because the update has to leave the stored creation time
    // alone whatever the object carries.
    auto stored_creation = changed.created_at;
    changed.created_at -= 1h;
    accounts.update(SipAccount(changed));
    auto read = accounts.get_by_id(account.account_id());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->provider_id(), other_provider.provider_id());
    EXPECT_EQ(read->desired_registration_state(), SipRegistrationIntent::CONNECTED);
    EXPECT_EQ(read->auth_username(), std::nullopt);
    EXPECT_EQ(read->created_at(), stored_creation);

    auto second = make_account(other_provider, "Support", "301");
    accounts.add(second);
    // The first account now sits under other_provider as "Sales", so "SALES" clashes there. The
    // user name 301 is this row's own and causes no conflict.
    auto clash = second.fields();
    clash.name = "SALES";
    EXPECT_EQ(error_message<ValueError>([&] { accounts.update(SipAccount(clash)); }),
              "SIP account name or username already exists for the provider.");
    EXPECT_EQ(error_message<ValueError>([&] { accounts.update(make_account(provider, "Ghost", "999")); }),
              "SIP account was not found.");
}

TEST_F(SipRepositoriesTest, AccountListsFilterByEveryGivenIdNewestFirst) {
    // A hand-driven clock gives each account its own second, which makes newest-first order
    // predictable.
    ManualWallClock clock(parse_iso("2026-06-01T12:00:00+00:00").instant);
    auto p1 = make_provider(acme.company_id(), "One", clock);
    auto p2 = make_provider(acme.company_id(), "Two", clock);
    auto p3 = make_provider(globex.company_id(), "Three", clock);
    for (const auto& p : {p1, p2, p3}) providers.add(p);
    std::vector<SipAccount> made;
    for (const auto* p : {&p1, &p2, &p1, &p3}) {
        made.push_back(make_account(*p, "Line " + std::to_string(made.size()), std::to_string(400 + made.size()), clock));
        clock.advance(1s);
    }
    for (const auto& a : made) accounts.add(a);
    using V = std::vector<SipAccount>;
    EXPECT_EQ(accounts.list_all(acme.company_id(), p1.provider_id()), (V{made[2], made[0]}));
    EXPECT_EQ(accounts.list_all(acme.company_id()), (V{made[2], made[1], made[0]}));
    EXPECT_EQ(accounts.list_all(std::nullopt, p3.provider_id()), (V{made[3]}));
    EXPECT_EQ(accounts.list_all(), (V{made[3], made[2], made[1], made[0]}));
    // Both ids must match the same row, so a company paired with another company's provider yields
    // an empty list and no error.
    EXPECT_EQ(accounts.list_all(globex.company_id(), p1.provider_id()), V{});
    EXPECT_EQ(accounts.count(acme.company_id(), p1.provider_id()), 2u);
    EXPECT_EQ(accounts.count(std::nullopt, p2.provider_id()), 1u);
    EXPECT_EQ(accounts.count(), 4u);
    EXPECT_EQ(providers.list_all(acme.company_id()).size(), 2u);

    // Deleting a provider takes its accounts with it.
    execute(db, "DELETE FROM sip_providers WHERE provider_id = ?1", {p1.provider_id()});
    EXPECT_EQ(accounts.count(), 2u);
}

TEST_F(SipRepositoriesTest, OlderFilesGainTheNewerColumnsOnOpen) {
    TempDir old_dir;
    auto old_db = old_dir / "platform.sqlite3";
    infrastructure::SQLiteCompanyRepository old_companies(old_db);
    old_companies.add(acme);
    auto provider = make_provider(acme.company_id());
    // The request makes the in-memory intent CONNECTED, but the old table has no column for it.
    // Reading DISCONNECTED later therefore proves that the value came from the new column's
    // default.
    auto account = make_account(provider, "Legacy", "500").request_registration();
    // The tables as an earlier version made them.
    execute(old_db,
            "CREATE TABLE sip_providers (provider_id TEXT PRIMARY KEY, company_id TEXT NOT NULL, name TEXT NOT NULL,"
            " normalized_name TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL, transport TEXT NOT NULL,"
            " outbound_proxy TEXT, realm TEXT, registration_required INTEGER NOT NULL, status TEXT NOT NULL,"
            " created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    execute(old_db,
            "CREATE TABLE sip_accounts (account_id TEXT PRIMARY KEY, company_id TEXT NOT NULL, provider_id TEXT NOT NULL,"
            " name TEXT NOT NULL, username TEXT NOT NULL, auth_username TEXT, encrypted_secret TEXT NOT NULL,"
            " from_user TEXT, outbound_caller_id TEXT, registration_enabled INTEGER NOT NULL, status TEXT NOT NULL,"
            " created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    // Without a column list the values follow the order of the CREATE TABLE above. The normalised
    // name is written by hand because no repository is involved.
    execute(old_db,
            "INSERT INTO sip_providers VALUES (?1, ?2, ?3, 'main carrier', ?4, 5061, 'tls', NULL, NULL, 1, 'active', ?5, ?6)",
            {provider.provider_id(), provider.company_id(), provider.name(), provider.host(), provider.created_at(),
             provider.updated_at()});
    execute(old_db,
            "INSERT INTO sip_accounts VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, NULL, NULL, 1, 'active', ?7, ?8)",
            {account.account_id(), account.company_id(), account.provider_id(), account.name(), account.username(),
             account.encrypted_secret(), account.created_at(), account.updated_at()});

    // The first round upgrades the file and the second opens one that is already upgraded, where
    // adding a column again would fail. Both repositories are local to the loop body, so each
    // round really reopens.
    for (int round = 0; round < 2; ++round) {
        SQLiteSipProviderRepository old_providers(old_db);
        SQLiteSipAccountRepository old_accounts(old_db);
        auto names = column_names(old_db, "sip_providers");
        // Added columns land at the end of the table, unlike in a newly created one, so code
        // reading these rows can't rely on column position.
        EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
                  (std::vector<std::string>{"registration_transport", "call_transport"}));
        EXPECT_EQ(column_names(old_db, "sip_accounts").back(), "desired_registration_state");
        // Whole-object equality also shows that the added transport columns read as empty for old
        // rows.
        EXPECT_EQ(old_providers.get_by_id(provider.provider_id()), provider);
        auto read = old_accounts.get_by_id(account.account_id());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->desired_registration_state(), SipRegistrationIntent::DISCONNECTED);
        // The old tables were made without named indexes, so all three on each table come from
        // opening the repositories.
        EXPECT_EQ(named_indexes(old_db, "sip_accounts").size(), 3u);
        EXPECT_EQ(named_indexes(old_db, "sip_providers").size(), 3u);
    }
}

TEST_F(SipRepositoriesTest, WritingAnAccountWithoutTheCompaniesTableIsSQLitesOwnError) {
    TempDir bare_dir;
    // No company repository opens this file, so the companies table is never made. Creating
    // sip_accounts still works, since SQLite doesn't require the referenced table until a row is
    // written.
    SQLiteSipProviderRepository bare_providers(bare_dir / "p.sqlite3");
    SQLiteSipAccountRepository bare_accounts(bare_dir / "p.sqlite3");
    auto provider = make_provider(acme.company_id());
    // Succeeds without the companies table, so the failure below belongs to the account insert
    // alone.
    bare_providers.add(provider);
    try {
        bare_accounts.add(make_account(provider, "Desk", "600"));
        // Reached only if the insert went through, which must count as a failure.
        ADD_FAILURE();
    } catch (const infrastructure::sqlite::SqliteError& e) {
        // A missing parent table is an SQL error and not a violated constraint, so it keeps its
        // own type and isn't reported as a duplicate or invalid reference.
        EXPECT_FALSE(e.is_constraint_violation());
    }
}
