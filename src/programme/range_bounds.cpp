/*
 * Finds the loudness range and its bounds for one or several meters that share a calculator type.
 * Meters are first reduced to their calculators, then the flag picks the concrete type, and each
 * pointer is downcast to it before that type's static function gets the whole list.
 */
#include "programme/range_bounds.hpp"

#include <stdexcept>

#include "meter/ring_view.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::detail {

namespace {

template <typename Calculator>
LoudnessRangeBounds boundsOf(const std::vector<const BS1770Calculator*>& all) {
    std::vector<const Calculator*> calculators;
    calculators.reserve(all.size());
    for (const BS1770Calculator* one : all) {
        // The cast yields null for a calculator of another type, so a mixed list throws before a
        // range is computed.
        const auto* calculator = dynamic_cast<const Calculator*>(one);
        if (calculator == nullptr) {
            throw std::invalid_argument(
                "loudness range of several programmes: every one must use the same calculator (all histogram or "
                "all block lists)");
        }
        calculators.push_back(calculator);
    }
    return Calculator::loudnessRangeWithBounds(calculators);
}

}  // namespace

LoudnessRangeBounds rangeBounds(const std::vector<const BS1770Calculator*>& calculators, bool histogram) {
    return histogram ? boundsOf<HistogramCalculator>(calculators) : boundsOf<BlockListCalculator>(calculators);
}

LoudnessRangeBounds rangeBounds(const std::vector<const Meter*>& meters, bool histogram) {
    std::vector<const BS1770Calculator*> calculators;
    calculators.reserve(meters.size());
    for (const Meter* meter : meters) {
        calculators.push_back(&gatingCalculator(*meter));
    }
    return rangeBounds(calculators, histogram);
}

}  // namespace phonalis::detail
