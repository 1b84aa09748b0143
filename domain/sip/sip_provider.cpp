/*
 * Turns raw connection settings into provider values and derives their SIP address text. Creating
 * and updating run name, host, port, outbound proxy and realm through the same normalizers, which
 * return the cleaned form to store or throw a ValueError. Providers are not changed in place: an
 * update or a status move copies the fields, edits the copy and returns it as a new provider, so
 * the caller must keep the result. Status moves skip the normalizers, since they leave the checked
 * text alone.
 */
#include "domain/sip/sip_provider.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/shared/field_rules.hpp"
#include "domain/shared/record_printer.hpp"

namespace quorvel::domain {

namespace {

bool contains(std::string_view value, std::string_view part) {
    return value.find(part) != std::string_view::npos;
}

// Collapsing comes before measuring, so padding cannot lift a name over the minimum: " A " is
// measured as "A" and refused.
std::string normalize_name(std::string_view name) {
    return rules::require_length(rules::collapse_whitespace(name), 2, 120,
                                 "SIP provider name must contain at least 2 characters.",
                                 "SIP provider name cannot exceed 120 characters.");
}

// A trailing ":digits" names a port. One the network cannot carry would be cut to 16 bits on the way
// out and reach another service, so it is refused when stored. `last_colon` follows how an outbound
// proxy is split when used (its last colon); a host counts only a single colon, since a bare IPv6
// address is a host of its own.
void refuse_impossible_port(std::string_view value, bool last_colon, const char* message) {
    std::string_view digits;
    if (!value.empty() && value.front() == '[') {
        // For "[v6]:5060" the bracket closes at index 3, index 4 holds the colon and the digits
        // start at 5. The size test must precede the index, because "[v6]" ends at its bracket and
        // has no port to check.
        const auto close = value.find(']');
        if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') return;
        digits = value.substr(close + 2);
    } else {
        const auto colon = value.rfind(':');
        if (colon == std::string_view::npos) return;
        // With "a::70000" a host returns here unchecked, while an outbound proxy goes on with
        // "70000" and is refused.
        if (!last_colon && value.find(':') != colon) return;
        digits = value.substr(colon + 1);
    }
    // Only a tail made up entirely of digits is treated as a port; other text after the colon is
    // left to the caller's own checks.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
    // Leading zeros do not count: "005060" has four significant digits and passes as 5060, while
    // "000" has none and is refused as port zero. Refusing more than five significant digits first
    // also keeps std::stol from overflowing; "70000" gets past that test and fails the comparison.
    const auto significant = digits.find_first_not_of('0');
    if (significant == std::string_view::npos || digits.size() - significant > 5 ||
        std::stol(std::string(digits.substr(significant))) > 65535) {
        throw ValueError(message);
    }
}

std::string normalize_host(std::string_view host) {
    std::string value = text::lower(text::strip(host));
    if (value.empty()) throw ValueError("SIP provider host cannot be empty.");
    if (text::length(value) > 253) throw ValueError("SIP provider host cannot exceed 253 characters.");
    if (contains(value, "://")) throw ValueError("SIP provider host must not contain a URI scheme.");
    if (rules::contains_whitespace(value)) throw ValueError("SIP provider host cannot contain whitespace.");
    if (contains(value, "/")) throw ValueError("SIP provider host cannot contain a path.");
    if (contains(value, ";")) throw ValueError("SIP provider host cannot contain URI parameters.");
    rules::refuse_control_characters(value, "SIP provider host");
    refuse_impossible_port(value, false, "SIP provider host port must be between 1 and 65535.");
    return value;
}

int validate_port(int port) {
    if (port < 1 || port > 65535) throw ValueError("SIP provider port must be between 1 and 65535.");
    return port;
}

// No value means no proxy and skips the checks. Unlike normalize_host, this lets a semicolon
// through, and it lower-cases only after the checks have passed.
std::optional<std::string> normalize_outbound_proxy(const std::optional<std::string>& outbound_proxy) {
    std::optional<std::string> value = rules::optional_stripped(outbound_proxy);
    if (!value) return std::nullopt;
    if (text::length(*value) > 255) throw ValueError("outbound_proxy cannot exceed 255 characters.");
    if (contains(*value, "://")) throw ValueError("outbound_proxy must not contain a URI scheme.");
    if (rules::contains_whitespace(*value)) throw ValueError("outbound_proxy cannot contain whitespace.");
    if (contains(*value, "/")) throw ValueError("outbound_proxy cannot contain a path.");
    rules::refuse_control_characters(*value, "outbound_proxy");
    refuse_impossible_port(*value, true, "outbound_proxy port must be between 1 and 65535.");
    return text::lower(*value);
}

// The realm keeps its letter case and may contain blanks, because SIP digest authentication hashes
// the exact realm text and a changed letter would give a different response.
std::optional<std::string> normalize_realm(const std::optional<std::string>& realm) {
    std::optional<std::string> value = rules::optional_stripped(realm);
    if (!value) return std::nullopt;
    if (text::length(*value) > 255) throw ValueError("realm cannot exceed 255 characters.");
    rules::refuse_control_characters(*value, "realm");
    return value;
}

}  // namespace

// Applies no length limits, so it can also key search text that would be refused as a name. "
// Acme   SIP " becomes "acme sip".
std::string sip_provider_name_key(std::string_view name) {
    return rules::collapse_whitespace(text::lower(name));
}

SipProvider SipProvider::create(const Uuid& company_id, std::string_view name, std::string_view host, int port,
                                SipTransport transport, std::optional<SipTransport> registration_transport,
                                std::optional<SipTransport> call_transport,
                                const std::optional<std::string>& outbound_proxy,
                                const std::optional<std::string>& realm, bool registration_required,
                                const WallClock& clock) {
    std::string normalized_name = normalize_name(name);
    std::string normalized_host = normalize_host(host);
    validate_port(port);
    std::optional<std::string> normalized_proxy = normalize_outbound_proxy(outbound_proxy);
    std::optional<std::string> normalized_realm = normalize_realm(realm);
    // The clock is read once, after the checks, so a new provider has equal created_at and
    // updated_at.
    const Instant now = clock.now();
    return SipProvider(Fields{
        .provider_id = Uuid::random_v4(),
        .company_id = company_id,
        .name = std::move(normalized_name),
        .host = std::move(normalized_host),
        .port = port,
        .transport = transport,
        .registration_transport = registration_transport,
        .call_transport = call_transport,
        .outbound_proxy = std::move(normalized_proxy),
        .realm = std::move(normalized_realm),
        .registration_required = registration_required,
        .status = SipProviderStatus::ACTIVE,
        .created_at = now,
        .updated_at = now,
    });
}

SipProvider SipProvider::update(std::string_view name, std::string_view host, int port, SipTransport transport,
                                std::optional<SipTransport> registration_transport,
                                std::optional<SipTransport> call_transport,
                                const std::optional<std::string>& outbound_proxy,
                                const std::optional<std::string>& realm, bool registration_required,
                                SipProviderStatus status, const WallClock& clock) const {
    // Copying first carries over provider_id, company_id and created_at, which the parameters
    // cannot change. The rest is replaced, not merged: passing no proxy, realm or transport
    // override clears the stored one.
    Fields next = f_;
    next.name = normalize_name(name);
    next.host = normalize_host(host);
    next.port = validate_port(port);
    next.outbound_proxy = normalize_outbound_proxy(outbound_proxy);
    next.realm = normalize_realm(realm);
    next.transport = transport;
    next.registration_transport = registration_transport;
    next.call_transport = call_transport;
    next.registration_required = registration_required;
    next.status = status;
    next.updated_at = clock.now();
    return SipProvider(std::move(next));
}

// Checks no transition, so an archived provider can become active again, and updated_at moves even
// when the status stays the same.
SipProvider SipProvider::with_status(SipProviderStatus status, const WallClock& clock) const {
    Fields next = f_;
    next.status = status;
    next.updated_at = clock.now();
    return SipProvider(std::move(next));
}

SipProvider SipProvider::activate(const WallClock& clock) const {
    return with_status(SipProviderStatus::ACTIVE, clock);
}
SipProvider SipProvider::suspend(const WallClock& clock) const {
    return with_status(SipProviderStatus::SUSPENDED, clock);
}
SipProvider SipProvider::archive(const WallClock& clock) const {
    return with_status(SipProviderStatus::ARCHIVED, clock);
}

std::string SipProvider::endpoint() const {
    return f_.host + ":" + std::to_string(f_.port);
}

// Host "pbx" with port 5061 and TLS gives "sips:pbx:5061". WSS does not take that branch: it keeps
// the "sip:" scheme and is named in the transport parameter.
std::string SipProvider::sip_uri() const {
    if (f_.transport == SipTransport::TLS) return "sips:" + endpoint();
    return "sip:" + endpoint() + ";transport=" + std::string(to_string(f_.transport));
}

// Fields are listed by hand, so a new one shows up in printed output only once it is added here.
std::ostream& operator<<(std::ostream& out, const SipProvider& provider) {
    RecordPrinter(out, "SipProvider")
        .field("provider_id", provider.provider_id())
        .field("company_id", provider.company_id())
        .field("name", provider.name())
        .field("host", provider.host())
        .field("port", provider.port())
        .field("transport", provider.transport())
        .field("registration_transport", provider.registration_transport())
        .field("call_transport", provider.call_transport())
        .field("outbound_proxy", provider.outbound_proxy())
        .field("realm", provider.realm())
        .field("registration_required", provider.registration_required())
        .field("status", provider.status())
        .field("created_at", provider.created_at())
        .field("updated_at", provider.updated_at());
    return out;
}

}  // namespace quorvel::domain
