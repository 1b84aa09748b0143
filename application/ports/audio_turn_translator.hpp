#pragma once

#include "application/call/audio_turn_route.hpp"
#include "application/call/audio_turn_translation_result.hpp"
#include "application/call/incoming_audio_turn.hpp"

namespace quorvel::application {

// Turns one routed audio turn into translations. Contract: one translation per recipient, in the
// route's order, each with the recipient's id and language code, the same text for every recipient
// of one language; the result names the route's speaker and source language.
class AudioTurnTranslator {
public:
    virtual ~AudioTurnTranslator() = default;
    virtual AudioTurnTranslationResult translate_audio_turn(const IncomingAudioTurn& audio_turn,
                                                            const AudioTurnRoute& route) = 0;
};

}  // namespace quorvel::application
