/*
 * Declares a registration gateway whose changing state is one map behind one lock. The operations
 * that change a record share two private steps: current checks the input and fetches the starting
 * record, store saves the successor.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "application/sip/sip_registration_gateway.hpp"
#include "common/clock.hpp"

namespace quorvel::infrastructure {

// The registration port without any network or thread: every test succeeds, every register ends
// registered and every unregister offline. For development set-ups and tests of the layers above.
class InMemorySipRegistrationGateway final : public application::SipRegistrationGateway {
public:
    // Only the clock's address is kept, so a clock passed in must outlive the gateway.
    explicit InMemorySipRegistrationGateway(const WallClock& clock = SystemWallClock::instance()) : clock_(&clock) {}

    std::optional<domain::SipRegistration> get_registration(const Uuid& account_id) override;
    domain::SipRegistration test_registration(const domain::SipAccount& account, const domain::SipProvider& provider,
                                              const std::string& secret) override;
    domain::SipRegistration register_account(const domain::SipAccount& account, const domain::SipProvider& provider,
                                             const std::string& secret) override;
    domain::SipRegistration unregister(const domain::SipAccount& account, const domain::SipProvider& provider,
                                       const std::string& secret) override;

private:
    domain::SipRegistration current(const domain::SipAccount& account, const domain::SipProvider& provider,
                                    const std::string& secret);
    domain::SipRegistration store(domain::SipRegistration registration);

    const WallClock* clock_;
    // Recursive because the public operations hold it while current and store lock it again on the
    // same thread.
    std::recursive_mutex mutex_;
    // Unregistering stores an offline record rather than erasing the entry, so entries stay for
    // the gateway's lifetime.
    std::unordered_map<Uuid, domain::SipRegistration> registrations_;
};

}  // namespace quorvel::infrastructure
