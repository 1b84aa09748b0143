/*
 * Builds the records with which the call service answers and turns them into JSON. Each record's
 * constructor checks its values and throws ValueError, so a record that exists has passed its
 * checks and to_dict can write it without checking again. DtoMapper goes from the domain to the
 * records: it reads a call under the call's lock, builds the user and conversation records and
 * puts them inside the call's record. Summaries take a shorter way, from the manager's JSON counts
 * to a checked CallSummaryDto.
 */
#include "backend/calls/call_records.hpp"

#include <cmath>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace quorvel::backend {

namespace {

// The field name goes into the message, so the error says which value was blank.
void require_text(const std::string& value, const char* field) {
    if (text::is_blank(value)) throw ValueError(std::string(field) + " cannot be empty.");
}

// An absent value passes; a value that is present but blank is refused. Absence therefore has one
// form, and readers need not treat an empty string as "not set".
void require_optional_text(const std::optional<std::string>& value, const char* field) {
    if (value && text::is_blank(*value)) throw ValueError(std::string(field) + " cannot be an empty string.");
}

// Absence becomes a JSON null rather than a missing key, so clients find the same keys in every
// call's record.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A moment that has not come yet, such as the end of a running call, stays absent.
std::optional<std::string> optional_iso(const std::optional<Instant>& instant) {
    return instant ? std::optional(to_iso(*instant)) : std::nullopt;
}

}  // namespace

// The checks read the members, not the parameters, because the parameters have already been moved
// from when the body runs.
UserDto::UserDto(std::string user_id_, std::string user_name_)
    : user_id(std::move(user_id_)), user_name(std::move(user_name_)) {
    require_text(user_id, "user_id");
    require_text(user_name, "user_name");
}

Json UserDto::to_dict() const { return Json{{"user_id", user_id}, {"user_name", user_name}}; }

ConversationDto::ConversationDto(std::string conversation_id_, std::string state_, std::string translation_mode_,
                                 Json statistics_)
    : conversation_id(std::move(conversation_id_)),
      state(std::move(state_)),
      translation_mode(std::move(translation_mode_)),
      statistics(std::move(statistics_)) {
    require_text(conversation_id, "conversation_id");
    require_text(state, "state");
    require_text(translation_mode, "translation_mode");
    // An empty object passes; null, arrays and plain values do not.
    if (!statistics.is_object()) throw ValueError("statistics must be a dictionary.");
}

Json ConversationDto::to_dict() const {
    return Json{{"conversation_id", conversation_id},
                {"state", state},
                {"translation_mode", translation_mode},
                {"statistics", statistics}};
}

// Takes over the whole set of fields and then checks it. The first bad field decides the message.
// The user and conversation records inside were already checked by their own constructors.
CallDto::CallDto(CallDtoFields fields) : f_(std::move(fields)) {
    require_text(f_.call_id, "call_id");
    require_text(f_.state, "state");
    require_text(f_.source_language, "source_language");
    require_text(f_.target_language, "target_language");
    require_text(f_.direction, "direction");
    require_text(f_.created_at, "created_at");
    require_optional_text(f_.connecting_at, "connecting_at");
    require_optional_text(f_.connected_at, "connected_at");
    require_optional_text(f_.started_at, "started_at");
    require_optional_text(f_.paused_at, "paused_at");
    require_optional_text(f_.ended_at, "ended_at");
    require_optional_text(f_.failure_reason, "failure_reason");
    // Written as a negated comparison so that NaN is refused: NaN >= 0.0 is false, which makes the
    // condition true. Positive infinity passes the comparison and is caught by isfinite, while 0.0
    // is accepted. All refused values share the one message.
    if (!(f_.duration_seconds >= 0.0) || !std::isfinite(f_.duration_seconds)) {
        throw ValueError("duration_seconds cannot be negative.");
    }
    if (!f_.metadata.is_object()) throw ValueError("metadata must be a dictionary.");
    // Null stands for a call without a telephony context, which is what to_call_dto passes in that
    // case.
    if (!f_.telephony.is_null() && !f_.telephony.is_object()) throw ValueError("telephony must be a dictionary or None.");
}

Json CallDto::to_dict() const {
    Json out = Json::object();
    out["call_id"] = f_.call_id;
    out["state"] = f_.state;
    out["user"] = f_.user.to_dict();
    out["conversation"] = f_.conversation.to_dict();
    out["source_language"] = f_.source_language;
    out["target_language"] = f_.target_language;
    out["direction"] = f_.direction;
    out["created_at"] = f_.created_at;
    out["connecting_at"] = optional_json(f_.connecting_at);
    out["connected_at"] = optional_json(f_.connected_at);
    out["started_at"] = optional_json(f_.started_at);
    out["paused_at"] = optional_json(f_.paused_at);
    out["ended_at"] = optional_json(f_.ended_at);
    out["duration_seconds"] = f_.duration_seconds;
    out["failure_reason"] = optional_json(f_.failure_reason);
    out["metadata"] = f_.metadata;
    out["telephony"] = f_.telephony;
    return out;
}

CallSummaryDto::CallSummaryDto(std::int64_t calls_count, std::int64_t active_calls_count,
                               std::int64_t paused_calls_count, std::int64_t finished_calls_count)
    : calls_count_(calls_count),
      active_calls_count_(active_calls_count),
      paused_calls_count_(paused_calls_count),
      finished_calls_count_(finished_calls_count) {
    // Negative counts are refused before the sum is formed, because one could hide an excess: with
    // 4 calls, 6 active and -3 paused add up to 3 and would pass the comparison below.
    for (const auto& [value, field] : {std::pair{calls_count_, "calls_count"},
                                       std::pair{active_calls_count_, "active_calls_count"},
                                       std::pair{paused_calls_count_, "paused_calls_count"},
                                       std::pair{finished_calls_count_, "finished_calls_count"}}) {
        if (value < 0) throw ValueError(std::string(field) + " cannot be negative.");
    }
    // The three categories may add up to less than the total, since a call can be in none of them.
    // With 5 calls, 2 active, 1 paused and 1 finished leave one over and are accepted; 3, 1 and 2
    // make 6 and are refused.
    if (active_calls_count_ + paused_calls_count_ + finished_calls_count_ > calls_count_) {
        throw ValueError("Categorized call counts cannot exceed calls_count.");
    }
}

Json CallSummaryDto::to_dict() const {
    return Json{{"calls_count", calls_count_},
                {"active_calls_count", active_calls_count_},
                {"paused_calls_count", paused_calls_count_},
                {"finished_calls_count", finished_calls_count_}};
}

UserDto DtoMapper::to_user_dto(const domain::CallSession& call) const {
    const auto profile = call.profile();
    return UserDto(profile.user_id(), profile.user_name());
}

// Needs a call that has its conversation, as the pointer is followed directly. State and mode are
// copied into strings that the record owns.
ConversationDto DtoMapper::to_conversation_dto(const domain::CallSession& call) const {
    const auto& conversation = *call.conversation();
    return ConversationDto(conversation.conversation_id_as_string(), std::string(conversation.state().value()),
                           std::string(conversation.translation_mode().value()), conversation.get_statistics());
}

CallDto DtoMapper::to_call_dto(const domain::CallSession& call) const {
    // Held until the record is built, the nested user and conversation records included, so that
    // the fields describe one moment. Otherwise a call ending midway could show a running state
    // next to an end time.
    const auto lock = call.hold();
    const auto profile = call.profile();
    const auto telephony = call.telephony_context();
    return CallDto(CallDtoFields{
        .call_id = call.call_id_as_string(),
        .state = std::string(call.state().value()),
        .user = to_user_dto(call),
        .conversation = to_conversation_dto(call),
        .source_language = profile.source_language(),
        .target_language = profile.target_language(),
        .direction = profile.direction(),
        .created_at = to_iso(call.created_at()),
        .connecting_at = optional_iso(call.connecting_at()),
        .connected_at = optional_iso(call.connected_at()),
        .started_at = optional_iso(call.started_at()),
        .paused_at = optional_iso(call.paused_at()),
        .ended_at = optional_iso(call.ended_at()),
        .duration_seconds = call.duration_seconds(),
        .failure_reason = call.failure_reason(),
        .metadata = call.get_metadata(),
        .telephony = telephony ? telephony->to_dict() : Json(nullptr),
    });
}

// Takes all four counts from a single summary, so they belong together. A missing key throws from
// at() instead of passing as zero, and the record's constructor then checks the counts against
// each other.
CallSummaryDto DtoMapper::to_call_summary_dto(const domain::CallManager& call_manager) const {
    const Json summary = call_manager.get_summary();
    return CallSummaryDto(summary.at("calls_count").get<std::int64_t>(),
                          summary.at("active_calls_count").get<std::int64_t>(),
                          summary.at("paused_calls_count").get<std::int64_t>(),
                          summary.at("finished_calls_count").get<std::int64_t>());
}

}  // namespace quorvel::backend
