#include "infrastructure/sip/socket_sip_registration_gateway.hpp"

#include <sys/socket.h>

#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/logger.hpp"
#include "common/text.hpp"
#include "infrastructure/sip/sip_channel.hpp"
#include "infrastructure/sip/sip_message.hpp"
#include "infrastructure/sip/sip_network.hpp"
#include "infrastructure/sip/sip_requests.hpp"

namespace quorvel::infrastructure {

using domain::SipAccount;
using domain::SipProvider;
using domain::SipRegistration;
using domain::SipTransport;

// The connection a TCP or TLS binding was made over. Exchanges on it take turns; one that fails on it
// (closed by the registrar, timed out, out of step) leaves it unusable.
struct KeptRegistrationStream {
    std::mutex use;
    std::shared_ptr<SipChannel> channel;  // null once it failed
    SipHostPort target;
    bool tls = false;

    bool serves(const SipHostPort& to, bool over_tls) const {
        return tls == over_tls && target.host == to.host && target.port == to.port;
    }
};

namespace {

const Logger& logger() {
    static const Logger instance("[sip-registration]");
    return instance;
}

constexpr int MAX_PROVISIONAL_RESPONSES = 8;

std::string endpoint_text(const SipHostPort& target) { return target.host + ":" + std::to_string(target.port); }

// Embedded in a sentence that ends with its own full stop.
std::string without_final_stop(std::string message) {
    if (!message.empty() && message.back() == '.') message.pop_back();
    return message;
}

std::string registrar_domain(const SipProvider& provider) { return provider.realm() ? *provider.realm() : provider.host(); }

std::string registrar_uri(const SipProvider& provider) { return "sip:" + text::strip(registrar_domain(provider)); }

std::string address_of_record_user(const SipAccount& account) {
    return account.from_user() ? *account.from_user() : account.username();
}

SipHostPort target_of(const SipProvider& provider) {
    return sip_target_endpoint(provider.host(), provider.port(), provider.outbound_proxy());
}

struct TransactionIdentity {
    std::string call_id;
    std::string from_tag;
};

TransactionIdentity new_identity(const SipHostPort& local) {
    return TransactionIdentity{random_sip_hex(32) + "@" + local.host, random_sip_hex(12)};
}

// A reply that is not a SIP response is a network-level failure: whatever answered is not a registrar.
// Its bytes are never repeated in the failure: they come from whatever listens at an address the
// tenant chose (a web server, a database), and the record would carry them back to that tenant.
SipResponse parse_reply(const std::string& payload) {
    try {
        return parse_sip_response(payload);
    } catch (const SipDigestAuthError&) {
        throw;
    } catch (const ValueError&) {
        if (payload.empty()) throw SipConnectivityError("SIP response is empty.");
        throw SipConnectivityError(SocketSipRegistrationGateway::NOT_A_SIP_REPLY);
    }
}

// The time-out bounds the whole wait for the final answer, provisional ones included, so a registrar
// that keeps the exchange alive with a trickle of bytes or of 1xx cannot hold it longer.
SipResponse read_final_response(SipChannel& channel) {
    const auto deadline = channel.deadline();
    for (int i = 0; i < MAX_PROVISIONAL_RESPONSES; ++i) {
        SipResponse response = parse_reply(channel.receive_until(deadline));
        if (response.status_code() >= 100 && response.status_code() <= 199) continue;
        return response;
    }
    throw SipRegistrationProtocolError("SIP registrar returned too many provisional responses.");
}

void log_response(const SipResponse& response) {
    logger().info("<- " + std::to_string(response.status_code()) + " " + response.reason());
}

[[noreturn]] void throw_rejected(const SipResponse& response) {
    const std::string reason = response.reason().empty() ? "Unknown SIP error" : response.reason();
    throw SipRegistrationProtocolError("SIP registrar rejected REGISTER: " + std::to_string(response.status_code()) +
                                       " " + reason + ".");
}

struct RegisterContext {
    const SipAccount& account;
    const SipProvider& provider;
    const std::string& secret;
    SipHostPort target;
    long long expires;
    double timeout_seconds;
    std::optional<std::string> contact_uri;  // the binding to remove, for a de-registration
    // The binding a refresh renews: its transport, Contact and local address.
    std::optional<std::string> previous_transport;
    std::optional<std::string> previous_contact;
    std::optional<SipHostPort> previous_local;
    // The connection the account's binding lives on, over TCP or TLS.
    std::shared_ptr<KeptRegistrationStream> kept;
};

// What a successful REGISTER bound (or removed): the Contact URI, and for how long the registrar
// keeps it, which may differ from what was asked.
struct RegisteredBinding {
    std::string contact;
    long long expires = 0;
    std::string transport;
    SipHostPort local;
    // The stream connection the REGISTER went over, for the binding to keep; null over UDP.
    std::shared_ptr<SipChannel> connection;
    bool renewed_on_kept_connection = false;
};

// How long the registrar keeps our binding: the expires parameter of our own Contact in its 2xx,
// else its Expires header, else what was asked. Other bindings of the address listed beside ours
// say nothing about ours.
long long granted_expiry(const SipResponse& response, const std::string& contact, long long requested) {
    const std::string wanted = text::ascii_lower(contact);
    for (const std::string& entry : sip_header_values(response.headers(), "contact")) {
        if (text::ascii_lower(sip_address_uri(entry)) != wanted) continue;
        const auto parameter = sip_header_parameter(entry, "expires");
        if (const auto expires = parameter ? parse_integer(*parameter) : std::nullopt; expires && *expires > 0) {
            return *expires;
        }
    }
    if (const auto header = response.first_header("expires")) {
        if (const auto expires = parse_integer(text::strip(*header)); expires && *expires > 0) return *expires;
    }
    return requested;
}

// The shortest expiry a registrar's 423 asks for, when it names a usable one longer than ours.
std::optional<long long> minimum_expiry(const SipResponse& response, long long requested) {
    if (response.status_code() != 423 || requested <= 0) return std::nullopt;
    const auto header = response.first_header("min-expires");
    if (!header) return std::nullopt;
    const auto minimum = parse_integer(text::strip(*header));
    if (!minimum || *minimum <= requested) return std::nullopt;
    return minimum;
}

RegisteredBinding register_exchange(SipChannel& channel, const RegisterContext& ctx, bool may_lengthen);

// A 423 is answered once with a fresh REGISTER at the registrar's Min-Expires; a second 423 is a
// refusal like any other.
std::optional<RegisteredBinding> retry_too_brief(SipChannel& channel, const RegisterContext& ctx,
                                                 const SipResponse& response, bool may_lengthen) {
    if (!may_lengthen) return std::nullopt;
    const auto minimum = minimum_expiry(response, ctx.expires);
    if (!minimum) return std::nullopt;
    logger().info("REGISTER interval too brief; retrying with expires=" + std::to_string(*minimum));
    RegisterContext longer = ctx;
    longer.expires = *minimum;
    return register_exchange(channel, longer, false);
}

// Runs one REGISTER transaction; gives the Contact URI it registered (or removed) and the expiry
// the registrar granted.
RegisteredBinding register_exchange(SipChannel& channel, const RegisterContext& ctx, bool may_lengthen) {
    const SipHostPort local = channel.local_address();
    const TransactionIdentity identity = new_identity(local);
    SipRegisterRequest request;
    request.request_uri = registrar_uri(ctx.provider);
    request.transport = channel.transport();
    request.local = local;
    request.branch_hex = random_sip_hex();
    request.aor_user = address_of_record_user(ctx.account);
    request.domain = registrar_domain(ctx.provider);
    request.from_tag = identity.from_tag;
    request.call_id = identity.call_id;
    request.cseq = 1;
    request.contact_user = ctx.account.username();
    request.expires = ctx.expires;
    request.contact_uri = ctx.contact_uri;
    // A stream binding is renewed over the connection it was made on (the Contact is then its own). A
    // new connection, when that one was lost, takes the binding over: its own Contact is bound and the
    // old one removed in the same request, so that the registrar keeps one binding for the account,
    // on the connection its refreshes and keep-alives travel.
    if (!request.contact_uri && channel.reliable() && ctx.previous_transport == channel.transport() &&
        ctx.previous_contact && *ctx.previous_contact != sip_contact_uri(request)) {
        request.replaced_contact_uri = ctx.previous_contact;
    }
    const std::string contact = request.contact_uri.value_or(sip_contact_uri(request));

    const std::string expires = std::to_string(ctx.expires);
    logger().info("-> REGISTER uri=" + request.request_uri + " expires=" + expires + " cseq=1 auth=no");
    channel.send(build_register_request(request));
    SipResponse response = read_final_response(channel);
    log_response(response);
    const int status = response.status_code();
    if (status >= 200 && status <= 299) {
        return RegisteredBinding{contact, granted_expiry(response, contact, ctx.expires), channel.transport(), local};
    }
    if (auto longer = retry_too_brief(channel, ctx, response, may_lengthen)) return std::move(*longer);
    if (status != 401 && status != 407) throw_rejected(response);

    const bool proxy = status == 407;
    const std::optional<std::string> challenge_text = response.first_header(proxy ? "proxy-authenticate" : "www-authenticate");
    if (!challenge_text || text::strip(*challenge_text).empty()) {
        throw SipRegistrationProtocolError("SIP authentication challenge is missing.");
    }
    const SipDigestChallenge challenge = parse_digest_challenge(*challenge_text);
    logger().info("digest challenge realm=" + challenge.realm + " algorithm=" + challenge.algorithm +
                  " qop=" + (challenge.qop.empty() ? std::string("none") : text::join(challenge.qop, ",")) +
                  " stale=" + (challenge.stale ? "True" : "False"));

    const std::string& digest_username = ctx.account.effective_auth_username();
    request.cseq = 2;
    request.branch_hex = random_sip_hex();
    request.authorization_header = proxy ? "Proxy-Authorization" : "Authorization";
    request.authorization_value =
        build_digest_authorization(challenge, digest_username, ctx.secret, "REGISTER", request.request_uri, 1);
    logger().info("-> authenticated REGISTER uri=" + request.request_uri + " expires=" + expires +
                  " cseq=2 auth=" + *request.authorization_header + " username=" + digest_username);
    channel.send(build_register_request(request));
    response = read_final_response(channel);
    log_response(response);
    const int final_status = response.status_code();
    if (final_status >= 200 && final_status <= 299) {
        return RegisteredBinding{contact, granted_expiry(response, contact, ctx.expires), channel.transport(), local};
    }
    if (auto longer = retry_too_brief(channel, ctx, response, may_lengthen)) return std::move(*longer);
    if (final_status == 401 || final_status == 403 || final_status == 407) {
        throw SipRegistrationProtocolError("SIP authentication failed (" + std::to_string(final_status) + " " +
                                           response.reason() + ").");
    }
    throw_rejected(response);
}

// The words for a UDP procedure's failures: its time-out, and the prefix of any other socket error.
struct UdpFailureTexts {
    const char* timeout;
    const char* failure_prefix;
};

// A datagram channel from `local` when one is given and can still be had (the address a binding was
// made from), else from a port the kernel picks.
std::unique_ptr<SipChannel> datagram_from(const SipSocketAddress& address, double timeout,
                                          const std::optional<SipHostPort>& local) {
    if (local) {
        try {
            return SipChannel::datagram(address, timeout, local);
        } catch (const SipNetworkError&) {
        }
    }
    return SipChannel::datagram(address, timeout);
}

// Runs `attempt` on a socket for each address the resolver gives, in its order, until one succeeds.
// A failed attempt (socket error, time-out, SIP-level or digest failure) moves on to the next
// address; when all have failed, only the last failure counts.
template <class Attempt>
auto over_each_udp_address(const SipHostPort& target, double timeout, const UdpFailureTexts& texts,
                           const std::optional<SipHostPort>& local, const Attempt& attempt)
    -> decltype(attempt(std::declval<SipChannel&>())) {
    const auto addresses = resolve_sip_addresses(target.host, target.port, SOCK_DGRAM, timeout);
    if (addresses.empty()) throw SipConnectivityError("No UDP address found for " + target.host + ".");
    std::exception_ptr last_failure;
    for (const auto& address : addresses) {
        try {
            const auto channel = datagram_from(address, timeout, local);
            return attempt(*channel);
        } catch (const SipNetworkError&) {
            last_failure = std::current_exception();
        } catch (const SipConnectivityError&) {
            last_failure = std::current_exception();
        } catch (const SipRegistrationProtocolError&) {
            last_failure = std::current_exception();
        } catch (const SipDigestAuthError&) {
            last_failure = std::current_exception();
        }
    }
    try {
        std::rethrow_exception(last_failure);
    } catch (const SipTimeoutError&) {
        throw SipConnectivityError(texts.timeout);
    } catch (const SipNetworkError& e) {
        throw SipConnectivityError(texts.failure_prefix + std::string(e.what()) + ".");
    }
}

RegisteredBinding register_over_udp(const RegisterContext& ctx) {
    const std::optional<SipHostPort> local = ctx.previous_transport == "udp" ? ctx.previous_local : std::nullopt;
    return over_each_udp_address(ctx.target, ctx.timeout_seconds,
                                 {"UDP SIP registrar did not answer before timeout.", "UDP SIP registration failed: "},
                                 local, [&](SipChannel& channel) { return register_exchange(channel, ctx, true); });
}

// Runs `exchange` on the connection kept for the binding when there is a usable one; true when it
// ran there. A failure that leaves the connection unusable drops it: a time-out (an answer may still
// come and would be taken for the next request's) is passed on; a connection the registrar closed or
// broke is not, so that the caller can go on over a new one. A SIP-level refusal leaves the
// connection in step and in use.
template <class Exchange>
bool on_kept_stream(const std::shared_ptr<KeptRegistrationStream>& kept, const SipHostPort& target, bool tls,
                    const Exchange& exchange) {
    if (!kept || !kept->serves(target, tls)) return false;
    std::lock_guard use(kept->use);
    if (!kept->channel) return false;
    try {
        exchange(kept->channel);
        return true;
    } catch (const SipTimeoutError&) {
        kept->channel.reset();
        throw;
    } catch (const SipNetworkError&) {
        kept->channel.reset();
    } catch (const SipConnectivityError&) {
        kept->channel.reset();
    }
    return false;
}

RegisteredBinding register_over_stream(const RegisterContext& ctx, bool tls) {
    std::optional<RegisteredBinding> renewed;
    if (on_kept_stream(ctx.kept, ctx.target, tls, [&](const std::shared_ptr<SipChannel>& channel) {
            renewed = register_exchange(*channel, ctx, true);
            renewed->connection = channel;
            renewed->renewed_on_kept_connection = true;
        })) {
        return std::move(*renewed);
    }
    std::shared_ptr<SipChannel> channel = SipChannel::stream(ctx.target, tls, ctx.timeout_seconds);
    RegisteredBinding binding = register_exchange(*channel, ctx, true);
    binding.connection = std::move(channel);
    return binding;
}

// Network failures in the words a user reads in `last_error`; `timeout_text` names the operation.
// Called inside a handler of SipNetworkError.
[[noreturn]] void throw_as_connectivity_error(const SipHostPort& target, const std::string& timeout_text) {
    try {
        throw;
    } catch (const SipResolveError& e) {
        throw SipConnectivityError("DNS resolution failed for " + target.host + ": " + e.what() + ".");
    } catch (const SipTimeoutError&) {
        throw SipConnectivityError(timeout_text);
    } catch (const SipTlsError& e) {
        throw SipConnectivityError("TLS handshake failed for " + endpoint_text(target) + ": " + e.what() + ".");
    } catch (const SipNetworkError& e) {
        throw SipConnectivityError("Cannot reach SIP endpoint " + endpoint_text(target) + ": " + e.what() + ".");
    }
}

RegisteredBinding perform_register(const RegisterContext& ctx) {
    const SipTransport transport = ctx.provider.effective_registration_transport();
    if (transport == SipTransport::WS || transport == SipTransport::WSS) {
        throw SipRegistrationProtocolError("Real SIP REGISTER over WS/WSS is not implemented yet.");
    }
    const std::string endpoint = endpoint_text(ctx.target);
    try {
        if (transport == SipTransport::UDP) {
            logger().info("REGISTER transport=udp endpoint=" + endpoint);
            return register_over_udp(ctx);
        } else if (transport == SipTransport::TLS) {
            logger().info("REGISTER transport=tls endpoint=" + endpoint);
            return register_over_stream(ctx, true);
        } else {
            logger().info("REGISTER transport=tcp endpoint=" + endpoint);
            std::string tcp_error;
            try {
                return register_over_stream(ctx, false);
            } catch (const SipNetworkError& e) {
                tcp_error = e.what();
            } catch (const SipConnectivityError& e) {
                tcp_error = e.what();
            }
            logger().warning("TCP REGISTER failed for " + endpoint + ": " + tcp_error + "; retrying REGISTER over UDP");
            std::string udp_error;
            try {
                RegisteredBinding binding = register_over_udp(ctx);
                logger().info("UDP REGISTER fallback succeeded for " + endpoint);
                return binding;
            } catch (const SipNetworkError& e) {
                udp_error = e.what();
            } catch (const SipConnectivityError& e) {
                udp_error = e.what();
            } catch (const SipRegistrationProtocolError& e) {
                udp_error = e.what();
            } catch (const SipDigestAuthError& e) {
                udp_error = e.what();
            }
            throw SipConnectivityError("SIP REGISTER failed over configured TCP transport and UDP fallback. TCP error: " +
                                       without_final_stop(tcp_error) + ". UDP error: " + without_final_stop(udp_error) +
                                       ".");
        }
    } catch (const SipNetworkError&) {
        throw_as_connectivity_error(ctx.target, "SIP REGISTER timed out for " + endpoint_text(ctx.target) + ".");
    }
}

// A REGISTER whose failure a record keeps: the Contact it bound or removed, or the failure's text.
struct RegisterOutcome {
    RegisteredBinding binding;
    std::optional<std::string> failure;
};

RegisterOutcome run_register(const RegisterContext& ctx) {
    try {
        return RegisterOutcome{perform_register(ctx), std::nullopt};
    } catch (const SipConnectivityError& e) {
        return RegisterOutcome{{}, e.what()};
    } catch (const SipRegistrationProtocolError& e) {
        return RegisterOutcome{{}, e.what()};
    } catch (const SipDigestAuthError& e) {
        return RegisterOutcome{{}, e.what()};
    }
}

// --- reachability test -----------------------------------------------------------------------------

// One OPTIONS and whatever answers it first.
void options_exchange(SipChannel& channel, const SipAccount& account, const SipProvider& provider,
                      const SipHostPort& target) {
    const SipHostPort local = channel.local_address();
    SipOptionsRequest request;
    request.target_host = target.host;
    request.transport = channel.transport();
    request.local = local;
    request.branch_hex = random_sip_hex();
    request.from_user = address_of_record_user(account);
    request.domain = registrar_domain(provider);
    request.tag = random_sip_hex(12);
    request.call_id = random_sip_hex(32) + "@" + local.host;
    channel.send(build_options_request(request));
    parse_reply(channel.receive());
}

void probe_over_udp(const SipAccount& account, const SipProvider& provider, const SipHostPort& target, double timeout,
                    const std::optional<SipHostPort>& local) {
    over_each_udp_address(target, timeout,
                          {"UDP SIP endpoint did not answer the OPTIONS request before timeout.",
                           "UDP SIP connectivity failed: "},
                          local, [&](SipChannel& channel) {
                              options_exchange(channel, account, provider, target);
                              return std::string();
                          });
}

// Over the binding's own connection when the account has one, so that the probe keeps that very
// connection alive and tells whether it still carries the binding; a failure there fails the probe
// (the runtime then registers again, over a new connection).
void probe_over_stream(const SipAccount& account, const SipProvider& provider, const SipHostPort& target,
                       double timeout, bool tls, const std::shared_ptr<KeptRegistrationStream>& kept) {
    if (kept && kept->serves(target, tls)) {
        std::lock_guard use(kept->use);
        if (kept->channel) {
            try {
                options_exchange(*kept->channel, account, provider, target);
                return;
            } catch (...) {
                kept->channel.reset();
                throw;
            }
        }
    }
    options_exchange(*SipChannel::stream(target, tls, timeout), account, provider, target);
}

// `local`: the address a UDP binding of the account was made from, so that the probe also keeps the
// path to that binding open through NAT. `kept`: the connection of a TCP or TLS binding.
void perform_test(const SipAccount& account, const SipProvider& provider, const SipHostPort& target, double timeout,
                  const std::optional<SipHostPort>& local, const std::shared_ptr<KeptRegistrationStream>& kept) {
    try {
        switch (provider.effective_registration_transport()) {
            case SipTransport::UDP: probe_over_udp(account, provider, target, timeout, local); break;
            case SipTransport::TCP: probe_over_stream(account, provider, target, timeout, false, kept); break;
            case SipTransport::TLS: probe_over_stream(account, provider, target, timeout, true, kept); break;
            case SipTransport::WS: SipStreamConnection::probe(target.host, target.port, timeout, false); break;
            case SipTransport::WSS: SipStreamConnection::probe(target.host, target.port, timeout, true); break;
        }
    } catch (const SipNetworkError&) {
        throw_as_connectivity_error(target, "SIP connectivity test timed out for " + endpoint_text(target) + ".");
    }
}

// Values that end up in request lines and headers. The records refuse control characters when they
// are made, but records rebuilt from storage are taken as stored, so the client checks again
// before it builds anything from them.
void refuse_header_injection(const SipAccount& account, const SipProvider& provider) {
    const std::optional<std::string> values[] = {account.username(), account.auth_username(), account.from_user(),
                                                 provider.host(),    provider.realm(),        provider.outbound_proxy()};
    for (const auto& value : values) {
        if (value && text::contains_control_characters(*value)) {
            throw ValueError("SIP account and provider settings cannot contain control characters.");
        }
    }
}

void validate_inputs(const SipAccount& account, const SipProvider& provider, const std::string& secret) {
    if (account.provider_id() != provider.provider_id()) {
        throw ValueError("SIP account does not belong to the supplied provider.");
    }
    if (account.company_id() != provider.company_id()) {
        throw ValueError("SIP account and provider belong to different companies.");
    }
    if (secret.empty()) throw ValueError("SIP secret cannot be empty.");
    refuse_header_injection(account, provider);
}

}  // namespace

SocketSipRegistrationGateway::SocketSipRegistrationGateway(double timeout_seconds, long long registration_expires,
                                                           const WallClock& clock)
    : timeout_seconds_(timeout_seconds), registration_expires_(registration_expires), clock_(&clock) {
    if (!std::isfinite(timeout_seconds)) throw TypeError("timeout_seconds must be a number.");
    if (timeout_seconds <= 0) throw ValueError("timeout_seconds must be greater than zero.");
    if (registration_expires <= 0) throw ValueError("registration_expires must be greater than zero.");
}

std::optional<SipRegistration> SocketSipRegistrationGateway::get_registration(const Uuid& account_id) {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(account_id);
    if (it == registrations_.end()) return std::nullopt;
    return it->second;
}

SipRegistration SocketSipRegistrationGateway::current_or_offline(const SipAccount& account, const SipProvider& provider) {
    if (auto stored = get_registration(account.account_id())) return *stored;
    return SipRegistration::offline(account.account_id(), account.company_id(), provider.provider_id(), *clock_);
}

void SocketSipRegistrationGateway::store(const SipRegistration& registration) {
    std::lock_guard lock(mutex_);
    registrations_.insert_or_assign(registration.account_id(), registration);
}

std::optional<long long> SocketSipRegistrationGateway::granted_expires(const Uuid& account_id) {
    std::lock_guard lock(mutex_);
    auto it = granted_expires_.find(account_id);
    if (it == granted_expires_.end()) return std::nullopt;
    return it->second;
}

std::optional<SocketSipRegistrationGateway::LocalBinding> SocketSipRegistrationGateway::local_binding(
    const Uuid& account_id) {
    std::lock_guard lock(mutex_);
    auto it = local_bindings_.find(account_id);
    if (it == local_bindings_.end()) return std::nullopt;
    return it->second;
}

SipRegistration SocketSipRegistrationGateway::test_registration(const SipAccount& account, const SipProvider& provider,
                                                                const std::string& secret) {
    validate_inputs(account, provider, secret);
    const SipHostPort target = target_of(provider);
    const SipRegistration current = current_or_offline(account, provider);
    std::optional<std::string> failure;
    const auto kept = kept_stream(account.account_id());
    try {
        const auto binding = local_binding(account.account_id());
        perform_test(account, provider, target, timeout_seconds_,
                     binding && binding->transport == "udp" ? std::optional<SipHostPort>(binding->local) : std::nullopt,
                     kept);
    } catch (const SipConnectivityError& e) {
        failure = e.what();
    }
    forget_stream(account.account_id(), kept);
    SipRegistration result = failure ? current.record_test(false, failure, *clock_) : current.record_test(true, std::nullopt, *clock_);
    store(result);
    return result;
}

SipRegistration SocketSipRegistrationGateway::register_account(const SipAccount& account, const SipProvider& provider,
                                                               const std::string& secret) {
    validate_inputs(account, provider, secret);
    const SipHostPort target = target_of(provider);
    logger().info("REGISTER start account=" + account.username() + " provider=" + provider.provider_id().to_string() +
                  " endpoint=" + provider.host() + ":" + std::to_string(provider.port()) +
                  " transport=" + std::string(domain::to_string(provider.effective_registration_transport())));
    const SipRegistration registering = current_or_offline(account, provider).mark_registering(*clock_);
    store(registering);

    RegisterContext ctx{account, provider, secret, target, registration_expires_, timeout_seconds_, std::nullopt};
    if (const auto previous = local_binding(account.account_id())) {
        ctx.previous_transport = previous->transport;
        ctx.previous_contact = previous->contact;
        ctx.previous_local = previous->local;
    }
    ctx.kept = kept_stream(account.account_id());
    const RegisterOutcome outcome = run_register(ctx);
    forget_stream(account.account_id(), ctx.kept);
    if (outcome.failure) {
        logger().error("REGISTER failed account=" + account.username() + ": " + *outcome.failure);
        SipRegistration failed = registering.mark_failed(*outcome.failure, *clock_);
        store(failed);
        return failed;
    }
    logger().info("REGISTER succeeded account=" + account.username());
    SipRegistration registered = registering.mark_registered(*clock_);
    std::lock_guard lock(mutex_);
    store(registered);
    bound_contacts_.insert_or_assign(account.account_id(), outcome.binding.contact);
    local_bindings_.insert_or_assign(account.account_id(),
                                     LocalBinding{outcome.binding.transport, outcome.binding.contact, outcome.binding.local});
    granted_expires_.insert_or_assign(account.account_id(), outcome.binding.expires);
    if (!outcome.binding.connection) {
        streams_.erase(account.account_id());  // bound over UDP: no connection to keep
    } else if (!outcome.binding.renewed_on_kept_connection) {
        auto kept = std::make_shared<KeptRegistrationStream>();
        kept->channel = outcome.binding.connection;
        kept->target = target;
        kept->tls = outcome.binding.transport == "tls";
        streams_.insert_or_assign(account.account_id(), std::move(kept));
    }
    return registered;
}

SipRegistration SocketSipRegistrationGateway::unregister(const SipAccount& account, const SipProvider& provider,
                                                         const std::string& secret) {
    validate_inputs(account, provider, secret);
    const SipHostPort target = target_of(provider);
    const SipRegistration current = current_or_offline(account, provider);
    std::optional<std::string> bound;
    {
        std::lock_guard lock(mutex_);
        if (auto it = bound_contacts_.find(account.account_id()); it != bound_contacts_.end()) bound = it->second;
    }
    RegisterContext ctx{account, provider, secret, target, 0, timeout_seconds_, bound};
    ctx.kept = kept_stream(account.account_id());
    const RegisterOutcome outcome = run_register(ctx);
    SipRegistration result =
        outcome.failure ? current.mark_failed(*outcome.failure, *clock_) : current.mark_offline(*clock_);
    std::lock_guard lock(mutex_);
    store(result);
    if (!outcome.failure) {
        // Forget the binding only when it is still the one this de-registration removed: a REGISTER
        // that finished meanwhile has bound a new one.
        auto it = bound_contacts_.find(account.account_id());
        if (it != bound_contacts_.end() && bound && it->second == *bound) {
            bound_contacts_.erase(it);
            granted_expires_.erase(account.account_id());
            local_bindings_.erase(account.account_id());
        }
    }
    // The binding is gone (or its removal failed and the account is no longer kept alive): its
    // connection goes with it, unless a REGISTER that finished meanwhile made a new one.
    if (auto it = streams_.find(account.account_id()); it != streams_.end() && it->second == ctx.kept) {
        streams_.erase(it);
    }
    return result;
}

void SocketSipRegistrationGateway::close() {
    std::unordered_map<Uuid, std::shared_ptr<KeptRegistrationStream>> streams;
    {
        std::lock_guard lock(mutex_);
        streams.swap(streams_);
    }
}

std::shared_ptr<KeptRegistrationStream> SocketSipRegistrationGateway::kept_stream(const Uuid& account_id) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(account_id);
    return it == streams_.end() ? nullptr : it->second;
}

void SocketSipRegistrationGateway::forget_stream(const Uuid& account_id,
                                                 const std::shared_ptr<KeptRegistrationStream>& stream) {
    if (!stream) return;
    bool broken;
    {
        std::lock_guard use(stream->use);
        broken = !stream->channel;
    }
    if (!broken) return;
    std::lock_guard lock(mutex_);
    if (auto it = streams_.find(account_id); it != streams_.end() && it->second == stream) streams_.erase(it);
}

}  // namespace quorvel::infrastructure
