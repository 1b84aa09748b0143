#pragma once

// The sound card the call windows use: the machine's own through PortAudio unless another was
// installed (the tests install their in-memory card before a window opens).

#include <memory>

namespace quorvel::infrastructure {
class AudioDevice;
}

namespace quorvel::desktop {

std::shared_ptr<infrastructure::AudioDevice> call_audio_device();
// Installs `device` (nothing puts PortAudio back); gives the one it replaced.
std::shared_ptr<infrastructure::AudioDevice> install_call_audio_device(std::shared_ptr<infrastructure::AudioDevice> device);

}  // namespace quorvel::desktop
