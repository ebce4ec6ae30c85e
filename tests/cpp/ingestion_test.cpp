/*
 * Feeds noise to meters through addFrames and reads their internal state to pin down when
 * sub-blocks, blocks and short-term blocks come into being. One group shows that cutting the same
 * audio into calls of other sizes leaves no trace in the state or the results. Others count blocks
 * on both sides of the frame that completes them, and check what work a mode leaves undone. The
 * last tests cover the processor's floating-point control register, which has to come back
 * unchanged both from a call and from an exception.
 */
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <numeric>
#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Mode;
using phonalis::test::modeOf;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;


struct SplitCase {
    unsigned mode;
    long rate;
    int channels;
    std::vector<std::size_t> pieces;  // repeated until the audio is used up
};

class Splits : public ::testing::TestWithParam<SplitCase> {};

// Audio fed in one call or in pieces of any size gives the same state.
TEST_P(Splits, SplitCallsGiveBitIdenticalState) {
    const SplitCase& sc = GetParam();
    const std::size_t frames = static_cast<std::size_t>(sc.rate) * 7 / 2;  // 3.5 s: past the first short-term block
    const auto audio = phonalis::test::noise(frames, sc.channels, 0.4f, 7);
    Meter whole(sc.channels, sc.rate, modeOf(sc.mode));
    whole.addFrames(audio.data(), frames);
    Meter split(sc.channels, sc.rate, modeOf(sc.mode));
    std::size_t done = 0;
    for (std::size_t i = 0; done < frames; ++i) {
        // The last piece is cut to the frames that are left. At least one entry of pieces must be
        // above zero, or done would never reach frames.
        const std::size_t n = std::min(sc.pieces[i % sc.pieces.size()], frames - done);
        split.addFrames(audio.data() + done * static_cast<std::size_t>(sc.channels), n);
        done += n;
    }
    phonalis::test::expectSameMeasurement(MeterInternals::impl(split), MeterInternals::impl(whole));
    EXPECT_TRUE(phonalis::test::sameBits(split.loudnessGlobal(), whole.loudnessGlobal()));
    EXPECT_TRUE(phonalis::test::sameBits(split.loudnessRange(), whole.loudnessRange()));
    EXPECT_TRUE(phonalis::test::sameBits(split.truePeak(), whole.truePeak()));
}

// The sizes sit around sub-block and block ends: at 48000 Hz a sub-block is 4800 frames, so 4799,
// 4800 and 4801 fall short, fit and overshoot. At 44100 Hz, 1 + 17639 makes exactly four
// sub-blocks of 4410.
INSTANTIATE_TEST_SUITE_P(Table, Splits,
                         ::testing::Values(SplitCase{0x3F, 48000, 2, {1, 4799, 4800, 4801}},
                                           SplitCase{0x7F, 48000, 2, {13, 101, 1009, 7919, 104729}},
                                           SplitCase{0x1F, 44100, 3, {4410, 1, 17639}},
                                           SplitCase{0x0B, 44105, 1, {17644, 4411, 4410, 4412}},
                                           SplitCase{0x3F, 96000, 6, {9599, 9601}},
                                           SplitCase{0x3F, 16, 1, {1, 2, 3}}));

// The first block needs four sub-blocks, 19200 frames, and each later one needs 4800 more. After
// 10000 frames 9200 are missing; the next 9200 complete block one; 14400 more add three blocks;
// the final 100 only lower the countdown to 4700.
TEST(Ingestion, CountdownFollowsTheBlockSteps) {
    const auto audio = phonalis::test::noise(40000, 1);
    Meter m(1, 48000L, Mode::Global);
    const auto& impl = MeterInternals::impl(m);
    const auto& blocks = static_cast<const phonalis::BlockListCalculator&>(*impl.calculator).blocks();
    const std::pair<std::size_t, std::size_t> steps[] = {{10000, 0}, {9200, 1}, {14400, 4}, {100, 4}};
    const std::uint64_t countdown[] = {9200, 4800, 4800, 4700};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        m.addFrames(audio.data() + offset, steps[i].first);
        offset += steps[i].first;
        EXPECT_EQ(impl.framesToNextBlock, countdown[i]) << "call " << i + 1;
        EXPECT_EQ(blocks.size(), steps[i].second) << "call " << i + 1;
    }
    // 33700 frames in all hold seven full sub-blocks (33600); the 100 left over have no energy
    // entry yet.
    EXPECT_EQ(impl.subBlockEnergies.size(), 7u);
}

TEST(Ingestion, BlockTiming) {
    const auto audio = phonalis::test::noise(48000 * 5, 1);
    Meter m(1, 48000L, Mode::Range | Mode::Global);
    const auto& impl = MeterInternals::impl(m);
    const auto& calc = static_cast<const phonalis::BlockListCalculator&>(*impl.calculator);
    // One frame short of 400 ms, so the very next frame must produce the first block.
    m.addFrames(audio.data(), 19199);
    EXPECT_EQ(calc.blocks().size(), 0u);
    m.addFrames(audio.data() + 19199, 1);
    EXPECT_EQ(calc.blocks().size(), 1u);
    EXPECT_EQ(impl.subBlockEnergies.size(), 4u);
    m.addFrames(audio.data() + 19200, 143999 - 19200);
    EXPECT_EQ(calc.shortTermBlocks().size(), 0u);
    m.addFrames(audio.data() + 143999, 1);  // 3000 ms
    EXPECT_EQ(calc.shortTermBlocks().size(), 1u);
    m.addFrames(audio.data() + 144000, 4800);  // 3100 ms
    // Short-term blocks follow each other by one sub-block, so 100 ms after the first there is a
    // second.
    EXPECT_EQ(calc.shortTermBlocks().size(), 2u);
    // 148800 frames are 31 sub-blocks, and the first three complete no block: 31 - 3 = 28.
    EXPECT_EQ(calc.blocks().size(), 28u);
    // The store is capped at 30 energies, the span of one short-term block, so the 31st sub-block
    // has already pushed one out.
    EXPECT_EQ(impl.subBlockEnergies.size(), 30u);
    m.addFrames(audio.data() + 148800, 48000);
    EXPECT_EQ(impl.subBlockEnergies.size(), 30u);
}

TEST(Ingestion, ModesWithoutABitDoNoneOfItsWork) {
    const auto audio = phonalis::test::noise(48000, 2);
    {
        Meter peaksOnly(2, 48000L, Mode::SamplePeak);
        peaksOnly.addFrames(audio.data(), 48000);
        const auto& impl = MeterInternals::impl(peaksOnly);
        EXPECT_EQ(impl.audioDataFrames, 0u);
        EXPECT_EQ(impl.calculator->blockCountAndSum().count, 0u);
        // A state equal to a default-built one shows that the filter never ran on this audio.
        EXPECT_EQ(impl.kFilter.state[0], (phonalis::KFilter::State{}));
        EXPECT_GT(peaksOnly.samplePeak(), 0.0);
    }
    {
        Meter bitTwoOnly(2, 48000L, modeOf(0x04));
        bitTwoOnly.addFrames(audio.data(), 48000);
        EXPECT_EQ(MeterInternals::impl(bitTwoOnly).kFilter.state[0], (phonalis::KFilter::State{}));
        EXPECT_EQ(MeterInternals::impl(bitTwoOnly).calculator->blockCountAndSum().count, 0u);
    }
    {
        Meter momentary(2, 48000L, Mode::Momentary);
        momentary.addFrames(audio.data(), 48000);
        const auto& impl = MeterInternals::impl(momentary);
        // No energies are stored in this mode, so the finite momentary loudness below can't depend
        // on them.
        EXPECT_EQ(impl.subBlockIndex, 0u);
        EXPECT_TRUE(impl.subBlockEnergies.empty());
        EXPECT_EQ(momentary.samplePeak(), 0.0);
        EXPECT_EQ(momentary.lastSamplePeak(), 0.0);
        EXPECT_TRUE(std::isfinite(momentary.loudnessMomentary()));
    }
    {
        // Bit 5 without bit 4 builds no interpolator, and the true-peak query then answers 0.0.
        Meter bitFiveOnly(2, 48000L, modeOf(0x21));
        bitFiveOnly.addFrames(audio.data(), 48000);
        EXPECT_FALSE(MeterInternals::impl(bitFiveOnly).interpolator.has_value());
        EXPECT_EQ(bitFiveOnly.truePeak(), 0.0);
    }
}

TEST(Ingestion, RestoresTheCallersFloatingPointState) {
    const auto audio = phonalis::test::noise(30000, 2);
    const unsigned original = _mm_getcsr();
    // 0x9FC0 is the default 0x1F80 with both flush bits (0x8040) already on, so simply clearing
    // them after the call would fail here. Exact equality also covers the sticky exception flags
    // that the arithmetic raises.
    for (unsigned csr : {0x1F80u, 0x1F80u | 0x6000u /* round toward zero */, 0x9FC0u}) {
        Meter m(2, 48000L, modeOf(0x3F));
        _mm_setcsr(csr);
        m.addFrames(audio.data(), 30000);
        const unsigned after = _mm_getcsr();
        // The register is put back before the check, so that the test framework doesn't run under
        // the altered setting.
        _mm_setcsr(original);
        EXPECT_EQ(after, csr);
    }
    _mm_setcsr(original);
}

TEST(Ingestion, FpModeGuardRestoresWhenAnExceptionLeaves) {
    const unsigned original = _mm_getcsr();
    try {
        // The guard lives inside the try block, so unwinding destroys it before the handler is
        // entered. 0x8000 flushes subnormal results to zero and 0x0040 reads subnormal inputs as
        // zero.
        phonalis::FpModeGuard guard;
        EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
        throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(_mm_getcsr(), original);
}

}  // namespace
