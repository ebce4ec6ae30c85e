#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Mode;
using phonalis::test::modeOf;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;
using phonalis::test::concat;
using phonalis::test::noise;
using phonalis::test::sameBits;
using phonalis::test::sine;

using phonalis::test::feed;
using phonalis::test::minusInfinity;

// A programme whose level moves, so that gates, medians and range matter.
std::vector<float> programme(long rate, int channels, double offsetDb = 0.0) {
    return concat({sine(-20.0 + offsetDb, 4.0, rate, channels), sine(-35.0 + offsetDb, 3.0, rate, channels, 300.0),
                   sine(-12.0 + offsetDb, 2.5, rate, channels, 2500.0), sine(-60.0 + offsetDb, 2.0, rate, channels)});
}

using phonalis::test::blockList;

TEST(MultiMeter, EmptyListGivesTheEmptyResults) {
    EXPECT_EQ(Meter::loudnessGlobalMultiple({}), minusInfinity);
    EXPECT_EQ(Meter::loudnessRangeMultipleHist({}), 0.0);
    EXPECT_EQ(Meter::loudnessRangeMultipleBlocks({}), 0.0);
}

TEST(MultiMeter, MetersWithoutBlocksAddNothing) {
    const auto loud = sine(-10.0, 4.0, 48000);
    const std::vector<float> silence(48000 * 2 * 4, 0.0f);
    Meter silent(2, 48000L, modeOf(0x0F));
    feed(silent, silence);
    Meter noGlobal(2, 48000L, modeOf(0x03));  // measures, but stores no block
    feed(noGlobal, loud);
    Meter silentHist(2, 48000L, modeOf(0x4F));
    feed(silentHist, silence);
    EXPECT_EQ(Meter::loudnessGlobalMultiple({&silent, &noGlobal, &silentHist}), minusInfinity);
    EXPECT_EQ(Meter::loudnessRangeMultipleBlocks({&silent, &noGlobal}), 0.0);
    EXPECT_EQ(Meter::loudnessRangeMultipleHist({&silentHist}), 0.0);

    Meter measured(2, 48000L, modeOf(0x0F));
    feed(measured, programme(48000, 2));
    EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&silent, &measured, &noGlobal}), measured.loudnessGlobal()));
    EXPECT_TRUE(sameBits(Meter::loudnessRangeMultipleBlocks({&silent, &measured, &noGlobal}), measured.loudnessRange()));
}

class OneMeter : public ::testing::TestWithParam<unsigned> {};

TEST_P(OneMeter, EqualsItsOwnResultsToTheLastBit) {
    const Mode mode = modeOf(GetParam());
    Meter m(2, 44100L, mode);
    feed(m, programme(44100, 2));
    feed(m, noise(30000, 2, 0.3f, 2));
    ASSERT_TRUE(std::isfinite(m.loudnessGlobal()));
    EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&m}), m.loudnessGlobal()));
    const double range = phonalis::hasMode(mode, Mode::Histogram) ? Meter::loudnessRangeMultipleHist({&m})
                                                                    : Meter::loudnessRangeMultipleBlocks({&m});
    EXPECT_GT(range, 0.0);
    EXPECT_TRUE(sameBits(range, m.loudnessRange()));
}

INSTANTIATE_TEST_SUITE_P(Calculators, OneMeter, ::testing::Values(0x0Fu, 0x4Fu, 0x3Fu, 0x7Fu));

TEST(MultiMeter, SameMeterTwiceKeepsGateAndLoudness) {
    for (unsigned bits : {0x0Fu, 0x4Fu}) {
        Meter m(2, 48000L, modeOf(bits));
        feed(m, programme(48000, 2));
        // Doubling every count and sum is exact, so nothing moves by a bit.
        EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&m, &m}), m.loudnessGlobal())) << bits;
        EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&m, &m, &m, &m}), m.loudnessGlobal())) << bits;
    }
}

// A loud and a quiet meter, at different rates and channel counts, share one
// gate set from their pooled blocks: the quiet meter's blocks all pass its own
// gate but none passes the shared one.
TEST(MultiMeter, LoudAndQuietShareOneGate) {
    Meter loud(2, 48000L, Mode::Global);
    feed(loud, sine(-10.0, 5.0, 48000, 2));
    Meter quiet(1, 44100L, Mode::Global);
    feed(quiet, concat({sine(-30.0, 3.0, 44100, 1), sine(-34.0, 3.0, 44100, 1, 500.0)}));

    const auto& a = blockList(loud).blocks();
    const auto& b = blockList(quiet).blocks();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    // By hand, the calculators' own sums pooled in list order.
    const double sumA = phonalis::sumInGroupsOfFour(a.begin(), a.end());
    const double sumB = phonalis::sumInGroupsOfFour(b.begin(), b.end());
    const double totalSum = (0.0 + sumA) + sumB;
    const auto totalCount = static_cast<double>(a.size() + b.size());
    const double gate = (totalSum / totalCount) * phonalis::relativeGateFactor;
    double gatedSum = 0.0;
    std::uint64_t gatedCount = 0;
    std::uint64_t quietPassing = 0;
    for (const auto* list : {&a, &b}) {
        double sum = 0.0;
        for (const double e : *list) {
            if (e >= gate) {
                sum += e;
                ++gatedCount;
                quietPassing += list == &b ? 1 : 0;
            }
        }
        gatedSum += sum;
    }
    const double expected = 10.0 * std::log10(gatedSum / static_cast<double>(gatedCount)) - 0.691;

    const double together = Meter::loudnessGlobalMultiple({&loud, &quiet});
    EXPECT_TRUE(sameBits(together, expected)) << together << " vs " << expected;
    EXPECT_EQ(quietPassing, 0u);
    EXPECT_EQ(gatedCount, a.size());
    EXPECT_TRUE(std::isfinite(quiet.loudnessGlobal()));
    EXPECT_GT(std::abs(together - (loud.loudnessGlobal() + quiet.loudnessGlobal()) / 2.0), 5.0);
    EXPECT_NEAR(together, loud.loudnessGlobal(), 1e-9);

    // List order changes only the order of the sums, not which blocks count.
    EXPECT_NEAR(Meter::loudnessGlobalMultiple({&quiet, &loud}), together, 1e-12);
}

TEST(MultiMeter, QuietBlocksCountWhenCloseEnough) {
    Meter a(2, 48000L, Mode::Global);
    feed(a, sine(-20.0, 3.0, 48000));
    Meter b(2, 48000L, Mode::Global);
    feed(b, sine(-25.0, 3.0, 48000));
    Meter both(2, 48000L, Mode::Global);
    feed(both, concat({sine(-20.0, 3.0, 48000), sine(-25.0, 3.0, 48000)}));
    // Every block of both meters passes the shared gate: the result is the
    // one meter that heard both programmes, up to the grouping of the sums.
    const double together = Meter::loudnessGlobalMultiple({&a, &b});
    EXPECT_LT(together, a.loudnessGlobal());
    EXPECT_GT(together, b.loudnessGlobal());
    EXPECT_NEAR(together, both.loudnessGlobal(), 0.05);
}

// Blocks written straight into two block-list calculators, so that one lies
// exactly on the shared gate: the mean of all three blocks times
// 0.09999999999999995. With a factor of 0.1 it would fall just below.
TEST(MultiMeter, GateIsThePooledMeanTimesTheFactor) {
    Meter a(1, 48000L, Mode::Global);
    Meter b(2, 44100L, Mode::Global);
    const auto gate = [](double e) { return (((0.0 + 2.0) + e) / 3.0) * phonalis::relativeGateFactor; };
    double e = 2.0 * phonalis::relativeGateFactor / (3.0 - phonalis::relativeGateFactor);
    while (e < gate(e)) {
        e = std::nextafter(e, 1.0);
    }
    while (std::nextafter(e, 0.0) >= gate(std::nextafter(e, 0.0))) {
        e = std::nextafter(e, 0.0);
    }
    ASSERT_LT(e, (((0.0 + 2.0) + e) / 3.0) * 0.1);
    using phonalis::detail::CalculatorAccess;
    using phonalis::BlockListCalculator;
    auto& blocksA = CalculatorAccess::blocks(dynamic_cast<BlockListCalculator&>(*MeterInternals::impl(a).calculator));
    auto& blocksB = CalculatorAccess::blocks(dynamic_cast<BlockListCalculator&>(*MeterInternals::impl(b).calculator));
    blocksA = {1.0, 1.0};
    blocksB = {e};
    const double expected = 10.0 * std::log10(((0.0 + 2.0) + e) / 3.0) - 0.691;
    EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&a, &b}), expected));
    // Alone, b's block is far above its own gate; a alone is 1.0 exactly.
    EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&a}), -0.691));
    EXPECT_TRUE(sameBits(Meter::loudnessGlobalMultiple({&b}), b.loudnessGlobal()));
}

class MixedCalculators : public ::testing::Test {
protected:
    Meter hist{2, 48000L, modeOf(0x4F)};
    Meter list{2, 48000L, modeOf(0x0F)};

    void SetUp() override {
        const auto audio = programme(48000, 2);
        feed(hist, audio);
        feed(list, audio);
    }

    template <typename F>
    static void expectRejected(F operation, const std::vector<const Meter*>& meters, const std::string& message) {
        try {
            operation(meters);
            ADD_FAILURE() << "list accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
};

TEST_F(MixedCalculators, IntegratedLoudnessAcceptsBothKinds) {
    const double mixed = Meter::loudnessGlobalMultiple({&hist, &list});
    EXPECT_TRUE(std::isfinite(mixed));
    // Same audio in both; only the histogram's quantisation separates them.
    EXPECT_NEAR(mixed, list.loudnessGlobal(), 0.1);
    EXPECT_NEAR(mixed, hist.loudnessGlobal(), 0.1);
}

TEST_F(MixedCalculators, RangeOperationsRejectTheOtherKind) {
    const std::string histMessage =
        "loudnessRangeMultipleHist: every meter must use the histogram calculator (Mode::Histogram)";
    const std::string blocksMessage =
        "loudnessRangeMultipleBlocks: every meter must use the block-list calculator (a mode without "
        "Mode::Histogram)";
    for (const auto& meters : std::vector<std::vector<const Meter*>>{
             {&hist, &list}, {&list, &hist}, {&hist, &hist, &list}}) {
        expectRejected(Meter::loudnessRangeMultipleHist, meters, histMessage);
        expectRejected(Meter::loudnessRangeMultipleBlocks, meters, blocksMessage);
    }
    expectRejected(Meter::loudnessRangeMultipleHist, {&list}, histMessage);
    expectRejected(Meter::loudnessRangeMultipleBlocks, {&hist}, blocksMessage);

    // Lists of one kind still work, and agree up to the quantisation.
    const double fromHist = Meter::loudnessRangeMultipleHist({&hist, &hist});
    const double fromList = Meter::loudnessRangeMultipleBlocks({&list, &list});
    EXPECT_GT(fromHist, 0.0);
    EXPECT_NEAR(fromHist, fromList, 0.5);
}

TEST(MultiMeterRange, PoolsShortTermBlocksOfAllMeters) {
    for (unsigned bits : {0x0Bu, 0x4Bu}) {
        Meter a(2, 48000L, modeOf(bits));
        feed(a, sine(-15.0, 10.0, 48000));
        Meter b(2, 32000L, modeOf(bits));
        feed(b, sine(-25.0, 10.0, 32000));
        Meter both(2, 48000L, modeOf(bits));
        feed(both, concat({sine(-15.0, 10.0, 48000), sine(-25.0, 10.0, 48000)}));
        const std::vector<const Meter*> meters{&a, &b};
        const double range = bits & 0x40 ? Meter::loudnessRangeMultipleHist(meters)
                                         : Meter::loudnessRangeMultipleBlocks(meters);
        // Each meter alone is steady; together they span about 10 LU, as one
        // meter that heard both does (up to its transition blocks).
        EXPECT_LT(a.loudnessRange(), 0.5) << bits;
        EXPECT_LT(b.loudnessRange(), 0.5) << bits;
        EXPECT_NEAR(range, 10.0, 0.6) << bits;
        EXPECT_NEAR(range, both.loudnessRange(), 0.6) << bits;
    }
}

}  // namespace
