// The true-peak kernels for 128-bit vectors: one channel's phases, four
// channels, or four turns of a lone channel's ring per register.
//
// Each case goes to the kernel measured fastest for it here
// (benchmarks/fast_path_bench.cpp): every channel's turns in lanes at four
// times; at twice, channels in lanes once they fill more than half of the
// four lanes, turns in lanes below that.

#include "signal/interpolator_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void interpolatePhasesSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    constexpr std::size_t L = fourTimesDesign.history();
    if (ch.state[0]->history.size() == L) {
        interpolateTurns<T, 4, L>(ip, ch, frames, phasesInLanes<T, 1>);
    } else {
        phasesInLanes<T, 1>(ip, ch, frames);
    }
}

template <typename T>
void interpolateChannelsSse2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    constexpr std::size_t L = twiceDesign.history();
    if (ch.count <= 2 && ip.phaseFilters.size() == 1 && ch.state[0]->history.size() == L) {
        interpolateTurns<T, 4, L>(ip, ch, frames, channelsInLanes<T, 4>);
    } else {
        channelsInLanes<T, 4>(ip, ch, frames);
    }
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
