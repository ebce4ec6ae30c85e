/*
 * Measures several meters as one programme by handing their gating calculators together to a
 * single calculation, so the result comes from the pooled blocks and is no average of the meters'
 * own results. Each function first checks the whole list, then collects borrowed pointers to the
 * calculators, then calls the pooled gate or range. The meters must therefore stay alive and
 * unchanged for the length of the call. Integrated loudness works through the calculators' base
 * class, while the loudness range needs one concrete class throughout.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "gating/gated_loudness.hpp"
#include "meter/impl.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis::detail {

namespace {

// Every entry must be a live meter; checked before anything is read.
void requireLiveMeters(const std::vector<const Meter*>& meters, const char* function) {
    for (std::size_t i = 0; i < meters.size(); ++i) {
        // Null is tested before hasImpl, which needs a reference to the meter. The index in the
        // message counts from 0.
        if (meters[i] == nullptr) {
            throw std::invalid_argument(std::string(function) + ": meter " + std::to_string(i) +
                                        " of the list is null");
        }
        if (!MeterInternals::hasImpl(*meters[i])) {
            throw std::invalid_argument(std::string(function) + ": meter " + std::to_string(i) +
                                        " of the list was moved from");
        }
    }
}

// The meters' calculators viewed as one class; every one must be of it, or
// the pooled range would silently leave some meters out.
template <typename Calculator>
std::vector<const Calculator*> calculatorsOf(const std::vector<const Meter*>& meters, const char* function,
                                             const char* mismatch) {
    requireLiveMeters(meters, function);
    for (const Meter* meter : meters) {
        // The class is tested for the whole list here, which is what makes the unchecked
        // static_cast of the second loop valid.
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

// A one-meter list gives exactly that meter's loudnessGlobal().
double Meter::loudnessGlobalMultiple(const std::vector<const Meter*>& meters) {
    requireLiveMeters(meters, "loudnessGlobalMultiple");
    std::vector<const BS1770Calculator*> calculators;
    calculators.reserve(meters.size());
    for (const Meter* meter : meters) {
        // The base class is enough here, so histogram and block-list meters may be mixed in one
        // list.
        calculators.push_back(meter->impl->calculator.get());
    }
    return gatedLoudness(calculators);
}

// A single meter with a block list makes the call throw std::invalid_argument, even when the
// others use histograms.
double Meter::loudnessRangeMultipleHist(const std::vector<const Meter*>& meters) {
    return HistogramCalculator::loudnessRangeMultiple(calculatorsOf<HistogramCalculator>(
        meters, "loudnessRangeMultipleHist", "loudnessRangeMultipleHist: every meter must use the histogram calculator (Mode::Histogram)"));
}

double Meter::loudnessRangeMultipleBlocks(const std::vector<const Meter*>& meters) {
    return BlockListCalculator::loudnessRangeMultiple(calculatorsOf<BlockListCalculator>(
        meters, "loudnessRangeMultipleBlocks",
        "loudnessRangeMultipleBlocks: every meter must use the block-list calculator (a mode without "
        "Mode::Histogram)"));
}

}  // namespace phonalis::detail
