#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "infrastructure/sqlite/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::infrastructure::sqlite {

// One value bound to a statement parameter, already in its stored form: UUIDs as canonical text,
// instants as ISO 8601 text, booleans as 1 or 0, an absent optional as NULL.
class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::int64_t v) : v_(v) {}
    Value(int v) : v_(static_cast<std::int64_t>(v)) {}
    Value(bool v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}
    Value(double v) : v_(v) {}
    Value(std::string v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(std::string(v)) {}
    Value(const char* v) : v_(std::string(v)) {}
    Value(const Uuid& v) : v_(v.to_string()) {}
    Value(Instant v) : v_(to_iso(v)) {}
    template <class T>
    Value(const std::optional<T>& v) {
        if (v) *this = Value(*v);
    }

    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
    const Storage& storage() const { return v_; }

private:
    Storage v_{nullptr};
};

class Statement;

// The current result row of a statement; columns are addressed by name.
class Row {
public:
    explicit Row(const Statement& statement) : statement_(statement) {}

    bool is_null(std::string_view column) const;
    // A NULL in a column read with text() or integer() is a ValueError: the stored row is damaged.
    std::string text(std::string_view column) const;
    std::optional<std::string> optional_text(std::string_view column) const;
    std::int64_t integer(std::string_view column) const;
    std::optional<std::int64_t> optional_integer(std::string_view column) const;
    double real(std::string_view column) const;

private:
    const Statement& statement_;
};

// A prepared statement that is finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, Sql sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int index, const Value& value);
    // Binds the values to parameters 1..n in order.
    Statement& bind_all(std::initializer_list<Value> values);

    // Advances to the next row; false when the statement has finished.
    bool step();
    // Runs the statement to its end, ignoring any rows.
    void run();
    Row row() const { return Row(*this); }

    int column_index(std::string_view name) const;  // throws std::logic_error for an unknown name
    sqlite3_stmt* handle() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    mutable std::vector<std::string> column_names_;
};

}  // namespace quorvel::infrastructure::sqlite
