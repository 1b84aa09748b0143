#include "application/call/call_dial_request.hpp"

#include "application/call/record_checks.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "domain/shared/field_rules.hpp"

namespace quorvel::application {

namespace {

const domain::SipAccount& matching_account(const domain::SipAccount& account, const domain::SipProvider& provider) {
    if (account.provider_id() != provider.provider_id()) {
        throw ValueError("SIP account does not belong to the provided provider.");
    }
    if (account.company_id() != provider.company_id()) {
        throw ValueError("SIP account and provider belong to different companies.");
    }
    return account;
}

std::string single_line_text(std::string_view value, const char* field, std::size_t max_length) {
    std::string checked = bounded_text(value, field, max_length);
    domain::rules::refuse_control_characters(checked, field);
    return checked;
}

// The secret is kept exactly as the account service encrypted it: registration presents it unchanged,
// so a dial that stripped it would fail the provider's challenge for a secret that begins or ends
// with a blank. A blank secret is still refused.
std::string unchanged_secret(std::string_view secret) {
    if (text::is_blank(secret)) throw ValueError("secret cannot be empty.");
    if (text::length(secret) > CallDialRequest::MAX_SECRET_LENGTH) throw ValueError("secret is too long.");
    return std::string(secret);
}

int media_port(int port) {
    if (port < 1 || port > 65535) throw ValueError("local_media_port must be between 1 and 65535.");
    return port;
}

}  // namespace

CallDialRequest::CallDialRequest(domain::SipAccount account, domain::SipProvider provider, std::string_view secret,
                                 std::string_view remote_number, std::string_view local_media_host,
                                 int local_media_port)
    : account_(matching_account(account, provider)),
      provider_(std::move(provider)),
      secret_(unchanged_secret(secret)),
      remote_number_(single_line_text(remote_number, "remote_number", MAX_REMOTE_NUMBER_LENGTH)),
      local_media_host_(single_line_text(local_media_host, "local_media_host", MAX_LOCAL_MEDIA_HOST_LENGTH)),
      local_media_port_(media_port(local_media_port)) {}

}  // namespace quorvel::application
