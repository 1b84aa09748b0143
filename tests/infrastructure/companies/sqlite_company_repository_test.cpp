/*
 * Checks how companies are stored in and read back from a SQLite file, with a fresh temporary
 * directory for each test. Records go in through add and update and are compared whole after
 * get_by_id, get_by_email or list_all. Refused writes are judged twice: by the exact ValueError
 * text and by the rows being unchanged afterwards. Two helpers, table_info and execute, go to the
 * database file directly, so the schema and a damaged value can be tested without passing through
 * the repository.
 */
#include <gtest/gtest.h>

#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "tests/support/error_message.hpp"
#include "tests/support/sqlite_inspection.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;
using domain::Company;
using infrastructure::SQLiteCompanyRepository;

namespace {

class CompanyRepositoryTest : public ::testing::Test {
protected:
    // Declaration order matters: db is built from dir, and repo opens db, so each member needs the
    // one above it. Destruction runs in reverse, so the repository goes before the directory.
    TempDir dir;
    std::filesystem::path db = dir / "platform.sqlite3";
    SQLiteCompanyRepository repo{db};
};

}  // namespace

TEST_F(CompanyRepositoryTest, SchemaHasTheColumnsAndTheUniqueEmailIndex) {
    std::vector<ColumnInfo> expected{
        {"company_id", "TEXT", false, std::nullopt, 1}, {"name", "TEXT", true, std::nullopt, 0},
        {"legal_name", "TEXT", false, std::nullopt, 0}, {"email", "TEXT", true, std::nullopt, 0},
        {"status", "TEXT", true, std::nullopt, 0},      {"license_type", "TEXT", true, std::nullopt, 0},
        {"created_at", "TEXT", true, std::nullopt, 0},  {"updated_at", "TEXT", true, std::nullopt, 0},
    };
    EXPECT_EQ(table_info(db, "companies"), expected);
    EXPECT_EQ(named_indexes(db, "companies"), (std::vector<IndexInfo>{{"idx_companies_email", true, false, {"email"}}}));
}

TEST_F(CompanyRepositoryTest, CompaniesRoundTripIncludingAnAbsentLegalName) {
    auto plain = make_company();
    auto full = Company::create("Globex", "  Office@Globex.EXAMPLE ", "Globex Corporation Ltd.",
                                domain::CompanyLicenseType::ENTERPRISE);
    repo.add(plain);
    repo.add(full);
    EXPECT_EQ(repo.get_by_id(plain.company_id()), plain);
    EXPECT_EQ(repo.get_by_id(full.company_id()), full);
    EXPECT_EQ(repo.get_by_id(Uuid::random_v4()), std::nullopt);
    EXPECT_EQ(repo.get_by_email(" OFFICE@globex.example\n"), full);
    // A blank address is answered as not found; it does not raise an error.
    EXPECT_EQ(repo.get_by_email("   "), std::nullopt);
    EXPECT_EQ(repo.count(), 2u);
}

TEST_F(CompanyRepositoryTest, AddRefusesATakenIdOrEmail) {
    auto first = make_company("office@acme.example");
    repo.add(first);
    auto same_email = make_company("office@acme.example");
    // Adding first again repeats the whole stored record, while same_email is a separately made
    // company that shares the address. Both must end in the same message.
    for (const auto& clash : {first, same_email}) {
        EXPECT_EQ(error_message<ValueError>([&] { repo.add(clash); }), "Company already exists.");
    }
    EXPECT_EQ(repo.get_by_email("office@acme.example"), first);
    EXPECT_EQ(repo.count(), 1u);
}

TEST_F(CompanyRepositoryTest, UpdateKeepsTheCreationTimeAndRefusesATakenEmailOrAMissingRow) {
    auto acme = make_company("office@acme.example");
    auto globex = make_company("office@globex.example");
    repo.add(acme);
    repo.add(globex);

    auto fields = acme.update("Acme Renamed", "sales@acme.example", std::string("Acme LLC"),
                              domain::CompanyLicenseType::ANNUAL, domain::CompanyStatus::SUSPENDED)
                      .fields();
    auto stored_creation = fields.created_at;
    // The record handed to update claims a creation time two days earlier. Reading back
    // stored_creation below proves that update leaves that column alone.
    fields.created_at = stored_creation - 48h;
    repo.update(Company(fields));
    auto read = repo.get_by_id(acme.company_id());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name(), "Acme Renamed");
    EXPECT_EQ(read->legal_name(), "Acme LLC");
    EXPECT_EQ(read->status(), domain::CompanyStatus::SUSPENDED);
    EXPECT_EQ(read->license_type(), domain::CompanyLicenseType::ANNUAL);
    EXPECT_EQ(read->created_at(), stored_creation);

    // Only the email differs from the stored row, so the refusal can come from nothing but the
    // clash with globex. The row must then still equal the earlier read.
    auto taken = read->fields();
    taken.email = "office@globex.example";
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(Company(taken)); }), "Company email already exists.");
    EXPECT_EQ(repo.get_by_id(acme.company_id()), read);
    EXPECT_EQ(error_message<ValueError>([&] { repo.update(make_company()); }), "Company was not found.");
    EXPECT_EQ(repo.count(), 2u);
}

TEST_F(CompanyRepositoryTest, ListsComeNewestFirst) {
    EXPECT_TRUE(repo.list_all().empty());
    EXPECT_EQ(repo.count(), 0u);
    ManualWallClock clock(parse_iso("2026-05-01T10:00:00+00:00").instant);
    std::vector<Company> made;
    for (int i = 0; i < 3; ++i) {
        made.push_back(make_company(unique_email("company"), clock));
        // Also across a whole second and a fraction: text order must still be time order.
        clock.advance(i == 0 ? 1000000us : 250us);
    }
    // Inserted as 1, 0, 2, so neither insertion order nor its reverse (2, 0, 1) matches the
    // expected 2, 1, 0. Only sorting by creation time passes.
    repo.add(made[1]);
    repo.add(made[0]);
    repo.add(made[2]);
    EXPECT_EQ(repo.list_all(), (std::vector<Company>{made[2], made[1], made[0]}));
}

TEST_F(CompanyRepositoryTest, UnknownStatusTextFailsTheRead) {
    auto acme = make_company();
    repo.add(acme);
    // Written straight to the table, because a Company object carries an enum and could not supply
    // this text. One such row makes list_all throw as well, instead of being skipped.
    execute(db, "UPDATE companies SET license_type = 'free' WHERE company_id = ?1", {acme.company_id()});
    EXPECT_THROW(repo.get_by_id(acme.company_id()), ValueError);
    EXPECT_THROW(repo.list_all(), ValueError);
}

TEST_F(CompanyRepositoryTest, ASecondRepositoryOnTheSameFileKeepsTheRows) {
    auto acme = make_company();
    repo.add(acme);
    SQLiteCompanyRepository again(db);
    EXPECT_EQ(again.list_all(), (std::vector<Company>{acme}));
}
