#pragma once

// Forward sums in groups of four (as sumForward) of several rings over the same
// positions at once. Each ring keeps its own running total and its own order;
// the totals are independent chains that overlap in the pipeline instead of
// waiting for one another.

#include <cstddef>

namespace phonalis {

template <std::size_t N>
inline void sumForwardTogether(const double* const* rings, std::size_t offset, std::size_t n,
                               double* totals) noexcept {
    double t[N] = {};
    std::size_t i = offset;
    const std::size_t end = offset + n;
    for (; i + 4 <= end; i += 4) {
        for (std::size_t r = 0; r < N; ++r) {
            const double* p = rings[r];
            t[r] += (p[i] + p[i + 1]) + (p[i + 2] + p[i + 3]);
        }
    }
    for (; i < end; ++i) {
        for (std::size_t r = 0; r < N; ++r) {
            t[r] += rings[r][i];
        }
    }
    for (std::size_t r = 0; r < N; ++r) {
        totals[r] = t[r];
    }
}

}  // namespace phonalis
