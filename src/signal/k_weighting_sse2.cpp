// The K-weighting kernels with 2 channels per vector register.

#include "signal/k_weighting_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void kWeightSse2(const FilterChannels<T>& channels, std::uint64_t frames, const KFilter& filter) noexcept {
    kWeightLanes<T, 2>(channels, frames, filter);
}

template void kWeightSse2(const FilterChannels<float>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightSse2(const FilterChannels<double>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightSse2(const FilterChannels<short>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightSse2(const FilterChannels<int>&, std::uint64_t, const KFilter&) noexcept;

}  // namespace phonalis::detail
