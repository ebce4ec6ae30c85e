#pragma once

// Write access to the calculators' fields, for the library's own code that
// restores a calculator from a saved state or merges several into one, and
// for its tests. Users read the fields through the calculators' accessors.

#include <array>
#include <cstdint>
#include <deque>

#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::detail {

struct CalculatorAccess {
    using Histogram = std::array<std::uint64_t, HistogramCalculator::binCount>;

    static Histogram& blockHistogram(HistogramCalculator& c) noexcept { return c.blockHistogram_; }
    static Histogram& shortTermHistogram(HistogramCalculator& c) noexcept { return c.shortTermHistogram_; }
    static std::deque<double>& blocks(BlockListCalculator& c) noexcept { return c.blocks_; }
    static std::deque<double>& shortTermBlocks(BlockListCalculator& c) noexcept { return c.shortTermBlocks_; }
};

}  // namespace phonalis::detail
