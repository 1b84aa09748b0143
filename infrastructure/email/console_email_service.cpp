#include "infrastructure/email/console_email_service.hpp"

#include <string>

#include "common/logger.hpp"

namespace quorvel::infrastructure {

static_assert(ConsoleEmailService::SEPARATOR.size() == 72);

void ConsoleEmailService::send(const application::EmailMessage& message) {
    const std::string separator(SEPARATOR);
    std::string block;
    block += "\n";
    block += separator + "\n";
    block += "EMAIL DELIVERY MODE: CONSOLE\n";
    block += separator + "\n";
    block += "To: " + message.recipient() + "\n";
    block += "Subject: " + message.subject() + "\n";
    block += std::string(72, '-') + "\n";
    block += message.text_body() + "\n";
    block += separator + "\n";
    // log_line ends the block with the final empty line and writes it in one piece, so messages
    // sent from several threads at once do not interleave.
    log_line(block);
}

}  // namespace quorvel::infrastructure
