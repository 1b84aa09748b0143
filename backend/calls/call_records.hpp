#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "domain/call/call_manager.hpp"
#include "domain/call/call_session.hpp"

namespace quorvel::backend {

// The records the call service answers with instead of its domain objects. Each is a snapshot: it
// does not follow the call once made, and to_dict gives a fresh copy every time. Construction checks
// the invariants; each failure is a ValueError naming the field.

struct UserDto {
    UserDto(std::string user_id, std::string user_name);

    std::string user_id;
    std::string user_name;

    Json to_dict() const;
};

struct ConversationDto {
    ConversationDto(std::string conversation_id, std::string state, std::string translation_mode, Json statistics);

    std::string conversation_id;
    std::string state;
    std::string translation_mode;
    Json statistics;

    Json to_dict() const;
};

struct CallDtoFields {
    std::string call_id;
    std::string state;
    UserDto user;
    ConversationDto conversation;
    std::string source_language;
    std::string target_language;
    std::string direction;
    std::string created_at;
    std::optional<std::string> connecting_at{};
    std::optional<std::string> connected_at{};
    std::optional<std::string> started_at{};
    std::optional<std::string> paused_at{};
    std::optional<std::string> ended_at{};
    double duration_seconds = 0.0;
    std::optional<std::string> failure_reason{};
    Json metadata = Json::object();
    Json telephony = nullptr;  // an object for a phone call
};

class CallDto {
public:
    explicit CallDto(CallDtoFields fields);

    const CallDtoFields& fields() const { return f_; }
    const std::string& call_id() const { return f_.call_id; }
    const std::string& state() const { return f_.state; }
    const Json& metadata() const { return f_.metadata; }
    const Json& telephony() const { return f_.telephony; }

    // "call_id", "state", "user", "conversation", "source_language", "target_language", "direction",
    // the six times, "duration_seconds", "failure_reason", "metadata", "telephony".
    Json to_dict() const;

private:
    CallDtoFields f_;
};

class CallSummaryDto {
public:
    // Counts are whole and not negative, and the categorised ones never exceed the total.
    CallSummaryDto(std::int64_t calls_count, std::int64_t active_calls_count, std::int64_t paused_calls_count,
                   std::int64_t finished_calls_count);

    std::int64_t calls_count() const { return calls_count_; }
    std::int64_t active_calls_count() const { return active_calls_count_; }
    std::int64_t paused_calls_count() const { return paused_calls_count_; }
    std::int64_t finished_calls_count() const { return finished_calls_count_; }

    Json to_dict() const;

private:
    std::int64_t calls_count_;
    std::int64_t active_calls_count_;
    std::int64_t paused_calls_count_;
    std::int64_t finished_calls_count_;
};

// Builds the records from the domain. A call is read under its own lock, so that its record never
// mixes two moments of a call that other threads are changing.
class DtoMapper {
public:
    UserDto to_user_dto(const domain::CallSession& call) const;
    ConversationDto to_conversation_dto(const domain::CallSession& call) const;
    CallDto to_call_dto(const domain::CallSession& call) const;
    // The live registry only, from one snapshot of it.
    CallSummaryDto to_call_summary_dto(const domain::CallManager& call_manager) const;
};

}  // namespace quorvel::backend
