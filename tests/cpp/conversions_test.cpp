// The conversions every component shares: an amplitude to decibels and back,
// bit for bit the expressions they replace, with their edge cases.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include <phonalis/phonalis.hpp>

#include "support/signals.hpp"

namespace {

using phonalis::amplitudeToDb;
using phonalis::dbToAmplitude;
using phonalis::test::sameBits;

constexpr double infinity = std::numeric_limits<double>::infinity();

TEST(Conversions, AmplitudeToDbIsTwentyLog10BitForBit) {
    std::mt19937_64 rng(1770);
    std::uniform_real_distribution<double> exponent(-320.0, 10.0);
    for (int i = 0; i < 100000; ++i) {
        const double a = std::pow(10.0, exponent(rng));
        ASSERT_TRUE(sameBits(amplitudeToDb(a), 20.0 * std::log10(a))) << a;
    }
    for (const double a : {1.0, 0.5, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max()}) {
        EXPECT_TRUE(sameBits(amplitudeToDb(a), 20.0 * std::log10(a))) << a;
    }
    EXPECT_EQ(amplitudeToDb(1.0), 0.0);
    // Silence is minus infinity, a peak that was not measured stays NaN.
    EXPECT_EQ(amplitudeToDb(0.0), -infinity);
    EXPECT_EQ(amplitudeToDb(-0.0), -infinity);
    EXPECT_EQ(amplitudeToDb(-1.0), -infinity);
    EXPECT_TRUE(std::isnan(amplitudeToDb(std::nan(""))));
    EXPECT_EQ(amplitudeToDb(infinity), infinity);
}

TEST(Conversions, DbToAmplitudeIsTenToTheDbOverTwenty) {
    for (const double db : {-120.0, -23.0, -1.0, -0.5, 0.0, 6.0, 20.0}) {
        EXPECT_TRUE(sameBits(dbToAmplitude(db), std::pow(10.0, db / 20.0))) << db;
        EXPECT_NEAR(amplitudeToDb(dbToAmplitude(db)), db, 1e-12);
    }
    EXPECT_EQ(dbToAmplitude(-infinity), 0.0);
}

TEST(Limits, BoundTheTypesAndTheMeter) {
    EXPECT_EQ(phonalis::ChannelCount(phonalis::maxChannelCount).value(), 64);
    EXPECT_THROW(phonalis::ChannelCount(phonalis::maxChannelCount + 1), std::domain_error);
    EXPECT_EQ(phonalis::SampleRate(phonalis::maxSampleRate).value(), 2822400L);
    EXPECT_THROW(phonalis::SampleRate(phonalis::minSampleRate - 1), std::domain_error);
    // The longest window's frame count at the highest rate fits in 64 bits.
    EXPECT_LT(std::numeric_limits<std::uint64_t>::max() - phonalis::longestWindowMs * 2822400ULL, 2822400ULL);
    phonalis::Meter meter(1, 48000L, phonalis::Mode::Momentary);
    EXPECT_THROW(meter.setMaxWindow(phonalis::longestWindowMs + 1), std::domain_error);
}

}  // namespace
