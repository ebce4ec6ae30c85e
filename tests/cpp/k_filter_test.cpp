/*
 * Checks the K-weighting filter in three ways: its coefficients against known values, its outputs
 * sample by sample, and the stability verdict for a sample rate against the behaviour of the
 * filter itself. A KFilter is built for a rate and a channel count, and each call of apply takes
 * one sample of one channel and moves that channel's state record on. The order of calls within a
 * channel therefore matters, while calls for different channels may be interleaved. The stability
 * tests compare a predicate with the poles of the designed stages and with a measured impulse
 * response, and read the exception texts of its throwing counterpart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <phonalis/k_filter.hpp>

#include "support/signals.hpp"

namespace {

using phonalis::KFilter;

// Half a unit in the eighth decimal, the furthest a value can lie from its own rounding to eight
// decimals. A wider tolerance would accept a wrong last digit.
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
    // These are the stage values of the test above multiplied out with a second numerator of 1,
    // -2, 1. For example b[1] is -2.69169619 - 2 * 1.53512486 = -5.76194591, and a[1] is the sum
    // -1.69065929 - 1.99004745, equal to the listed value but for rounding in the last digit.
    const std::array<double, 5> b{1.53512486, -5.76194591, 8.11691005, -5.08848181, 1.19839281};
    const std::array<double, 5> a{1.0, -3.68070675, 5.08704525, -3.13154635, 0.72520889};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_NEAR(filter.b[k], b[k], eightDecimals) << "b" << k;
        EXPECT_NEAR(filter.a[k], a[k], eightDecimals) << "a" << k;
    }
    // The loop accepts a[0] within 5e-9 of one; here it has to be one exactly.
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

// Runs x through channel c in order. The filter is taken by reference, so its state is left where
// the last sample put it and a second call continues the same signal; a test that needs a fresh
// start has to build a new filter.
std::vector<double> filterAll(KFilter& filter, const std::vector<double>& x, std::size_t c = 0) {
    std::vector<double> y(x.size());
    for (std::size_t j = 0; j < x.size(); ++j) {
        y[j] = filter.apply(x[j], c);
    }
    return y;
}

// One channel of noise made as float and widened to double, which changes no value. Different
// seeds are used where two signals must differ.
std::vector<double> noise(std::size_t n, unsigned seed) {
    const std::vector<float> v = phonalis::test::noise(n, 1, 0.9f, seed);
    return {v.begin(), v.end()};
}

// A settled full-scale 997 Hz sine: mean square 0.5 * 10^0.0691, i.e. +0.691 dB.
TEST(KFilterResponse, GainAt997HzIs0691dB) {
    constexpr double rate = 48000.0;
    KFilter filter(rate, 1);
    // The first second is filtered but not summed, so that the transient from the zeroed state
    // does not enter the mean square.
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
    // 0.5 is the mean square of the unit sine over whole periods, so the quotient is the filter's
    // power gain alone.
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
    // Two seconds at each rate, so the decay gets equal time rather than equal samples: 16000
    // samples at 8000 Hz, 384000 at 192000 Hz.
    const auto n = static_cast<std::size_t>(2.0 * rate);
    const std::vector<double> y = filterAll(filter, std::vector<double>(n, 1.0));
    // From a zeroed state the first output is b[0] times the input, about 1.535 at 48000 Hz.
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
        // The right channel's output is dropped. The call is there to disturb the filter between
        // two left samples: if the channels shared any history, the next left output would differ
        // from the mono run.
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

    // The cuts fall after the very first sample, after a few, and after a tenth of a second, so
    // the state is handed over both during the onset and well into the signal.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{17}, std::size_t{4410}}) {
        KFilter first(44100.0, 1);
        const std::vector<double> head(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(cut));
        const std::vector<double> tail(x.begin() + static_cast<std::ptrdiff_t>(cut), x.end());
        std::vector<double> y = filterAll(first, head);
        // The copy is taken after the head has been filtered, so it must carry the history as well
        // as the coefficients.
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
    // 12345 times the smallest subnormal is still far below the smallest normal number, so this
    // value is subnormal and exact.
    constexpr double sub = std::numeric_limits<double>::denorm_min() * 12345.0;
    constexpr double normal = std::numeric_limits<double>::min();
    const double nan = std::numeric_limits<double>::quiet_NaN();

    KFilter filter(48000.0, 2);
    // Channel 0 holds a subnormal of each sign, the smallest normal number as the boundary that
    // must survive, and a NaN that must not be mistaken for something small.
    filter.state[0] = {sub, -sub, normal, nan, sub};
    filter.state[1] = {sub, 0.0, -normal, 0.25, -sub};
    // A copy, not a reference: it has to keep the values from before the flush to show that
    // flushing channel 0 leaves channel 1 alone.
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
    // Whole records can be compared here because channel 1 holds no NaN, which would compare
    // unequal even to itself.
    const KFilter::State expected{sub, 0.0, -normal, 0.25, 0.0};
    EXPECT_EQ(filter.state[1], expected);
}

// The largest pole magnitude of 1 + c1 z^-1 + c2 z^-2, from the roots of
// z^2 + c1 z + c2 computed in complex arithmetic.
double largestPole(double c1, double c2) {
    // The complex square root is needed because the discriminant can be negative, where the real
    // one gives NaN. With -1.69065929 and 0.73248077 it is about -0.0716, and both roots have the
    // magnitude sqrt(0.73248077), about 0.856.
    const std::complex<double> root = std::sqrt(std::complex<double>(c1 * c1 - 4.0 * c2, 0.0));
    return std::max(std::abs((-c1 + root) / 2.0), std::abs((-c1 - root) / 2.0));
}

bool polesInsideByRoots(long rate) {
    const KFilter::Stages s = KFilter::designStages(static_cast<double>(rate));
    // Both stages must have their poles strictly inside the unit circle, since one that does not
    // decay spoils the cascade. A pole exactly on the circle counts as unstable.
    return largestPole(s.q1, s.q2) < 1.0 && largestPole(s.s1, s.s2) < 1.0;
}

TEST(KFilterStability, PredicateAgreesWithThePolesAtEveryLowRate) {
    int stable = 0;
    // From the lowest accepted rate, 16 Hz, to 4000 Hz there are 3985 rates, the figure the last
    // check stays below.
    for (long rate = 16; rate <= 4000; ++rate) {
        ASSERT_EQ(phonalis::kWeightingStable(rate), polesInsideByRoots(rate)) << rate << " Hz";
        stable += phonalis::kWeightingStable(rate) ? 1 : 0;
    }
    // Below the bound stable and unstable rates alternate: neither side is empty.
    EXPECT_GT(stable, 637);   // the 637 rates from 3364 to 4000 and some below
    EXPECT_LT(stable, 3985);  // not all
}

// Every rate a meter accepts, from the bound up (a plain loop of 2.8 million
// designs, well under a second).
TEST(KFilterStability, EveryRateFromTheBoundIsStable) {
    // The rate just under the bound is unstable, so the bound cannot be lowered even by 1 Hz.
    EXPECT_FALSE(phonalis::kWeightingStable(phonalis::kWeightingStableFrom - 1));
    // Zero stands for none found and cannot be confused with a tested rate. Keeping the first
    // failure and stopping reports one number instead of an assertion for each rate.
    long firstUnstable = 0;
    for (long rate = phonalis::kWeightingStableFrom; rate <= 2822400; ++rate) {
        if (!phonalis::kWeightingStable(rate)) {
            firstUnstable = rate;
            break;
        }
    }
    EXPECT_EQ(firstUnstable, 0);
}

struct RateCase {
    long rate;
    bool stable;
};

// Both parameterised tests on this fixture receive the full list of cases, also the one defined
// after the instantiation, because GoogleTest combines them at start-up.
class KFilterStabilityAt : public ::testing::TestWithParam<RateCase> {};

TEST_P(KFilterStabilityAt, CommonAndTellingRates) {
    const auto [rate, stable] = GetParam();
    EXPECT_EQ(phonalis::kWeightingStable(rate), stable);
    if (stable) {
        EXPECT_NO_THROW(phonalis::requireStableKWeighting(rate));
    } else {
        // Caught by hand because the text is checked too, which EXPECT_THROW does not do. FAIL is
        // reached when nothing was thrown.
        try {
            phonalis::requireStableKWeighting(rate);
            FAIL() << rate;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "the K-weighting filter is unstable at " + std::to_string(rate) +
                                                 " Hz; resample to at least 3364 Hz");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, KFilterStabilityAt,
    ::testing::Values(RateCase{16, true}, RateCase{17, false}, RateCase{50, false}, RateCase{100, false},
                      RateCase{1000, false}, RateCase{1200, true}, RateCase{3000, false}, RateCase{3363, false},
                      RateCase{3364, true}, RateCase{8000, true}, RateCase{11025, true}, RateCase{16000, true},
                      RateCase{22050, true}, RateCase{32000, true}, RateCase{44100, true}, RateCase{48000, true},
                      RateCase{88200, true}, RateCase{96000, true}, RateCase{176400, true}, RateCase{192000, true},
                      RateCase{352800, true}, RateCase{384000, true}, RateCase{768000, true},
                      RateCase{2822400, true}));

// What the predicate promises, seen in the filter itself: at an unstable rate
// the impulse response grows past any bound, at a stable one it dies away.
TEST_P(KFilterStabilityAt, ImpulseResponseDecaysExactlyWhenStable) {
    const auto [rate, stable] = GetParam();
    KFilter filter(static_cast<double>(rate), 1);
    double y = filter.apply(1.0, 0);
    double blockMax = std::fabs(y);
    // Blocks of 1000 outputs until one stays below 1e-6 or an output passes 1e6.
    for (int n = 1; n < 1000000 && blockMax < 1e6; ++n) {
        if (n % 1000 == 0) {
            if (blockMax < 1e-6) {
                break;
            }
            // Each block starts afresh; otherwise the large first output would keep the maximum
            // above 1e-6 for good and no decay would be seen.
            blockMax = 0.0;
        }
        y = filter.apply(0.0, 0);
        blockMax = std::max(blockMax, std::fabs(y));
    }
    if (stable) {
        EXPECT_LT(blockMax, 1e-6) << rate << " Hz";
    } else {
        EXPECT_GE(blockMax, 1e6) << rate << " Hz";
    }
}

TEST(KFilterStability, RatesNoMeterAcceptsAreRefused) {
    // The values next to the range, 15 and 2822401, are tested with others further out. The
    // predicate is false for these as it is for unstable rates, so the exception text is what
    // tells the two apart.
    for (const long rate : {-48000L, 0L, 15L, 2822401L, 5644800L}) {
        EXPECT_FALSE(phonalis::kWeightingStable(rate)) << rate;
        try {
            phonalis::requireStableKWeighting(rate);
            FAIL() << rate;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "the sample rate " + std::to_string(rate) + " Hz is outside the range 16 to 2822400 Hz");
        }
    }
}

}  // namespace
