#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/uuid.hpp"
#include "domain/call/call_direction.hpp"

namespace quorvel::domain {

// Binds a call to the telephone network: who owns and placed it, the SIP account that carries it,
// the far end's number and, once the transport has set the call up, the transport's own call id.
// Immutable; a change gives a new context. It never holds a SIP secret.
class CallTelephonyContext {
public:
    static constexpr std::size_t MAXIMUM_REMOTE_NUMBER_LENGTH = 64;

    CallTelephonyContext(Uuid company_id, Uuid operator_account_id, Uuid sip_account_id, std::string remote_number,
                         CallDirection direction = CallDirection::outbound,
                         std::optional<std::string> transport_call_id = std::nullopt);

    static CallTelephonyContext create_outbound(Uuid company_id, Uuid operator_account_id, Uuid sip_account_id,
                                                std::string remote_number);

    // The same context with another transport call id (blank text gives none).
    CallTelephonyContext with_transport_call_id(std::optional<std::string> transport_call_id) const;

    const Uuid& company_id() const noexcept { return company_id_; }
    const Uuid& operator_account_id() const noexcept { return operator_account_id_; }
    const Uuid& sip_account_id() const noexcept { return sip_account_id_; }
    const std::string& remote_number() const noexcept { return remote_number_; }
    CallDirection direction() const noexcept { return direction_; }
    const std::optional<std::string>& transport_call_id() const noexcept { return transport_call_id_; }

    std::string company_id_as_string() const { return company_id_.to_string(); }
    std::string operator_account_id_as_string() const { return operator_account_id_.to_string(); }
    std::string sip_account_id_as_string() const { return sip_account_id_.to_string(); }

    // The REST API grants access by comparing the ids here with the caller's as canonical text.
    Json to_dict() const;

    bool operator==(const CallTelephonyContext& other) const;

private:
    Uuid company_id_;
    Uuid operator_account_id_;
    Uuid sip_account_id_;
    std::string remote_number_;
    CallDirection direction_;
    std::optional<std::string> transport_call_id_;
};

}  // namespace quorvel::domain
