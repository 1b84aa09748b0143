#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "infrastructure/media/pcm16_framer.hpp"

namespace quorvel::infrastructure {

// Playout of translated speech towards the phone, one 20 ms frame per send slot. Speech arrives in
// bursts from the network; a reservoir is held back before a stream starts playing (and again after
// an underrun), so that the far end's jitter buffer is fed at an even pace, and speech resumed after
// an underrun is faded in so the restart does not click.
//
// Not synchronised: the media session calls it under its own lock.
class OutboundSpeechPlayout {
public:
    static constexpr std::size_t FRAME_BYTES = 640;  // 20 ms of 16 kHz mono PCM16

    struct Settings {
        std::size_t capacity = 600;         // frames (12 s)
        std::size_t startup_frames = 8;     // reservoir before a stream starts (160 ms)
        std::size_t rebuffer_frames = 6;    // reservoir after an underrun (120 ms)
        std::size_t edge_ramp_samples = 96; // fade-in on resumption (6 ms)
    };

    struct EnqueueResult {
        std::size_t queued = 0;
        bool stream_opened = false;                           // this call opened a new stream
        std::optional<std::size_t> first_frame_queue_frames;  // the stream's first frame was queued now
        std::uint64_t stream_id = 0;
    };

    enum class SlotKind {
        none,      // nothing from translated speech: the slot may carry a microphone frame
        speech,    // `frame` is the next translated-speech frame
        underrun,  // the queue ran dry while the stream is open: the slot must stay silent
    };

    struct Slot {
        SlotKind kind = SlotKind::none;
        std::vector<std::uint8_t> frame;
        bool faded_in = false;
        std::uint64_t underruns = 0;  // the count after this slot, when kind is underrun
    };

    OutboundSpeechPlayout() : OutboundSpeechPlayout(Settings{}) {}
    explicit OutboundSpeechPlayout(Settings settings) : settings_(settings), framer_(FRAME_BYTES) {}

    // Empty input changes nothing; an odd length is ValueError "PCM16 data is not sample-aligned.".
    EnqueueResult enqueue(std::span<const std::uint8_t> pcm16);

    // Ends the stream; queues its partial last frame padded with zeros. 1 when a frame was queued.
    int finalize();

    // Drops everything not yet sent and returns to idle: 1 for a partial frame plus 1 per queued frame.
    std::size_t clear();

    // Decides what translated speech contributes to one send slot. While held nothing is taken,
    // but a reservoir that is full enough still starts playing.
    Slot take_slot(bool held);

    // After a speech frame went out: the stream's number when it is the first frame reported sent
    // since the stream opened.
    std::optional<std::uint64_t> note_speech_frame_sent();

    std::size_t queued_frames() const { return queue_.size(); }
    std::size_t buffered_bytes() const { return framer_.buffered_bytes(); }
    bool stream_open() const { return stream_open_; }
    bool playing() const { return playing_; }
    bool gap_active() const { return gap_active_; }
    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t stream_id() const { return stream_id_; }

private:
    void fade_in(std::vector<std::uint8_t>& frame) const;

    Settings settings_;
    Pcm16Framer framer_;
    std::deque<std::vector<std::uint8_t>> queue_;
    bool stream_open_ = false;
    bool playing_ = false;
    bool gap_active_ = false;
    std::uint64_t underruns_ = 0;
    std::uint64_t stream_id_ = 0;
    bool first_frame_queued_ = false;
    bool first_frame_sent_ = false;
};

}  // namespace quorvel::infrastructure
