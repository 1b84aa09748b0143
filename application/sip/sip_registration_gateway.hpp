#pragma once

#include <optional>
#include <string>

#include "common/uuid.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"
#include "domain/sip/sip_registration.hpp"

namespace quorvel::application {

// The port through which the application drives the live SIP registration of accounts. A refused
// REGISTER is data, not an error: it comes back as a record in state failed with the reason in
// `last_error`. Implementations may raise errors of their own for invalid inputs or a closed runtime.
class SipRegistrationGateway {
public:
    virtual ~SipRegistrationGateway() = default;

    // The live record the gateway knows for the account, or nothing.
    virtual std::optional<domain::SipRegistration> get_registration(const Uuid& account_id) = 0;

    // How many seconds the registrar keeps the account's current binding, as it answered the last
    // successful REGISTER (it may grant another expiry than the one asked for); nothing when the
    // gateway does not know.
    virtual std::optional<long long> granted_expires(const Uuid& /*account_id*/) { return std::nullopt; }

    // Tests whether the provider's SIP endpoint answers and records the outcome with `record_test`;
    // the registration state stays as it was.
    virtual domain::SipRegistration test_registration(const domain::SipAccount& account,
                                                      const domain::SipProvider& provider,
                                                      const std::string& secret) = 0;

    // Performs a SIP REGISTER. (`register` itself is a reserved word in C++.)
    virtual domain::SipRegistration register_account(const domain::SipAccount& account,
                                                     const domain::SipProvider& provider,
                                                     const std::string& secret) = 0;

    // Performs a REGISTER with expiry 0: offline on success, failed with the reason otherwise.
    virtual domain::SipRegistration unregister(const domain::SipAccount& account, const domain::SipProvider& provider,
                                               const std::string& secret) = 0;

    // Releases background resources.
    virtual void close() {}
};

}  // namespace quorvel::application
