/*
 * Checks the SQLite layer against real database files, each test working in a temporary directory
 * of its own. Statements flow from a Connection through bound parameters to rows and typed
 * readers, and failures come back as SqliteError, which tells constraint violations and busy locks
 * apart. Transactions, added columns and path handling are tested on top of that. The last tests
 * take connections from a Database and watch its pool, where the end of a Connection's scope
 * decides whether the handle is kept or closed. Scopes therefore matter here: many inner blocks
 * exist to end a statement, lock or connection before the next step.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>

#include "infrastructure/sqlite/codec.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/database_path.hpp"
#include "infrastructure/sqlite/schema.hpp"
#include "infrastructure/sqlite/sqlite_error.hpp"
#include "infrastructure/sqlite/transaction.hpp"
#include "tests/support/sqlite_write_lock.hpp"
#include "tests/support/temp_dir.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure::sqlite;
using namespace std::chrono_literals;
using quorvel::testing::SqliteWriteLock;
using quorvel::testing::TempDir;

namespace {

// The result of step() needs no check, because COUNT(*) without GROUP BY yields one row even for
// an empty table. The alias n is the name the row is read by.
std::int64_t count_rows(Connection& c) {
    auto s = c.prepare("SELECT COUNT(*) AS n FROM items");
    s.step();
    return s.row().integer("n");
}

// The columns of items carry different constraints, so one bad value can trip one chosen kind of
// violation. A row that leaves out parent stores NULL there, which a foreign key accepts.
void create_items(Connection& c) {
    c.execute(
        "CREATE TABLE parents (id TEXT PRIMARY KEY);"
        "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, qty INTEGER NOT NULL CHECK (qty >= 0),"
        " parent TEXT REFERENCES parents(id));");
}

}  // namespace

TEST(SqliteConnection, ForeignKeysAreOnAndValuesRoundTripThroughBoundParameters) {
    TempDir dir;
    Connection c(dir / "db.sqlite3", DEFAULT_BUSY_TIMEOUT);
    {
        // SQLite normally starts a connection with foreign key enforcement off, so a 1 here shows
        // that opening the Connection switched it on.
        auto s = c.prepare("PRAGMA foreign_keys");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.row().integer("foreign_keys"), 1);
    }
    c.execute("CREATE TABLE t (u TEXT, i INTEGER, f INTEGER, r REAL, n TEXT, at TEXT)");
    Uuid id = Uuid::random_v4();
    // The fraction is 89 microseconds with leading zeros, so dropped padding or coarser rounding
    // would change both the stored text and the instant read back.
    Instant at = parse_iso("2026-03-04T05:06:07.000089+00:00").instant;
    // A value that looks like SQL stays a value.
    const std::string hostile = "x'); DROP TABLE t; --";
    // Arguments fill ?1 to ?6 in order. The flag true is stored as the integer 1 and the empty
    // optional as NULL, which the reads below rely on.
    c.prepare("INSERT INTO t (u, i, f, r, n, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all({id, hostile, true, 2.5, std::optional<std::string>{}, at})
        .run();
    auto s = c.prepare("SELECT u, i, f, r, n, at FROM t");
    ASSERT_TRUE(s.step());
    auto row = s.row();
    EXPECT_EQ(read_uuid(row, "u"), id);
    EXPECT_EQ(row.text("u"), id.to_string());
    // Column i is declared INTEGER, but SQLite converts only text that looks like a number, so
    // this string is kept as text.
    EXPECT_EQ(row.text("i"), hostile);
    EXPECT_TRUE(read_flag(row, "f"));
    EXPECT_EQ(row.integer("f"), 1);
    EXPECT_DOUBLE_EQ(row.real("r"), 2.5);
    EXPECT_TRUE(row.is_null("n"));
    EXPECT_FALSE(read_optional_uuid(row, "n").has_value());
    EXPECT_EQ(row.text("at"), "2026-03-04T05:06:07.000089+00:00");
    EXPECT_EQ(read_instant(row, "at"), at);
    // The same NULL gives an empty optional through read_optional_uuid but an error through
    // text(), so a nullable column must be checked or read as optional.
    EXPECT_THROW(row.text("n"), ValueError);
    EXPECT_FALSE(s.step());
}

TEST(SqliteConnection, StoredTextThatIsNoIdOrTimeFailsTheRead) {
    TempDir dir;
    Connection c(dir / "db.sqlite3", DEFAULT_BUSY_TIMEOUT);
    // Selecting literals gives rows with bad content without needing a table.
    auto s = c.prepare("SELECT 'not-a-uuid' AS u, '2026-01-01 10:00:00' AS naive, 'soon' AS bad, 7 AS flag");
    ASSERT_TRUE(s.step());
    // The step succeeded and conversion happens at the read, so one malformed column does not stop
    // the others in the row from being read.
    EXPECT_THROW(read_uuid(s.row(), "u"), ValueError);
    EXPECT_THROW(read_instant(s.row(), "bad"), ValueError);
    // A time with a space separator and no offset is accepted and taken as UTC; writing it out
    // again gives the T separator and +00:00.
    EXPECT_EQ(to_iso(read_instant(s.row(), "naive")), "2026-01-01T10:00:00+00:00");
    EXPECT_TRUE(read_flag(s.row(), "flag"));
}

TEST(SqliteError, ConstraintViolationsCarryTheirKind) {
    TempDir dir;
    Connection c(dir / "db.sqlite3", DEFAULT_BUSY_TIMEOUT);
    create_items(c);
    // The seed row for the cases below: the primary key case repeats its id 'a' under a new name,
    // and the unique case repeats its name 'first' under a new id, so each breaks a single rule.
    c.prepare("INSERT INTO items (id, name, qty) VALUES ('a', 'first', 1)").run();
    struct Case {
        const char* what;
        Sql sql;
        ConstraintKind kind;
    } cases[] = {
        {"primary key", "INSERT INTO items (id, name, qty) VALUES ('a', 'other', 1)", ConstraintKind::primary_key},
        {"unique", "INSERT INTO items (id, name, qty) VALUES ('b', 'first', 1)", ConstraintKind::unique},
        {"check", "INSERT INTO items (id, name, qty) VALUES ('b', 'second', -1)", ConstraintKind::check},
        {"not null", "INSERT INTO items (id, name, qty) VALUES ('b', NULL, 1)", ConstraintKind::not_null},
        {"foreign key", "INSERT INTO items (id, name, qty, parent) VALUES ('b', 'second', 1, 'none')",
         ConstraintKind::foreign_key},
    };
    for (const auto& k : cases) {
        try {
            c.prepare(k.sql).run();
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << k.what << " was accepted";
        } catch (const SqliteError& e) {
            EXPECT_TRUE(e.is_constraint_violation()) << k.what;
            EXPECT_EQ(e.constraint_kind(), k.kind) << k.what;
            EXPECT_FALSE(e.is_busy());
        }
    }
    // Only the seed row is left, so none of the five refused inserts stored anything.
    EXPECT_EQ(count_rows(c), 1);

    EXPECT_THROW(translate_constraint_violation<ValueError>(
                     "Item already exists.",
                     [&] { c.prepare("INSERT INTO items (id, name, qty) VALUES ('a', 'x', 1)").run(); }),
                 ValueError);
    // Errors that are not constraint violations pass unchanged.
    try {
        // The missing table already fails the prepare, which sits inside the callable so that the
        // error passes through the translation and still arrives as a SqliteError.
        translate_constraint_violation<ValueError>("Item already exists.",
                                                   [&] { c.prepare("INSERT INTO missing VALUES (1)").run(); });
        ADD_FAILURE();
    } catch (const SqliteError& e) {
        EXPECT_FALSE(e.is_constraint_violation());
    }
}

TEST(SqliteTransaction, AnErrorInsideRollsBackEveryEarlierWrite) {
    TempDir dir;
    Connection c(dir / "db.sqlite3", DEFAULT_BUSY_TIMEOUT);
    create_items(c);
    EXPECT_THROW(in_transaction(c, Transaction::Mode::immediate,
                                [&] {
                                    c.prepare("INSERT INTO items (id, name, qty) VALUES ('a', 'one', 1)").run();
                                    c.prepare("INSERT INTO items (id, name, qty) VALUES ('b', 'two', 1)").run();
                                    // Repeats the name 'one'. SQLite by default undoes just the
                                    // failing statement and leaves the transaction open, so rows
                                    // 'a' and 'b' disappear only if in_transaction rolls back.
                                    c.prepare("INSERT INTO items (id, name, qty) VALUES ('c', 'one', 1)").run();
                                }),
                 SqliteError);
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count_rows(c), 0);

    // The connection is usable again after the rollback, and a callable that returns normally is
    // committed.
    in_transaction(c, Transaction::Mode::deferred,
                   [&] { c.prepare("INSERT INTO items (id, name, qty) VALUES ('a', 'one', 1)").run(); });
    EXPECT_EQ(count_rows(c), 1);

    // A non-SQLite error thrown by the caller's own code rolls back as well.
    EXPECT_THROW(in_transaction(c, Transaction::Mode::immediate,
                                [&] {
                                    // Inside the transaction the table is now empty, so the count
                                    // of 1 afterwards can come only from a rollback.
                                    c.prepare("DELETE FROM items").run();
                                    throw ValueError("changed my mind");
                                }),
                 ValueError);
    EXPECT_EQ(count_rows(c), 1);
}

TEST(SqliteBusyTimeout, AWriterWaitsForAnotherWritersLockAndThenSucceeds) {
    TempDir dir;
    auto path = dir / "db.sqlite3";
    {
        // The tables are created and this connection is closed before the lock is taken, since
        // creating them needs the write lock too.
        Connection c(path, DEFAULT_BUSY_TIMEOUT);
        create_items(c);
    }
    {
        SqliteWriteLock lock(path, 300ms);
        Connection c(path, 5000ms);
        // The clock starts after the lock was taken and the connection opened, so part of the 300
        // ms has already passed. Requiring only 250 ms leaves room for that.
        auto started = std::chrono::steady_clock::now();
        in_transaction(c, Transaction::Mode::immediate,
                       [&] { c.prepare("INSERT INTO items (id, name, qty) VALUES ('a', 'one', 1)").run(); });
        // It could only have got in after the other writer let go.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
        EXPECT_EQ(count_rows(c), 1);
    }
    {
        // The proportions are turned round: the lock lasts 500 ms and the writer gives up after 50
        // ms, so the wait must end in an error.
        SqliteWriteLock lock(path, 500ms);
        Connection c(path, 50ms);
        try {
            // Immediate mode asks for the write lock at BEGIN, so the busy error comes from the
            // constructor before any statement has run.
            Transaction tx(c, Transaction::Mode::immediate);
            ADD_FAILURE() << "the lock was not held";
        } catch (const SqliteError& e) {
            EXPECT_TRUE(e.is_busy());
            EXPECT_EQ(e.code(), SQLITE_BUSY);
        }
    }
}

TEST(SqliteSchema, MissingColumnsAreAddedOnceInOrder) {
    TempDir dir;
    Connection c(dir / "db.sqlite3", DEFAULT_BUSY_TIMEOUT);
    // A table that does not exist gives an empty list and no error.
    EXPECT_TRUE(table_columns(c, "old").empty());
    c.execute("CREATE TABLE old (a TEXT)");
    // This row exists before b and c do, so it shows what an upgrade does to old data.
    c.prepare("INSERT INTO old (a) VALUES ('x')").run();
    // SQLite refuses to add a column that is already there, so the second round passes only if
    // existing columns are skipped. Column a is skipped in the first round as well.
    for (int round = 0; round < 2; ++round) {
        add_missing_columns(c, "old",
                            {{"a", "ALTER TABLE old ADD COLUMN a TEXT"},
                             {"b", "ALTER TABLE old ADD COLUMN b TEXT NOT NULL DEFAULT 'd'"},
                             {"c", "ALTER TABLE old ADD COLUMN c TEXT"}});
    }
    EXPECT_EQ(table_columns(c, "old"), (std::vector<std::string>{"a", "b", "c"}));
    auto s = c.prepare("SELECT b, c FROM old");
    ASSERT_TRUE(s.step());
    // The old row takes the default 'd', which is what allows a NOT NULL column to be added to a
    // filled table; c has no default and reads as NULL.
    EXPECT_EQ(s.row().text("b"), "d");
    EXPECT_TRUE(s.row().is_null("c"));
}

TEST(SqliteDatabasePath, ResolvesHomeRelativeAndLinkedPathsAndCreatesDirectories) {
    TempDir dir;
    const char* old_home = std::getenv("HOME");
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", dir.path().c_str(), 1);
    EXPECT_EQ(expand_user("~/data/x.sqlite3"), dir / "data/x.sqlite3");
    EXPECT_EQ(expand_user("~"), dir.path());
    // A tilde is expanded only at the start of a path; elsewhere it is an ordinary directory name.
    EXPECT_EQ(expand_user("plain/~/x"), std::filesystem::path("plain/~/x"));
    // Must run while HOME still points at the temporary directory, because the tilde is resolved
    // during this call.
    auto db = open_resolved_database("~/deep/er/platform.sqlite3", DEFAULT_BUSY_TIMEOUT);
    // HOME belongs to the whole process, so it is put back for later tests, and removed again if
    // it was not set before.
    if (old_home) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
    // The temporary directory may itself lie behind a symbolic link, so the expected path is built
    // from its canonical form.
    EXPECT_EQ(db.path(), std::filesystem::canonical(dir.path()) / "deep/er/platform.sqlite3");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "deep/er"));

    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    // Links are followed step by step: link leads to real, its parent is the temporary directory,
    // and link leads to real again. The file itself need not exist.
    EXPECT_EQ(resolve_database_path(dir / "link/../link/p.sqlite3"),
              std::filesystem::canonical(dir.path()) / "real/p.sqlite3");

    // A relative path is made absolute against the working directory.
    EXPECT_TRUE(resolve_database_path("rel/p.sqlite3").is_absolute());

    // A file standing where the directory must go is the operating system's error.
    { std::ofstream(dir / "blocker") << "x"; }
    // The directories are created while opening, so the failure surfaces as a filesystem_error and
    // not as a SqliteError.
    EXPECT_THROW(open_resolved_database(dir / "blocker/sub/p.sqlite3", DEFAULT_BUSY_TIMEOUT),
                 std::filesystem::filesystem_error);
}

namespace {

TEST(ConnectionPool, AFinishedOperationLeavesItsConnectionForTheNext) {
    TempDir dir;
    const Database db = open_resolved_database(dir / "pool.sqlite3", 200ms);
    // The raw handle serves as the identity of a connection, to tell a reused one from a new one.
    sqlite3* first = nullptr;
    {
        Connection c = db.connect();
        create_items(c);
        first = c.handle();
        c.set_busy_timeout(5ms);  // an operation's own choice ends with it
    }
    // The end of the scope handed the connection back, with no explicit call.
    EXPECT_EQ(db.pool().idle_count(), 1u);
    {
        Connection again = db.connect();
        EXPECT_EQ(again.handle(), first);
        // Foreign keys stay on; the busy timeout is the database's again.
        EXPECT_THROW(again.execute("INSERT INTO items (id, name, qty, parent) VALUES ('a', 'a', 1, 'missing')"),
                     SqliteError);
        // Two operations at once never share a connection.
        Connection other = db.connect();
        // The first connection is still held by again, so the pool has to supply a different one;
        // both are idle once the scope ends.
        EXPECT_NE(other.handle(), first);
    }
    EXPECT_EQ(db.pool().idle_count(), 2u);
}

TEST(ConnectionPool, AConnectionLeftInsideATransactionIsClosedAndItsWorkUndone) {
    TempDir dir;
    const Database db = open_resolved_database(dir / "pool.sqlite3", 200ms);
    {
        Connection c = db.connect();
        create_items(c);
    }
    sqlite3* abandoned = nullptr;
    {
        Connection c = db.connect();
        abandoned = c.handle();
        // Both statements run in one call and no COMMIT follows, so the scope ends with the
        // transaction still open.
        c.execute("BEGIN IMMEDIATE; INSERT INTO items (id, name, qty) VALUES ('a', 'a', 1)");
    }
    // The connection went back neither as idle nor for reuse: handing it on would put the next
    // operation inside someone else's transaction.
    EXPECT_EQ(db.pool().idle_count(), 0u);
    Connection c = db.connect();
    EXPECT_NE(c.handle(), abandoned);
    // Closing a SQLite connection rolls back its open transaction, so the inserted row is gone.
    EXPECT_EQ(count_rows(c), 0);
    // The write lock went with it: another writer is not kept waiting.
    EXPECT_NO_THROW(c.execute("INSERT INTO items (id, name, qty) VALUES ('b', 'b', 1)"));
}

}  // namespace
