/*
 * Reads the list of stored calls once, then takes the sessions one at a time through skipping,
 * failing, marking, writing back and collecting. Each call is written before the next is touched,
 * so an error leaves no batch to roll back.
 */
#include "backend/calls/stale_call_reconciliation.hpp"

#include <string>

#include "common/text.hpp"
#include "domain/call/call_service.hpp"

namespace quorvel::backend {

std::vector<domain::CallSessionPtr> reconcile_stale_persisted_calls(infrastructure::SQLiteCallRepository& call_store,
                                                                    const domain::CallManager& call_manager,
                                                                    std::string_view reason) {
    if (text::strip(reason).empty()) throw ValueError("Failure reason cannot be empty.");

    std::vector<domain::CallSessionPtr> stored;
    try {
        stored = call_store.list_calls();
    } catch (const std::exception& e) {
        throw StaleCallReconciliationError(std::string("Persisted calls could not be reconciled: ") + e.what());
    }

    std::vector<domain::CallSessionPtr> reconciled;
    for (const auto& session : stored) {
        if (session->is_finished() || call_manager.contains(session->call_id())) continue;
        domain::CallService(session).fail(reason);
        // Set before the upsert, so that the mark is stored together with the failure.
        session->set_metadata("reconciled_after_backend_restart", true);
        try {
            call_store.upsert(*session);
        } catch (const std::exception& e) {
            throw StaleCallReconciliationError(std::string("Call could not be persisted: ") + e.what());
        }
        // Reached only after a successful write. If a later write throws, the caller gets no list,
        // although these calls remain stored as failed.
        reconciled.push_back(session);
    }
    return reconciled;
}

}  // namespace quorvel::backend
