/*
 * Checks a loudness histogram of 1000 bins, each 0.1 LU wide and represented by the energy at its
 * centre. Blocks go through binIndex into one of two histograms, gating or short-term, and the
 * queries see only counts and centres, not the energies that were added. A gate is turned into the
 * first bin that passes by relative_threshold_index; count, sum and median then cover the bins
 * from there up. Because results are built from table entries, most tests compare doubles exactly,
 * and the table itself is tested first since the others rest on it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <phonalis/energy.hpp>
#include <phonalis/histogram_calculator.hpp>

#include "support/signals.hpp"

namespace {

using phonalis::absoluteGateEnergy;
using phonalis::binEnergies;
using phonalis::HistogramCalculator;

using phonalis::test::inf;

// The next double up, to test a limit at the smallest possible distance from it.
double above(double x) {
    return std::nextafter(x, inf);
}

double below(double x) {
    return std::nextafter(x, -inf);
}

// Adds one block per listed bin, so a repeated index raises that bin's count. It relies on each
// centre falling in its own bin, and the indexes must stay below 1000 because the table access is
// meant to be in range.
HistogramCalculator withBlocksInBins(const std::vector<std::size_t>& bins) {
    HistogramCalculator calculator;
    for (const std::size_t bin : bins) {
        calculator.addBlock(binEnergies[bin]);
    }
    return calculator;
}

TEST(BinEnergies, EndsAreTheFixedConstants) {
    EXPECT_EQ(binEnergies[0], 1.1860418129480229e-07);
    EXPECT_EQ(binEnergies[999], HistogramCalculator::topBinCentre);
    EXPECT_EQ(binEnergies[999], 1159.0442052227218);
}

TEST(BinEnergies, RisesStrictlyAndEachEntryFallsInItsOwnBin) {
    for (std::size_t i = 0; i < 1000; ++i) {
        // withBlocksInBins depends on this, and the search for a gate's first bin depends on the
        // strict rise checked below.
        EXPECT_EQ(HistogramCalculator::binIndex(binEnergies[i]), i) << "entry " << i;
        if (i > 0) {
            EXPECT_LT(binEnergies[i - 1], binEnergies[i]) << "entry " << i;
        }
    }
}

TEST(BinEnergies, AgreeWithTheBinCentreLoudness) {
    for (std::size_t i = 0; i < 1000; ++i) {
        // Bin i is centred on -69.95 + 0.1 i LUFS, and energy is 10^((loudness + 0.691) / 10). For
        // i = 999 that is 29.95 LUFS, or about 1159.04.
        const long double exact = std::pow(10.0L, (-69.95L + 0.1L * i + 0.691L) / 10.0L);
        // Compares the ratio, not the difference, because the entries run from about 1e-7 to 1e3
        // and one absolute tolerance could not suit both ends.
        EXPECT_NEAR(binEnergies[i] / static_cast<double>(exact), 1.0, 3e-15) << "entry " << i;
    }
}

struct BinCase {
    double energy;
    std::uint64_t bin;
};

class BinIndex : public testing::TestWithParam<BinCase> {};

// Both histograms must follow the same rule as binIndex, so each energy is added to both.
TEST_P(BinIndex, FollowsTheBinRule) {
    const BinCase c = GetParam();
    EXPECT_EQ(HistogramCalculator::binIndex(c.energy), c.bin);
    HistogramCalculator calculator;
    calculator.addBlock(c.energy);
    calculator.addShortTermBlock(c.energy);
    EXPECT_EQ(calculator.blockHistogram()[c.bin], 1u);
    EXPECT_EQ(calculator.shortTermHistogram()[c.bin], 1u);
}

// Bin 470 begins at -70 + 470 * 0.1 = -23.0 LUFS, which belongs to it. Energies under the range,
// zero included, are held in bin 0, and those over it, infinity included, in bin 999.
INSTANTIATE_TEST_SUITE_P(Edges, BinIndex,
                         testing::Values(BinCase{0.005876246425275584, 470},  // -23.0 LUFS
                                         BinCase{1.199775529871384e-07, 0},   // -69.9 LUFS, v just below 1
                                         BinCase{absoluteGateEnergy, 0},
                                         BinCase{below(absoluteGateEnergy), 0},
                                         BinCase{above(absoluteGateEnergy), 0},
                                         BinCase{1e-30, 0},
                                         BinCase{0.0, 0},
                                         BinCase{HistogramCalculator::topBinThreshold, 999},
                                         BinCase{HistogramCalculator::topBinCentre, 999},
                                         BinCase{1e300, 999},
                                         BinCase{inf, 999}));

TEST(HistogramCalculator, IgnoresNaN) {
    HistogramCalculator calculator;
    calculator.addBlock(std::nan(""));
    calculator.addShortTermBlock(std::nan(""));
    EXPECT_EQ(calculator.blockCountAndSum().count, 0u);
    // The short-term side is checked through its bins: all 1000 must still be zero.
    EXPECT_EQ(std::count(calculator.shortTermHistogram().begin(), calculator.shortTermHistogram().end(), 0u), 1000);
}

// The result is the first bin whose centre is not below the gate. It runs from 0 to 1000, and
// 1000, one past the table, means that no bin passes.
TEST(RelativeThresholdIndex, AtAndJustAboveEveryEntry) {
    for (std::size_t k = 0; k < 1000; ++k) {
        EXPECT_EQ(HistogramCalculator::relative_threshold_index(binEnergies[k]), k);
        EXPECT_EQ(HistogramCalculator::relative_threshold_index(above(binEnergies[k])), k + 1);
        EXPECT_EQ(HistogramCalculator::relative_threshold_index(below(binEnergies[k])), k);
    }
}

TEST(RelativeThresholdIndex, IsALowerBoundOverTheTable) {
    // A sweep in steps of 0.0037 LU crosses every bin edge and centre region.
    for (double loudness = -75.0; loudness < 31.0; loudness += 0.0037) {
        // The sweep runs past both ends of the table, so the results 0 and 1000 occur as well.
        const double energy = std::pow(10.0, (loudness + 0.691) / 10.0);
        const auto expected = static_cast<std::uint64_t>(
            std::lower_bound(binEnergies.begin(), binEnergies.end(), energy) - binEnergies.begin());
        EXPECT_EQ(HistogramCalculator::relative_threshold_index(energy), expected) << energy;
    }
}

TEST(RelativeThresholdIndex, Limits) {
    EXPECT_EQ(HistogramCalculator::relative_threshold_index(0.0), 0u);
    EXPECT_EQ(HistogramCalculator::relative_threshold_index(absoluteGateEnergy), 0u);
    // The lower edge of the top bin lies above centre 998 but not above centre 999, hence 999.
    EXPECT_EQ(HistogramCalculator::relative_threshold_index(HistogramCalculator::topBinThreshold), 999u);
    EXPECT_EQ(HistogramCalculator::relative_threshold_index(above(HistogramCalculator::topBinCentre)), 1000u);
    EXPECT_EQ(HistogramCalculator::relative_threshold_index(inf), 1000u);
}

TEST(HistogramCalculator, EmptyGivesNothing) {
    HistogramCalculator calculator;
    for (const double gate : {0.0, absoluteGateEnergy, 1.0, inf}) {
        EXPECT_EQ(calculator.loudness(gate).count, 0u);
        EXPECT_EQ(calculator.loudness(gate).sum, 0.0);
        // An empty selection has a median of -inf, not zero or NaN, while its count and sum are
        // plain zeros.
        EXPECT_EQ(calculator.medianLoudness(gate), -inf);
    }
    EXPECT_EQ(calculator.blockCountAndSum().count, 0u);
    EXPECT_EQ(calculator.blockCountAndSum().sum, 0.0);
    EXPECT_EQ(calculator.ungatedMedianLoudness(), -inf);
}

TEST(HistogramCalculator, HasNoHistoryLimit) {
    HistogramCalculator calculator = withBlocksInBins({100, 200, 300});
    phonalis::BS1770Calculator& base = calculator;
    // The limit is refused with false, even for 0, and the blocks already added stay.
    EXPECT_FALSE(base.setMaxHistory(400));
    EXPECT_FALSE(base.setMaxHistory(0));
    EXPECT_EQ(base.blockCountAndSum().count, 3u);
    EXPECT_EQ(base.ungatedMedianLoudness(), binEnergies[200]);
}

// Floating-point addition depends on its order, so the exact comparison holds only while the
// expected sum is grouped as the calculator groups it: (a + b) + (c + d) for four bins, then added
// to the total.
TEST(HistogramCalculator, CountAndSumUseBinCentresInGroupsOfFour) {
    const std::vector<std::size_t> bins = {0, 1, 2, 3, 3, 5, 470, 470, 998, 999};
    HistogramCalculator calculator = withBlocksInBins(bins);
    // Joins the block already in bin 999, which is why that centre counts twice below, and makes
    // the count 10 + 1 = 11.
    calculator.addBlock(1e9);  // counted as the top centre
    calculator.addShortTermBlock(1.0);
    double expected = 0.0;
    expected = expected + ((binEnergies[0] + binEnergies[1]) + (binEnergies[2] + 2.0 * binEnergies[3]));
    expected = expected + ((0.0 + binEnergies[5]) + (0.0 + 0.0));
    // Bin 470 is 4 * 117 + 2, so it takes the third place in its group. Groups of empty bins are
    // left out, since adding zero changes nothing.
    expected = expected + ((0.0 + 0.0) + (2.0 * binEnergies[470] + 0.0));
    expected = expected + ((0.0 + 0.0) + (binEnergies[998] + 2.0 * binEnergies[999]));
    const phonalis::CountAndSum result = calculator.blockCountAndSum();
    EXPECT_EQ(result.count, 11u);
    EXPECT_EQ(result.sum, expected);
}

TEST(HistogramCalculator, GatePassesBinsWhoseCentreIsAtOrAboveIt) {
    const HistogramCalculator calculator = withBlocksInBins({10, 10, 20, 20, 20});
    const phonalis::CountAndSum all = calculator.loudness(absoluteGateEnergy);
    EXPECT_EQ(all.count, 5u);
    EXPECT_EQ(all.sum, 2.0 * binEnergies[10] + 3.0 * binEnergies[20]);

    // Centre 15 lies between the two filled bins, so the two blocks in bin 10 drop out and three
    // remain.
    const phonalis::CountAndSum loud = calculator.loudness(binEnergies[15]);
    EXPECT_EQ(loud.count, 3u);
    EXPECT_EQ(loud.sum, 3.0 * binEnergies[20]);
    EXPECT_EQ(calculator.loudness(binEnergies[20]).count, 3u);

    // A gate equal to the centre lets the bin pass; the next double up shuts out the whole bin.
    EXPECT_EQ(calculator.loudness(above(binEnergies[20])).count, 0u);
    EXPECT_EQ(calculator.loudness(above(binEnergies[20])).sum, 0.0);
    EXPECT_EQ(calculator.medianLoudness(above(binEnergies[20])), -inf);
    // Here the first passing bin is 1000, so the median must give -inf without reading the table.
    EXPECT_EQ(calculator.medianLoudness(above(HistogramCalculator::topBinCentre)), -inf);
}

struct MedianCase {
    std::vector<std::size_t> bins;
    double expected;
};

class HistogramMedian : public testing::TestWithParam<MedianCase> {};

// The absolute gate lets every bin pass, so the gated and the ungated median must agree.
TEST_P(HistogramMedian, WalksTheBins) {
    const MedianCase& c = GetParam();
    const HistogramCalculator calculator = withBlocksInBins(c.bins);
    EXPECT_EQ(calculator.ungatedMedianLoudness(), c.expected);
    EXPECT_EQ(calculator.medianLoudness(absoluteGateEnergy), c.expected);
}

// An even count averages the two middle energies, not their loudness. In {100, 100, 100, 300} the
// second and third blocks both lie in bin 100, so no average shows; {999, 0} shows that the order
// of adding does not matter.
INSTANTIATE_TEST_SUITE_P(
    Examples, HistogramMedian,
    testing::Values(MedianCase{{100}, binEnergies[100]},
                    MedianCase{{100, 300}, (binEnergies[100] + binEnergies[300]) * 0.5},
                    MedianCase{{100, 200, 300}, binEnergies[200]},
                    MedianCase{{100, 100, 300}, binEnergies[100]},
                    MedianCase{{100, 300, 300}, binEnergies[300]},
                    MedianCase{{100, 100, 100, 300}, binEnergies[100]},
                    MedianCase{{100, 100, 300, 300}, (binEnergies[100] + binEnergies[300]) * 0.5},
                    MedianCase{{999, 0}, (binEnergies[0] + binEnergies[999]) * 0.5},
                    MedianCase{{0, 0, 5, 999, 999}, binEnergies[5]}));

TEST(HistogramCalculator, GatedMedianCountsOnlyPassingBins) {
    const HistogramCalculator one = withBlocksInBins({250});
    EXPECT_EQ(one.medianLoudness(binEnergies[250]), binEnergies[250]);
    EXPECT_EQ(one.medianLoudness(binEnergies[3]), binEnergies[250]);
    EXPECT_EQ(one.medianLoudness(above(binEnergies[250])), -inf);

    const HistogramCalculator several = withBlocksInBins({100, 200, 300, 400});
    // Bins 200, 300 and 400 pass, so the middle one is 300. Just above centre 200 only two are
    // left, and their mean is expected.
    EXPECT_EQ(several.medianLoudness(binEnergies[150]), binEnergies[300]);
    EXPECT_EQ(several.medianLoudness(binEnergies[200]), binEnergies[300]);
    EXPECT_EQ(several.medianLoudness(above(binEnergies[200])), (binEnergies[300] + binEnergies[400]) * 0.5);
}

// Were the ten short-term blocks counted, the count would be 12 and the median would move to bin
// 900.
TEST(HistogramCalculator, ShortTermBlocksLeaveGatingQueriesAlone) {
    HistogramCalculator calculator = withBlocksInBins({100, 200});
    for (int i = 0; i < 10; ++i) {
        calculator.addShortTermBlock(binEnergies[900]);
    }
    EXPECT_EQ(calculator.blockCountAndSum().count, 2u);
    EXPECT_EQ(calculator.loudness(binEnergies[150]).count, 1u);
    EXPECT_EQ(calculator.ungatedMedianLoudness(), (binEnergies[100] + binEnergies[200]) * 0.5);
}

}  // namespace
