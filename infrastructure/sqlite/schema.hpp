#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/sqlite/connection.hpp"

namespace quorvel::infrastructure::sqlite {

// The names of a table's columns in their stored order (empty when the table does not exist).
std::vector<std::string> table_columns(Connection& connection, std::string_view table);

// A column that a later version added to a table, with the fixed ALTER TABLE statement that adds it.
struct ColumnMigration {
    std::string_view column;
    Sql add_column;
};

// Adds every listed column that the table lacks, in the order given. Rows that exist take the new
// column's default. Columns are never dropped or renamed.
void add_missing_columns(Connection& connection, std::string_view table,
                         std::initializer_list<ColumnMigration> migrations);

}  // namespace quorvel::infrastructure::sqlite
