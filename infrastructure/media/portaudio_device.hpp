#pragma once

#include "infrastructure/media/audio_device.hpp"

namespace quorvel::infrastructure {

// The machine's default microphone and speaker through PortAudio: 16-bit integer samples, input
// delivered block by block to a callback, output written with blocking writes. PortAudio is
// initialised while a stream of this device is open and terminated after the last one closes.
class PortAudioDevice final : public AudioDevice {
public:
    std::unique_ptr<AudioInputStream> open_input(const AudioStreamFormat& format,
                                                 AudioInputCallback callback) override;
    std::unique_ptr<AudioOutputStream> open_output(const AudioStreamFormat& format) override;
    std::optional<int> default_output_device() override;
    AudioOutputDeviceInfo describe_output_device(int index) override;
};

}  // namespace quorvel::infrastructure
