#pragma once

#include "common/json.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "domain/sip/sip_registration.hpp"

namespace quorvel::backend {

// The JSON forms of the SIP records, keys in the order clients read them; times in ISO 8601 UTC,
// absent values as null. An account's secret and its ciphertext are never part of it: a client
// only learns whether one is stored.
Json sip_provider_json(const domain::SipProvider& provider);
Json sip_account_json(const domain::SipAccount& account);
Json sip_registration_json(const domain::SipRegistration& registration);

}  // namespace quorvel::backend
