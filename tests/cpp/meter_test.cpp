/*
 * Checks what a Meter sets up for a given channel count, rate and mode, and that a move carries
 * the measurement along. The construction tests read the implementation record through
 * MeterInternals, with parameterised tables for the rounding and the rate limits. The first move
 * test compares a meter moved halfway through its input with a reference that stayed in place; the
 * second assigns a meter to itself.
 */
#include <gtest/gtest.h>

#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::test::modeOf;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;


// At 48 kHz a 100 ms sub-block is 4800 frames. The first block needs four of them, 19200, which is
// also the length of the 400 ms ring of each channel.
TEST(MeterConstruction, PythonModuleConfiguration) {
    Meter m(2, 48000L, Mode::Global | Mode::Histogram);
    const auto& impl = MeterInternals::impl(m);
    EXPECT_EQ(impl.samplesIn100ms, 4800u);
    EXPECT_EQ(impl.framesToNextBlock, 19200u);
    EXPECT_EQ(impl.maxWindowMs, 400u);
    EXPECT_EQ(impl.audioDataFrames, 19200u);
    ASSERT_EQ(impl.audioData.size(), 2u);
    EXPECT_EQ(impl.audioData[1].size(), 19200u);
    EXPECT_NE(dynamic_cast<const phonalis::HistogramCalculator*>(impl.calculator.get()), nullptr);
    EXPECT_FALSE(impl.interpolator.has_value());
    EXPECT_EQ(impl.channelMap, (std::vector<Channel>{Channel::Left, Channel::Right}));
    EXPECT_EQ(impl.channelWeights, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(impl.samplePeaks, (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(impl.subBlockEnergies.empty());
    EXPECT_FALSE(impl.threadPool.has_value());
}

struct RingCase {
    unsigned mode;
    long rate;
    std::uint64_t samplesIn100ms;
    std::uint64_t maxWindowMs;
    std::uint64_t audioDataFrames;
};

class RingSizing : public ::testing::TestWithParam<RingCase> {};

// The first block step is 4 sub-blocks in every row, even where the mode needs no rings and their
// length is 0.
TEST_P(RingSizing, SizesTheRingsInWholeSubBlocks) {
    const RingCase& rc = GetParam();
    Meter m(1, rc.rate, modeOf(rc.mode));
    const auto& impl = MeterInternals::impl(m);
    EXPECT_EQ(impl.samplesIn100ms, rc.samplesIn100ms);
    EXPECT_EQ(impl.maxWindowMs, rc.maxWindowMs);
    EXPECT_EQ(impl.audioDataFrames, rc.audioDataFrames);
    EXPECT_EQ(impl.audioData[0].size(), rc.audioDataFrames);
    EXPECT_EQ(impl.framesToNextBlock, 4 * rc.samplesIn100ms);
}

// The sub-block is a tenth of the rate, rounded to nearest with halves up: 44104 gives 4410, 44105
// gives 4411. Rings are then rounded up to whole sub-blocks: 3 s at 44104 is 132312 frames, 12
// more than 30 * 4410, so 31 * 4410 = 136710. At rate 16, 3 s is 48 frames or 24 sub-blocks of 2,
// raised to 30, which makes 60.
INSTANTIATE_TEST_SUITE_P(
    Table, RingSizing,
    ::testing::Values(RingCase{0x05, 48000, 4800, 400, 19200}, RingCase{0x03, 48000, 4800, 3000, 144000},
                      RingCase{0x01, 44100, 4410, 400, 17640}, RingCase{0x01, 44106, 4411, 400, 17644},
                      RingCase{0x03, 44104, 4410, 3000, 136710}, RingCase{0x03, 44100, 4410, 3000, 132300},
                      RingCase{0x10, 48000, 4800, 0, 0}, RingCase{0x01, 44105, 4411, 400, 17644},
                      RingCase{0x01, 2822400, 282240, 400, 1128960},
                      // At the lowest rates the rings never hold fewer than the 4
                      // sub-blocks of the first block step, nor fewer than 30 for
                      // a short-term window.
                      RingCase{0x01, 16, 2, 400, 8}, RingCase{0x01, 17, 2, 400, 8},
                      RingCase{0x03, 16, 2, 3000, 60}, RingCase{0x03, 25, 3, 3000, 90},
                      RingCase{0x03, 145, 15, 3000, 450}));

struct InterpolatorCase {
    unsigned mode;
    long rate;
    std::size_t phases;  // 0: no interpolator
};

class InterpolatorChoice : public ::testing::TestWithParam<InterpolatorCase> {};

TEST_P(InterpolatorChoice, FollowsModeAndRate) {
    const InterpolatorCase& ic = GetParam();
    Meter m(2, ic.rate, modeOf(ic.mode));
    const auto& impl = MeterInternals::impl(m);
    // ASSERT, because the lines below dereference the optional.
    ASSERT_EQ(impl.interpolator.has_value(), ic.phases != 0);
    if (ic.phases != 0) {
        EXPECT_EQ(impl.interpolator->phaseFilters.size(), ic.phases);
        EXPECT_EQ(impl.interpolator->channelStates.size(), 2u);
    }
}

// Bits 0x10 and 0x20 are both needed, as either alone gives no interpolator. The rates sit on both
// sides of each limit: three phases below 96000, one from there, none from 192000.
INSTANTIATE_TEST_SUITE_P(Table, InterpolatorChoice,
                         ::testing::Values(InterpolatorCase{0x31, 48000, 3}, InterpolatorCase{0x31, 95999, 3},
                                           InterpolatorCase{0x31, 96000, 1}, InterpolatorCase{0x31, 191999, 1},
                                           InterpolatorCase{0x31, 192000, 0}, InterpolatorCase{0x30, 44100, 3},
                                           InterpolatorCase{0x20, 48000, 0}, InterpolatorCase{0x10, 48000, 0}));

// Even with no mode bits set a meter owns a calculator, and 0x40 alone decides its kind.
TEST(MeterConstruction, CalculatorKindFollowsHistogramBit) {
    for (unsigned bits : {0x00u, 0x05u, 0x3Fu}) {
        Meter m(1, 48000L, modeOf(bits));
        EXPECT_NE(dynamic_cast<const phonalis::BlockListCalculator*>(MeterInternals::impl(m).calculator.get()), nullptr);
        Meter h(1, 48000L, modeOf(bits | 0x40));
        EXPECT_NE(dynamic_cast<const phonalis::HistogramCalculator*>(MeterInternals::impl(h).calculator.get()), nullptr);
    }
}

TEST(MeterMove, MovedMeterMeasuresOnWithItsState) {
    const auto audio = phonalis::test::noise(48000, 2);
    // Gets the same two passes of audio as the moved meter but is never moved.
    Meter reference(2, 48000L, modeOf(0x3F));
    reference.addFrames(audio.data(), 48000);
    reference.addFrames(audio.data(), 48000);

    Meter original(2, 48000L, modeOf(0x3F));
    original.addFrames(audio.data(), 48000);
    Meter moved(std::move(original));
    EXPECT_FALSE(MeterInternals::hasImpl(original));
    EXPECT_EQ(original.getChannels(), 2);
    // The second pass continues from the filter states, ring position and block countdown of the
    // first, so anything lost in the move would show in the comparison.
    moved.addFrames(audio.data(), 48000);
    phonalis::test::expectSameMeasurement(MeterInternals::impl(moved), MeterInternals::impl(reference));
    EXPECT_EQ(moved.loudnessGlobal(), reference.loudnessGlobal());

    // Channels, rate and mode all differ from those of the source, so a parameter that the
    // assignment failed to take over would be noticed.
    Meter target(1, 16L, Mode::Momentary);
    target = std::move(moved);
    EXPECT_EQ(target.getChannels(), 2);
    EXPECT_EQ(target.getSampleRate(), 48000);
    EXPECT_EQ(target.loudnessGlobal(), reference.loudnessGlobal());

    original = std::move(target);  // a moved-from meter can be assigned to
    EXPECT_EQ(original.loudnessGlobal(), reference.loudnessGlobal());
}

TEST(MeterMove, SelfMoveAssignmentChangesNothing) {
    const auto audio = phonalis::test::noise(24000, 1);
    Meter m(1, 48000L, Mode::Global);
    m.addFrames(audio.data(), 24000);
    const double before = m.loudnessGlobal();
    // Moving through a reference avoids the compiler warning for a literal self-move.
    Meter& alias = m;
    m = std::move(alias);
    // An assignment that dropped its own record before taking the source's would leave none here,
    // and the query below would throw.
    ASSERT_TRUE(MeterInternals::hasImpl(m));
    EXPECT_EQ(m.loudnessGlobal(), before);
}

}  // namespace
