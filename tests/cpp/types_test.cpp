/*
 * Pins the inclusive limits of the range-checked number types, the subset rule for mode bits and
 * the order of alternatives in FrameData. The tests share no state; both bounds tests pass their
 * refused values through expectRejected.
 */
#include <gtest/gtest.h>

#include <phonalis/phonalis.hpp>

namespace {

using phonalis::ChannelCount;
using phonalis::Mode;
using phonalis::SampleRate;

template <typename Bound, typename T>
void expectRejected(T value) {
    // Another exception type is not caught here, so it escapes to GoogleTest and fails the test.
    try {
        Bound b(value);
        FAIL() << "accepted " << value;
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Requested value not within allowed range");
    }
}

TEST(BoundNaturalInteger, ChannelCountBounds) {
    EXPECT_EQ(ChannelCount(1).value(), 1);
    EXPECT_EQ(ChannelCount(64).value(), 64);
    for (int v : {0, 65, -1}) {
        expectRejected<ChannelCount>(v);
    }
}

TEST(BoundNaturalInteger, SampleRateBounds) {
    EXPECT_EQ(SampleRate(16L).value(), 16L);
    EXPECT_EQ(SampleRate(2822400L).value(), 2822400L);
    for (long v : {15L, 2822401L, -48000L}) {
        expectRejected<SampleRate>(v);
    }
}

TEST(Mode, FeatureNeedsAllItsBits) {
    EXPECT_TRUE(phonalis::hasMode(Mode::Global, Mode::Momentary));
    EXPECT_FALSE(phonalis::hasMode(static_cast<Mode>(0x04), Mode::Global));
    // One shared bit is not enough: TruePeak also carries the SamplePeak bits, which 0x20 lacks.
    EXPECT_FALSE(phonalis::hasMode(static_cast<Mode>(0x20), Mode::TruePeak));
    EXPECT_TRUE(phonalis::hasMode(Mode::TruePeak, Mode::SamplePeak));
    EXPECT_EQ(static_cast<unsigned>(Mode::Global | Mode::Histogram), 0x45u);
}

TEST(FrameData, AlternativesInLayoutOrder) {
    // Null is enough, since only the pointer's static type selects the alternative.
    const short* s = nullptr;
    phonalis::FrameData d = s;
    EXPECT_EQ(d.index(), 4u);
    const double* const* p = nullptr;
    d = p;
    EXPECT_EQ(d.index(), 3u);
    EXPECT_EQ(std::variant_size_v<phonalis::FrameData>, 8u);
}

}  // namespace
