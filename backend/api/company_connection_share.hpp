#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "common/uuid.hpp"

namespace quorvel::backend {

// How many audio WebSockets each company may hold open at once, so that one company's sockets
// cannot take the server's connections from every other company.
class CompanyConnectionShare {
public:
    // A place for one connection of the company, held until the last copy of the answer is let go;
    // null when the company already holds `limit` places. The limit is the setting's value at the
    // moment, so that a changed setting applies to the next connection.
    std::shared_ptr<const void> try_take(const Uuid& company_id, std::size_t limit);
    std::size_t held(const Uuid& company_id) const;

private:
    struct State {
        std::mutex mutex;
        std::map<Uuid, std::size_t> open;
    };

    // Shared with the places handed out, which may outlive the share.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvel::backend
