/*
 * Builds the record of a successful hang-up, refusing blank texts and codes outside 200 to 299,
 * and reads from the reason whether the far end ended the dialog.
 */
#include "application/call/call_hangup_result.hpp"

#include "application/call/record_checks.hpp"
#include "common/text.hpp"

namespace quorvel::application {

CallHangupResult::CallHangupResult(std::string_view transport_call_id, int status_code, std::string_view reason)
    : transport_call_id_(required_text(transport_call_id, "transport_call_id")),
      status_code_(successful_status_code(status_code, "CallHangupResult")),
      reason_(required_text(reason, "reason")) {}

bool CallHangupResult::is_remote_hangup() const {
    // Only this copy is folded, so reason() keeps its letter case.
    const std::string folded = text::casefold(reason_);
    return text::starts_with(folded, "remote bye") || text::starts_with(folded, "remote signalling");
}

}  // namespace quorvel::application
