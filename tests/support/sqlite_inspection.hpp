/*
 * Reads a database's schema and rows through a new connection per call, so a test sees what has
 * been committed and not the state of the code under test's own connection. Schema queries turn
 * SQLite's catalogue into plain structs whose equality and stream output serve test assertions.
 * One helper runs a statement that may change rows, and another reads back a count.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/sqlite/connection.hpp"

// Looks at a database file from the outside, the way an administrator with the sqlite3 shell would.
namespace quorvel::testing {

struct ColumnInfo {
    std::string name;
    std::string type;
    bool not_null = false;
    // The default as SQL text, so a string default keeps its quotes: DEFAULT 'x' gives 'x' with
    // them. Empty when the column declares none.
    std::optional<std::string> default_value;
    // The column's place in the primary key, from 1, or 0 when it is not part of it.
    int primary_key = 0;

    bool operator==(const ColumnInfo&) const = default;
};

// Prints PK for any nonzero position, so two columns that differ only in their place in a
// composite key print alike but compare unequal.
inline std::ostream& operator<<(std::ostream& out, const ColumnInfo& c) {
    return out << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "")
               << (c.default_value ? " DEFAULT " + *c.default_value : "") << (c.primary_key ? " PK" : "");
}

inline std::vector<ColumnInfo> table_info(const std::filesystem::path& db, const std::string& table) {
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    auto s = c.prepare("SELECT name, type, \"notnull\" AS nn, dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid");
    s.bind(1, table);
    std::vector<ColumnInfo> out;
    while (s.step()) {
        auto r = s.row();
        out.push_back({r.text("name"), r.text("type"), r.integer("nn") != 0, r.optional_text("dflt_value"),
                       static_cast<int>(r.integer("pk"))});
    }
    return out;
}

inline std::vector<std::string> column_names(const std::filesystem::path& db, const std::string& table) {
    std::vector<std::string> out;
    for (const auto& c : table_info(db, table)) out.push_back(c.name);
    return out;
}

// Equality includes the order of the columns: an index on (a, b) differs from one on (b, a).
struct IndexInfo {
    std::string name;
    bool unique = false;
    bool partial = false;
    std::vector<std::string> columns;

    bool operator==(const IndexInfo&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const IndexInfo& i) {
    out << i.name << (i.unique ? " UNIQUE" : "") << (i.partial ? " PARTIAL" : "") << " (";
    for (const auto& c : i.columns) out << c << " ";
    return out << ")";
}

// The indexes made by CREATE INDEX (not the automatic ones behind UNIQUE constraints), in creation order.
inline std::vector<IndexInfo> named_indexes(const std::filesystem::path& db, const std::string& table) {
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    auto s = c.prepare(
        "SELECT m.name AS name, l.\"unique\" AS u, l.partial AS p FROM sqlite_master m"
        " JOIN pragma_index_list(?1) l ON l.name = m.name"
        " WHERE m.type = 'index' AND m.tbl_name = ?1 AND m.sql IS NOT NULL ORDER BY m.rowid");
    s.bind(1, table);
    std::vector<IndexInfo> out;
    while (s.step()) {
        auto r = s.row();
        out.push_back({r.text("name"), r.integer("u") != 0, r.integer("p") != 0, {}});
    }
    // A second query per index fills in its columns by seqno, their order within the index.
    for (auto& index : out) {
        auto cols = c.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
        cols.bind(1, index.name);
        while (cols.step()) index.columns.push_back(cols.row().text("name"));
    }
    return out;
}

// The CREATE statement of a table or index as SQLite keeps it.
inline std::string schema_sql(const std::filesystem::path& db, const std::string& name) {
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    auto s = c.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
    s.bind(1, name);
    // An unknown name gives an empty string.
    return s.step() ? s.row().text("sql") : std::string();
}

inline std::string journal_mode(const std::filesystem::path& db) {
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    auto s = c.prepare("PRAGMA journal_mode");
    s.step();
    return s.row().text("journal_mode");
}

// Runs one fixed statement with values on its own connection, for setting up or damaging rows.
inline void execute(const std::filesystem::path& db, infrastructure::sqlite::Sql sql,
                    std::initializer_list<infrastructure::sqlite::Value> values = {}) {
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    c.prepare(sql).bind_all(values).run();
}

// The statement must return a row with a column called count, as in SELECT count(*) AS count FROM
// t; only the first row is read.
inline std::int64_t count_rows(const std::filesystem::path& db, infrastructure::sqlite::Sql sql) {
    infrastructure::sqlite::Connection c(db, infrastructure::sqlite::DEFAULT_BUSY_TIMEOUT);
    auto s = c.prepare(sql);
    s.step();
    return s.row().integer("count");
}

}  // namespace quorvel::testing
