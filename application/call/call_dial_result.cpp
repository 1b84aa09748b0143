/*
 * Builds the record of an answered call from checked values: each required one is cleaned or
 * refused while the members are initialized, so a bad argument leaves no object behind.
 */
#include "application/call/call_dial_result.hpp"

#include "application/call/record_checks.hpp"

namespace quorvel::application {

CallDialResult::CallDialResult(std::string_view transport_call_id, int status_code, std::string_view reason,
                               const std::optional<std::string>& remote_sdp)
    : transport_call_id_(required_text(transport_call_id, "transport_call_id")),
      status_code_(successful_status_code(status_code, "CallDialResult")),
      reason_(required_text(reason, "reason")),
      remote_sdp_(optional_trimmed(remote_sdp)) {}

}  // namespace quorvel::application
