#pragma once

#include <string>

#include "common/errors.hpp"

struct sqlite3;

namespace quorvel::infrastructure::sqlite {

// Which rule of the schema a refused write broke, read from SQLite's extended result code.
enum class ConstraintKind { none, primary_key, unique, foreign_key, check, not_null, other };

// An error reported by SQLite itself (busy database, I/O failure, constraint violation...).
// Repositories translate constraint violations into their own messages and let every other
// SQLite error reach the caller as it is.
class SqliteError : public Error {
public:
    SqliteError(int extended_code, const std::string& message);

    int code() const { return extended_code_ & 0xFF; }  // the primary result code
    int extended_code() const { return extended_code_; }

    bool is_constraint_violation() const;
    ConstraintKind constraint_kind() const;
    bool is_busy() const;  // the database stayed locked longer than the busy timeout

private:
    int extended_code_;
};

// Raises the SqliteError that describes `result_code` on the connection `db` (may be null).
[[noreturn]] void throw_sqlite_error(sqlite3* db, int result_code, const std::string& context = {});

// Runs `body`; a constraint violation that SQLite reports becomes `Translated(message)`,
// every other error passes unchanged.
template <class Translated, class Body>
decltype(auto) translate_constraint_violation(const std::string& message, Body&& body) {
    try {
        return body();
    } catch (const SqliteError& e) {
        if (e.is_constraint_violation()) throw Translated(message);
        throw;
    }
}

}  // namespace quorvel::infrastructure::sqlite
