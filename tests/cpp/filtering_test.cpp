/*
 * Feeds noise and extreme values to Meter and compares its rings, filter state and peaks with
 * plain calculations made in the tests. MeterInternals opens the meter's implementation, so that
 * intermediate values are checked along with results. The same audio is passed interleaved and
 * planar, and as different sample types, because every form has to lead to the same measurement.
 * Most comparisons are exact, so a change in the order of floating-point operations can make them
 * fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>
#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;

constexpr Mode peaksAndLoudness = static_cast<Mode>(0x11);

// Runs a separate KFilter over the same samples and expects each ring slot to hold the square of
// its output, bit for bit.
TEST(Filtering, RingsHoldSquaresOfKFilterOutput) {
    const auto audio = phonalis::test::noise(5000, 2);
    Meter m(2, 48000L, Mode::Momentary);
    m.addFrames(audio.data(), 5000);
    phonalis::KFilter reference(48000.0, 2);
    const auto& impl = MeterInternals::impl(m);
    for (std::size_t j = 0; j < 5000; ++j) {
        for (std::size_t c = 0; c < 2; ++c) {
            // The filter carries state from sample to sample, so the reference has to see each
            // channel's samples once and in order.
            const double y = reference.apply(static_cast<double>(audio[j * 2 + c]), c);
            ASSERT_TRUE(phonalis::test::sameBits(impl.audioData[c][j], y * y)) << j;
        }
    }
    // Equal state means that a following block would continue identically too.
    EXPECT_TRUE(phonalis::test::sameBytes(impl.kFilter.state, reference.state));
    // The write position equals the number of frames fed, so the ring has not wrapped, and frame j
    // could be looked up at index j above.
    EXPECT_EQ(impl.audioDataIndex, 5000u);
}

// One case fills either `shorts` or `ints`; the test takes the integer path when `shorts` is
// empty.
struct IntegerPeak {
    const char* name;
    std::vector<short> shorts;
    std::vector<int> ints;
    double peak;
};

// The smallest integer has no positive counterpart in its own type, so its magnitude needs a wider
// one: 32768 / 32768 = 1.0, whereas 32767 / 32768 = 0.999969482421875.
TEST(SamplePeaks, IntegerMagnitudesBeforeScaling) {
    const IntegerPeak cases[] = {
        {"int16 min", {0, -32768, 5}, {}, 1.0},
        {"int16 max", {32767, -3}, {}, 0.999969482421875},
        {"int32 min", {}, {std::numeric_limits<int>::min(), 7}, 1.0},
        {"int32 half", {}, {1073741824, -1}, 0.5},
    };
    for (const auto& tc : cases) {
        Meter interleaved(1, 48000L, peaksAndLoudness);
        Meter planar(1, 48000L, peaksAndLoudness);
        if (!tc.shorts.empty()) {
            // With a single channel, interleaved and planar data are the same run of samples, so
            // one buffer serves both calls.
            const short* channels[] = {tc.shorts.data()};
            interleaved.addFrames(tc.shorts.data(), tc.shorts.size());
            planar.addFrames(static_cast<const short* const*>(channels), tc.shorts.size());
        } else {
            const int* channels[] = {tc.ints.data()};
            interleaved.addFrames(tc.ints.data(), tc.ints.size());
            planar.addFrames(static_cast<const int* const*>(channels), tc.ints.size());
        }
        EXPECT_EQ(interleaved.samplePeak(0), tc.peak) << tc.name;
        EXPECT_EQ(planar.samplePeak(0), tc.peak) << tc.name;
        // After a single call the peak of the last call and the overall peak are the same.
        EXPECT_EQ(planar.lastSamplePeak(0), tc.peak) << tc.name;
    }
}

TEST(SamplePeaks, NanNeverCountsAndIntegersScaleIntoTheFilter) {
    // The largest magnitude comes after the NaN, so the scan has to skip the NaN and still go on
    // comparing with 0.25.
    const float samples[] = {0.25f, std::numeric_limits<float>::quiet_NaN(), -0.5f};
    Meter m(1, 48000L, peaksAndLoudness);
    m.addFrames(samples, 3);
    EXPECT_EQ(m.samplePeak(0), 0.5);

    // -32768 enters the filter as exactly -1.0.
    const short s[] = {-32768};
    const float f[] = {-1.0f};
    Meter a(1, 48000L, Mode::Momentary);
    Meter b(1, 48000L, Mode::Momentary);
    a.addFrames(s, 1);
    b.addFrames(f, 1);
    phonalis::test::expectSameMeasurement(MeterInternals::impl(a), MeterInternals::impl(b));
}

// Each channel's largest value sits somewhere else (first frame, last frame,
// inside the rows the scan folds, at integer extremes, next to NaN), for
// frame counts that leave partial rows and for channel counts that do and do
// not divide the row.
template <typename T>
std::vector<T> peakSamples(std::size_t frames, std::size_t channels) {
    // Seeding from the sizes gives each combination its own data and the same data on every run.
    std::mt19937 rng(static_cast<unsigned>(frames * 131 + channels));
    std::vector<T> out(frames * channels);
    for (auto& v : out) {
        // The filler stays within half of full scale, below the peaks placed afterwards, so those
        // decide the result.
        v = static_cast<T>(std::uniform_real_distribution<double>(-0.5, 0.5)(rng) *
                           (std::is_floating_point_v<T> ? 1.0 : std::numeric_limits<T>::max()));
    }
    for (std::size_t c = 0; c < channels; ++c) {
        // Spreads the peaks over the frames: with 1000 frames channel 1 gets frame 919 and channel
        // 2 frame 838. Channels divisible by three use the last frame instead.
        const std::size_t j = (c * 7919) % frames;
        T& v = out[(c % 3 == 0 ? frames - 1 : j) * channels + c];
        if constexpr (std::is_floating_point_v<T>) {
            v = c % 2 == 0 ? T(-0.75) : T(0.875);
            // With a single frame, (0 + 1) % 1 is 0, so the NaN replaces the value just placed and
            // the expected peak is 0.0.
            out[((j + 1) % frames) * channels + c] = std::numeric_limits<T>::quiet_NaN();
        } else {
            // Even channels get the minimum, whose magnitude is one more than the maximum that odd
            // channels get.
            v = c % 2 == 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        }
    }
    return out;
}

// Works out each channel's peak with a simple loop and expects exactly that from the meter, for
// interleaved and planar input. The input itself is scanned, so peaks overwritten by a NaN are
// accounted for.
template <typename T>
void expectPeaksOfPlainScan(std::size_t frames, std::size_t channels) {
    const std::vector<T> in = peakSamples<T>(frames, channels);
    std::vector<std::vector<T>> planar(channels, std::vector<T>(frames));
    std::vector<const T*> pointers(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t j = 0; j < frames; ++j) {
            planar[c][j] = in[j * channels + c];
        }
        pointers[c] = planar[c].data();
    }
    const int n = static_cast<int>(channels);
    Meter interleaved(n, 48000L, Mode::SamplePeak);
    Meter separate(n, 48000L, Mode::SamplePeak);
    interleaved.addFrames(in.data(), frames);
    separate.addFrames(static_cast<const T* const*>(pointers.data()), frames);
    for (std::size_t c = 0; c < channels; ++c) {
        double expected = 0.0;
        for (std::size_t j = 0; j < frames; ++j) {
            const double v = std::fabs(static_cast<double>(in[j * channels + c]));
            // A comparison with NaN is false, so NaN samples drop out without a special check.
            if (v > expected) {
                expected = v;
            }
        }
        if constexpr (!std::is_floating_point_v<T>) {
            // These are 2^-15 and 2^-31. Scaling by a power of two is exact in double, so equality
            // can be demanded: 32768 * 2^-15 = 1.0.
            expected *= std::is_same_v<T, short> ? 3.0517578125e-05 : 4.656612873077393e-10;
        }
        const auto i = static_cast<unsigned>(c);
        // A failed ASSERT leaves only this helper, so the remaining sizes and types are still
        // tried.
        ASSERT_EQ(interleaved.lastSamplePeak(i), expected) << channels << " channels, " << c;
        ASSERT_EQ(separate.lastSamplePeak(i), expected) << channels << " channels, " << c;
    }
}

TEST(SamplePeaks, EveryLayoutAgreesWithAPlainScan) {
    for (std::size_t channels : {1u, 3u, 6u, 7u, 64u}) {
        for (std::size_t frames : {1u, 9u, 85u, 86u, 1000u, 4801u}) {
            expectPeaksOfPlainScan<float>(frames, channels);
            expectPeaksOfPlainScan<double>(frames, channels);
            expectPeaksOfPlainScan<short>(frames, channels);
            expectPeaksOfPlainScan<int>(frames, channels);
        }
    }
}

TEST(SamplePeaks, ZeroFramesClearOnlyTheLastPeaks) {
    const auto audio = phonalis::test::noise(1000, 2);
    Meter m(2, 48000L, peaksAndLoudness);
    m.addFrames(audio.data(), 1000);
    const double peak = m.samplePeak(1);
    // A copy taken before the empty call, to be held against the ring afterwards.
    const std::vector<double> ring = MeterInternals::impl(m).audioData.contents()[1];
    // Makes sure there is something to clear; otherwise the zeros below would prove nothing.
    ASSERT_GT(m.lastSamplePeak(1), 0.0);
    m.addFrames(audio.data(), 0);
    EXPECT_EQ(m.lastSamplePeak(0), 0.0);
    EXPECT_EQ(m.lastSamplePeak(1), 0.0);
    EXPECT_EQ(m.samplePeak(1), peak);
    EXPECT_EQ(MeterInternals::impl(m).audioData.contents()[1], ring);

    // With no frames nothing is read, not even a planar call's channel pointers.
    Meter t(2, 48000L, static_cast<Mode>(0x3F));
    t.addFrames(static_cast<const float* const*>(nullptr), 0);
    t.addFramesMT(static_cast<const short* const*>(nullptr), 0);
    EXPECT_EQ(t.lastSamplePeak(1), 0.0);
    EXPECT_EQ(t.lastTruePeak(1), 0.0);
}

TEST(Filtering, UnusedChannelIsNotFilteredButItsPeakIsTracked) {
    const auto audio = phonalis::test::noise(2000, 2);
    Meter m(2, 48000L, peaksAndLoudness);
    auto& impl = MeterInternals::impl(m);
    impl.channelMap[1] = Channel::Unused;
    // The map was changed directly in the implementation, so the weights derived from it have to
    // be worked out again before frames arrive.
    impl.recalcChannelWeights();
    m.addFrames(audio.data(), 2000);
    for (double v : impl.audioData[1]) {
        ASSERT_EQ(v, 0.0);
    }
    // Still the initial state: the filter was not run on this channel at all, as opposed to having
    // its output thrown away.
    EXPECT_EQ(impl.kFilter.state[1], (phonalis::KFilter::State{}));
    // The peak is taken from the incoming samples, so it does not depend on the channel's role.
    EXPECT_GT(m.samplePeak(1), 0.4);
    // The counter-check: channel 0 in the same call was filtered and stored.
    EXPECT_NE(impl.audioData[0][100], 0.0);
}

TEST(Filtering, FloatLayoutsAgree) {
    const std::size_t frames = 30000;
    const auto audio = phonalis::test::noise(frames, 3);
    std::vector<std::vector<float>> planarF(3, std::vector<float>(frames));
    std::vector<std::vector<double>> planarD(3, std::vector<double>(frames));
    // Widening float to double is exact, so all four layouts carry the same values and identical
    // results can be expected.
    std::vector<double> interleavedD(audio.begin(), audio.end());
    for (std::size_t j = 0; j < frames; ++j) {
        for (std::size_t c = 0; c < 3; ++c) {
            planarF[c][j] = audio[j * 3 + c];
            planarD[c][j] = audio[j * 3 + c];
        }
    }
    const float* pf[] = {planarF[0].data(), planarF[1].data(), planarF[2].data()};
    const double* pd[] = {planarD[0].data(), planarD[1].data(), planarD[2].data()};
    const phonalis::FrameData layouts[] = {audio.data(), static_cast<const float* const*>(pf),
                                           static_cast<const double*>(interleavedD.data()),
                                           static_cast<const double* const*>(pd)};
    const Mode mode = static_cast<Mode>(0x3F);
    Meter reference(3, 44100L, mode);
    reference.addFrames(layouts[0], frames);
    // Starts at 1 because layout 0, interleaved float, fed the reference.
    for (std::size_t l = 1; l < 4; ++l) {
        Meter m(3, 44100L, mode);
        m.addFrames(layouts[l], frames);
        phonalis::test::expectSameMeasurement(MeterInternals::impl(m), MeterInternals::impl(reference));
        EXPECT_EQ(m.lastTruePeak(), reference.lastTruePeak());
    }
}

}  // namespace
