#pragma once

#include <string_view>

#include "application/email/email_service.hpp"

namespace quorvel::infrastructure {

// Sends nothing: prints the message on the server's standard output, so that invitations can be
// tried without a mail server. The body is printed whole, invitation link included: showing it is
// the point of this mode.
class ConsoleEmailService : public application::EmailService {
public:
    static constexpr std::string_view SEPARATOR =
        "========================================================================";

    void send(const application::EmailMessage& message) override;
};

}  // namespace quorvel::infrastructure
