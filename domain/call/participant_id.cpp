/*
 * Hands participant id text to the shared parser with the label its errors carry.
 */
#include "domain/call/participant_id.hpp"

#include "domain/call/typed_id.hpp"

namespace quorvel::domain {

ParticipantId ParticipantId::restore(std::string_view text) {
    return ParticipantId(detail::parse_id_text(text, "Participant ID"));
}

}  // namespace quorvel::domain
