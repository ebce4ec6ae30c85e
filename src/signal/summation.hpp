#pragma once

// Summation in groups of four: a run a, b, c, d, ... is added to a running
// total from 0.0 as (a + b) + (c + d) per group, the one to three values left
// over one at a time. Every block and interval energy is summed this way, and
// the order fixes the results to the last bit.

#include <cstddef>

#include "gating/group_sum.hpp"

namespace phonalis {

// Forward over p[0] .. p[n - 1].
inline double sumForward(const double* p, std::size_t n) noexcept { return sumInGroupsOfFour(p, p + n); }

// Backward from *last, the newest value, over n values: last[0], last[-1], ...
template <typename It>
inline double sumBackward(It last, std::size_t n) noexcept {
    using Diff = decltype(last - last);
    auto at = [&](std::size_t k) { return *(last - static_cast<Diff>(k)); };
    double total = 0.0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        total += (at(k) + at(k + 1)) + (at(k + 2) + at(k + 3));
    }
    for (; k < n; ++k) {
        total += at(k);
    }
    return total;
}

}  // namespace phonalis
