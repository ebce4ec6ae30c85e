#include "programme/ring_energies.hpp"

#include <algorithm>

#include "meter/ring_view.hpp"

namespace phonalis::detail {

RingEnergies::RingEnergies(const Meter& meter) noexcept : RingEnergies(RingView(meter)) {}

RingEnergies::RingEnergies(const RingView& view) noexcept : length_(view.frames()) {
    for (std::size_t c = 0; c < view.channels() && measured_ < maxChannels; ++c) {
        if (view.measured(c)) {
            rings_[measured_] = view.ring(c).data();
            weights_[measured_] = view.weight(c);
            ++measured_;
        }
    }
}

// A run within one slice never crosses the ring's end: the ring is whole
// sub-blocks long and slices divide a sub-block.
double RingEnergies::sum(std::uint64_t first, std::uint64_t count) const noexcept {
    const std::uint64_t position = first % length_;
    double total = 0.0;
    for (std::size_t c = 0; c < measured_; ++c) {
        total += laneSum(rings_[c] + position, count) * weights_[c];
    }
    return total;
}

// The parts: each channel's run summed as a tree of pairs and weighted,
// added over the channels. Every term is a weighted square, never negative,
// so each rounding is relative: a part and the exact sum of the energies() of
// its frames are each within (partFrames + channels + 2) u of the exact
// weighted sum (u = 2^-53; with 16 frames and 64 channels, below 2^-45.5),
// apart from products that underflow (2^-1075 each, (partFrames + 1) 64 of
// them).
void RingEnergies::parts(std::uint64_t first, std::uint64_t count, double* parts) const noexcept {
    const std::uint64_t position = first % length_;
    std::fill_n(parts, (count + partFrames - 1) / partFrames, 0.0);
    for (std::size_t c = 0; c < measured_; ++c) {
        addPartSums(rings_[c] + position, count, weights_[c], parts);
    }
}

void RingEnergies::energies(std::uint64_t first, std::uint64_t count, double* out) const noexcept {
    const std::uint64_t position = first % length_;
    if (measured_ == 0) {
        std::fill_n(out, count, 0.0);
        return;
    }
    const double* ring = rings_[0] + position;
    for (std::uint64_t k = 0; k < count; ++k) {
        out[k] = ring[k] * weights_[0];
    }
    for (std::size_t c = 1; c < measured_; ++c) {
        ring = rings_[c] + position;
        const double w = weights_[c];
        for (std::uint64_t k = 0; k < count; ++k) {
            out[k] += ring[k] * w;
        }
    }
}

}  // namespace phonalis::detail
