#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

// The signal stages of the phone bridge, on 16-bit signed little-endian mono PCM. Every stage drops
// an odd last byte, computes in real numbers and rounds its output to the nearest integer (halves
// to the even neighbour), clipped to the 16-bit range. The resampler and the telephone conditioner
// carry their filter history from chunk to chunk, so that the joins between network chunks leave no
// clicks; the other stages look at one chunk at a time.
namespace quorvel::backend {

// Speech by energy: RMS at least `rms_threshold`, or a peak of at least four times it, in single
// precision. Fewer than 2 bytes are never speech.
bool has_speech_energy(ByteView pcm16, double rms_threshold);

// The input silence gate: a chunk whose RMS is below `silence_rms` (or not finite) becomes zeros
// of the same length; otherwise the chunk goes on untouched.
Bytes prepare_realtime_input_pcm(ByteView pcm16, double silence_rms);

// The output noise gate: translated audio whose RMS is below 72 becomes zeros; never amplifies.
Bytes suppress_realtime_output_noise(ByteView pcm16);
void suppress_realtime_output_noise_in_place(Bytes& pcm16);

// The soft limiter that keeps the operator's translation away from full scale: a chunk peaking
// above 23000 is first scaled down to that peak as a whole, then every sample goes through a tanh
// curve; nothing leaves above about 21950.
Bytes apply_tts_headroom(ByteView pcm16);
void apply_tts_headroom_into(ByteView pcm16, Bytes& out);

// Translated speech from the service's 24 kHz down to the bridge's 16 kHz: a 33-tap low-pass,
// then linear interpolation at a running fractional position. 480 input samples give 320.
class StreamingTtsResampler {
public:
    static constexpr std::size_t FIR_TAPS = 33;

    // Both rates must be above zero: ValueError "sample rates must be positive".
    StreamingTtsResampler(int source_rate, int target_rate);

    Bytes process(ByteView pcm16);
    // The same into the caller's buffer, which a stream keeps from chunk to chunk.
    void process_into(ByteView pcm16, Bytes& out);

    int source_rate() const { return source_rate_; }
    int target_rate() const { return target_rate_; }

private:
    int source_rate_;
    int target_rate_;
    double step_;
    std::vector<double> kernel_;
    std::vector<double> history_;   // the last FIR_TAPS - 1 inputs
    std::vector<double> buffered_;  // filtered samples not yet consumed
    double position_ = 0.0;
    std::vector<double> work_;      // scratch kept from chunk to chunk

};

// The band limit of translated speech for the G.711 leg: a 49-tap low-pass at 3050 Hz and a fixed
// gain of 0.64, linear (no saturation, no compression). As many samples out as in, 24 late.
class TelephoneOutboundConditioner {
public:
    static constexpr std::size_t FIR_TAPS = 49;
    static constexpr double CUTOFF_HZ = 3050.0;
    static constexpr double LINEAR_GAIN = 0.64;

    // ValueError "sample_rate must be positive" at or below zero.
    explicit TelephoneOutboundConditioner(int sample_rate);

    Bytes process(ByteView pcm16);
    void process_into(ByteView pcm16, Bytes& out);

    int sample_rate() const { return sample_rate_; }

private:
    int sample_rate_;
    std::vector<double> kernel_;
    std::vector<double> history_;  // the last FIR_TAPS - 1 inputs
    std::vector<double> work_;      // scratch kept from chunk to chunk
    std::vector<double> filtered_;
};

}  // namespace quorvel::backend
