/*
 * Turns arriving PCM chunks into queued whole frames and hands out at most one per send slot.
 * `enqueue` cuts chunks through the framer into the queue, `finalize` flushes the tail and closes
 * the stream, and `take_slot` chooses between speech, nothing and underrun from the queue and the
 * open, playing and gap flags. A closed stream may still have frames waiting; they play out, and a
 * later `enqueue` opens a stream with a new number behind them.
 */
#include "infrastructure/media/outbound_speech_playout.hpp"

#include <algorithm>

#include "infrastructure/media/pcm16.hpp"

namespace quorvel::infrastructure {

OutboundSpeechPlayout::EnqueueResult OutboundSpeechPlayout::enqueue(std::span<const std::uint8_t> pcm16) {
    EnqueueResult result;
    if (pcm16.empty()) {
        result.stream_id = stream_id_;
        return result;
    }
    // Checked before a stream is opened, so a refused chunk does not use up a stream number.
    Pcm16Framer::check_sample_aligned(pcm16);
    if (!stream_open_) {
        ++stream_id_;
        first_frame_queued_ = false;
        first_frame_sent_ = false;
        result.stream_opened = true;
    }
    stream_open_ = true;
    for (auto& frame : framer_.append(pcm16)) {
        if (queue_.size() >= settings_.capacity) continue;  // 12 s already waiting: drop, uncounted
        queue_.push_back(std::move(frame));
        ++result.queued;
        if (!first_frame_queued_) {
            first_frame_queued_ = true;
            // Includes the new frame and whatever an earlier stream left waiting: 4 when three
            // older frames are still queued.
            result.first_frame_queue_frames = queue_.size();
        }
    }
    result.stream_id = stream_id_;
    return result;
}

int OutboundSpeechPlayout::finalize() {
    int queued = 0;
    if (auto tail = framer_.take_padded_tail()) {
        // The tail has left the framer even when the queue is full, so it cannot end up at the
        // head of the next stream.
        if (queue_.size() < settings_.capacity) {
            queue_.push_back(std::move(*tail));
            queued = 1;
        }
    }
    stream_open_ = false;
    return queued;
}

std::size_t OutboundSpeechPlayout::clear() {
    std::size_t removed = framer_.clear() ? 1 : 0;
    removed += queue_.size();
    queue_.clear();
    stream_open_ = false;
    playing_ = false;
    gap_active_ = false;
    return removed;
}

OutboundSpeechPlayout::Slot OutboundSpeechPlayout::take_slot(bool held) {
    Slot slot;
    if (!playing_ && !queue_.empty()) {
        const std::size_t threshold = gap_active_ ? settings_.rebuffer_frames : settings_.startup_frames;
        // A closed stream gets no further frames, so it may start below the threshold; otherwise a
        // three-frame utterance would wait forever for eight.
        if (queue_.size() >= threshold || !stream_open_) playing_ = true;
    }
    if (held || !playing_) return slot;

    if (queue_.empty()) {
        playing_ = false;
        if (stream_open_) {
            // With `playing_` now off, later slots report none until the reservoir refills, so one
            // gap counts as one underrun.
            ++underruns_;
            gap_active_ = true;
            slot.kind = SlotKind::underrun;
            slot.underruns = underruns_;
        } else {
            gap_active_ = false;  // played out
        }
        return slot;
    }
    slot.kind = SlotKind::speech;
    slot.frame = std::move(queue_.front());
    queue_.pop_front();
    if (gap_active_) {
        gap_active_ = false;
        fade_in(slot.frame);
        slot.faded_in = true;
    }
    return slot;
}

std::optional<std::uint64_t> OutboundSpeechPlayout::note_speech_frame_sent() {
    if (first_frame_sent_) return std::nullopt;
    first_frame_sent_ = true;
    return stream_id_;
}

void OutboundSpeechPlayout::fade_in(std::vector<std::uint8_t>& frame) const {
    const std::size_t samples = std::min(settings_.edge_ramp_samples, frame.size() / 2);
    if (samples == 0) return;
    // With 96 samples the gain is k / 95, from 0 to exactly 1. A one-sample ramp makes this zero,
    // and the gain is then 1 instead of a division by zero.
    const double last = static_cast<double>(settings_.edge_ramp_samples - 1);
    for (std::size_t k = 0; k < samples; ++k) {
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame[2 * k] | (frame[2 * k + 1] << 8)));
        const double gain = last > 0 ? static_cast<double>(k) / last : 1.0;
        const auto out = static_cast<std::uint16_t>(pcm16::from_real(s * gain));
        frame[2 * k] = static_cast<std::uint8_t>(out & 0xFF);
        frame[2 * k + 1] = static_cast<std::uint8_t>(out >> 8);
    }
}

}  // namespace quorvel::infrastructure
