// The K-weighting kernels with 4 channels per vector register, built for AVX2
// (this file alone is compiled with -mavx2; it is only called when the CPU has it).

#include "signal/k_weighting_lanes.hpp"

namespace phonalis::detail {

template <typename T>
void kWeightAvx2(const FilterChannels<T>& channels, std::uint64_t frames, const KFilter& filter) noexcept {
    // One or two channels fill a 128-bit vector; wider ones would only carry padding.
    if (channels.count <= 2) {
        kWeightLanes<T, 2>(channels, frames, filter);
    } else {
        kWeightLanes<T, 4>(channels, frames, filter);
    }
}

template void kWeightAvx2(const FilterChannels<float>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightAvx2(const FilterChannels<double>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightAvx2(const FilterChannels<short>&, std::uint64_t, const KFilter&) noexcept;
template void kWeightAvx2(const FilterChannels<int>&, std::uint64_t, const KFilter&) noexcept;

void sumRingsAvx2(const double* const* rings, std::size_t count, std::size_t offset, std::size_t n,
                  double* totals) noexcept {
    sumRingsLanes<4>(rings, count, offset, n, totals);
}

}  // namespace phonalis::detail
