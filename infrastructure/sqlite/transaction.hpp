#pragma once

#include "infrastructure/sqlite/connection.hpp"

namespace quorvel::infrastructure::sqlite {

// An explicit transaction on one connection. It is rolled back when the object goes out of scope
// without commit(), so any exception between BEGIN and COMMIT leaves the database as it was.
class Transaction {
public:
    enum class Mode {
        deferred,   // takes the write lock at the first write
        immediate,  // takes the write lock at once, so checks and writes form one indivisible step
    };

    explicit Transaction(Connection& connection, Mode mode = Mode::deferred);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback();

private:
    Connection& connection_;
    bool open_ = false;
};

// Runs `body` in one transaction of the given mode: committed when it returns, rolled back when it
// throws (the exception then passes on).
template <class Body>
decltype(auto) in_transaction(Connection& connection, Transaction::Mode mode, Body&& body) {
    Transaction tx(connection, mode);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        tx.commit();
    } else {
        decltype(auto) result = body();
        tx.commit();
        return result;
    }
}

}  // namespace quorvel::infrastructure::sqlite
