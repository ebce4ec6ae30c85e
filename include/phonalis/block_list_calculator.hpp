#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <vector>

#include "phonalis/calculator.hpp"
#include "phonalis/export.hpp"

namespace phonalis {

// Median of a random-access range of doubles (the calculator passes a vector),
// reordering it in place by selection (linear on average): the middle value
// for an odd count, the mean of the two middle values for an even one. Fewer
// than two values give minus infinity (a single value is not looked at): the
// block list's medians answer only from two blocks on.
template <typename Range>
double medianInPlace(Range&& range) {
    const auto first = std::begin(range);
    const auto n = static_cast<std::size_t>(std::distance(first, std::end(range)));
    if (n <= 1) {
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
    // The same range with the loudness of its low and high percentiles.
    static LoudnessRangeBounds loudnessRangeWithBounds(const std::vector<const BlockListCalculator*>& calculators);

    // The history limit last set (ms), the gating-block and short-term energies
    // kept, oldest first, and the most of each kept.
    std::uint64_t maxHistoryMs() const noexcept { return maxHistoryMs_; }
    const std::deque<double>& blocks() const noexcept { return blocks_; }
    std::uint64_t maxBlocks() const noexcept { return maxBlocks_; }
    const std::deque<double>& shortTermBlocks() const noexcept { return shortTermBlocks_; }
    std::uint64_t maxShortTermBlocks() const noexcept { return maxShortTermBlocks_; }

private:
    friend struct detail::CalculatorAccess;

    std::uint64_t maxHistoryMs_ = std::numeric_limits<std::uint64_t>::max();
    std::deque<double> blocks_;
    std::uint64_t maxBlocks_ = std::numeric_limits<std::uint64_t>::max() / 100;
    std::deque<double> shortTermBlocks_;
    std::uint64_t maxShortTermBlocks_ = std::numeric_limits<std::uint64_t>::max() / 100;
};

}  // namespace phonalis
