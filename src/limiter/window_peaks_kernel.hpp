#pragma once

// The detector's interpolation over a run of windows, built once for each
// instruction set: every window's sum runs over the taps in order, oldest
// first, so that each vector width gives the same bits.

#include <cmath>
#include <cstddef>
#include <vector>

namespace phonalis::detail {

// Internal linkage: the copy built for AVX2 must not stand in for the other.
namespace {

// Windows in blocks of this many, whose sums stay in registers.
inline constexpr std::size_t windowBlock = 16;

inline void raiseWindows(const std::vector<std::vector<float>>& phases, std::size_t length, const float* samples,
                         std::size_t count, float* peaks) noexcept {
    std::size_t j = 0;
    for (; j + windowBlock <= count; j += windowBlock) {
        for (const std::vector<float>& q : phases) {
            float sum[windowBlock] = {};
            for (std::size_t k = 0; k < length; ++k) {
                const float c = q[k];
                const float* x = samples + j + k;
                for (std::size_t w = 0; w < windowBlock; ++w) {
                    sum[w] += c * x[w];
                }
            }
            for (std::size_t w = 0; w < windowBlock; ++w) {
                const float m = std::fabs(sum[w]);
                peaks[j + w] = m > peaks[j + w] ? m : peaks[j + w];
            }
        }
    }
    for (; j < count; ++j) {
        for (const std::vector<float>& q : phases) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < length; ++k) {
                sum += q[k] * samples[j + k];
            }
            const float m = std::fabs(sum);
            peaks[j] = m > peaks[j] ? m : peaks[j];
        }
    }
}

}  // namespace

// The same, compiled for AVX2 (without FMA).
void raiseWindowsAvx2(const std::vector<std::vector<float>>& phases, std::size_t length, const float* samples,
                      std::size_t count, float* peaks) noexcept;

}  // namespace phonalis::detail
