#include "programme/range_bounds.hpp"

#include <stdexcept>

#include "meter/impl.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::detail {

namespace {

template <typename Calculator>
LoudnessRangeBounds boundsOf(const std::vector<const Meter*>& meters) {
    std::vector<const Calculator*> calculators;
    calculators.reserve(meters.size());
    for (const Meter* meter : meters) {
        const auto* calculator = dynamic_cast<const Calculator*>(MeterInternals::impl(*meter).calculator.get());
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

LoudnessRangeBounds rangeBounds(const std::vector<const Meter*>& meters, bool histogram) {
    return histogram ? boundsOf<HistogramCalculator>(meters) : boundsOf<BlockListCalculator>(meters);
}

}  // namespace phonalis::detail
