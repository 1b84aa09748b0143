#pragma once

#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_session.hpp"
#include "infrastructure/call/sqlite_call_repository.hpp"

namespace quorvel::backend {

inline constexpr std::string_view BACKEND_RESTART_REASON = "Backend restarted while call was active.";

// The call store could not be read or written while stored calls were reconciled. The message
// carries the store's own text.
class StaleCallReconciliationError : public Error {
public:
    using Error::Error;
};

// Run once when the server starts serving: every stored call that is neither finished nor live in
// this process was left behind by an earlier process, so it is failed with the reason, marked with
// the metadata key "reconciled_after_backend_restart" and stored again. Such calls stay stored-only
// history; they are not put into the live registry. Gives the calls it failed, in the store's order.
//
// ValueError for a blank reason. A store that cannot list its calls fails with "Persisted calls could
// not be reconciled: {error}"; one that cannot store a call with "Call could not be persisted:
// {error}", the calls handled before it staying handled.
std::vector<domain::CallSessionPtr> reconcile_stale_persisted_calls(infrastructure::SQLiteCallRepository& call_store,
                                                                    const domain::CallManager& call_manager,
                                                                    std::string_view reason = BACKEND_RESTART_REASON);

}  // namespace quorvel::backend
