#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "phonalis/calculator.hpp"
#include "phonalis/export.hpp"

namespace phonalis {

// Centre energies of the 1000 histogram bins of 0.1 LU from -70 LUFS:
// entry i is 10^((-69.95 + 0.1 i + 0.691) / 10). A constant table in
// read-only data, built with the program.
PHONALIS_API extern const std::array<double, 1000> binEnergies;

// Counts blocks in 1000 fixed 0.1 LU bins: constant memory and constant time
// per block, results quantised to the bin centres. Bin 0 also takes every
// energy at or below the absolute gate, bin 999 every energy from +29.9 LUFS.
class PHONALIS_API HistogramCalculator final : public BS1770Calculator {
public:
    static constexpr std::size_t binCount = 1000;
    // Energy of +29.9 LUFS, the lower edge of bin 999.
    static constexpr double topBinThreshold = 1145.7767359171125;
    // Energy of +29.95 LUFS, the centre of bin 999 (binEnergies[999]).
    static constexpr double topBinCentre = 1159.0442052227218;

    void addBlock(double energy) override;
    void addShortTermBlock(double energy) override;
    CountAndSum blockCountAndSum() const override;
    CountAndSum loudness(double relativeGate) const override;
    double medianLoudness(double relativeGate) const override;
    double ungatedMedianLoudness() const override;

    // The bin an energy is counted in; binCount for NaN, which has no bin and
    // is not counted.
    static std::uint64_t binIndex(double energy) noexcept;
    // The first bin whose centre energy is at or above `energy`, 1000 if none.
    static std::uint64_t relative_threshold_index(double energy) noexcept;
    // Loudness range in LU of the short-term blocks of all calculators together.
    static double loudnessRangeMultiple(const std::vector<const HistogramCalculator*>& calculators);
    // The same range with the loudness of its low and high percentiles.
    static LoudnessRangeBounds loudnessRangeWithBounds(const std::vector<const HistogramCalculator*>& calculators);

    // The counts of gating blocks and of short-term blocks per bin.
    const std::array<std::uint64_t, binCount>& blockHistogram() const noexcept { return blockHistogram_; }
    const std::array<std::uint64_t, binCount>& shortTermHistogram() const noexcept { return shortTermHistogram_; }

private:
    friend struct detail::CalculatorAccess;

    std::array<std::uint64_t, binCount> blockHistogram_{};
    std::array<std::uint64_t, binCount> shortTermHistogram_{};
};

}  // namespace phonalis
