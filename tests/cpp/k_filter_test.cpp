#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <phonalis/k_filter.hpp>

#include "signals.hpp"

namespace {

using phonalis::KFilter;

constexpr double eightDecimals = 5e-9;

// The coefficients tabulated in ITU-R BS.1770 for 48 kHz and their product.
TEST(KFilterDesign, StagesAt48kHzMatchTheTable) {
    const KFilter::Stages s = KFilter::designStages(48000.0);
    EXPECT_NEAR(s.p0, 1.53512486, eightDecimals);
    EXPECT_NEAR(s.p1, -2.69169619, eightDecimals);
    EXPECT_NEAR(s.p2, 1.19839281, eightDecimals);
    EXPECT_NEAR(s.q1, -1.69065929, eightDecimals);
    EXPECT_NEAR(s.q2, 0.73248077, eightDecimals);
    EXPECT_NEAR(s.s1, -1.99004745, eightDecimals);
    EXPECT_NEAR(s.s2, 0.99007225, eightDecimals);
}

TEST(KFilterDesign, CombinedFilterAt48kHz) {
    const KFilter filter(48000.0, 1);
    const std::array<double, 5> b{1.53512486, -5.76194591, 8.11691005, -5.08848181, 1.19839281};
    const std::array<double, 5> a{1.0, -3.68070675, 5.08704525, -3.13154635, 0.72520889};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_NEAR(filter.b[k], b[k], eightDecimals) << "b" << k;
        EXPECT_NEAR(filter.a[k], a[k], eightDecimals) << "a" << k;
    }
    EXPECT_EQ(filter.a[0], 1.0);
    ASSERT_EQ(filter.state.size(), 1u);
}

TEST(KFilterDesign, OneZeroedStatePerChannel) {
    const KFilter filter(44100.0, 6);
    ASSERT_EQ(filter.state.size(), 6u);
    for (const KFilter::State& w : filter.state) {
        for (const double v : w) {
            EXPECT_EQ(v, 0.0);
        }
    }
}

std::vector<double> filterAll(KFilter& filter, const std::vector<double>& x, std::size_t c = 0) {
    std::vector<double> y(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        y[j] = filter.apply(x[j], c);
    }
    return y;
}

std::vector<double> noise(std::size_t n, unsigned seed) {
    const std::vector<float> v = phonalis::test::noise(n, 1, 0.9f, seed);
    return {v.begin(), v.end()};
}

// A settled full-scale 997 Hz sine: mean square 0.5 * 10^0.0691, i.e. +0.691 dB.
TEST(KFilterResponse, GainAt997HzIs0691dB) {
    constexpr double rate = 48000.0;
    KFilter filter(rate, 1);
    const std::size_t settle = 48000;
    const std::size_t measured = 48000;  // exactly 997 periods
    double sumSquares = 0.0;
    for (std::size_t j = 0; j < settle + measured; ++j) {
        const double x = std::sin(2.0 * phonalis::test::pi * 997.0 * static_cast<double>(j) / rate);
        const double y = filter.apply(x, 0);
        if (j >= settle) {
            sumSquares += y * y;
        }
    }
    const double meanSquare = sumSquares / static_cast<double>(measured);
    EXPECT_NEAR(10.0 * std::log10(meanSquare / 0.5), 0.691, 0.001);
}

TEST(KFilterResponse, SilenceGivesExactZeros) {
    KFilter filter(48000.0, 1);
    for (const double y : filterAll(filter, std::vector<double>(4800, 0.0))) {
        ASSERT_EQ(y, 0.0);
    }
}

class KFilterDc : public ::testing::TestWithParam<double> {};

TEST_P(KFilterDc, ConstantInputDecaysToZero) {
    const double rate = GetParam();
    KFilter filter(rate, 1);
    const auto n = static_cast<std::size_t>(2.0 * rate);
    const std::vector<double> y = filterAll(filter, std::vector<double>(n, 1.0));
    EXPECT_GT(std::fabs(y.front()), 1.0);  // the step passes at first
    // What is left is rounding: the coefficients' sums are zero only to a few ulp.
    EXPECT_LT(std::fabs(y.back()), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Rates, KFilterDc, ::testing::Values(8000.0, 44100.0, 48000.0, 192000.0));

TEST(KFilterState, ChannelsAreIndependent) {
    const std::vector<double> left = noise(5000, 1);
    const std::vector<double> right = noise(5000, 2);

    KFilter mono(48000.0, 1);
    const std::vector<double> expected = filterAll(mono, left);

    KFilter stereo(48000.0, 2);
    for (std::size_t j = 0; j < left.size(); ++j) {
        const double y = stereo.apply(left[j], 0);
        stereo.apply(right[j], 1);
        ASSERT_TRUE(phonalis::test::sameBits(y, expected[j])) << "frame " << j;
    }
}

// The whole history lives in the state records, so a run continued later, or
// on a copy of the filter, gives the outputs of one uninterrupted run.
TEST(KFilterState, SplitRunsAreBitIdentical) {
    const std::vector<double> x = noise(9000, 3);
    KFilter whole(44100.0, 1);
    const std::vector<double> expected = filterAll(whole, x);

    for (const std::size_t cut : {std::size_t{1}, std::size_t{17}, std::size_t{4410}}) {
        KFilter first(44100.0, 1);
        const std::vector<double> head(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<double> tail(x.begin() + static_cast<std::ptrdiff_t>(cut), x.end());
        std::vector<double> y = filterAll(first, head);
        KFilter second = first;
        const std::vector<double> rest = filterAll(second, tail);
        y.insert(y.end(), rest.begin(), rest.end());
        ASSERT_EQ(y.size(), expected.size());
        for (std::size_t j = 0; j < y.size(); ++j) {
            ASSERT_TRUE(phonalis::test::sameBits(y[j], expected[j])) << "cut " << cut << " frame " << j;
        }
    }
}

TEST(KFilterFlush, SubnormalsInTheDelayLineBecomeZero) {
    constexpr double sub = std::numeric_limits<double>::denorm_min() * 12345.0;
    constexpr double normal = std::numeric_limits<double>::min();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    KFilter filter(48000.0, 2);
    filter.state[0] = {sub, -sub, normal, nan, sub};
    filter.state[1] = {sub, 0.0, -normal, 0.25, -sub};
    const KFilter::State untouched = filter.state[1];

    filter.manuallyFTZ(0);
    const KFilter::State& w = filter.state[0];
    EXPECT_EQ(w[0], sub);  // w0 is never changed
    EXPECT_EQ(w[1], 0.0);
    EXPECT_EQ(w[2], normal);
    EXPECT_TRUE(std::isnan(w[3]));
    EXPECT_EQ(w[4], 0.0);
    EXPECT_EQ(filter.state[1], untouched);

    filter.manuallyFTZ(1);
    const KFilter::State expected{sub, 0.0, -normal, 0.25, 0.0};
    EXPECT_EQ(filter.state[1], expected);
}

}  // namespace
