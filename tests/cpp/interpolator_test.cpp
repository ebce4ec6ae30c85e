/*
 * Checks the polyphase interpolator behind the true-peak measurement, from its filter design to
 * the peaks it reports. Design tests read the phase filters, fresh state and argument limits;
 * signal tests use impulses, sines, silence and NaN with known answers. A plainly written model
 * then has to agree to the bit, sample by sample. The remaining tests carry ring and peak state
 * across calls and compare sample types and layouts. Throughout, process handles one channel per
 * call and restarts that channel's peak, while the ring of past samples lives on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <phonalis/interpolator.hpp>

#include "support/signals.hpp"

namespace {

using phonalis::Interpolator;

// Takes the signed maximum, not the largest magnitude. The vector must not be empty, since the end
// iterator would be dereferenced.
float largest(const std::vector<float>& v) { return *std::max_element(v.begin(), v.end()); }

// Adds in double, so that rounding in the sum stays far below the tolerance it is compared with.
float sum(const std::vector<float>& v) {
    double total = 0.0;
    for (const float x : v) {
        total += static_cast<double>(x);
    }
    return static_cast<float>(total);
}

// Interleaved frames, as many channels as the interpolator has.
void feed(Interpolator& ip, const std::vector<float>& x, std::uint64_t channel = 0) {
    // The frame count is the sample count divided by the channels, so x should hold whole frames.
    // Only the given channel is processed; the others keep their state.
    ip.process(x.data(), x.size() / ip.channelStates.size(), channel);
}

struct PhaseCase {
    std::uint32_t factor;
    std::size_t phase;  // 1-based, as the phases are named
    float largestCoefficient;
    float coefficientSum;
};

class InterpolatorPhases : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(InterpolatorPhases, DesignOf49Taps) {
    const PhaseCase& p = GetParam();
    const Interpolator ip(49, p.factor, 1);
    // There is one filter fewer than the factor: the raw input samples are not a phase here and
    // don't count towards the peak.
    ASSERT_EQ(ip.phaseFilters.size(), p.factor - 1);
    const std::vector<float>& q = ip.phaseFilters[p.phase - 1];
    // 49 taps leave 48 positions to share out: 12 coefficients per phase at factor 4 and 24 at
    // factor 2.
    ASSERT_EQ(q.size(), 48 / p.factor);
    // Neighbouring floats between 0.5 and 1 lie about 6e-8 apart, so this tolerance admits a
    // single float value. The sum gathers rounding from many coefficients and gets more room.
    EXPECT_NEAR(largest(q), p.largestCoefficient, 1e-8f);
    EXPECT_NEAR(sum(q), p.coefficientSum, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Factors, InterpolatorPhases,
                         ::testing::Values(PhaseCase{4, 1, 0.89646512f, 1.00048f}, PhaseCase{4, 2, 0.62577361f, 1.00090f},
                                           PhaseCase{4, 3, 0.89646512f, 1.00048f},
                                           PhaseCase{2, 1, 0.63389659f, 1.00011f}));

TEST(InterpolatorDesign, OuterPhasesMirrorEachOther) {
    const Interpolator ip(49, 4, 1);
    const std::vector<float>& first = ip.phaseFilters[0];
    const std::vector<float>& third = ip.phaseFilters[2];
    // Coefficient k of phase 1 pairs with 11 - k of phase 3. The comparison allows a few units in
    // the last place.
    for (std::size_t k = 0; k < first.size(); ++k) {
        EXPECT_FLOAT_EQ(first[k], third[first.size() - 1 - k]) << k;
    }
    // Listed by decreasing position in the full filter: phase 1 ends with the
    // coefficient nearest the start of the window, which is small.
    EXPECT_LT(std::fabs(first.back()), 0.01f);
}

TEST(InterpolatorDesign, FreshStateIsZero) {
    const Interpolator ip(49, 4, 3);
    ASSERT_EQ(ip.channelStates.size(), 3u);
    for (const auto& s : ip.channelStates) {
        // The ring is as long as a phase filter, 48 / 4 = 12 samples, so every stored sample meets
        // one coefficient.
        EXPECT_EQ(s.history, std::vector<float>(12, 0.0f));
        EXPECT_EQ(s.writeIndex, 0u);
        EXPECT_EQ(s.lastPeak, 0.0f);
    }
}

struct BadArguments {
    std::uint32_t taps, factor, channels;
};

class InterpolatorRejects : public ::testing::TestWithParam<BadArguments> {};

TEST_P(InterpolatorRejects, WithInvalidArgument) {
    const BadArguments& a = GetParam();
    // The try block lets the message be checked as well as the type. FAIL returns from the test by
    // default, so it is not caught below; an exception of another type leaves the body and fails
    // the test.
    try {
        Interpolator ip(a.taps, a.factor, a.channels);
        FAIL() << "accepted " << a.taps << " taps, factor " << a.factor << ", " << a.channels << " channels";
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

// Zero factor and zero channels are refused, and so are taps that don't exceed the factor: 4 with
// 4 fails here, while 5 with 4 is accepted in the next test.
INSTANTIATE_TEST_SUITE_P(Arguments, InterpolatorRejects,
                         ::testing::Values(BadArguments{49, 0, 1}, BadArguments{4, 4, 1}, BadArguments{1, 1, 1},
                                           BadArguments{0, 2, 1}, BadArguments{49, 4, 0}));

TEST(InterpolatorDesign, SmallestValidConfigurations) {
    EXPECT_NO_THROW(Interpolator(5, 4, 1));
    EXPECT_NO_THROW(Interpolator(2, 1, 1));
    Interpolator ip(5, 4, 1);
    // The peak covers the whole call, so the zero that follows the impulse doesn't erase it.
    feed(ip, {1.0f, 0.0f});
    EXPECT_GT(ip.peak(0), 0.0);
}

// An impulse walks through every ring position, so each coefficient appears
// once, alone, as a phase output.
TEST(InterpolatorPeaks, LoneFullScaleSampleGivesLargestCoefficient) {
    for (const auto& [factor, expected] : {std::pair{4u, 0.89646512}, std::pair{2u, 0.63389659}}) {
        Interpolator ip(49, factor, 1);
        // The impulse at sample 5 needs 24 samples to cross the longer ring, that of factor 2, so
        // 60 samples let it meet every coefficient.
        std::vector<float> x(60, 0.0f);
        x[5] = 1.0f;
        feed(ip, x);
        EXPECT_NEAR(ip.peak(0), expected, 1e-8) << "factor " << factor;
        float top = 0.0f;
        for (const auto& q : ip.phaseFilters) {
            top = std::max(top, largest(q));
        }
        // Exact equality holds because every other product is zero and multiplying by 1.0 doesn't
        // round.
        EXPECT_EQ(ip.peak(0), static_cast<double>(top));
    }
}

// Samples +-0.7071 of a quarter-rate sine whose crests fall between samples.
// Started from silence, the onset overshoots to about 1.012; once settled the
// crests come out near 1.0, the passband gain of the low-pass.
TEST(InterpolatorPeaks, QuarterRateSineAt45Degrees) {
    std::vector<float> x(400);
    for (std::size_t j = 0; j < x.size(); ++j) {
        // The samples run 0.7071, 0.7071, -0.7071, -0.7071, and each crest lies midway between two
        // equal samples.
        x[j] = static_cast<float>(std::sin(phonalis::test::pi / 2.0 * static_cast<double>(j) + phonalis::test::pi / 4.0));
    }
    for (const std::uint32_t factor : {4u, 2u}) {
        Interpolator ip(49, factor, 1);
        feed(ip, x);
        EXPECT_NEAR(ip.peak(0), 1.012, 0.0005) << "factor " << factor;
        // 400 samples are 100 full periods, so the second pass continues the sine without a jump.
        // The peak restarts with the call, so the onset's overshoot is no longer in it.
        feed(ip, x);
        EXPECT_NEAR(ip.peak(0), 1.0, 0.005) << "factor " << factor;
    }
}

TEST(InterpolatorPeaks, SilenceGivesZero) {
    Interpolator ip(49, 4, 2);
    // Only channel 1 is processed, with 2000 frames; channel 0 still holds its fresh zero peak
    // when the overall maximum is taken.
    feed(ip, std::vector<float>(2 * 2000, 0.0f), 1);
    EXPECT_EQ(ip.peak(1), 0.0);
    EXPECT_EQ(ip.peak(), 0.0);
}

TEST(InterpolatorPeaks, LargestOverChannels) {
    Interpolator ip(49, 4, 3);
    std::vector<float> x(3 * 40, 0.0f);
    // Frame 2 of the interleaved audio carries one impulse per channel. The negative one is the
    // largest in magnitude and has to win, which shows that peaks ignore the sign.
    x[3 * 2 + 0] = 0.5f;
    x[3 * 2 + 1] = -0.75f;
    x[3 * 2 + 2] = 0.25f;
    for (std::uint64_t c = 0; c < 3; ++c) {
        ip.process(static_cast<const float*>(x.data()), 40, c);
    }
    EXPECT_GT(ip.peak(1), ip.peak(0));
    EXPECT_EQ(ip.peak(), ip.peak(1));
    EXPECT_NEAR(ip.peak(1), 0.75 * 0.89646512, 1e-7);
}

TEST(InterpolatorPeaks, NanNeverBecomesThePeak) {
    Interpolator ip(49, 4, 1);
    std::vector<float> x(40, 0.0f);
    x[0] = 0.5f;
    // By sample 20 the 0.5 has passed through all 12 ring positions, so its peak of about 0.448 is
    // already recorded. The NaN then spoils the sums for the next 12 samples, and none of them may
    // replace that peak.
    x[20] = std::nanf("");
    feed(ip, x);
    EXPECT_FALSE(std::isnan(ip.peak(0)));
    EXPECT_NEAR(ip.peak(0), 0.5 * 0.89646512, 1e-7);
}

// The interpolated values written out directly: ring position of the m-th
// oldest sample by modulo, the two runs and their groups of four summed as
// described, each phase on its own.
float modelPeak(const Interpolator& ip, const std::vector<float>& ring, std::size_t newest) {
    // The ring and each phase filter must have the same length, since every ring position is
    // paired with one coefficient.
    const std::size_t length = ring.size();
    float peak = 0.0f;
    for (const std::vector<float>& q : ip.phaseFilters) {
        float total = 0.0f;
        // Adds count products to total, from ring position first and coefficient q0 onwards. Float
        // addition depends on its order, so the grouping (a + b) + (c + d) and the one-by-one
        // remainder are part of what is being compared.
        const auto addRun = [&](std::size_t first, std::size_t count, std::size_t q0) {
            std::size_t k = 0;
            for (; k + 4 <= count; k += 4) {
                const float a = ring[first + k] * q[q0 + k];
                const float b = ring[first + k + 1] * q[q0 + k + 1];
                const float c = ring[first + k + 2] * q[q0 + k + 2];
                const float d = ring[first + k + 3] * q[q0 + k + 3];
                total = total + ((a + b) + (c + d));
            }
            for (; k < count; ++k) {
                total = total + ring[first + k] * q[q0 + k];
            }
        };
        // The oldest sample takes coefficient 0 and the newest the last one. With length 12 and
        // newest 4, ring 0 to 4 meets coefficients 7 to 11, then ring 5 to 11 meets 0 to 6. The
        // run from ring position 0 has to come first for the bits to agree. When newest is 11 the
        // second run is empty.
        addRun(0, newest + 1, length - 1 - newest);
        addRun(newest + 1, length - 1 - newest, 0);
        if (std::fabs(total) > peak) {
            peak = std::fabs(total);
        }
    }
    return peak;
}

class InterpolatorArithmetic : public ::testing::TestWithParam<std::pair<std::uint32_t, std::uint32_t>> {};

// One sample per call, so every sample's interpolated peak is seen to the bit.
TEST_P(InterpolatorArithmetic, MatchesTheWrittenOutSums) {
    const auto [taps, factor] = GetParam();
    Interpolator ip(taps, factor, 1);
    const std::vector<float> x = phonalis::test::noise(200, 1, 0.9f, 5);
    std::vector<float> ring(ip.channelStates[0].history.size(), 0.0f);
    for (std::size_t j = 0; j < x.size(); ++j) {
        // Samples fill the ring from position 0 upwards and wrap round: with 12 positions, sample
        // 14 overwrites position 2.
        const std::size_t newest = j % ring.size();
        ring[newest] = x[j];
        ip.process(x.data() + j, 1, 0);
        // The assertion ends the test at the first difference.
        ASSERT_EQ(ip.channelStates[0].lastPeak, modelPeak(ip, ring, newest)) << "sample " << j;
    }
}

// In 49 by 5 and 50 by 4 the taps less one don't divide evenly by the factor, and 23 by 2 gives an
// odd ring length, which exercises the remainder loop after the groups of four.
INSTANTIATE_TEST_SUITE_P(Configurations, InterpolatorArithmetic,
                         ::testing::Values(std::pair{49u, 4u}, std::pair{49u, 2u}, std::pair{49u, 3u},
                                           std::pair{49u, 5u}, std::pair{49u, 8u}, std::pair{50u, 4u},
                                           std::pair{23u, 2u}));

class InterpolatorSplit : public ::testing::TestWithParam<std::vector<std::size_t>> {};

TEST_P(InterpolatorSplit, CallsOfAnySizeGiveTheSamePeak) {
    const std::vector<float> x = phonalis::test::noise(1000, 1, 0.9f, 7);
    for (const std::uint32_t factor : {4u, 2u}) {
        Interpolator whole(49, factor, 1);
        feed(whole, x);

        Interpolator split(49, factor, 1);
        float best = 0.0f;
        std::size_t at = 0;
        for (const std::size_t n : GetParam()) {
            split.process(x.data() + at, n, 0);
            // Each call restarts lastPeak, so the largest over all pieces has to be kept here to
            // compare with the single call.
            best = std::max(best, split.channelStates[0].lastPeak);
            at += n;
        }
        // Whatever the listed pieces leave goes in one last call. They must not add up to more
        // than 1000, or the unsigned subtraction would wrap.
        split.process(x.data() + at, x.size() - at, 0);
        best = std::max(best, split.channelStates[0].lastPeak);

        EXPECT_EQ(best, whole.channelStates[0].lastPeak) << "factor " << factor;
        EXPECT_EQ(split.channelStates[0].history, whole.channelStates[0].history);
        EXPECT_EQ(split.channelStates[0].writeIndex, whole.channelStates[0].writeIndex);
    }
}

// For the 12-sample ring of factor 4, 11 and 1 complete a turn, 12 is a full turn and 13 passes
// the end. The zero in the third case clears the peak between two pieces.
INSTANTIATE_TEST_SUITE_P(Cuts, InterpolatorSplit,
                         ::testing::Values(std::vector<std::size_t>{1}, std::vector<std::size_t>{11, 1, 12, 13},
                                           std::vector<std::size_t>{500, 0, 250},
                                           std::vector<std::size_t>(999, 1)));

TEST(InterpolatorState, EmptyCallKeepsTheRingAndClearsThePeak) {
    Interpolator ip(49, 4, 1);
    feed(ip, phonalis::test::noise(30, 1, 0.9f, 3));
    // A copy, because the next call changes the state in place. 30 samples are two turns of 12 and
    // 6 more, so the ring is caught in mid-turn.
    const Interpolator::ChannelState before = ip.channelStates[0];
    ASSERT_GT(before.lastPeak, 0.0f);
    // With zero frames nothing is read through the pointer. The cast is needed because a bare
    // nullptr would fit every pointer type that process takes.
    ip.process(static_cast<const float*>(nullptr), 0, 0);
    EXPECT_EQ(ip.channelStates[0].history, before.history);
    EXPECT_EQ(ip.channelStates[0].writeIndex, before.writeIndex);
    EXPECT_EQ(ip.channelStates[0].lastPeak, 0.0f);
}

TEST(InterpolatorInput, IntegersScaleToFullScale) {
    Interpolator ip(49, 4, 2);
    // Dividing by 32768 gives -1.0 and 0.5 exactly. The two values form one frame, so the channel
    // argument selects which of them is read.
    const std::vector<short> s16{-32768, 16384};
    ip.process(s16.data(), 1, 0);
    ip.process(s16.data(), 1, 1);
    EXPECT_EQ(ip.channelStates[0].history[0], -1.0f);
    EXPECT_EQ(ip.channelStates[1].history[0], 0.5f);

    // The scale is 2 to the 31st, so 1073741824 becomes 0.5. The most negative int is written as a
    // subtraction because 2147483648 doesn't fit an int. These samples land in ring position 1,
    // after the shorts.
    const std::vector<int> s32{1073741824, -2147483647 - 1};
    ip.process(s32.data(), 1, 0);
    ip.process(s32.data(), 1, 1);
    EXPECT_EQ(ip.channelStates[0].history[1], 0.5f);
    EXPECT_EQ(ip.channelStates[1].history[1], -1.0f);
}

// The same values, exact in every sample type, in all eight layouts: two
// channels, frames interleaved or planar.
class InterpolatorLayouts : public ::testing::Test {
protected:
    static constexpr std::size_t frames = 64;
    static constexpr std::uint64_t channels = 2;

    void SetUp() override {
        const std::vector<float> x = phonalis::test::noise(frames, 2, 0.9f, 11);
        for (std::size_t k = 0; k < x.size(); ++k) {
            // Rounding to 16-bit steps makes each value exact in all four types: step 16384
            // becomes 16384, 1073741824, 0.5f and 0.5. The step has to stay within the range of
            // short, which also keeps step * 65536 within int.
            const int step = static_cast<int>(std::lround(x[k] * 32768.0f));  // in 1/32768 of full scale
            i16.push_back(static_cast<short>(step));
            i32.push_back(step * 65536);
            f32.push_back(static_cast<float>(step) / 32768.0f);
            f64.push_back(static_cast<double>(step) / 32768.0);
        }
    }

    // Runs the same samples through two fresh interpolators, one interleaved and one planar, and
    // compares them with reference, which must have been fed all channels beforehand.
    template <typename T>
    void expectSameAsReference(const std::vector<T>& interleaved) {
        std::vector<std::vector<T>> planes(channels, std::vector<T>(frames));
        for (std::size_t j = 0; j < frames; ++j) {
            for (std::size_t c = 0; c < channels; ++c) {
                planes[c][j] = interleaved[j * channels + c];
            }
        }
        const T* pointers[channels] = {planes[0].data(), planes[1].data()};

        Interpolator fromInterleaved(49, 4, channels);
        Interpolator fromPlanar(49, 4, channels);
        for (std::uint64_t c = 0; c < channels; ++c) {
            fromInterleaved.process(static_cast<const T*>(interleaved.data()), frames, c);
            fromPlanar.process(static_cast<const T* const*>(pointers), frames, c);
        }
        for (std::uint64_t c = 0; c < channels; ++c) {
            EXPECT_EQ(fromInterleaved.channelStates[c].history, reference.channelStates[c].history) << c;
            EXPECT_EQ(fromInterleaved.channelStates[c].lastPeak, reference.channelStates[c].lastPeak) << c;
            EXPECT_EQ(fromPlanar.channelStates[c].history, reference.channelStates[c].history) << c;
            EXPECT_EQ(fromPlanar.channelStates[c].lastPeak, reference.channelStates[c].lastPeak) << c;
        }
    }

    std::vector<short> i16;
    std::vector<int> i32;
    std::vector<float> f32;
    std::vector<double> f64;
    // The framework builds a new fixture for each test, so this starts from silence, just like the
    // interpolators compared with it.
    Interpolator reference{49, 4, channels};
};

TEST_F(InterpolatorLayouts, AllEightAgree) {
    for (std::uint64_t c = 0; c < channels; ++c) {
        reference.process(static_cast<const float*>(f32.data()), frames, c);
    }
    // Were both channels to give the same peak, reading the wrong channel could go unnoticed in
    // the comparisons below.
    ASSERT_NE(reference.channelStates[0].lastPeak, reference.channelStates[1].lastPeak);
    expectSameAsReference(f32);
    expectSameAsReference(f64);
    expectSameAsReference(i16);
    expectSameAsReference(i32);
}

}  // namespace
