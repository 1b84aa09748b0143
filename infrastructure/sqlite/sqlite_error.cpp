/*
 * Turns SQLite result codes into SqliteError exceptions and sorts them for callers. The extended
 * code is what gets stored; the primary code is its low byte, and the tests for constraint and
 * busy errors work on that.
 */
#include "infrastructure/sqlite/sqlite_error.hpp"

#include <sqlite3.h>

namespace quorvel::infrastructure::sqlite {

SqliteError::SqliteError(int extended_code, const std::string& message)
    : Error(message), extended_code_(extended_code) {}

bool SqliteError::is_constraint_violation() const { return code() == SQLITE_CONSTRAINT; }

ConstraintKind SqliteError::constraint_kind() const {
    if (!is_constraint_violation()) return ConstraintKind::none;
    // The extended code tells the rules apart: SQLITE_CONSTRAINT_UNIQUE is 2067, whose low byte is
    // 19, SQLITE_CONSTRAINT. A bare 19 falls to other.
    switch (extended_code_) {
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_CONSTRAINT_ROWID: return ConstraintKind::primary_key;
        case SQLITE_CONSTRAINT_UNIQUE: return ConstraintKind::unique;
        case SQLITE_CONSTRAINT_FOREIGNKEY: return ConstraintKind::foreign_key;
        case SQLITE_CONSTRAINT_CHECK: return ConstraintKind::check;
        case SQLITE_CONSTRAINT_NOTNULL: return ConstraintKind::not_null;
        default: return ConstraintKind::other;
    }
}

bool SqliteError::is_busy() const { return code() == SQLITE_BUSY || code() == SQLITE_LOCKED; }

void throw_sqlite_error(sqlite3* db, int result_code, const std::string& context) {
    int extended = result_code;
    std::string message;
    if (db != nullptr) {
        int from_db = sqlite3_extended_errcode(db);
        // The connection's code is the more precise one when it describes the same failure.
        if ((from_db & 0xFF) == (result_code & 0xFF)) extended = from_db;
        message = sqlite3_errmsg(db);
    } else {
        // Without a connection only SQLite's general text for the code is available.
        message = sqlite3_errstr(result_code);
    }
    if (!context.empty()) message = context + ": " + message;
    throw SqliteError(extended, message);
}

}  // namespace quorvel::infrastructure::sqlite
