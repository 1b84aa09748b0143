/*
 * Parses text into a call id, passing "Call ID" as the label.
 */
#include "domain/call/call_id.hpp"

#include "domain/call/typed_id.hpp"

namespace quorvel::domain {

CallId CallId::restore(std::string_view text) {
    return CallId(detail::parse_id_text(text, "Call ID"));
}

}  // namespace quorvel::domain
