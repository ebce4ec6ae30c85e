// The true-peak kernels for 256-bit vectors: two channels' phases, or eight
// channels, per register. This file alone is compiled with -mavx2; it is only
// called when the CPU has it.

#include "signal/interpolator_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void interpolatePhasesAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    phasesInLanes<T, 2>(ip, ch, frames);
}

template <typename T>
void interpolateChannelsAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    channelsInLanes<T, 8>(ip, ch, frames);
}

template void interpolatePhasesAvx2(const Interpolator&, const InterpolatorChannels<float>&, std::uint64_t) noexcept;
template void interpolateChannelsAvx2(const Interpolator&, const InterpolatorChannels<float>&, std::uint64_t) noexcept;
template void interpolatePhasesAvx2(const Interpolator&, const InterpolatorChannels<double>&, std::uint64_t) noexcept;
template void interpolateChannelsAvx2(const Interpolator&, const InterpolatorChannels<double>&, std::uint64_t) noexcept;
template void interpolatePhasesAvx2(const Interpolator&, const InterpolatorChannels<short>&, std::uint64_t) noexcept;
template void interpolateChannelsAvx2(const Interpolator&, const InterpolatorChannels<short>&, std::uint64_t) noexcept;
template void interpolatePhasesAvx2(const Interpolator&, const InterpolatorChannels<int>&, std::uint64_t) noexcept;
template void interpolateChannelsAvx2(const Interpolator&, const InterpolatorChannels<int>&, std::uint64_t) noexcept;

}  // namespace phonalis::detail
