/*
 * Checks what the meter's loudness, range and peak queries answer, from empty meters to windows
 * and channels out of bounds. Most tests push audio through addFrames and then query; those that
 * need exact energies reach the calculator through MeterInternals and add blocks directly, past
 * filtering and windowing. The mode given at construction decides what a meter keeps, so several
 * tests run the same audio through meters of different modes. Results are compared exactly where
 * the arithmetic can be repeated, and within a tolerance where it cannot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Mode;
using phonalis::test::modeOf;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;

using phonalis::test::minusInfinity;


// States the convention for "nothing measured": loudness is minus infinity, the relative threshold
// rests at the absolute gate of -70, and range and linear peaks are 0. The meter needs at least
// two channels, since channel 1 is queried, and a mode that allows every query here, as a refused
// one would throw.
void expectEmptyResults(const Meter& m) {
    EXPECT_EQ(m.loudnessMomentary(), minusInfinity);
    EXPECT_EQ(m.loudnessShortterm(), minusInfinity);
    EXPECT_EQ(m.loudnessWindow(400), minusInfinity);
    EXPECT_EQ(m.loudnessWindow(0), minusInfinity);  // a window of no frames holds no energy
    EXPECT_EQ(m.loudnessGlobal(), minusInfinity);
    EXPECT_EQ(m.relativeThreshold(), -70.0);
    EXPECT_EQ(m.loudnessGlobalUngated(), minusInfinity);
    EXPECT_EQ(m.loudnessGlobalMedian(), minusInfinity);
    EXPECT_EQ(m.loudnessGlobalMedianAfterGate(), minusInfinity);
    EXPECT_EQ(m.loudnessGlobalMedianUngated(), minusInfinity);
    EXPECT_EQ(m.loudnessRange(), 0.0);
    EXPECT_EQ(m.samplePeak(), 0.0);
    EXPECT_EQ(m.lastSamplePeak(), 0.0);
    EXPECT_EQ(m.truePeak(), 0.0);
    EXPECT_EQ(m.lastTruePeak(), 0.0);
    EXPECT_EQ(m.truePeak(1), 0.0);
    EXPECT_EQ(m.lastTruePeak(1), 0.0);
}

TEST(Queries, FreshAndSilentMetersGiveTheEmptyResults) {
    // The two modes differ only in bit 0x40, which selects the histogram calculator, so both kinds
    // must agree on the empty results.
    for (unsigned bits : {0x3Fu, 0x7Fu}) {
        Meter fresh(2, 48000L, modeOf(bits));
        expectEmptyResults(fresh);
        Meter silent(2, 48000L, modeOf(bits));
        const std::vector<float> zeros(48000 * 2 * 4, 0.0f);
        silent.addFrames(zeros.data(), 48000 * 4);
        expectEmptyResults(silent);
        // Four seconds complete many 400 ms blocks, but silence lies below the absolute gate, so
        // none of them is counted.
        EXPECT_EQ(MeterInternals::impl(silent).calculator->blockCountAndSum().count, 0u);
    }
}

TEST(Queries, WithoutGlobalNoBlockIsStored) {
    const auto tone = phonalis::test::sine(-20.0, 5.0, 48000);
    Meter m(2, 48000L, modeOf(0x03));
    m.addFrames(tone.data(), tone.size() / 2);
    // A sine's mean square lies 3 dB below its peak level, and two equal channels add 3 dB again,
    // which brings the sum back to -20.
    EXPECT_NEAR(m.loudnessShortterm(), -20.0 - 3.0 + 3.0, 0.1);
    EXPECT_EQ(m.loudnessGlobal(), minusInfinity);
    EXPECT_EQ(m.relativeThreshold(), -70.0);
    EXPECT_EQ(m.loudnessGlobalMedianUngated(), minusInfinity);
}

TEST(Queries, RelativeGateUsesTheExactFactor) {
    // Two blocks a and b chosen so that a lies between mean * 0.09999999999999995
    // and mean * 0.1: it passes this gate and would fail a gate of 0.1.
    const double a = 1.0;
    // With exactly 19 the mean would be 10 and a tenth of it 1.0, so a would pass either gate. The
    // next double above 19 lifts a tenth of the mean just over 1.0.
    const double b = std::nextafter(19.0, 100.0);
    const double mean = (a + b) / 2.0;
    ASSERT_GE(a, mean * phonalis::relativeGateFactor);
    ASSERT_LT(a, mean * 0.1);
    Meter m(1, 48000L, Mode::Global);
    auto& calc = *MeterInternals::impl(m).calculator;
    calc.addBlock(a);
    calc.addBlock(b);
    // Both blocks count, giving about 10 - 0.691 = 9.31. Had the gate dropped a, b alone would
    // give about 12.10.
    EXPECT_EQ(m.loudnessGlobal(), 10.0 * std::log10((a + b) / 2.0) - 0.691);
    EXPECT_EQ(m.relativeThreshold(), phonalis::energyToLoudness(mean * phonalis::relativeGateFactor));
    EXPECT_EQ(m.loudnessGlobalUngated(), 10.0 * std::log10(mean) - 0.691);
    EXPECT_EQ(m.loudnessGlobalMedianAfterGate(), phonalis::energyToLoudness((a + b) * 0.5));
}

TEST(Queries, MediansOfTheBlockList) {
    Meter m(1, 48000L, Mode::Global);
    auto& calc = *MeterInternals::impl(m).calculator;
    calc.addBlock(0.001);
    EXPECT_EQ(m.loudnessGlobalMedianUngated(), minusInfinity);  // one block: no median
    EXPECT_EQ(m.loudnessGlobalMedian(), minusInfinity);
    // The smallest energy comes last, so the median depends on sorting the blocks. At about -60.7
    // LUFS it is still above the absolute gate. Sorted, the middle pair is 0.001 and 0.002.
    for (double e : {0.002, 0.004, 1e-6}) {
        calc.addBlock(e);
    }
    EXPECT_EQ(m.loudnessGlobalMedianUngated(), phonalis::energyToLoudness((0.001 + 0.002) * 0.5));
    // Gate 10 LU below the ungated median (0.00015) drops the 1e-6 block.
    EXPECT_EQ(m.loudnessGlobalMedian(), phonalis::energyToLoudness(0.002));
}

TEST(Queries, WindowBounds) {
    const auto audio = phonalis::test::noise(48000, 1);
    Meter m(1, 48000L, Mode::Momentary);
    m.addFrames(audio.data(), 48000);
    EXPECT_TRUE(std::isfinite(m.loudnessWindow(400)));  // exactly the ring
    EXPECT_EQ(m.loudnessWindow(400), m.loudnessMomentary());
    // At 48 kHz, 401 ms is 19248 frames, 48 more than the ring holds. The largest value times the
    // sample rate does not fit in 64 bits, and must be refused all the same.
    for (std::uint64_t ms : {std::uint64_t{401}, std::uint64_t{1000}, std::uint64_t{6535836193917}, std::numeric_limits<std::uint64_t>::max()}) {
        try {
            (void)m.loudnessWindow(ms);
            FAIL() << ms;
        } catch (const std::domain_error& e) {
            EXPECT_STREQ(e.what(), "Requested window larger than currently configured max window");
        }
    }
    // Without Mode::Shortterm the rings keep 400 ms: the short-term query refuses.
    EXPECT_THROW((void)m.loudnessShortterm(), std::domain_error);
    Meter peaks(1, 48000L, Mode::SamplePeak);
    EXPECT_THROW((void)peaks.loudnessMomentary(), std::domain_error);

    Meter slow(1, 100L, Mode::Momentary);
    EXPECT_EQ(slow.loudnessWindow(9), minusInfinity);  // 0.9 frames round down to none
}

TEST(Queries, WindowOverTheRingsEndMatchesContiguousAudio) {
    const auto audio = phonalis::test::noise(19200 + 7000, 1);
    Meter m(1, 48000L, Mode::Momentary);
    m.addFrames(audio.data(), audio.size());  // the ring has wrapped: index 7000
    // The ring holds 19200 of the 26200 frames, so writing resumes at 7000. The assertion guards
    // the premise: without a wrap the test would prove nothing.
    ASSERT_EQ(MeterInternals::impl(m).audioDataIndex, 7000u);
    const double wrapped = m.loudnessWindow(200);  // 9600 frames, 2600 of them at the ring's end
    // This mode also keeps the short-term window of three seconds, 144000 frames, so the same
    // audio lies in one piece.
    Meter contiguous(1, 48000L, modeOf(0x03));
    contiguous.addFrames(audio.data(), audio.size());
    EXPECT_NEAR(wrapped, contiguous.loudnessWindow(200), 1e-9);
}

TEST(Queries, ChannelIndexIsChecked) {
    Meter m(2, 48000L, modeOf(0x3F));
    using Query = double (Meter::*)(unsigned) const;
    // Each query also has an overload without a channel, so the cast picks the one taking an
    // index. Index 2 is the first invalid one for two channels.
    for (Query q : {static_cast<Query>(&Meter::samplePeak), static_cast<Query>(&Meter::lastSamplePeak),
                    static_cast<Query>(&Meter::truePeak), static_cast<Query>(&Meter::lastTruePeak)}) {
        EXPECT_EQ((m.*q)(0), 0.0);
        try {
            (void)(m.*q)(2);
            FAIL();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Invalid channel index");
        }
    }
}

TEST(Queries, TruePeakAboveSamplePeakBetweenSamples) {
    // A quarter-rate sine at 45 degrees: samples at +-0.5 * 0.7071, true peak 0.5.
    const auto tone = phonalis::test::sine(-6.0206, 0.1, 48000, 1, 12000.0, phonalis::test::pi / 4);
    Meter withTp(1, 48000L, modeOf(0x3F));
    withTp.addFrames(tone.data(), tone.size());
    // The ideal ratio is 1.414, one over 0.7071; 1.3 leaves room for the interpolator's error.
    EXPECT_GT(withTp.lastTruePeak(), withTp.lastSamplePeak() * 1.3);
    EXPECT_EQ(withTp.truePeak(), withTp.truePeak(0));
    EXPECT_GE(withTp.truePeak(), withTp.samplePeak());

    // The same samples are fed as if recorded at 192 kHz. The true-peak queries then fall back to
    // the sample peaks, hence the exact equality.
    Meter withoutTp(1, 192000L, modeOf(0x3F));  // no interpolator at 192 kHz
    withoutTp.addFrames(tone.data(), tone.size());
    EXPECT_EQ(withoutTp.truePeak(), withoutTp.samplePeak());
    EXPECT_EQ(withoutTp.lastTruePeak(), withoutTp.lastSamplePeak());
}

TEST(Queries, RangeFollowsTheCalculatorKind) {
    // Half of the audio is at each level, so the low percentile of the range falls on the quieter
    // tone and the high one on the louder, 10 LU apart.
    const auto audio = phonalis::test::concat(
        {phonalis::test::sine(-20.0, 10.0, 48000), phonalis::test::sine(-30.0, 10.0, 48000)});
    Meter blocks(2, 48000L, modeOf(0x0D));
    Meter histogram(2, 48000L, modeOf(0x4D));
    blocks.addFrames(audio.data(), audio.size() / 2);
    histogram.addFrames(audio.data(), audio.size() / 2);
    EXPECT_NEAR(blocks.loudnessRange(), 10.0, 0.5);
    EXPECT_NEAR(histogram.loudnessRange(), blocks.loudnessRange(), 0.15);
    // The histogram's range comes in steps of 0.1 LU, so ten times the range must be a whole
    // number, up to rounding error.
    const double tenths = histogram.loudnessRange() * 10.0;
    EXPECT_NEAR(tenths, std::round(tenths), 1e-9);
}

}  // namespace
