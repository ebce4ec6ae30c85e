// The true-peak kernels with AVX2: two channels' phases, or five to eight
// channels, per 256-bit register; a lone channel's phases, or up to four
// channels, in 128-bit registers, with the shorter three-operand encoding.
// This file alone is compiled with -mavx2; it is only called when the CPU
// has it.

#include "signal/interpolator_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void interpolatePhasesAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    if (ch.count == 2) {
        phasesInLanes<T, 2>(ip, ch, frames);
    } else {
        phasesInLanes<T, 1>(ip, ch, frames);
    }
}

template <typename T>
void interpolateChannelsAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    if (ch.count <= 4) {
        channelsInLanes<T, 4>(ip, ch, frames);
    } else {
        channelsInLanes<T, 8>(ip, ch, frames);
    }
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
