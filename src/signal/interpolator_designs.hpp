#pragma once

// The two true-peak interpolator designs the meter builds, named once: the
// meter picks one by sample rate, and the vector kernels unroll whole turns
// of the history ring for exactly these ring lengths.

#include <cstddef>
#include <cstdint>

namespace phonalis::detail {

struct InterpolatorDesign {
    std::uint32_t taps;
    std::uint32_t factor;
    // Samples of history per channel, and coefficients per phase.
    constexpr std::size_t history() const noexcept { return (taps - 1) / factor; }
};

// Below twiceFromRate: four times oversampling (phases 1, 2, 3, 12 taps each).
inline constexpr InterpolatorDesign fourTimesDesign{49, 4};
// From twiceFromRate up to noInterpolatorFromRate: twice (phase 1, 24 taps).
inline constexpr InterpolatorDesign twiceDesign{49, 2};
inline constexpr std::uint64_t twiceFromRate = 96000;
// From this rate on the sample peak stands for the true peak.
inline constexpr std::uint64_t noInterpolatorFromRate = 192000;

}  // namespace phonalis::detail
