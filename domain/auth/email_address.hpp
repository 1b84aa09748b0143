#pragma once

#include <string>
#include <string_view>

// The one e-mail address rule of the platform. Accounts, employees, invitations, companies and
// outgoing e-mail apply it, each with messages of its own.
namespace quorvel::domain {

struct EmailAddressMessages {
    std::string_view empty;    // nothing left after stripping
    std::string_view invalid;  // no at sign, or no dot after the last at sign
};

// Stripped of surrounding white space and lower-cased (Unicode lower case): the form that is stored
// and compared, and the form in which look-ups are made.
std::string normalize_email_address(std::string_view value);

// True for a normalised address that is not empty, holds an at sign and a dot after the last one.
// Nothing else is required on purpose: stored addresses that passed this must keep passing.
bool is_valid_email_address(std::string_view normalized);

// Normalises and validates; throws ValueError with the caller's messages.
std::string require_email_address(std::string_view value, const EmailAddressMessages& messages);

}  // namespace quorvel::domain
