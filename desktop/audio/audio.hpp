#pragma once

// The desktop's audio package: its own live audio client and ringback player beside the engine's
// recorder, recogniser and synthesiser under their engine names.

#include "desktop/audio/call_realtime_audio_session.hpp"
#include "desktop/audio/ringback_player.hpp"
#include "engine/audio/audio_recorder.hpp"
#include "engine/audio/speech_recognizer.hpp"
#include "engine/audio/voice_synthesizer.hpp"

namespace quorvel::desktop {

using AudioRecorder = engine::AudioRecorder;
using SpeechRecognizer = engine::SpeechRecognizer;
using VoiceSynthesizer = engine::VoiceSynthesizer;

}  // namespace quorvel::desktop
