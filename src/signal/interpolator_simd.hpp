#pragma once

// Entry points of the true-peak kernels that put several phases or several
// channels in the lanes of one vector of floats. Each lane computes exactly
// the sum the plain per-phase loop computes, in the same order.

#include <cstddef>
#include <cstdint>

#include "phonalis/interpolator.hpp"

namespace phonalis::detail {

// Channels interpolated together, all at the same ring position: frame j of
// channel k is in[k][j * stride].
template <typename T>
struct InterpolatorChannels {
    static constexpr std::size_t capacity = 8;
    const T* in[capacity];
    Interpolator::ChannelState* state[capacity];
    std::size_t count = 0;
    std::size_t stride = 1;
};

// The longest history and the most coefficients the vector kernels take;
// longer filters run on the plain path.
inline constexpr std::size_t maxLaneHistory = 64;
inline constexpr std::size_t maxLaneCoefficients = 128;

// Phases in lanes (Interpolator::phaseLanes): one channel per 128-bit vector,
// or with AVX2 two channels per 256-bit vector (a lone channel in 128 bits).
template <typename T>
void interpolatePhasesSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;
template <typename T>
void interpolatePhasesAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;

// Channels in lanes, every phase in turn: up to four channels per 128-bit
// vector, or with AVX2 five to eight per 256-bit vector.
template <typename T>
void interpolateChannelsSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;
template <typename T>
void interpolateChannelsAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;

}  // namespace phonalis::detail
