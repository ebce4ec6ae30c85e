// The K-weighting kernels with 4 channels per vector register, built for AVX2
// (this file alone is compiled with -mavx2; it is only called when the CPU has it).

#include "signal/k_weighting_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void kWeightAvx2(const FilterChannels<T>& channels, std::uint64_t frames, const KFilter& filter) noexcept {
    kWeightLanes<T, 4>(channels, frames, filter);
}

template void kWeightAvx2(const FilterChannels<float>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightAvx2(const FilterChannels<double>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightAvx2(const FilterChannels<short>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightAvx2(const FilterChannels<int>&, std::uint64_t, const KFilter&) noexcept;

}  // namespace phonalis::detail
