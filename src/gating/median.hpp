#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <limits>

namespace phonalis {

// Median of a random-access range of doubles, reordering it in place by
// selection (linear on average). The median of one value is that value; an
// empty range has none and gives minus infinity.
template <typename Range>
double medianInPlace(Range&& range) {
    const auto first = std::begin(range);
    const auto n = static_cast<std::size_t>(std::distance(first, std::end(range)));
    if (n == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    const std::size_t m = n / 2;
    const auto mid = first + static_cast<std::ptrdiff_t>(m);
    std::nth_element(first, mid, std::end(range));
    if (n % 2 == 1) {
        return *mid;
    }
    const double below = *std::max_element(first, mid);
    return (*mid + below) * 0.5;
}

}  // namespace phonalis
