// The true-peak kernels with AVX2, in 256-bit registers: two channels'
// phases, five to eight channels, or eight turns of one channel's ring;
// and in 128-bit registers, with the shorter three-operand encoding, up to
// four channels of the frames around those turns. This file alone is
// compiled with -mavx2; it is only called when the CPU has it.
//
// Each case goes to the kernel measured fastest for it here
// (benchmarks/fast_path_bench.cpp): channels in lanes once they fill more than
// half of the eight lanes, turns in lanes below that; at four times the
// whole turns of a lone channel in lanes, and of each of a pair when frames
// hold up to four channels, the frames around them (and pairs in wider
// frames) with a pair's phases in one register.

#include "signal/interpolator_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void interpolatePhasesAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    constexpr std::size_t L = fourTimesDesign.history();
    const bool turns = ch.state[0]->history.size() == L;
    if (ch.count == 2) {
        // The turns go one channel at a time, each a pass over the frames:
        // frames of more than four channels would be read from memory once
        // per channel of the pair instead of once.
        if (turns && ch.stride <= 4) {
            interpolateTurns<T, 8, L>(ip, ch, frames, phasesInLanes<T, 2>);
        } else {
            phasesInLanes<T, 2>(ip, ch, frames);
        }
    } else if (turns) {
        interpolateTurns<T, 8, L>(ip, ch, frames, phasesInLanes<T, 1>);
    } else {
        phasesInLanes<T, 1>(ip, ch, frames);
    }
}

template <typename T>
void interpolateChannelsAvx2(const Interpolator& ip, const InterpolatorChannels<T>& ch, std::uint64_t frames) noexcept {
    constexpr std::size_t L = twiceDesign.history();
    if (ch.count > 4) {
        channelsInLanes<T, 8>(ip, ch, frames);
    } else if (ip.phaseFilters.size() == 1 && ch.state[0]->history.size() == L) {
        interpolateTurns<T, 8, L>(ip, ch, frames, channelsInLanes<T, 4>);
    } else {
        channelsInLanes<T, 4>(ip, ch, frames);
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
