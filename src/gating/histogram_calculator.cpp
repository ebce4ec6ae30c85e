#include "phonalis/histogram_calculator.hpp"

#include <cmath>
#include <limits>

#include "phonalis/energy.hpp"

namespace phonalis {

namespace {

// Position of an energy strictly between the two clamp limits on the 0.1 LU
// scale above -70 LUFS. Evaluated exactly in this order (a division by 0.1,
// not a multiplication by 10) so that energies near a bin edge land in the
// same bin on every build.
double binPosition(double energy) noexcept {
    return (energyToLoudness(energy) + 70.0) / 0.1;
}

}  // namespace

std::uint64_t HistogramCalculator::binIndex(double energy) noexcept {
    if (energy >= topBinThreshold) {
        return 999;
    }
    if (energy <= absoluteGateEnergy) {
        return 0;
    }
    if (std::isnan(energy)) {
        return binCount;
    }
    return static_cast<std::uint64_t>(binPosition(energy));
}

std::uint64_t HistogramCalculator::relative_threshold_index(double energy) noexcept {
    if (energy < absoluteGateEnergy) {
        return 0;
    }
    if (energy >= topBinThreshold) {
        return energy <= topBinCentre ? 999 : binCount;
    }
    if (energy <= absoluteGateEnergy) {
        return 0;
    }
    if (std::isnan(energy)) {
        return binCount;
    }
    const auto j = static_cast<std::uint64_t>(binPosition(energy));
    return energy > binEnergies[j] ? j + 1 : j;
}

void HistogramCalculator::addBlock(double energy) {
    const std::uint64_t bin = binIndex(energy);
    if (bin < binCount) {
        ++blockHistogram_[bin];
    }
}

void HistogramCalculator::addShortTermBlock(double energy) {
    const std::uint64_t bin = binIndex(energy);
    if (bin < binCount) {
        ++shortTermHistogram_[bin];
    }
}

CountAndSum HistogramCalculator::blockCountAndSum() const {
    CountAndSum result;
    for (std::size_t i = 0; i < binCount; i += 4) {
        result.count += blockHistogram_[i] + blockHistogram_[i + 1] + blockHistogram_[i + 2] + blockHistogram_[i + 3];
        const double a = static_cast<double>(blockHistogram_[i]) * binEnergies[i];
        const double b = static_cast<double>(blockHistogram_[i + 1]) * binEnergies[i + 1];
        const double c = static_cast<double>(blockHistogram_[i + 2]) * binEnergies[i + 2];
        const double d = static_cast<double>(blockHistogram_[i + 3]) * binEnergies[i + 3];
        result.sum = result.sum + ((a + b) + (c + d));
    }
    return result;
}

CountAndSum HistogramCalculator::loudness(double relativeGate) const {
    CountAndSum result;
    for (std::size_t i = relative_threshold_index(relativeGate); i < binCount; ++i) {
        result.count += blockHistogram_[i];
        result.sum += static_cast<double>(blockHistogram_[i]) * binEnergies[i];
    }
    return result;
}

double HistogramCalculator::medianLoudness(double relativeGate) const {
    const std::size_t first = relative_threshold_index(relativeGate);
    std::uint64_t n = 0;
    for (std::size_t i = first; i < binCount; ++i) {
        n += blockHistogram_[i];
    }
    if (n == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    // Positions 0 to n - 1 in ascending order, a bin's blocks adjacent: the
    // median is position h (odd n) or the mean of positions h - 1 and h.
    const std::uint64_t h = n / 2;
    std::size_t j = first;
    std::uint64_t running = blockHistogram_[j];
    if (n % 2 == 1) {
        while (running <= h) {
            running += blockHistogram_[++j];
        }
        return binEnergies[j];
    }
    while (running < h) {
        running += blockHistogram_[++j];
    }
    if (running > h) {
        return binEnergies[j];
    }
    std::size_t k = j + 1;
    while (blockHistogram_[k] == 0) {
        ++k;
    }
    return (binEnergies[j] + binEnergies[k]) * 0.5;
}

double HistogramCalculator::ungatedMedianLoudness() const {
    return medianLoudness(absoluteGateEnergy);
}

}  // namespace phonalis
