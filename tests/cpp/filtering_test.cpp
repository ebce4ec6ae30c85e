#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <phonalis/phonalis.hpp>

#include "meter/impl.hpp"
#include "meter_state.hpp"
#include "signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;

constexpr Mode peaksAndLoudness = static_cast<Mode>(0x11);

TEST(Filtering, RingsHoldSquaresOfKFilterOutput) {
    const auto audio = phonalis::test::noise(5000, 2);
    Meter m(2, 48000L, Mode::Momentary);
    m.addFrames(audio.data(), 5000);
    phonalis::KFilter reference(48000.0, 2);
    const auto& impl = MeterInternals::impl(m);
    for (std::size_t j = 0; j < 5000; ++j) {
        for (std::size_t c = 0; c < 2; ++c) {
            const double y = reference.apply(static_cast<double>(audio[j * 2 + c]), c);
            ASSERT_TRUE(phonalis::test::sameBits(impl.audioData[c][j], y * y)) << j;
        }
    }
    EXPECT_TRUE(phonalis::test::sameBytes(impl.kFilter.state, reference.state));
    EXPECT_EQ(impl.audioDataIndex, 5000u);
}

struct IntegerPeak {
    const char* name;
    std::vector<short> shorts;
    std::vector<int> ints;
    double peak;
};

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
        EXPECT_EQ(planar.lastSamplePeak(0), tc.peak) << tc.name;
    }
}

TEST(SamplePeaks, NanNeverCountsAndIntegersScaleIntoTheFilter) {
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

TEST(SamplePeaks, ZeroFramesClearOnlyTheLastPeaks) {
    const auto audio = phonalis::test::noise(1000, 2);
    Meter m(2, 48000L, peaksAndLoudness);
    m.addFrames(audio.data(), 1000);
    const double peak = m.samplePeak(1);
    const auto ring = MeterInternals::impl(m).audioData[1];
    ASSERT_GT(m.lastSamplePeak(1), 0.0);
    m.addFrames(audio.data(), 0);
    EXPECT_EQ(m.lastSamplePeak(0), 0.0);
    EXPECT_EQ(m.lastSamplePeak(1), 0.0);
    EXPECT_EQ(m.samplePeak(1), peak);
    EXPECT_EQ(MeterInternals::impl(m).audioData[1], ring);
}

TEST(Filtering, UnusedChannelIsNotFilteredButItsPeakIsTracked) {
    const auto audio = phonalis::test::noise(2000, 2);
    Meter m(2, 48000L, peaksAndLoudness);
    auto& impl = MeterInternals::impl(m);
    impl.channelMap[1] = Channel::Unused;
    impl.recalcChannelWeights();
    m.addFrames(audio.data(), 2000);
    for (double v : impl.audioData[1]) {
        ASSERT_EQ(v, 0.0);
    }
    EXPECT_EQ(impl.kFilter.state[1], (phonalis::KFilter::State{}));
    EXPECT_GT(m.samplePeak(1), 0.4);
    EXPECT_NE(impl.audioData[0][100], 0.0);
}

TEST(Filtering, FloatLayoutsAgree) {
    const std::size_t frames = 30000;
    const auto audio = phonalis::test::noise(frames, 3);
    std::vector<std::vector<float>> planarF(3, std::vector<float>(frames));
    std::vector<std::vector<double>> planarD(3, std::vector<double>(frames));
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
    for (std::size_t l = 1; l < 4; ++l) {
        Meter m(3, 44100L, mode);
        m.addFrames(layouts[l], frames);
        phonalis::test::expectSameMeasurement(MeterInternals::impl(m), MeterInternals::impl(reference));
        EXPECT_EQ(m.lastTruePeak(), reference.lastTruePeak());
    }
}

}  // namespace
