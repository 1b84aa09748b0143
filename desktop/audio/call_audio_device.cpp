/*
 * Keeps one process-wide audio device behind a mutex, creating the PortAudio one on first request.
 * Callers share ownership, so a replaced device lives on while someone still holds it, and
 * installing null makes the next request create PortAudio again.
 */
#include "desktop/audio/call_audio_device.hpp"

#include <mutex>

#include "infrastructure/media/portaudio_device.hpp"

namespace quorvel::desktop {

namespace {

std::mutex device_mutex;
std::shared_ptr<infrastructure::AudioDevice> installed;

}  // namespace

std::shared_ptr<infrastructure::AudioDevice> call_audio_device() {
    std::lock_guard lock(device_mutex);
    if (!installed) installed = std::make_shared<infrastructure::PortAudioDevice>();
    return installed;
}

std::shared_ptr<infrastructure::AudioDevice> install_call_audio_device(std::shared_ptr<infrastructure::AudioDevice> device) {
    std::lock_guard lock(device_mutex);
    auto previous = std::move(installed);
    installed = std::move(device);
    return previous;
}

}  // namespace quorvel::desktop
