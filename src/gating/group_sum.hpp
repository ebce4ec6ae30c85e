#pragma once

#include <iterator>

namespace phonalis {

// Sum of a run of doubles taken four at a time, ((a + b) + (c + d)) added to a
// running total from 0.0, the one to three values left over added one by one.
// The grouping fixes the result to the last bit.
template <typename Iterator>
double sumInGroupsOfFour(Iterator first, Iterator last) noexcept {
    double total = 0.0;
    auto remaining = std::distance(first, last);
    for (; remaining >= 4; remaining -= 4) {
        const double a = *first++;
        const double b = *first++;
        const double c = *first++;
        const double d = *first++;
        total = total + ((a + b) + (c + d));
    }
    for (; first != last; ++first) {
        total = total + *first;
    }
    return total;
}

}  // namespace phonalis
