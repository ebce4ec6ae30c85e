#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "meter/impl.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::detail {

namespace {

// The meters' calculators viewed as one class; every one must be of it, or
// the pooled range would silently leave some meters out.
template <typename Calculator>
std::vector<const Calculator*> calculatorsOf(const std::vector<const Meter*>& meters, const char* mismatch) {
    for (const Meter* meter : meters) {
        if (dynamic_cast<const Calculator*>(MeterInternals::impl(*meter).calculator.get()) == nullptr) {
            throw std::invalid_argument(mismatch);
        }
    }
    std::vector<const Calculator*> calculators;
    calculators.reserve(meters.size());
    for (const Meter* meter : meters) {
        calculators.push_back(static_cast<const Calculator*>(MeterInternals::impl(*meter).calculator.get()));
    }
    return calculators;
}

}  // namespace

// One relative gate from the blocks of all meters together; sums run in list
// order, so a one-meter list gives exactly that meter's loudnessGlobal().
double Meter::loudnessGlobalMultiple(const std::vector<const Meter*>& meters) {
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    if (meters.empty()) {
        return minusInfinity;
    }
    CountAndSum all;
    for (const Meter* meter : meters) {
        const CountAndSum part = meter->impl->calculator->blockCountAndSum();
        all.count += part.count;
        all.sum += part.sum;
    }
    if (all.count == 0) {
        return minusInfinity;
    }
    const double relativeGate = (all.sum / static_cast<double>(all.count)) * relativeGateFactor;
    CountAndSum gated;
    for (const Meter* meter : meters) {
        const CountAndSum part = meter->impl->calculator->loudness(relativeGate);
        gated.count += part.count;
        gated.sum += part.sum;
    }
    if (gated.count == 0) {
        return minusInfinity;
    }
    return 10.0 * std::log10(gated.sum / static_cast<double>(gated.count)) - 0.691;
}

double Meter::loudnessRangeMultipleHist(const std::vector<const Meter*>& meters) {
    return HistogramCalculator::loudnessRangeMultiple(calculatorsOf<HistogramCalculator>(
        meters, "loudnessRangeMultipleHist: every meter must use the histogram calculator (Mode::Histogram)"));
}

double Meter::loudnessRangeMultipleBlocks(const std::vector<const Meter*>& meters) {
    return BlockListCalculator::loudnessRangeMultiple(calculatorsOf<BlockListCalculator>(
        meters,
        "loudnessRangeMultipleBlocks: every meter must use the block-list calculator (a mode without "
        "Mode::Histogram)"));
}

}  // namespace phonalis::detail
