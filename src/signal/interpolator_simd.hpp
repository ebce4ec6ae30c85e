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

// Designs of factor 3 to 5, with a channel's phases in four lanes: with AVX2 two
// channels' phases per 256-bit vector; a lone channel, and every channel on
// SSE2, with whole turns of its ring in the lanes (four or eight turns per
// vector) and the frames around them with its phases in a 128-bit vector.
template <typename T>
void interpolatePhasesSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;
template <typename T>
void interpolatePhasesAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;

// Other designs, every phase in turn: channels in lanes, up to four per
// 128-bit vector or with AVX2 five to eight per 256-bit vector; groups that
// would fill no more than half the vector, with whole turns of each
// channel's ring in the lanes instead (twice-oversampling design only).
template <typename T>
void interpolateChannelsSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;
template <typename T>
void interpolateChannelsAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept;

}  // namespace phonalis::detail
