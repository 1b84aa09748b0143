/*
 * Wraps a prepared SQLite statement and reads its result rows by column name. A statement is
 * prepared, bound, then stepped; after a step() that returned true, a Row reads the current values
 * straight from the statement's handle. A Row holds only a reference, so it must not outlive its
 * Statement, and its values change with the next step(). SQLite failures surface as SqliteError,
 * while a wrong column name or value count is a std::logic_error.
 */
#include "infrastructure/sqlite/statement.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "common/errors.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"

namespace quorvel::infrastructure::sqlite {

Statement::Statement(sqlite3* db, Sql sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.text().data(), static_cast<int>(sql.text().size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so the handle is released here;
        // finalising a null handle does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw_sqlite_error(db, rc);
    }
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), column_names_(std::move(other.column_names_)) {
    // The moved-from object must give up the handle, or both destructors would finalise it.
    other.stmt_ = nullptr;
}

Statement& Statement::bind(int index, const Value& value) {
    int rc = std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return sqlite3_bind_null(stmt_, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(stmt_, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(stmt_, index, v);
            } else {
                // SQLITE_TRANSIENT makes SQLite copy the text now, because the Value is often a
                // temporary that is gone before step() runs.
                return sqlite3_bind_text(stmt_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            }
        },
        value.storage());
    if (rc != SQLITE_OK) throw_sqlite_error(db_, rc);
    return *this;
}

Statement& Statement::bind_all(std::initializer_list<Value> values) {
    // SQLite treats an unbound parameter as NULL, so a short list would otherwise store or compare
    // NULL without any error.
    if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(stmt_)) {
        throw std::logic_error("Statement parameter count does not match the bound values.");
    }
    int index = 1;
    for (const auto& v : values) bind(index++, v);
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite_error(db_, rc);
}

void Statement::run() {
    // A write is complete only once step() reports the end, so rows are read and dropped until
    // then.
    while (step()) {
    }
}

int Statement::column_index(std::string_view name) const {
    // Names are fetched at the first lookup and kept, so later rows of the same statement need no
    // further calls to SQLite for them.
    if (column_names_.empty()) {
        int count = sqlite3_column_count(stmt_);
        for (int i = 0; i < count; ++i) column_names_.emplace_back(sqlite3_column_name(stmt_, i));
    }
    for (std::size_t i = 0; i < column_names_.size(); ++i) {
        if (column_names_[i] == name) return static_cast<int>(i);
    }
    throw std::logic_error("The result has no column named " + std::string(name) + ".");
}

namespace {

[[noreturn]] void null_in_required_column(std::string_view column) {
    throw ValueError("Stored column " + std::string(column) + " is unexpectedly NULL.");
}

}  // namespace

bool Row::is_null(std::string_view column) const {
    return sqlite3_column_type(statement_.handle(), statement_.column_index(column)) == SQLITE_NULL;
}

std::optional<std::string> Row::optional_text(std::string_view column) const {
    int i = statement_.column_index(column);
    sqlite3_stmt* s = statement_.handle();
    // The type is checked before the value is read, because reading as text may convert the value
    // and leave its type undefined.
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const unsigned char* data = sqlite3_column_text(s, i);
    // The byte count is asked for after the text, so it measures the converted UTF-8 form; the
    // copy is needed because SQLite's buffer lasts only until the next step or conversion.
    int size = sqlite3_column_bytes(s, i);
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string Row::text(std::string_view column) const {
    auto v = optional_text(column);
    if (!v) null_in_required_column(column);
    return *v;
}

std::optional<std::int64_t> Row::optional_integer(std::string_view column) const {
    int i = statement_.column_index(column);
    sqlite3_stmt* s = statement_.handle();
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, i);
}

std::int64_t Row::integer(std::string_view column) const {
    auto v = optional_integer(column);
    if (!v) null_in_required_column(column);
    return *v;
}

double Row::real(std::string_view column) const {
    int i = statement_.column_index(column);
    sqlite3_stmt* s = statement_.handle();
    // Without this check SQLite would hand back NULL as 0.0, which looks like a real reading.
    if (sqlite3_column_type(s, i) == SQLITE_NULL) null_in_required_column(column);
    return sqlite3_column_double(s, i);
}

}  // namespace quorvel::infrastructure::sqlite
