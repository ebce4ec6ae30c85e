// The K-weighting kernels with 2 channels per vector register.

#include "signal/k_weighting_lanes.hpp"

namespace phonalis::detail {

// Runs the shared lane kernels two doubles wide, so five channels take three vectors and the spare
// lane's squares go to scratch.
template <typename T>
void kWeightSse2(const FilterChannels<T>& channels, std::uint64_t frames, const KFilter& filter) noexcept {
    kWeightLanes<T, 2>(channels, frames, filter);
}

// The template body is visible only in this file, so a further sample type needs its own
// instantiation here to link.
template void kWeightSse2(const FilterChannels<float>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightSse2(const FilterChannels<double>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightSse2(const FilterChannels<short>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightSse2(const FilterChannels<int>&, std::uint64_t, const KFilter&) noexcept;

// With five rings, 0 and 1 are summed as one pair, then 2 and 3 with ring 4 alongside.
void sumRingsSse2(const double* const* rings, std::size_t count, std::size_t offset, std::size_t n,
                  double* totals) noexcept {
    sumRingsLanes<2>(rings, count, offset, n, totals);
}

}  // namespace phonalis::detail
