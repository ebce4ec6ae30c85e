/*
 * Tests the loudness range as two calculators compute it, one keeping a histogram and one a list
 * of blocks. Most tests are typed and run once for each calculator: they turn loudness levels into
 * energies, add these as short-term blocks and ask the static functions for the range over one or
 * more calculators. The expected values follow from gating the pooled blocks, sorting them and
 * taking the 10 % and 95 % positions. The last two tests pin down what the histogram's bins of 0.1
 * LU do to the result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <phonalis/block_list_calculator.hpp>
#include <phonalis/histogram_calculator.hpp>

namespace {

using phonalis::BlockListCalculator;
using phonalis::HistogramCalculator;

// The inverse of loudness = -0.691 + 10 log10(energy), so a test can state its blocks in LUFS. For
// -23 LUFS the energy is about 0.00588.
double energyOf(double lufs) {
    return std::pow(10.0, (lufs + 0.691) / 10.0);
}

// Both ends are included: -30 to -11 gives 20 values. Whole numbers add up exactly in floating
// point, so the last one is not lost to rounding.
std::vector<double> loudnessSteps(double from, double to) {
    std::vector<double> values;
    for (double l = from; l <= to; l += 1.0) {
        values.push_back(l);
    }
    return values;
}

// The helpers are static members of a class template, so the typed tests have to reach them
// through this->; without it the names would not be looked up in the dependent base.
template <typename Calculator>
class LoudnessRange : public testing::Test {
protected:
    static double range(const std::vector<const Calculator*>& calculators) {
        return Calculator::loudnessRangeMultiple(calculators);
    }

    static Calculator withShortTerm(const std::vector<double>& lufs) {
        Calculator calculator;
        for (const double l : lufs) {
            calculator.addShortTermBlock(energyOf(l));
        }
        return calculator;
    }

    static double rangeOf(const std::vector<double>& lufs) {
        const Calculator calculator = withShortTerm(lufs);
        return range({&calculator});
    }
};

using CalculatorKinds = testing::Types<HistogramCalculator, BlockListCalculator>;
TYPED_TEST_SUITE(LoudnessRange, CalculatorKinds);

TYPED_TEST(LoudnessRange, NothingToMeasureGivesZero) {
    EXPECT_EQ(this->range({}), 0.0);
    // A gating block feeds the integrated loudness, not the range, so a calculator holding nothing
    // else counts as empty here. A null pointer in the list is skipped.
    TypeParam onlyGatingBlocks;
    onlyGatingBlocks.addBlock(energyOf(-20.0));
    const TypeParam empty;
    EXPECT_EQ(this->range({&empty}), 0.0);
    EXPECT_EQ(this->range({&onlyGatingBlocks, &empty}), 0.0);
    EXPECT_EQ(this->range({nullptr}), 0.0);
}

TYPED_TEST(LoudnessRange, OneEnergyGivesZero) {
    EXPECT_EQ(this->rangeOf({-23.0}), 0.0);
    EXPECT_EQ(this->rangeOf(std::vector<double>(50, -18.0)), 0.0);
}

TYPED_TEST(LoudnessRange, TwentyOneLuStepsGiveSixteen) {
    // All twenty pass the gate near -37.2 LUFS; positions 2 and 18.
    EXPECT_NEAR(this->rangeOf(loudnessSteps(-30.0, -11.0)), 16.0, 1e-14);
}

TYPED_TEST(LoudnessRange, QuietBlocksBelowTheGateDoNotCount) {
    // The mean energy lies near -23 LUFS and the relative gate 20 LU lower, near -43, which drops
    // the ten blocks at -60. If they counted, positions 2 and 18 of twenty would give a range of
    // 40.
    std::vector<double> lufs(10, -60.0);
    lufs.insert(lufs.end(), 10, -20.0);
    EXPECT_EQ(this->rangeOf(lufs), 0.0);
}

TYPED_TEST(LoudnessRange, SplittingOverCalculatorsChangesNothing) {
    const std::vector<double> all = loudnessSteps(-30.0, -11.0);
    std::vector<double> even;
    std::vector<double> odd;
    // Alternate levels go to each calculator, so neither half has the percentiles of the whole.
    // The range must come from the pooled blocks, whatever the order of the calculators.
    for (std::size_t i = 0; i < all.size(); ++i) {
        (i % 2 == 0 ? even : odd).push_back(all[i]);
    }
    const TypeParam whole = this->withShortTerm(all);
    const TypeParam first = this->withShortTerm(even);
    const TypeParam second = this->withShortTerm(odd);
    const TypeParam empty;
    const double expected = this->range({&whole});
    EXPECT_EQ(this->range({&first, &second}), expected);
    EXPECT_EQ(this->range({&second, &empty, &first}), expected);
    EXPECT_EQ(this->range({nullptr, &first, nullptr, &second}), expected);
}

struct PercentileCase {
    std::vector<double> lufs;
    double expected;
};

// All levels in these cases lie above their gate, so the positions can be counted over the full
// list.
const std::vector<PercentileCase>& percentileCases() {
    static const std::vector<PercentileCase> cases = {
        {{-30.0, -20.0}, 10.0},                  // 2 blocks: positions 0 and 1
        {loudnessSteps(-25.0, -20.0), 4.0},      // 6 blocks: 1 and 5, 0.5 rounds up
        {loudnessSteps(-30.0, -21.0), 8.0},      // 10 blocks: 1 and 9
        {loudnessSteps(-30.0, -20.0), 9.0},      // 11 blocks: 1 and 10, 9.5 rounds up
        {loudnessSteps(-35.0, -20.0), 12.0},     // 16 blocks: 2 and 14
        {loudnessSteps(-40.0, -20.0), 17.0},     // 21 blocks: 2 and 19
    };
    return cases;
}

TYPED_TEST(LoudnessRange, PercentilePositions) {
    for (const PercentileCase& c : percentileCases()) {
        EXPECT_NEAR(this->rangeOf(c.lufs), c.expected, 1e-12) << c.lufs.size() << " blocks";
    }
}

// The bounds are the loudness at the two percentile positions, and the range
// beside them is loudnessRangeMultiple's to the last bit.
TYPED_TEST(LoudnessRange, BoundsBesideTheRange) {
    // The histogram reports the centre of a bin 0.1 LU wide, up to 0.05 from the level added, and
    // the last 0.001 allows for rounding. The range is still held to 1e-12 in the test above,
    // because whole-number levels all sit at the same offset from their centres and it cancels.
    const double tolerance = std::is_same_v<TypeParam, HistogramCalculator> ? 0.051 : 1e-12;
    for (const PercentileCase& c : percentileCases()) {
        const TypeParam calculator = this->withShortTerm(c.lufs);
        const phonalis::LoudnessRangeBounds b = TypeParam::loudnessRangeWithBounds({&calculator});
        const double range = TypeParam::loudnessRangeMultiple({&calculator});
        // Compared as bytes, which is stricter than == in telling 0.0 from -0.0.
        EXPECT_EQ(std::memcmp(&b.range, &range, sizeof range), 0) << c.lufs.size() << " blocks";
        EXPECT_EQ(b.range, b.high - b.low);
        std::vector<double> sorted = c.lufs;
        std::sort(sorted.begin(), sorted.end());
        const double last = static_cast<double>(sorted.size() - 1);
        // lround takes halves away from zero. With 16 blocks the last index is 15, so the low
        // position is 1.5, rounded to 2, and the high one 14.25, rounded to 14.
        EXPECT_NEAR(b.low, sorted[static_cast<std::size_t>(std::lround(last * 0.1))], tolerance);
        EXPECT_NEAR(b.high, sorted[static_cast<std::size_t>(std::lround(last * 0.95))], tolerance);
    }
    const TypeParam empty;
    const phonalis::LoudnessRangeBounds none = TypeParam::loudnessRangeWithBounds({&empty});
    // With no blocks the range is set to zero and not taken as high minus low, since the
    // difference of two equal infinities is NaN.
    EXPECT_EQ(none.range, 0.0);
    EXPECT_EQ(none.low, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.high, -std::numeric_limits<double>::infinity());
    // One level: both bounds are it, the range 0.
    const TypeParam steady = this->withShortTerm({-23.0, -23.0, -23.0});
    const phonalis::LoudnessRangeBounds one = TypeParam::loudnessRangeWithBounds({&steady});
    EXPECT_EQ(one.range, 0.0);
    EXPECT_EQ(one.low, one.high);
    EXPECT_NEAR(one.low, -23.0, tolerance);
}

TEST(HistogramLoudnessRange, IsAMultipleOfATenthLu) {
    HistogramCalculator calculator;
    for (int i = 0; i < 500; ++i) {
        // Levels 0.037 LU apart, from -40 to about -21.5 LUFS, fall at varying places within the
        // bins, so a result in whole tenths must come from the bin centres.
        calculator.addShortTermBlock(energyOf(-40.0 + 0.037 * i));
    }
    const double range = HistogramCalculator::loudnessRangeMultiple({&calculator});
    EXPECT_GT(range, 10.0);
    EXPECT_NEAR(range * 10.0, std::round(range * 10.0), 1e-9);
}

TEST(HistogramLoudnessRange, BlocksAboveTheTopBinCountAsItsCentre) {
    HistogramCalculator histogram;
    BlockListCalculator list;
    for (const double lufs : {25.0, 30.0, 35.0}) {
        histogram.addShortTermBlock(energyOf(lufs));
        list.addShortTermBlock(energyOf(lufs));
    }
    // Positions 0 and 2 of three: 25.0 and 35.0 LUFS, the latter counted as 29.95.
    EXPECT_NEAR(HistogramCalculator::loudnessRangeMultiple({&histogram}), 29.95 - 25.05, 1e-12);
    EXPECT_NEAR(BlockListCalculator::loudnessRangeMultiple({&list}), 10.0, 1e-12);
}

}  // namespace
