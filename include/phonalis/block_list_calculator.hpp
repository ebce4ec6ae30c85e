#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <vector>

#include "phonalis/calculator.hpp"
#include "phonalis/export.hpp"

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

// Keeps every block energy in arrival order and answers exactly; memory grows
// with the measurement unless a history limit is set.
class PHONALIS_API BlockListCalculator final : public BS1770Calculator {
public:
    void addBlock(double energy) override;
    void addShortTermBlock(double energy) override;
    bool setMaxHistory(std::size_t ms) override;
    CountAndSum blockCountAndSum() const override;
    CountAndSum loudness(double relativeGate) const override;
    double medianLoudness(double relativeGate) const override;
    double ungatedMedianLoudness() const override;

    // Loudness range in LU of the short-term blocks of all calculators together.
    static double loudnessRangeMultiple(const std::vector<const BlockListCalculator*>& calculators);

    std::uint64_t maxHistoryMs = std::numeric_limits<std::uint64_t>::max();
    std::deque<double> blocks;
    std::uint64_t maxBlocks = std::numeric_limits<std::uint64_t>::max() / 100;
    std::deque<double> shortTermBlocks;
    std::uint64_t maxShortTermBlocks = std::numeric_limits<std::uint64_t>::max() / 100;
};

}  // namespace phonalis
