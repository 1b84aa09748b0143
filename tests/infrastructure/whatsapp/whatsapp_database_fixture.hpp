#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "infrastructure/companies/sqlite_company_repository.hpp"
#include "tests/support/fixed_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tenancy_records.hpp"

namespace quorvel::testing {

// A database file in a folder that does not exist yet, with the companies table built first, as
// the server builds it: the integrations refer to it.
class WhatsAppDatabaseFixture : public ::testing::Test {
protected:
    std::string add_company() {
        auto company = make_company();
        companies.add(company);
        return company.company_id().to_string();
    }

    TempDir dir;
    std::filesystem::path db = dir / "data" / "platform.sqlite3";
    infrastructure::SQLiteCompanyRepository companies{db};
    FixedClock clock;
};

}  // namespace quorvel::testing
