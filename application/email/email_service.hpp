#pragma once

#include "application/email/email_delivery_error.hpp"
#include "application/email/email_message.hpp"

namespace quorvel::application {

// The port through which the application hands an e-mail over for delivery. There is no receipt and
// no retry: returning normally means the message was handed over.
class EmailService {
public:
    virtual ~EmailService() = default;

    // Throws EmailDeliveryError when the message cannot be delivered.
    virtual void send(const EmailMessage& message) = 0;
};

}  // namespace quorvel::application
