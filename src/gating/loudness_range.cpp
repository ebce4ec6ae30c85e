#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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
    return (std::log10(high) * 10 - 0.691) - (std::log10(low) * 10 - 0.691);
}

}  // namespace

// Loudness range over the pooled short-term bins: the mean energy for the
// -20 LU gate is summed calculator by calculator and bin by bin, one term at
// a time, and both percentiles are bin centres.
double HistogramCalculator::loudnessRangeMultiple(const std::vector<const HistogramCalculator*>& calculators) {
    std::array<std::uint64_t, binCount> merged{};
    std::uint64_t total = 0;
    double sum = 0.0;
    for (const HistogramCalculator* calculator : calculators) {
        if (calculator == nullptr) {
            continue;
        }
        for (std::size_t i = 0; i < binCount; ++i) {
            const std::uint64_t count = calculator->shortTermHistogram[i];
            merged[i] += count;
            total += count;
            sum += static_cast<double>(count) * binEnergies[i];
        }
    }
    if (total == 0) {
        return 0.0;
    }
    const double gate = (sum / static_cast<double>(total)) * rangeGateFactor;
    const std::size_t first = relative_threshold_index(gate);
    if (first == binCount) {
        return 0.0;
    }
    std::uint64_t n = 0;
    for (std::size_t i = first; i < binCount; ++i) {
        n += merged[i];
    }
    if (n == 0) {
        return 0.0;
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
    return rangeBetween(binEnergies[j], binEnergies[k]);
}

// Loudness range over the pooled exact short-term energies, sorted once: the
// sorted order gives the mean (summed in groups of four from the smallest),
// the gate position and both percentiles.
double BlockListCalculator::loudnessRangeMultiple(const std::vector<const BlockListCalculator*>& calculators) {
    std::size_t total = 0;
    for (const BlockListCalculator* calculator : calculators) {
        if (calculator != nullptr) {
            total += calculator->shortTermBlocks.size();
        }
    }
    if (total == 0) {
        return 0.0;
    }
    std::vector<double> energies;
    energies.reserve(total);
    for (const BlockListCalculator* calculator : calculators) {
        if (calculator != nullptr) {
            energies.insert(energies.end(), calculator->shortTermBlocks.begin(), calculator->shortTermBlocks.end());
        }
    }
    std::sort(energies.begin(), energies.end());
    const double sum = sumInGroupsOfFour(energies.begin(), energies.end());
    const double gate = (sum / static_cast<double>(total)) * rangeGateFactor;
    const auto passing = std::lower_bound(energies.begin(), energies.end(), gate);
    if (passing == energies.end()) {
        return 0.0;
    }
    const auto [lo, hi] = percentilePositions(static_cast<std::uint64_t>(energies.end() - passing));
    return rangeBetween(passing[static_cast<std::ptrdiff_t>(lo)], passing[static_cast<std::ptrdiff_t>(hi)]);
}

}  // namespace phonalis
