/*
 * Joins chunks in one buffer and copies whole frames out of its front, so that between calls it
 * holds less than one frame. `append` is called for each chunk and `take_padded_tail` once at the
 * end of the stream.
 */
#include "infrastructure/media/pcm16_framer.hpp"

#include "common/errors.hpp"

namespace quorvel::infrastructure {

void Pcm16Framer::check_sample_aligned(std::span<const std::uint8_t> pcm16) {
    if (pcm16.size() % 2 != 0) throw ValueError("PCM16 data is not sample-aligned.");
}

std::vector<std::vector<std::uint8_t>> Pcm16Framer::append(std::span<const std::uint8_t> pcm16) {
    check_sample_aligned(pcm16);
    buffer_.insert(buffer_.end(), pcm16.begin(), pcm16.end());
    std::vector<std::vector<std::uint8_t>> frames;
    std::size_t offset = 0;
    // The frame size must not be zero, as the loop advances by it. With 640-byte frames, 1500
    // buffered bytes give two frames and leave 220.
    while (buffer_.size() - offset >= frame_bytes_) {
        frames.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(offset),
                            buffer_.begin() + static_cast<std::ptrdiff_t>(offset + frame_bytes_));
        offset += frame_bytes_;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
    return frames;
}

std::optional<std::vector<std::uint8_t>> Pcm16Framer::take_padded_tail() {
    if (buffer_.empty()) return std::nullopt;
    std::vector<std::uint8_t> frame = std::move(buffer_);
    // A moved-from vector has no guaranteed content; clearing makes the buffer definitely empty
    // for the next stream.
    buffer_.clear();
    frame.resize(frame_bytes_, 0);
    return frame;
}

bool Pcm16Framer::clear() {
    const bool had = !buffer_.empty();
    buffer_.clear();
    return had;
}

}  // namespace quorvel::infrastructure
