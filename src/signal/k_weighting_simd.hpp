#pragma once

// Entry points of the K-weighting kernels that advance several channels in the
// lanes of one vector register. Each lane runs exactly the recursion of
// Impl::filter's plain loop, so rings and states come out bit for bit the same.

#include <cstddef>
#include <cstdint>

#include "phonalis/k_filter.hpp"
#include "phonalis/limits.hpp"

namespace phonalis::detail {

// The measured channels of one filter run, in channel order: frame j of
// channel k is in[k][j * stride], its squared output goes to out[k][j].
// channel[k] is its position in the frame; when `interleaved`, the frame's
// frameChannels samples lie side by side and in[k] points into them.
// With `sums` set, the run is whole sub-blocks of sumLength frames, and the
// kernel also adds up each sub-block's squares as sumForward would:
// sums[s * count + k] for sub-block s of channel k. The squares of the first
// `unstored` frames need not be stored (the caller's same call overwrites
// those ring positions before anything reads them); the kernel may store them
// all the same.
template <typename T>
struct FilterChannels {
    static constexpr std::size_t capacity = maxChannelCount;
    const T* in[capacity];
    double* out[capacity];
    KFilter::State* state[capacity];
    std::size_t channel[capacity];
    std::size_t count = 0;
    std::size_t stride = 1;
    std::size_t frameChannels = 0;
    bool interleaved = false;
    double* sums = nullptr;
    std::size_t sumLength = 0;
    std::uint64_t unstored = 0;
};

// Two channels per 128-bit register; every x86-64 CPU runs it.
template <typename T>
void kWeightSse2(const FilterChannels<T>& channels, std::uint64_t frames, const KFilter& filter) noexcept;
// Four channels per 256-bit register; only for CPUs with AVX2.
template <typename T>
void kWeightAvx2(const FilterChannels<T>& channels, std::uint64_t frames, const KFilter& filter) noexcept;

// totals[r] = sumForward(rings[r] + offset, n) for r below count, several
// rings in the lanes of one vector: two per register, or four with AVX2.
void sumRingsSse2(const double* const* rings, std::size_t count, std::size_t offset, std::size_t n,
                  double* totals) noexcept;
void sumRingsAvx2(const double* const* rings, std::size_t count, std::size_t offset, std::size_t n,
                  double* totals) noexcept;

}  // namespace phonalis::detail
