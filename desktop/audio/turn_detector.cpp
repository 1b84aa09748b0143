/*
 * Turns a sequence of microphone blocks into ordered start, chunk and stop events with a two-state
 * machine. Outside a turn, quiet blocks train the noise floor and fill the pre-roll; inside one,
 * they are held until speech resumes or the turn ends. Each call builds on the state left by the
 * one before, so blocks must come in capture order, and with no lock here the caller must not let
 * calls overlap.
 */
#include "desktop/audio/turn_detector.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::desktop {

// Samples 300 and -400 give sqrt((90000 + 160000) / 2), about 353.6. An odd last byte is ignored,
// and a block without a whole sample has level 0.
double TurnDetector::level(std::span<const std::uint8_t> block) {
    const std::size_t samples = block.size() / 2;
    if (samples == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[2 * i]) |
                                                     (static_cast<std::uint16_t>(block[2 * i + 1]) << 8));
        sum += static_cast<double>(value) * value;
    }
    return std::sqrt(sum / static_cast<double>(samples));
}

// A floor of 200 gives 600; a floor of 50 would give 150, so the minimum of 350 applies.
double TurnDetector::threshold() const { return std::max(MINIMUM_ENERGY_THRESHOLD, noise_floor_ * NOISE_MULTIPLIER); }

std::string TurnDetector::join(const std::deque<std::string>& blocks) {
    std::string joined;
    for (const auto& b : blocks) joined += b;
    return joined;
}

void TurnDetector::reset() {
    speech_active_ = false;
    held_.clear();
    pre_roll_.clear();
    speech_frames_ = 0;
    silence_frames_ = 0;
}

// Emits a stop only if a turn was open, but clears the pre-roll either way, so older audio cannot
// lead into a later turn.
TurnDetector::Outcome TurnDetector::end_turn() {
    Outcome outcome;
    if (speech_active_) {
        outcome.events.push_back({OutgoingAudioEvent::Kind::stop, {}});
        outcome.speech_stopped = true;
    }
    reset();
    return outcome;
}

TurnDetector::Outcome TurnDetector::process(std::span<const std::uint8_t> block, std::size_t frames) {
    Outcome outcome;
    if (block.empty()) return outcome;
    const double block_level = level(block);
    const bool speech = block_level >= threshold();
    std::string bytes(reinterpret_cast<const char*>(block.data()), block.size());

    if (!speech_active_) {
        if (!speech) {
            // Only quiet blocks outside a turn count, so speech does not raise its own threshold.
            // Floor 150 and level 400 give 142.5 + 20 = 162.5. The minimum of 1 keeps pure digital
            // silence from pulling the floor to zero.
            noise_floor_ = (1.0 - NOISE_ALPHA) * noise_floor_ + NOISE_ALPHA * std::max(block_level, 1.0);
            pre_roll_.push_back(std::move(bytes));
            while (pre_roll_.size() > PRE_ROLL_BLOCKS) pre_roll_.pop_front();
            return outcome;
        }
        speech_active_ = true;
        const std::string pre_roll = join(pre_roll_);
        pre_roll_.clear();
        held_.clear();
        // The turn's length counts from this block; the pre-roll is not included.
        speech_frames_ = frames;
        silence_frames_ = 0;
        outcome.events.push_back({OutgoingAudioEvent::Kind::start, {}});
        if (!pre_roll.empty()) outcome.events.push_back({OutgoingAudioEvent::Kind::chunk, pre_roll});
        outcome.events.push_back({OutgoingAudioEvent::Kind::chunk, std::move(bytes)});
        outcome.speech_started = true;
        return outcome;
    }

    // Quiet blocks count too, so this measures the whole turn and not just its loud part.
    speech_frames_ += frames;
    if (speech) {
        // The pause goes out before the new block to keep the audio in order.
        if (!held_.empty()) {
            outcome.events.push_back({OutgoingAudioEvent::Kind::chunk, join(held_)});
            held_.clear();
        }
        outcome.events.push_back({OutgoingAudioEvent::Kind::chunk, std::move(bytes)});
        silence_frames_ = 0;
    } else {
        held_.push_back(std::move(bytes));
        silence_frames_ += frames;
    }
    const double speech_seconds = static_cast<double>(speech_frames_) / SAMPLE_RATE;
    const double silence_seconds = static_cast<double>(silence_frames_) / SAMPLE_RATE;
    // With 320-frame blocks, 22 quiet ones make 0.44 s and the turn goes on; the 23rd makes 0.46 s
    // and ends it.
    const bool silence_ends = silence_seconds >= SILENCE_SECONDS && speech_seconds >= MINIMUM_SPEECH_SECONDS;
    const bool maximum_ends = speech_seconds >= MAXIMUM_TURN_SECONDS;
    if (silence_ends || maximum_ends) {
        // A turn cut for length may be in mid-sentence, so its held pause is still sent. After a
        // silence end the held blocks are only the trailing quiet and are dropped by the reset.
        if (maximum_ends && !silence_ends && !held_.empty()) {
            outcome.events.push_back({OutgoingAudioEvent::Kind::chunk, join(held_)});
        }
        outcome.events.push_back({OutgoingAudioEvent::Kind::stop, {}});
        outcome.speech_stopped = true;
        reset();
    }
    return outcome;
}

}  // namespace quorvel::desktop
