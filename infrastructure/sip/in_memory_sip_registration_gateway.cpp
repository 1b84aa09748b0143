/*
 * Keeps the latest registration record per account in a map and answers from it without network
 * traffic. A test, register or unregister checks its input, takes the stored record or a new
 * offline one, derives the next record from it and stores that. Each holds the lock from lookup to
 * store, so two calls for one account cannot lose each other's step.
 */
#include "infrastructure/sip/in_memory_sip_registration_gateway.hpp"

#include "common/errors.hpp"

namespace quorvel::infrastructure {

using domain::SipAccount;
using domain::SipProvider;
using domain::SipRegistration;

std::optional<SipRegistration> InMemorySipRegistrationGateway::get_registration(const Uuid& account_id) {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(account_id);
    if (it == registrations_.end()) return std::nullopt;
    return it->second;
}

// The checks run before the lookup, so a refused call throws and leaves the map as it was. The
// secret is only tested for being empty. An offline record made here for an unknown account enters
// the map only when the caller passes its successor to store.
SipRegistration InMemorySipRegistrationGateway::current(const SipAccount& account, const SipProvider& provider,
                                                        const std::string& secret) {
    if (secret.empty()) throw ValueError("SIP secret cannot be empty.");
    if (account.provider_id() != provider.provider_id()) {
        throw ValueError("SIP account does not belong to the supplied provider.");
    }
    if (account.company_id() != provider.company_id()) {
        throw ValueError("SIP account and provider belong to different companies.");
    }
    if (auto stored = get_registration(account.account_id())) return *stored;
    return SipRegistration::offline(account.account_id(), account.company_id(), provider.provider_id(), *clock_);
}

SipRegistration InMemorySipRegistrationGateway::store(SipRegistration registration) {
    std::lock_guard lock(mutex_);
    registrations_.insert_or_assign(registration.account_id(), registration);
    return registration;
}

SipRegistration InMemorySipRegistrationGateway::test_registration(const SipAccount& account, const SipProvider& provider,
                                                                  const std::string& secret) {
    std::lock_guard lock(mutex_);
    return store(current(account, provider, secret).record_test(true, std::nullopt, *clock_));
}

SipRegistration InMemorySipRegistrationGateway::register_account(const SipAccount& account, const SipProvider& provider,
                                                                 const std::string& secret) {
    std::lock_guard lock(mutex_);
    // Only the end state is stored, so get_registration never shows the registering step in
    // between.
    return store(current(account, provider, secret).mark_registering(*clock_).mark_registered(*clock_));
}

SipRegistration InMemorySipRegistrationGateway::unregister(const SipAccount& account, const SipProvider& provider,
                                                           const std::string& secret) {
    std::lock_guard lock(mutex_);
    return store(current(account, provider, secret).mark_offline(*clock_));
}

}  // namespace quorvel::infrastructure
