#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "application/call/call_dial_cancellation.hpp"
#include "domain/sip/sip_account.hpp"
#include "domain/sip/sip_provider.hpp"

namespace quorvel::application {

// What the telephony gateway needs to place one outbound call. It is the only place where the
// account's plain secret travels, so it has no printed form and its errors never quote the secret.
class CallDialRequest {
public:
    static constexpr std::size_t MAX_SECRET_LENGTH = 4096;
    static constexpr std::size_t MAX_REMOTE_NUMBER_LENGTH = 64;
    static constexpr std::size_t MAX_LOCAL_MEDIA_HOST_LENGTH = 255;

    // The account must belong to the provider and to its company. The secret is kept as given (a
    // blank one is refused); the other texts are stored stripped;
    // the number and the media host end up in the INVITE and the SDP offer, so they must stay on
    // one line. The media port is 1 to 65535.
    CallDialRequest(domain::SipAccount account, domain::SipProvider provider, std::string_view secret,
                    std::string_view remote_number, std::string_view local_media_host, int local_media_port);

    const domain::SipAccount& account() const { return account_; }
    const domain::SipProvider& provider() const { return provider_; }
    const std::string& secret() const { return secret_; }
    const std::string& remote_number() const { return remote_number_; }
    const std::string& local_media_host() const { return local_media_host_; }
    int local_media_port() const { return local_media_port_; }
    // Shared by the request's copies: the caller keeps one to give the dial up while it waits.
    const std::shared_ptr<CallDialCancellation>& cancellation() const { return cancellation_; }

private:
    domain::SipAccount account_;
    domain::SipProvider provider_;
    std::string secret_;
    std::string remote_number_;
    std::string local_media_host_;
    int local_media_port_;
    std::shared_ptr<CallDialCancellation> cancellation_ = std::make_shared<CallDialCancellation>();
};

}  // namespace quorvel::application
