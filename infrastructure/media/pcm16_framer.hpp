#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::infrastructure {

// Cuts a stream of 16-bit PCM chunks of any length into frames of a fixed size. Chunks are joined
// seamlessly; only the final tail is padded, once, when the stream ends.
class Pcm16Framer {
public:
    explicit Pcm16Framer(std::size_t frame_bytes) : frame_bytes_(frame_bytes) {}

    // Throws ValueError "PCM16 data is not sample-aligned." for an odd length, changing nothing.
    static void check_sample_aligned(std::span<const std::uint8_t> pcm16);

    // Appends `pcm16` and returns every frame now complete, in order.
    std::vector<std::vector<std::uint8_t>> append(std::span<const std::uint8_t> pcm16);

    // The buffered tail padded with zeros to a whole frame, or nothing when no bytes are buffered.
    std::optional<std::vector<std::uint8_t>> take_padded_tail();

    // Drops the buffered tail; true when there was one.
    bool clear();

    std::size_t buffered_bytes() const { return buffer_.size(); }
    std::size_t frame_bytes() const { return frame_bytes_; }

private:
    std::size_t frame_bytes_;
    std::vector<std::uint8_t> buffer_;
};

}  // namespace quorvel::infrastructure
