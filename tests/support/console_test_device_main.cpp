// The console exactly as the desktop program runs it, but on a sound card made of files:
//   console-test-device --microphone phrase.wav --speaker speaker.pcm
// Each recording hears the WAV file at a real device's pace, then silence; the speaker's samples
// are appended to the PCM file. Everything else comes from the environment, as for the program.

#include <iostream>
#include <memory>
#include <string>

#include "engine/bootstrap/console_application.hpp"
#include "tests/support/wav_audio_device.hpp"

int main(int argc, char** argv) {
    std::string microphone;
    std::string speaker;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--microphone") {
            microphone = argv[i + 1];
        } else if (arg == "--speaker") {
            speaker = argv[i + 1];
        }
    }
    if (microphone.empty() || speaker.empty()) {
        std::cerr << "usage: console-test-device --microphone phrase.wav --speaker speaker.pcm\n";
        return 2;
    }
    quorvel::engine::ConsoleOptions options;
    options.audio_device = std::make_shared<quorvel::testing::WavAudioDevice>(microphone, speaker);
    quorvel::engine::start_application(options);
    return 0;
}
