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

// P phases from `first` over one block of windows: P x windowBlock sums,
// independent of each other, so that the additions do not wait in line.
template <std::size_t P>
inline void raiseBlock(const std::vector<std::vector<float>>& phases, std::size_t first, std::size_t length,
                       const float* x, float* peaks) noexcept {
    float sum[P][windowBlock] = {};
    for (std::size_t k = 0; k < length; ++k) {
        for (std::size_t p = 0; p < P; ++p) {
            const float c = phases[first + p][k];
            for (std::size_t w = 0; w < windowBlock; ++w) {
                sum[p][w] += c * x[k + w];
            }
        }
    }
    for (std::size_t p = 0; p < P; ++p) {
        for (std::size_t w = 0; w < windowBlock; ++w) {
            const float m = std::fabs(sum[p][w]);
            peaks[w] = m > peaks[w] ? m : peaks[w];
        }
    }
}

inline void raiseWindows(const std::vector<std::vector<float>>& phases, std::size_t length, const float* samples,
                         std::size_t count, float* peaks) noexcept {
    std::size_t j = 0;
    for (; j + windowBlock <= count; j += windowBlock) {
        std::size_t p = 0;
        for (; p + 4 <= phases.size(); p += 4) {
            raiseBlock<4>(phases, p, length, samples + j, peaks + j);
        }
        switch (phases.size() - p) {
            case 3: raiseBlock<3>(phases, p, length, samples + j, peaks + j); break;
            case 2: raiseBlock<2>(phases, p, length, samples + j, peaks + j); break;
            case 1: raiseBlock<1>(phases, p, length, samples + j, peaks + j); break;
            default: break;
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
