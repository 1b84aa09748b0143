/*
 * Builds the record that ties a call to a telephone line and cleans its text on the way in. Both
 * the direct constructor and the outbound factory pass the number and the transport id through the
 * same two helpers. A later transport id goes onto a copy, so the context it came from stays as it
 * was. Equality and the JSON form cover the same six fields.
 */
#include "domain/call/call_telephony_context.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain {

namespace {

// The limit applies after stripping: 64 characters with blanks around them pass, 65 do not.
std::string checked_remote_number(const std::string& number) {
    std::string stripped = text::strip(number);
    if (stripped.empty()) throw ValueError("remote_number cannot be empty.");
    if (text::length(stripped) > CallTelephonyContext::MAXIMUM_REMOTE_NUMBER_LENGTH) {
        throw ValueError("remote_number is too long.");
    }
    return stripped;
}

// Absent and blank ids both become nullopt, so the two compare equal and give the same JSON.
std::optional<std::string> normalized_transport_call_id(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    std::string stripped = text::strip(*id);
    if (stripped.empty()) return std::nullopt;
    return stripped;
}

}  // namespace

// A refused number throws while the members are being initialised, so no context with a bad number
// comes into being.
CallTelephonyContext::CallTelephonyContext(Uuid company_id, Uuid operator_account_id, Uuid sip_account_id,
                                           std::string remote_number, CallDirection direction,
                                           std::optional<std::string> transport_call_id)
    : company_id_(company_id),
      operator_account_id_(operator_account_id),
      sip_account_id_(sip_account_id),
      remote_number_(checked_remote_number(remote_number)),
      direction_(direction),
      transport_call_id_(normalized_transport_call_id(transport_call_id)) {}

CallTelephonyContext CallTelephonyContext::create_outbound(Uuid company_id, Uuid operator_account_id,
                                                           Uuid sip_account_id, std::string remote_number) {
    return CallTelephonyContext(company_id, operator_account_id, sip_account_id, std::move(remote_number),
                                CallDirection::outbound, std::nullopt);
}

// The copied fields were checked at construction, so only the new id needs normalising; nullopt
// clears the old one.
CallTelephonyContext CallTelephonyContext::with_transport_call_id(std::optional<std::string> transport_call_id) const {
    CallTelephonyContext copy = *this;
    copy.transport_call_id_ = normalized_transport_call_id(transport_call_id);
    return copy;
}

Json CallTelephonyContext::to_dict() const {
    Json out = Json::object();
    out["company_id"] = company_id_as_string();
    out["operator_account_id"] = operator_account_id_as_string();
    out["sip_account_id"] = sip_account_id_as_string();
    out["remote_number"] = remote_number_;
    out["call_direction"] = std::string(direction_.value());
    // The key stays present without an id, holding null.
    out["transport_call_id"] = transport_call_id_ ? Json(*transport_call_id_) : Json(nullptr);
    return out;
}

bool CallTelephonyContext::operator==(const CallTelephonyContext& other) const {
    return company_id_ == other.company_id_ && operator_account_id_ == other.operator_account_id_ &&
           sip_account_id_ == other.sip_account_id_ && remote_number_ == other.remote_number_ &&
           direction_ == other.direction_ && transport_call_id_ == other.transport_call_id_;
}

}  // namespace quorvel::domain
