/*
 * Parses id text for typed ids, with separate errors for blank and malformed input, both opening
 * with the label the caller gives.
 */
#include "domain/call/typed_id.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace quorvel::domain::detail {

Uuid parse_id_text(std::string_view text, std::string_view label) {
    std::string stripped = text::strip(text);
    if (stripped.empty()) throw ValueError(std::string(label) + " cannot be empty.");
    Uuid id;
    if (!Uuid::try_parse(stripped, id)) throw ValueError(std::string(label) + " must contain a valid UUID.");
    return id;
}

}  // namespace quorvel::domain::detail
