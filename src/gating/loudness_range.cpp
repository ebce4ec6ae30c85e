#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "gating/group_sum.hpp"
#include "phonalis/block_list_calculator.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/histogram_calculator.hpp"

namespace phonalis {

namespace {

// Positions of the 10th and 95th percentiles among n ascending values, halves
// rounded away from zero.
struct PercentilePositions {
    std::uint64_t lo;
    std::uint64_t hi;
};

PercentilePositions percentilePositions(std::uint64_t n) {
    const double m = static_cast<double>(n - 1);
    return {static_cast<std::uint64_t>(std::lround(m * 0.1)), static_cast<std::uint64_t>(std::lround(m * 0.95))};
}

// The two loudness values are formed separately and then subtracted. Equal
// percentiles give 0 also when both are infinite (overflowed energies).
double rangeBetween(double low, double high) {
    if (low == high) {
        return 0.0;
    }
    return energyToLoudness(high) - energyToLoudness(low);
}

// The range between the percentile energies `low` and `high`, with their
// loudness as the range itself takes it.
LoudnessRangeBounds boundsBetween(double low, double high) {
    return {rangeBetween(low, high), energyToLoudness(low), energyToLoudness(high)};
}

}  // namespace

// Loudness range over the pooled short-term bins: the mean energy for the
// -20 LU gate is summed calculator by calculator and bin by bin, one term at
// a time, and both percentiles are bin centres.
double HistogramCalculator::loudnessRangeMultiple(const std::vector<const HistogramCalculator*>& calculators) {
    return loudnessRangeWithBounds(calculators).range;
}

LoudnessRangeBounds HistogramCalculator::loudnessRangeWithBounds(
    const std::vector<const HistogramCalculator*>& calculators) {
    std::array<std::uint64_t, binCount> merged{};
    std::uint64_t total = 0;
    double sum = 0.0;
    for (const HistogramCalculator* calculator : calculators) {
        if (calculator == nullptr) {
            continue;
        }
        for (std::size_t i = 0; i < binCount; ++i) {
            const std::uint64_t count = calculator->shortTermHistogram_[i];
            merged[i] += count;
            total += count;
            sum += static_cast<double>(count) * binEnergies[i];
        }
    }
    if (total == 0) {
        return {};
    }
    const double gate = (sum / static_cast<double>(total)) * rangeGateFactor;
    const std::size_t first = relative_threshold_index(gate);
    if (first == binCount) {
        return {};
    }
    std::uint64_t n = 0;
    for (std::size_t i = first; i < binCount; ++i) {
        n += merged[i];
    }
    if (n == 0) {
        return {};
    }
    const auto [lo, hi] = percentilePositions(n);
    std::size_t j = first;
    std::uint64_t running = merged[j];
    while (running <= lo) {
        running += merged[++j];
    }
    std::size_t k = j;
    while (running <= hi) {
        running += merged[++k];
    }
    return boundsBetween(binEnergies[j], binEnergies[k]);
}

// Loudness range over the pooled exact short-term energies, sorted once: the
// sorted order gives the mean (summed in groups of four from the smallest),
// the gate position and both percentiles.
double BlockListCalculator::loudnessRangeMultiple(const std::vector<const BlockListCalculator*>& calculators) {
    return loudnessRangeWithBounds(calculators).range;
}

LoudnessRangeBounds BlockListCalculator::loudnessRangeWithBounds(
    const std::vector<const BlockListCalculator*>& calculators) {
    std::size_t total = 0;
    for (const BlockListCalculator* calculator : calculators) {
        if (calculator != nullptr) {
            total += calculator->shortTermBlocks_.size();
        }
    }
    if (total == 0) {
        return {};
    }
    std::vector<double> energies;
    energies.reserve(total);
    for (const BlockListCalculator* calculator : calculators) {
        if (calculator != nullptr) {
            energies.insert(energies.end(), calculator->shortTermBlocks_.begin(), calculator->shortTermBlocks_.end());
        }
    }
    std::sort(energies.begin(), energies.end());
    const double sum = sumInGroupsOfFour(energies.begin(), energies.end());
    const double gate = (sum / static_cast<double>(total)) * rangeGateFactor;
    const auto passing = std::lower_bound(energies.begin(), energies.end(), gate);
    if (passing == energies.end()) {
        return {};
    }
    const auto [lo, hi] = percentilePositions(static_cast<std::uint64_t>(energies.end() - passing));
    return boundsBetween(passing[static_cast<std::ptrdiff_t>(lo)], passing[static_cast<std::ptrdiff_t>(hi)]);
}

}  // namespace phonalis
