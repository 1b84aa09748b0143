/*
 * Drives the queue that turns PCM speech into outgoing frames, and the schedule that times the
 * slots those frames fill. Bytes enter through enqueue, are cut into fixed-size frames and leave
 * one per take_slot call, whose kind tells speech, an idle slot and an underrun apart. Non-empty
 * input opens a stream, and finalize or clear ends it, so the order of these calls decides whether
 * running dry counts as an underrun. The schedule tests pass in explicit time points, so they
 * neither sleep nor depend on the machine's speed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/errors.hpp"
#include "infrastructure/media/outbound_speech_playout.hpp"
#include "infrastructure/media/rtp_slot_schedule.hpp"

using namespace quorvel;
using namespace quorvel::infrastructure;
using Kind = OutboundSpeechPlayout::SlotKind;

namespace {

// The byte counts written out in the tests rely on this being 640, that is 320 two-byte samples.
constexpr std::size_t FRAME = OutboundSpeechPlayout::FRAME_BYTES;

// Stores each sample low byte first. The value is made unsigned before the mask and the shift, so
// a negative one is split by its bit pattern: -2 is 0xFFFE and becomes FE FF.
std::vector<std::uint8_t> pcm_constant(std::size_t samples, std::int16_t value) {
    std::vector<std::uint8_t> out(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
    }
    return out;
}

// Undoes pcm_constant. The joined bytes form an int, which is cut to 16 unsigned bits and only
// then read as signed, so FE FF comes back as -2 and not 65534. Index i must stay below half the
// byte count, as nothing checks it here.
std::int16_t sample_at(const std::vector<std::uint8_t>& pcm, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
}

// Frames whose first sample is their index, so the order of playout is visible.
std::vector<std::uint8_t> numbered_frames(int first, int count) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < count; ++i) {
        // The number fills the whole frame, but a faded-in frame starts at 0 whatever its number,
        // so order can be read from sample 0 only where no fade applies.
        auto f = pcm_constant(FRAME / 2, static_cast<std::int16_t>(first + i));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

}  // namespace

TEST(OutboundSpeechPlayout, StartupReservoirHoldsSevenFramesAndTheEighthStartsPlayback) {
    OutboundSpeechPlayout p;
    auto r = p.enqueue(numbered_frames(1, 7));
    EXPECT_EQ(r.queued, 7u);
    EXPECT_TRUE(r.stream_opened);
    EXPECT_EQ(r.stream_id, 1u);
    // This is the queue depth when the stream's first frame went in, not after the whole call: 1,
    // although seven frames are now queued. A later enqueue on the same stream leaves it empty.
    EXPECT_EQ(r.first_frame_queue_frames, 1u);
    // Waiting slots neither consume frames nor count as underruns, so all seven are still there
    // afterwards.
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(p.take_slot(false).kind, Kind::none);
    EXPECT_EQ(p.queued_frames(), 7u);

    r = p.enqueue(numbered_frames(8, 1));
    EXPECT_FALSE(r.stream_opened);
    EXPECT_FALSE(r.first_frame_queue_frames.has_value());
    for (int i = 1; i <= 8; ++i) {
        auto s = p.take_slot(false);
        ASSERT_EQ(s.kind, Kind::speech);
        EXPECT_EQ(sample_at(s.frame, 0), i);
        EXPECT_FALSE(s.faded_in);
    }
}

TEST(OutboundSpeechPlayout, FinalisedShortStreamPlaysAtOnceWithItsPaddedTail) {
    OutboundSpeechPlayout p;
    auto audio = numbered_frames(1, 3);
    // These 60 bytes are less than a frame, so they stay in the byte buffer and do not show in the
    // queued count until finalize pads them.
    audio.insert(audio.end(), 60, 0x11);
    EXPECT_EQ(p.enqueue(audio).queued, 3u);
    EXPECT_EQ(p.buffered_bytes(), 60u);
    // The return value counts the frames finalize itself adds, here the one padded tail. Closing
    // the stream also lifts the wait for a full reservoir, so four frames are enough to play.
    EXPECT_EQ(p.finalize(), 1);
    EXPECT_FALSE(p.stream_open());
    for (int i = 1; i <= 4; ++i) {
        auto s = p.take_slot(false);
        ASSERT_EQ(s.kind, Kind::speech) << i;
        if (i == 4) {
            ASSERT_EQ(s.frame.size(), FRAME);
            // Byte 59 is the last one of real audio; from byte 60 to the end the frame is
            // zero-filled.
            EXPECT_EQ(s.frame[59], 0x11);
            EXPECT_EQ(s.frame[60], 0x00);
            EXPECT_EQ(s.frame[FRAME - 1], 0x00);
        }
    }
    // Played out: no underrun, the slot is free for the microphone.
    EXPECT_EQ(p.take_slot(false).kind, Kind::none);
    EXPECT_EQ(p.underruns(), 0u);
    EXPECT_FALSE(p.playing());
}

TEST(OutboundSpeechPlayout, ChunksJoinWithoutPaddingAndOnlyFinalisationPads) {
    OutboundSpeechPlayout p;
    // 700 bytes make one frame of 640 and leave 60. The next 580 complete those to exactly 640, so
    // a frame may span two chunks and finalize finds nothing to pad.
    EXPECT_EQ(p.enqueue(std::vector<std::uint8_t>(700, 1)).queued, 1u);
    EXPECT_EQ(p.buffered_bytes(), 60u);
    EXPECT_EQ(p.enqueue(std::vector<std::uint8_t>(580, 2)).queued, 1u);
    EXPECT_EQ(p.buffered_bytes(), 0u);
    EXPECT_EQ(p.finalize(), 0);
    EXPECT_EQ(p.enqueue({}).queued, 0u);
    EXPECT_FALSE(p.stream_open()) << "empty input opens no stream";
    EXPECT_THROW(p.enqueue(std::vector<std::uint8_t>(3, 0)), ValueError);
    EXPECT_EQ(p.buffered_bytes(), 0u) << "a refused chunk changes nothing";
    try {
        p.enqueue(std::vector<std::uint8_t>(641, 0));
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "PCM16 data is not sample-aligned.");
    }
}

TEST(OutboundSpeechPlayout, UnderrunRebuffersSixFramesAndFadesTheFirstOneIn) {
    OutboundSpeechPlayout p;
    p.enqueue(numbered_frames(1, 8));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(p.take_slot(false).kind, Kind::speech);

    // The ninth slot finds the queue empty while the stream is still open, which makes it an
    // underrun rather than a plain idle slot.
    auto s = p.take_slot(false);
    EXPECT_EQ(s.kind, Kind::underrun);
    EXPECT_EQ(s.underruns, 1u);
    EXPECT_TRUE(p.gap_active());
    EXPECT_TRUE(p.stream_open());

    p.enqueue(pcm_constant(FRAME / 2 * 5, 1000));
    EXPECT_EQ(p.take_slot(false).kind, Kind::none) << "five frames do not refill the reservoir";
    // The sixth frame completes the refill. Only the first frame after the gap is ramped up, which
    // the following take_slot confirms.
    p.enqueue(pcm_constant(FRAME / 2, 1000));
    s = p.take_slot(false);
    ASSERT_EQ(s.kind, Kind::speech);
    EXPECT_TRUE(s.faded_in);
    EXPECT_FALSE(p.gap_active());
    // Straight ramp over 96 samples, both ends included: sample k is scaled by k/95.
    for (std::size_t k = 0; k < 96; ++k) {
        // Sample 0 is silent, sample 1 is 1000/95 = 10.53 and rounds to 11, and sample 95 reaches
        // the full 1000. A divisor of 96 would leave the last ramp sample short of full level.
        EXPECT_EQ(sample_at(s.frame, k), static_cast<std::int16_t>(std::nearbyint(1000.0 * k / 95.0))) << k;
    }
    EXPECT_EQ(sample_at(s.frame, 96), 1000);
    EXPECT_EQ(sample_at(s.frame, 319), 1000);
    s = p.take_slot(false);
    EXPECT_FALSE(s.faded_in);
    EXPECT_EQ(sample_at(s.frame, 0), 1000);
}

TEST(OutboundSpeechPlayout, UnderrunCountKeepsGrowingAcrossStreamsAndClears) {
    OutboundSpeechPlayout p;
    for (int n = 1; n <= 12; ++n) {
        // The first start needs eight frames, while each later round resumes after an underrun and
        // needs only six. Fewer would leave the slots idle and the count unchanged.
        p.enqueue(numbered_frames(0, n == 1 ? 8 : 6));
        // The call that ends this loop is the one that meets the empty queue and raises the count,
        // so each round adds exactly one.
        while (p.take_slot(false).kind == Kind::speech) {
        }
        EXPECT_EQ(p.underruns(), static_cast<std::uint64_t>(n));
    }
    EXPECT_EQ(p.stream_id(), 1u) << "an underrun keeps the stream open";
    // 100 bytes and then five frames make 3300 bytes: five whole frames and 100 bytes over. The 6
    // returned by clear therefore includes the unfinished frame.
    p.enqueue(std::vector<std::uint8_t>(100, 0));
    p.enqueue(numbered_frames(0, 5));
    EXPECT_EQ(p.clear(), 6u);
    EXPECT_FALSE(p.gap_active());
    EXPECT_FALSE(p.stream_open());
    auto r = p.enqueue(numbered_frames(0, 1));
    EXPECT_TRUE(r.stream_opened);
    EXPECT_EQ(r.stream_id, 2u);
    // Clearing ends the stream and its gap but leaves the running total of underruns alone.
    EXPECT_EQ(p.underruns(), 12u);
}

TEST(OutboundSpeechPlayout, FinalisingWhilePlayingDrainsAndNewSpeechPlaysWithoutReservoir) {
    OutboundSpeechPlayout p;
    p.enqueue(numbered_frames(1, 8));
    ASSERT_EQ(p.take_slot(false).kind, Kind::speech);
    p.finalize();
    // Draining: a new stream arrives and plays at once, no reservoir awaited.
    auto r = p.enqueue(numbered_frames(100, 1));
    // Frames 2 to 8 of the first stream are still queued, so the new stream's frame lines up
    // behind them and playback never stops in between.
    EXPECT_EQ(r.stream_id, 2u);
    std::vector<int> order;
    for (;;) {
        auto s = p.take_slot(false);
        if (s.kind != Kind::speech) {
            EXPECT_EQ(s.kind, Kind::underrun) << "the new stream is open, so running dry is an underrun";
            break;
        }
        order.push_back(sample_at(s.frame, 0));
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 100}));
}

TEST(OutboundSpeechPlayout, HoldTakesNothingButAFullReservoirStillStarts) {
    OutboundSpeechPlayout p;
    p.enqueue(numbered_frames(1, 8));
    // A held slot still evaluates the start condition: playback becomes active, yet all eight
    // frames stay queued for the first slot that is not held.
    EXPECT_EQ(p.take_slot(true).kind, Kind::none);
    EXPECT_TRUE(p.playing());
    EXPECT_EQ(p.queued_frames(), 8u);
    EXPECT_EQ(p.take_slot(true).kind, Kind::none);
    EXPECT_EQ(p.underruns(), 0u);
    EXPECT_EQ(p.take_slot(false).kind, Kind::speech);
}

TEST(OutboundSpeechPlayout, FullQueueDropsFramesUncounted) {
    OutboundSpeechPlayout p(OutboundSpeechPlayout::Settings{.capacity = 4});
    // Only what fits is accepted and counted, so four of the six frames are reported as queued.
    auto r = p.enqueue(numbered_frames(1, 6));
    EXPECT_EQ(r.queued, 4u);
    EXPECT_EQ(p.queued_frames(), 4u);
    p.enqueue(std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(p.finalize(), 0) << "the padded tail finds the queue full";
}

TEST(OutboundSpeechPlayout, FirstSentFrameIsReportedOncePerStream) {
    OutboundSpeechPlayout p;
    p.enqueue(numbered_frames(1, 8));
    // The stream number is handed out on the first call and nothing on the second. Clearing and
    // enqueuing again opens stream 2, which gets a report of its own.
    EXPECT_EQ(p.note_speech_frame_sent(), 1u);
    EXPECT_EQ(p.note_speech_frame_sent(), std::nullopt);
    p.clear();
    p.enqueue(numbered_frames(1, 1));
    EXPECT_EQ(p.note_speech_frame_sent(), 2u);
}

TEST(RtpSlotSchedule, SmallDelaysAreMadeUpAndLargeOnesSkipped) {
    using namespace std::chrono;
    const auto t0 = RtpSlotSchedule::Clock::time_point(seconds(100));
    struct Case {
        milliseconds late;
        bool resync;
    };
    // The limit lies between the second and third case: a delay of 100 ms is still caught up, one
    // of 150 ms is not.
    for (const Case& c : {Case{milliseconds(60), false}, Case{milliseconds(100), false},
                          Case{milliseconds(150), true}}) {
        RtpSlotSchedule s(t0, milliseconds(20));
        const auto woke = t0 + c.late;
        EXPECT_EQ(s.catch_up(woke), c.resync) << c.late.count();
        int back_to_back = 0;
        // Count the slots that are already due when the loop woke this late.
        for (;;) {
            // Advancing before the comparison leaves the slot at t0 itself out of the count. For
            // 60 ms the slots at 20, 40 and 60 are due and 80 is not, which gives 3 = 60 / 20.
            s.advance();
            if (s.next_slot() > woke) break;
            ++back_to_back;
        }
        if (c.resync) {
            EXPECT_EQ(s.next_slot(), woke + milliseconds(20)) << "the schedule resumes from the late wake-up";
            EXPECT_EQ(back_to_back, 0);
        } else {
            EXPECT_EQ(back_to_back, c.late / milliseconds(20)) << "overdue slots go out without waiting";
            EXPECT_EQ((s.next_slot() - t0) % milliseconds(20), milliseconds(0)) << "the grid is kept";
        }
    }
}

TEST(RtpSlotSchedule, AGridPutsStartsAndRestartsOnItsMultiples) {
    using namespace std::chrono;
    // 100 s is a multiple of 2 ms, so an offset from t0 lies on the grid exactly when the absolute
    // time does.
    const auto t0 = RtpSlotSchedule::Clock::time_point(seconds(100));
    RtpSlotSchedule s(t0 + microseconds(3700), milliseconds(20), 5, milliseconds(2));
    EXPECT_EQ(s.next_slot(), t0 + milliseconds(4)) << "the first slot waits for the next multiple";
    s.advance();
    EXPECT_EQ(s.next_slot(), t0 + milliseconds(24));
    // The pending slot is at 24 ms, so waking at 153.3 ms is 129.3 ms late and forces a restart,
    // which is rounded up to the next even millisecond.
    const auto woke = t0 + microseconds(153300);
    EXPECT_TRUE(s.catch_up(woke));
    EXPECT_EQ(s.next_slot(), t0 + milliseconds(154)) << "a restart lands on the grid too";
    EXPECT_EQ(RtpSlotSchedule(t0 + milliseconds(6), milliseconds(20), 5, milliseconds(2)).next_slot(),
              t0 + milliseconds(6))
        << "a start on the grid stays";
}
