#pragma once

// The detector's view of the meter's true-peak windows. The interpolator
// evaluates, after each input frame m, its phases 1 .. F-1 over the L frames
// m - L + 1 .. m (ITU-R BS.1770-5, Annex 2); the frames of that window are
// the ones whose gains decide the interpolated output there.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace phonalis::detail {

class WindowPeaks {
public:
    // The interpolator's phase filters (oldest frame first), or none: then a
    // window is one frame and only sample peaks count.
    explicit WindowPeaks(const std::vector<std::vector<float>>& phases);

    std::size_t windowLength() const noexcept { return length_; }
    // The largest sum of absolute coefficients over the phases (at least 1):
    // no window reads more than this times its largest sample.
    double bound() const noexcept { return bound_; }

    // For each of `count` windows ending at samples[length - 1 + j] of one
    // channel (samples holds count + length - 1 values, oldest first), raises
    // peaks[j] to the window's largest interpolated magnitude. The sums run
    // in another order than the meter's: they may differ from its values by
    // a few units in the last place; every instruction set gives the same.
    void raise(const float* samples, std::size_t count, float* peaks) const noexcept;

    // The largest of sum |q[k]| |samples[k * stride]| over the phases, for
    // one window of `length` frames (oldest first), in double precision: no
    // gain applied to those frames can make the interpolated output exceed it.
    double absoluteBound(const float* samples, std::size_t stride) const noexcept;

private:
    std::vector<std::vector<float>> phases_;
    std::size_t length_;
    double bound_;
};

}  // namespace phonalis::detail
