#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"
#include "infrastructure/sqlite/transaction.hpp"

// The shapes every repository operation takes: one connection per call, opened and closed here.
namespace quorvel::infrastructure::sqlite {

// Runs `body(connection)`, which makes one write, in a transaction of its own, and returns the
// number of rows that write changed. A constraint violation rolls back and becomes the ValueError
// `constraint_message`; every other error passes unchanged.
template <class Body>
int write(const Database& db, const std::string& constraint_message, Body&& body) {
    auto connection = db.connect();
    return translate_constraint_violation<ValueError>(constraint_message, [&] {
        return in_transaction(connection, Transaction::Mode::deferred, [&] {
            body(connection);
            return connection.changes();
        });
    });
}

// One INSERT or UPDATE with its values, as write() runs it.
inline int write_one(const Database& db, Sql sql, std::initializer_list<Value> values,
                     const std::string& constraint_message) {
    return write(db, constraint_message, [&](Connection& c) { c.prepare(sql).bind_all(values).run(); });
}

// The first row of a query, turned into a record by `map`, or nothing.
template <class Map>
auto query_first(const Database& db, Sql sql, std::initializer_list<Value> values, Map map)
    -> std::optional<decltype(map(std::declval<const Row&>()))> {
    auto connection = db.connect();
    auto statement = connection.prepare(sql);
    statement.bind_all(values);
    if (!statement.step()) return std::nullopt;
    return map(statement.row());
}

// Every row of a query, in the query's order, each turned into a record by `map`.
template <class Map>
auto query_all(const Database& db, Sql sql, std::initializer_list<Value> values, Map map)
    -> std::vector<decltype(map(std::declval<const Row&>()))> {
    auto connection = db.connect();
    auto statement = connection.prepare(sql);
    statement.bind_all(values);
    std::vector<decltype(map(std::declval<const Row&>()))> out;
    while (statement.step()) out.push_back(map(statement.row()));
    return out;
}

// The number that a "SELECT COUNT(*) AS count ..." query gives; 0 when no row comes back.
inline std::int64_t query_count(const Database& db, Sql sql, std::initializer_list<Value> values) {
    auto connection = db.connect();
    auto statement = connection.prepare(sql);
    statement.bind_all(values);
    if (!statement.step()) return 0;
    return statement.row().integer("count");
}

// Lists filtered by one optional id: `when_given` (with the id as ?1) or `otherwise` (no parameters).
template <class Map>
auto query_all_by(const Database& db, const std::optional<Uuid>& filter, Sql when_given, Sql otherwise, Map map) {
    if (filter) return query_all(db, when_given, {*filter}, map);
    return query_all(db, otherwise, {}, map);
}

// Counts filtered the same way.
inline std::size_t query_count_by(const Database& db, const std::optional<Uuid>& filter, Sql when_given,
                                  Sql otherwise) {
    auto n = filter ? query_count(db, when_given, {*filter}) : query_count(db, otherwise, {});
    return static_cast<std::size_t>(n);
}

// Creates or migrates a table: `body` runs on one connection inside an immediate transaction, so
// two processes that start at once cannot both decide that a column is missing.
template <class Body>
void set_up_schema(const Database& db, Body&& body) {
    auto connection = db.connect();
    in_transaction(connection, Transaction::Mode::immediate, [&] { body(connection); });
}

// Whether a query on an open connection yields at least one row.
inline bool row_exists(Connection& connection, Sql sql, std::initializer_list<Value> values) {
    auto statement = connection.prepare(sql);
    statement.bind_all(values);
    return statement.step();
}

// One statement with its values on an open connection; returns the number of rows it changed.
inline int execute_with(Connection& connection, Sql sql, std::initializer_list<Value> values) {
    connection.prepare(sql).bind_all(values).run();
    return connection.changes();
}

// The shape of a unit of work: one connection of its own, "BEGIN IMMEDIATE" so that it holds the
// write lock from its first check to its commit, `body(connection)` for the checks and writes, then
// COMMIT. Any exception rolls everything back and passes on; the connection closes in every case.
template <class Body>
void run_unit_of_work(const Database& db, Body&& body) {
    auto connection = db.connect();
    in_transaction(connection, Transaction::Mode::immediate, [&] { body(connection); });
}

}  // namespace quorvel::infrastructure::sqlite
