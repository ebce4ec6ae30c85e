// The true-peak kernels for 128-bit vectors: one channel's phases, or four
// channels, per register.

#include "signal/interpolator_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void interpolatePhasesSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    phasesInLanes<T, 1>(ip, ch, frames);
}

template <typename T>
void interpolateChannelsSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    channelsInLanes<T, 4>(ip, ch, frames);
}

template void interpolatePhasesSse2(const Interpolator&, const InterpolatorChannels<float>&, std::uint64_t) noexcept;
template void interpolateChannelsSse2(const Interpolator&, const InterpolatorChannels<float>&, std::uint64_t) noexcept;
template void interpolatePhasesSse2(const Interpolator&, const InterpolatorChannels<double>&, std::uint64_t) noexcept;
template void interpolateChannelsSse2(const Interpolator&, const InterpolatorChannels<double>&, std::uint64_t) noexcept;
template void interpolatePhasesSse2(const Interpolator&, const InterpolatorChannels<short>&, std::uint64_t) noexcept;
template void interpolateChannelsSse2(const Interpolator&, const InterpolatorChannels<short>&, std::uint64_t) noexcept;
template void interpolatePhasesSse2(const Interpolator&, const InterpolatorChannels<int>&, std::uint64_t) noexcept;
template void interpolateChannelsSse2(const Interpolator&, const InterpolatorChannels<int>&, std::uint64_t) noexcept;

}  // namespace phonalis::detail
