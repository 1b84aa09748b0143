#pragma once

// Cuts the operator's microphone into spoken turns by level: a block at or above the threshold
// opens a turn (with the quiet blocks just before it as pre-roll), quiet blocks inside a turn are
// held and sent as one piece when speech resumes, and enough trailing silence or a long turn ends it.
// The threshold follows a slow estimate of the background noise and never drops below a floor.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct OutgoingAudioEvent {
    enum class Kind { start, stop, chunk, phone_pcm };
    Kind kind = Kind::chunk;
    std::string bytes;  // the binary frame of a chunk or a phone block
};

class TurnDetector {
public:
    static constexpr int SAMPLE_RATE = 16000;
    static constexpr double BLOCK_DURATION_SECONDS = 0.02;
    static constexpr double PRE_ROLL_SECONDS = 0.2;
    static constexpr double SILENCE_SECONDS = 0.45;
    static constexpr double MINIMUM_SPEECH_SECONDS = 0.18;
    static constexpr double MAXIMUM_TURN_SECONDS = 20.0;
    static constexpr double MINIMUM_ENERGY_THRESHOLD = 350.0;
    static constexpr double NOISE_MULTIPLIER = 3.0;
    static constexpr double NOISE_ALPHA = 0.05;
    static constexpr std::size_t PRE_ROLL_BLOCKS = 10;

    struct Outcome {
        std::vector<OutgoingAudioEvent> events;  // in audio order
        bool speech_started = false;
        bool speech_stopped = false;
    };

    // One microphone block of 16-bit little-endian mono samples.
    Outcome process(std::span<const std::uint8_t> block, std::size_t frames);
    // Ends an open turn at once (the held blocks are dropped), as when the microphone is shut.
    Outcome end_turn();
    // Forgets the open turn, the held blocks and the pre-roll; the noise floor stays.
    void reset();

    bool speech_active() const { return speech_active_; }
    double noise_floor() const { return noise_floor_; }
    double threshold() const;
    std::size_t held_blocks() const { return held_.size(); }
    std::size_t pre_roll_blocks() const { return pre_roll_.size(); }

    // Root mean square of the block's samples.
    static double level(std::span<const std::uint8_t> block);

private:
    static std::string join(const std::deque<std::string>& blocks);

    bool speech_active_ = false;
    std::deque<std::string> held_;
    std::deque<std::string> pre_roll_;
    std::size_t speech_frames_ = 0;
    std::size_t silence_frames_ = 0;
    double noise_floor_ = MINIMUM_ENERGY_THRESHOLD / NOISE_MULTIPLIER;
};

}  // namespace quorvel::desktop
