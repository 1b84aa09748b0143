#include "infrastructure/sqlite/transaction.hpp"

namespace quorvel::infrastructure::sqlite {

Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
    if (mode == Mode::immediate) {
        connection_.execute("BEGIN IMMEDIATE");
    } else {
        connection_.execute("BEGIN");
    }
    open_ = true;
}

Transaction::~Transaction() {
    if (!open_) return;
    try {
        rollback();
    } catch (...) {
        // A failed rollback ends the transaction anyway when the connection closes; the error
        // that brought us here is the one the caller needs to see.
    }
}

void Transaction::commit() {
    connection_.execute("COMMIT");
    open_ = false;
}

void Transaction::rollback() {
    open_ = false;
    // SQLite may already have rolled back by itself (after some I/O or full-disk errors).
    if (connection_.in_transaction()) connection_.execute("ROLLBACK");
}

}  // namespace quorvel::infrastructure::sqlite
