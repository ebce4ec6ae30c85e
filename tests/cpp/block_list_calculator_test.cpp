/*
 * Checks how the calculator stores block energies and answers counts, sums and medians from them,
 * using small plain numbers so that results can be worked out by hand. Gating blocks and
 * short-term blocks live in two separate lists, and setMaxHistory turns one length in milliseconds
 * into a limit for each, dropping the oldest entries. Tests fill a calculator through withBlocks
 * or directly, and counting spells out the list expected after trimming. The last test feeds the
 * same energies to a HistogramCalculator and compares the answers.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <vector>

#include <phonalis/block_list_calculator.hpp>
#include <phonalis/energy.hpp>
#include <phonalis/histogram_calculator.hpp>

#include "support/internals.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::BlockListCalculator;
using phonalis::medianInPlace;

using phonalis::test::inf;

BlockListCalculator withBlocks(const std::vector<double>& energies) {
    BlockListCalculator calculator;
    for (const double energy : energies) {
        calculator.addBlock(energy);
    }
    return calculator;
}

// Both ends are included, and from > to gives an empty list. The limit tests rely on that: a limit
// of 0 asks for counting(100, 99).
std::deque<double> counting(int from, int to) {
    std::deque<double> values;
    for (int i = from; i <= to; ++i) {
        values.push_back(i);
    }
    return values;
}

struct MedianCase {
    std::vector<double> values;
    double expected;
};

class MedianInPlace : public testing::TestWithParam<MedianCase> {};

TEST_P(MedianInPlace, SelectsTheMiddle) {
    std::vector<double> values = GetParam().values;
    EXPECT_EQ(medianInPlace(values), GetParam().expected);
}

TEST_P(MedianInPlace, UngatedMedianOfTheSameBlocks) {
    EXPECT_EQ(withBlocks(GetParam().values).ungatedMedianLoudness(), GetParam().expected);
}

// Fewer than two values give minus infinity, an even count the mean of the two middle values: {6,
// 6, 1, 6, 1, 1} sorts to 1, 1, 1, 6, 6, 6, so the result is (1 + 6) / 2 = 3.5.
INSTANTIATE_TEST_SUITE_P(Examples, MedianInPlace,
                         testing::Values(MedianCase{{}, -inf},
                                         MedianCase{{7.0}, -inf},
                                         MedianCase{{2.0, 1.0}, 1.5},
                                         MedianCase{{1.0, 3.0}, 2.0},
                                         MedianCase{{1.0, 3.0, 2.0}, 2.0},
                                         MedianCase{{4.0, 1.0, 3.0, 2.0}, 2.5},
                                         MedianCase{{5.0, 1.0, 4.0, 2.0, 3.0}, 3.0},
                                         MedianCase{{6.0, 6.0, 1.0, 6.0, 1.0, 1.0}, 3.5},
                                         MedianCase{{9.0, 8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0}, 5.5}));

TEST(BlockListCalculator, EmptyGivesNothing) {
    const BlockListCalculator calculator;
    EXPECT_EQ(calculator.blockCountAndSum().count, 0u);
    EXPECT_EQ(calculator.blockCountAndSum().sum, 0.0);
    EXPECT_EQ(calculator.loudness(0.0).count, 0u);
    EXPECT_EQ(calculator.loudness(0.0).sum, 0.0);
    EXPECT_EQ(calculator.medianLoudness(0.0), -inf);
    EXPECT_EQ(calculator.ungatedMedianLoudness(), -inf);
    EXPECT_EQ(calculator.maxHistoryMs(), std::numeric_limits<std::uint64_t>::max());
    // The largest 64-bit value divided by 100 and rounded down, for both lists alike; the window
    // lengths behind the Limits table do not enter these starting limits.
    EXPECT_EQ(calculator.maxBlocks(), 184467440737095516u);
    EXPECT_EQ(calculator.maxShortTermBlocks(), 184467440737095516u);
}

TEST(BlockListCalculator, OneBlockCountsButHasNoMedian) {
    const BlockListCalculator calculator = withBlocks({0.25});
    EXPECT_EQ(calculator.blockCountAndSum().count, 1u);
    EXPECT_EQ(calculator.blockCountAndSum().sum, 0.25);
    EXPECT_EQ(calculator.ungatedMedianLoudness(), -inf);
    EXPECT_EQ(calculator.medianLoudness(0.25), -inf);
    EXPECT_EQ(calculator.medianLoudness(0.5), -inf);
}

TEST(BlockListCalculator, SumsInGroupsOfFourInArrivalOrder) {
    // Left to right, 1e16 absorbs each 1.0; grouped, (1.0 + 1.0) survives.
    const std::vector<double> values = {1e16, 1.0, 1.0, 1.0, 1.0, 1.0};
    const phonalis::CountAndSum result = withBlocks(values).blockCountAndSum();
    // Doubles near 1e16 lie 2 apart and ties go to the even neighbour. The group of four gives
    // 1e16 + 2, the next 1.0 rounds up to 1e16 + 4, and the last one is lost. A plain
    // left-to-right sum would end at 1e16.
    double expected = 0.0;
    expected = expected + ((1e16 + 1.0) + (1.0 + 1.0));
    expected = expected + 1.0;
    expected = expected + 1.0;
    EXPECT_EQ(result.count, 6u);
    EXPECT_EQ(result.sum, expected);
    EXPECT_EQ(result.sum, 1e16 + 4.0);
}

TEST(BlockListCalculator, GateIsAtOrAbove) {
    const BlockListCalculator calculator = withBlocks({3.0, 1.0, 2.0, 1e16, 1.0});
    const phonalis::CountAndSum passing = calculator.loudness(2.0);
    EXPECT_EQ(passing.count, 3u);
    // Three blocks are too few for a group, so they add up in arrival order. 5.0 + 1e16 rounds to
    // 1e16 + 4; starting from 1e16 would give 1e16 + 6.
    EXPECT_EQ(passing.sum, (3.0 + 2.0) + 1e16);
    EXPECT_EQ(calculator.loudness(inf).count, 0u);
    EXPECT_EQ(calculator.loudness(inf).sum, 0.0);
}

TEST(BlockListCalculator, GatedMedian) {
    const BlockListCalculator calculator = withBlocks({1.0, 2.0, 3.0});
    EXPECT_EQ(calculator.medianLoudness(2.0), 2.5);
    EXPECT_EQ(calculator.medianLoudness(3.0), -inf);  // one block passes
    EXPECT_EQ(calculator.medianLoudness(3.5), -inf);
    // Finding a median must not reorder the stored blocks, because sums and trimming depend on
    // arrival order.
    EXPECT_EQ(calculator.blocks(), (std::deque<double>{1.0, 2.0, 3.0}));
}

struct LimitCase {
    std::size_t ms;
    // Below 400 ms this is ms / 100 rounded down, from there on (ms - 400) / 100 + 1: 399 gives 3,
    // 400 gives 1, 1000 gives 7.
    std::uint64_t maxBlocks;
    // The same with 3000 ms in place of 400: 2999 gives 29, 3000 gives 1, 3500 gives 6.
    std::uint64_t maxShortTermBlocks;
};

class SetMaxHistory : public testing::TestWithParam<LimitCase> {};

TEST_P(SetMaxHistory, DerivesBothLimits) {
    const LimitCase c = GetParam();
    BlockListCalculator calculator;
    EXPECT_TRUE(calculator.setMaxHistory(c.ms));
    EXPECT_EQ(calculator.maxHistoryMs(), c.ms);
    EXPECT_EQ(calculator.maxBlocks(), c.maxBlocks);
    EXPECT_EQ(calculator.maxShortTermBlocks(), c.maxShortTermBlocks);
    for (int i = 0; i < 100; ++i) {
        calculator.addBlock(i);
        calculator.addShortTermBlock(i);
    }
    EXPECT_EQ(calculator.blocks(), counting(100 - static_cast<int>(c.maxBlocks), 99));
    EXPECT_EQ(calculator.shortTermBlocks(), counting(100 - static_cast<int>(c.maxShortTermBlocks), 99));
}

INSTANTIATE_TEST_SUITE_P(Limits, SetMaxHistory,
                         testing::Values(LimitCase{0, 0, 0}, LimitCase{99, 0, 0}, LimitCase{100, 1, 1},
                                         LimitCase{399, 3, 3}, LimitCase{400, 1, 4}, LimitCase{1000, 7, 10},
                                         LimitCase{2999, 26, 29}, LimitCase{3000, 27, 1},
                                         LimitCase{3500, 32, 6}));

// The return value tells whether the milliseconds changed, not whether a limit did.
TEST(BlockListCalculator, SetMaxHistoryReportsAChangedValue) {
    BlockListCalculator calculator;
    EXPECT_TRUE(calculator.setMaxHistory(1000));
    EXPECT_FALSE(calculator.setMaxHistory(1000));
    EXPECT_TRUE(calculator.setMaxHistory(1050));  // same limits, new value
    EXPECT_EQ(calculator.maxBlocks(), 7u);
    EXPECT_FALSE(calculator.setMaxHistory(1050));
}

TEST(BlockListCalculator, ShrinkingKeepsTheNewestBlocks) {
    BlockListCalculator calculator;
    for (int i = 0; i < 40; ++i) {
        calculator.addShortTermBlock(i);
        if (i < 20) {
            calculator.addBlock(i);
        }
    }
    EXPECT_TRUE(calculator.setMaxHistory(3500));  // 32 gating, 6 short-term
    EXPECT_EQ(calculator.blocks(), counting(0, 19));
    EXPECT_EQ(calculator.shortTermBlocks(), counting(34, 39));

    EXPECT_TRUE(calculator.setMaxHistory(1000));  // 7 gating, 10 short-term
    EXPECT_EQ(calculator.blocks(), counting(13, 19));
    // The short-term limit rose from 6 to 10, but blocks dropped earlier do not come back.
    EXPECT_EQ(calculator.shortTermBlocks(), counting(34, 39));
    EXPECT_EQ(calculator.blockCountAndSum().count, 7u);

    calculator.addBlock(20);
    EXPECT_EQ(calculator.blocks(), counting(14, 20));
}

TEST(BlockListCalculator, LimitZeroKeepsNothing) {
    BlockListCalculator calculator = withBlocks({1.0, 2.0});
    calculator.addShortTermBlock(1.0);
    // A limit of 0 empties both lists at once, and later adds are dropped without an error.
    EXPECT_TRUE(calculator.setMaxHistory(0));
    EXPECT_TRUE(calculator.blocks().empty());
    EXPECT_TRUE(calculator.shortTermBlocks().empty());
    calculator.addBlock(3.0);
    calculator.addShortTermBlock(3.0);
    EXPECT_TRUE(calculator.blocks().empty());
    EXPECT_TRUE(calculator.shortTermBlocks().empty());
    EXPECT_EQ(calculator.ungatedMedianLoudness(), -inf);
    EXPECT_EQ(BlockListCalculator::loudnessRangeMultiple({&calculator}), 0.0);
}

TEST(BlockListCalculator, ShortTermBlocksLeaveGatingQueriesAlone) {
    BlockListCalculator calculator = withBlocks({1.0, 2.0});
    // Counted by mistake, 100.0 would pass the gate of 1.5 and move the median from 1.5 to 2.0.
    calculator.addShortTermBlock(100.0);
    EXPECT_EQ(calculator.blockCountAndSum().count, 2u);
    EXPECT_EQ(calculator.loudness(1.5).count, 1u);
    EXPECT_EQ(calculator.ungatedMedianLoudness(), 1.5);
}

TEST(BlockListCalculator, AgreesWithTheHistogramOnBinCentres) {
    const std::vector<std::size_t> bins = {700, 12, 450, 450, 999, 3, 640, 12, 451};
    BlockListCalculator list;
    phonalis::HistogramCalculator histogram;
    for (std::size_t n = 0; n < bins.size(); ++n) {
        list.addBlock(phonalis::binEnergies[bins[n]]);
        histogram.addBlock(phonalis::binEnergies[bins[n]]);
        // With one block the list has no median while the histogram gives a bin centre, so the
        // ungated comparison below starts at two.
        if (n == 0) {
            continue;
        }
        // Bins 12, 451 and 999 also occur as blocks, so energies lying exactly on the gate are
        // tried. At 999 one block at most passes, which exercises the minus infinity branch.
        for (const std::size_t gateBin : {0, 12, 451, 999}) {
            const double gate = phonalis::binEnergies[gateBin];
            EXPECT_EQ(list.loudness(gate).count, histogram.loudness(gate).count);
            EXPECT_DOUBLE_EQ(list.loudness(gate).sum, histogram.loudness(gate).sum);
            // The histogram has a median of one block (its bin centre), the list none.
            if (list.loudness(gate).count >= 2) {
                EXPECT_EQ(list.medianLoudness(gate), histogram.medianLoudness(gate));
            } else {
                EXPECT_EQ(list.medianLoudness(gate), -inf);
            }
        }
        EXPECT_EQ(list.blockCountAndSum().count, histogram.blockCountAndSum().count);
        EXPECT_DOUBLE_EQ(list.blockCountAndSum().sum, histogram.blockCountAndSum().sum);
        EXPECT_EQ(list.ungatedMedianLoudness(), histogram.ungatedMedianLoudness());
    }
}

}  // namespace
