#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace quorvel::backend {

// A continuous linear-interpolation resampler for mono 16-bit little-endian PCM. It carries its
// state from chunk to chunk, so chunk boundaries leave no seams: 20 ms at 16 kHz (320 samples) give
// 479 samples at 24 kHz for the first chunk and 480 for each following one.
class StreamingPCMResampler {
public:
    // Rates must be greater than zero (ValueError "input_sample_rate must be a positive integer."
    // or "output_sample_rate must be a positive integer.").
    StreamingPCMResampler(int input_sample_rate, int output_sample_rate);

    // An odd number of bytes is a ValueError "PCM16 data is not sample-aligned."; equal rates give
    // the chunk back unchanged.
    Bytes process(ByteView pcm16);
    // The same into `out`, which it replaces (its capacity kept, so a caller that reuses it converts
    // frame after frame without allocating).
    void process_into(ByteView pcm16, Bytes& out);

    // Forgets the buffered samples (they are never produced) and the read position.
    void reset();

    int input_sample_rate() const { return input_rate_; }
    int output_sample_rate() const { return output_rate_; }

private:
    int input_rate_;
    int output_rate_;
    double step_;
    std::vector<float> buffer_;
    double position_ = 0.0;
};

}  // namespace quorvel::backend
