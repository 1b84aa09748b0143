#pragma once

#include "common/json.hpp"
#include "domain/call/call_session.hpp"

// The stored form of a call: one JSON document holding everything a restored CallSession needs to
// serve as a live one. CallSession::to_dict is an answer shape, not enough to rebuild a call (it
// has the languages' display names, not their codes, and none of the conversation's state,
// statistics or memory, nor the profile's preferred mode), so the store writes this instead:
//
//   "format"           1; a later layout would raise it and read the older one too
//   "call_id", "origin", "state", "created_at" .. "ended_at", "failure_reason"
//   "profile"          "user_id", "user_name", "source_language", "target_language" (catalogue
//                      codes), "preferred_translation_mode"
//   "conversation"     "conversation_id", "translation_mode", "state", "statistics" (its own
//                      dictionary form), "memory" ("max_items" and "items" of
//                      {"original", "translated"}, oldest first)
//   "telephony"        the context's dictionary form, or null
//   "metadata"         the call's metadata object as it is
//   "participants"     in registration order: "participant_id", "role", "display_name",
//                      "language" (code), "is_connected", "is_muted", "metadata"
namespace quorvel::infrastructure::call_snapshot_document {

inline constexpr int FORMAT = 1;

// The caller holds the session's lock, so that the document is one consistent state of the call.
Json write(const domain::CallSession& session);

// Rebuilds the session with every check of its construction. A document that is damaged or
// describes an impossible call is a ValueError.
domain::CallSessionPtr read(const Json& document);

}  // namespace quorvel::infrastructure::call_snapshot_document
