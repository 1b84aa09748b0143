/*
 * Brings an existing table up to date by comparing its stored columns with a list of migrations
 * and running the ALTER TABLE of each one missing. The table must exist beforehand, since a
 * missing table looks like one without columns.
 */
#include "infrastructure/sqlite/schema.hpp"

#include <algorithm>

namespace quorvel::infrastructure::sqlite {

std::vector<std::string> table_columns(Connection& connection, std::string_view table) {
    // The table-valued form of PRAGMA table_info takes the table name as a bound parameter.
    auto statement = connection.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    statement.bind(1, table);
    std::vector<std::string> columns;
    while (statement.step()) columns.push_back(statement.row().text("name"));
    return columns;
}

void add_missing_columns(Connection& connection, std::string_view table,
                         std::initializer_list<ColumnMigration> migrations) {
    auto present = table_columns(connection, table);
    for (const auto& migration : migrations) {
        if (std::find(present.begin(), present.end(), migration.column) != present.end()) continue;
        connection.execute(migration.add_column);
        // Recording the new column keeps a second migration for the same name from running ALTER
        // TABLE again.
        present.emplace_back(migration.column);
    }
}

}  // namespace quorvel::infrastructure::sqlite
