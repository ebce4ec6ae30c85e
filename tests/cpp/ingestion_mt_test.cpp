#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/internals.hpp"
#include "phonalis/meter.hpp"
#include "support/signals.hpp"
#include "support/layout_signal.hpp"
#include "support/meter_snapshot.hpp"

namespace phonalis::detail {
namespace {

using phonalis::test::modeOf;

// ---------------------------------------------------------------------------
// Test audio: the same pseudo-random programme in all eight layouts, with
// loud, soft and near-silent stretches so that both gates have work to do.

using TestAudio = phonalis::test::LayoutSignal;

TestAudio programmeAudio(unsigned channels, std::size_t frames, std::uint32_t seed) {
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * 0x1.0p-53 * 2.0 - 1.0;  // [-1, 1)
    };
    std::vector<float> f32(frames * channels);
    std::vector<double> f64(frames * channels);
    std::vector<short> s16(frames * channels);
    std::vector<int> s32(frames * channels);
    for (std::size_t j = 0; j < frames; ++j) {
        // Level changes every 1500 frames, from about -6 dBFS down to -90 dBFS.
        static constexpr double levels[] = {0.5, 0.05, 0.9, 3e-5, 0.2, 0.0, 0.7, 0.01};
        const double level = levels[(j / 1500) % 8];
        for (unsigned c = 0; c < channels; ++c) {
            const double x = level * next() * (1.0 - 0.1 * c / channels);
            const std::size_t k = j * channels + c;
            f32[k] = static_cast<float>(x);
            f64[k] = x;
            s16[k] = static_cast<short>(std::lround(x * 32767.0));
            s32[k] = static_cast<int>(std::llround(x * 2147483647.0));
        }
    }
    return TestAudio(channels, std::move(f32), std::move(f64), std::move(s16), std::move(s32));
}

using phonalis::test::LeaveSamplePeaks;
using phonalis::test::sameState;

// Call sizes, repeated until the audio is used up (the last call takes what is left).
std::vector<std::size_t> callSizes(const std::vector<std::size_t>& pattern, std::size_t total) {
    std::vector<std::size_t> sizes;
    std::size_t used = 0;
    for (std::size_t i = 0; used < total; ++i) {
        const std::size_t n = std::min(pattern[i % pattern.size()], total - used);
        sizes.push_back(n);
        used += n;
    }
    return sizes;
}

// Feeds `audio` to a meter with addFrames and another with addFramesMT in the
// same calls, comparing both after every call.
testing::AssertionResult feedBoth(Meter& single, Meter& multi, const TestAudio& audio, std::size_t layout,
                                  const std::vector<std::size_t>& sizes) {
    std::size_t offset = 0;
    for (std::size_t call = 0; call < sizes.size(); ++call) {
        single.addFrames(audio.view(layout, offset), sizes[call]);
        multi.addFramesMT(audio.view(layout, offset), sizes[call]);
        offset += sizes[call];
        if (auto same = sameState(single, multi); !same) {
            return same << " (after call " << call << " of " << sizes[call] << " frames)";
        }
    }
    return testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Every mode, layout and split: addFramesMT agrees with addFrames bit for bit.

constexpr long kRate = 8000;  // 800 frames per sub-block keeps the table fast
constexpr unsigned kChannels = 3;
constexpr std::size_t kFrames = 28000;  // 3.5 s: short-term blocks too

const std::vector<std::vector<std::size_t>> kSplits = {
    {kFrames},                                // one call
    {799, 800, 801, 1, 0, 3200, 3199, 2401},  // around the sub-block and the first block
    {997, 13, 4801, 2, 1601},                 // primes and odd sizes
};

class MatchesAddFrames : public testing::TestWithParam<std::tuple<unsigned, std::size_t, std::size_t>> {};

TEST_P(MatchesAddFrames, InEveryCall) {
    const auto [modeBits, layout, split] = GetParam();
    const TestAudio audio = programmeAudio(kChannels, kFrames, 7);
    Meter single(static_cast<int>(kChannels), kRate, modeOf(modeBits));
    Meter multi(static_cast<int>(kChannels), kRate, modeOf(modeBits));
    EXPECT_TRUE(feedBoth(single, multi, audio, layout, callSizes(kSplits[split], kFrames)));
    EXPECT_TRUE(MeterInternals::impl(multi).threadPool.has_value());
    EXPECT_FALSE(MeterInternals::impl(single).threadPool.has_value());
}

INSTANTIATE_TEST_SUITE_P(ModesLayoutsSplits, MatchesAddFrames,
                         testing::Combine(testing::Values(0x01u, 0x03u, 0x05u, 0x09u, 0x10u, 0x15u, 0x1Fu, 0x30u,
                                                          0x31u, 0x3Fu, 0x45u, 0x4Du, 0x7Fu),
                                          testing::Range<std::size_t>(0, 8), testing::Range<std::size_t>(0, 3)),
                         [](const auto& info) {
                             char name[48];
                             std::snprintf(name, sizeof name, "mode%02X_layout%zu_split%zu",
                                           std::get<0>(info.param), std::get<1>(info.param),
                                           std::get<2>(info.param));
                             return std::string(name);
                         });

// Rates around the interpolator's factor changes, and other channel counts.
struct RateCase {
    long rate;
    unsigned channels;
    unsigned modeBits;
    std::size_t layout;
};

class MatchesAddFramesAtRate : public testing::TestWithParam<RateCase> {};

TEST_P(MatchesAddFramesAtRate, InEveryCall) {
    const RateCase p = GetParam();
    const std::size_t frames = static_cast<std::size_t>(p.rate) / 2;  // 0.5 s
    const TestAudio audio = programmeAudio(p.channels, frames, 11);
    Meter single(static_cast<int>(p.channels), p.rate, modeOf(p.modeBits));
    Meter multi(static_cast<int>(p.channels), p.rate, modeOf(p.modeBits));
    EXPECT_TRUE(feedBoth(single, multi, audio, p.layout, callSizes({frames / 3 + 7, 1, frames / 5}, frames)));
}

INSTANTIATE_TEST_SUITE_P(Rates, MatchesAddFramesAtRate,
                         testing::Values(RateCase{44100, 1, 0x3F, 0}, RateCase{48000, 6, 0x7F, 3},
                                         RateCase{95999, 2, 0x31, 4}, RateCase{96000, 2, 0x3F, 1},
                                         RateCase{191999, 2, 0x31, 6}, RateCase{192000, 2, 0x3F, 2},
                                         RateCase{16, 2, 0x3F, 0}, RateCase{17, 1, 0x1F, 7}));

// ---------------------------------------------------------------------------
// 64 true-peak channels: 64 tasks plus two per call, on the meter's own pool and
// on a pool of one worker (installed before the first call, which then keeps it).

class SixtyFourChannels : public testing::TestWithParam<std::size_t> {};

TEST_P(SixtyFourChannels, MatchAddFrames) {
    const std::size_t workers = GetParam();
    const TestAudio audio = programmeAudio(64, 6000, 3);
    Meter single(64, 48000, modeOf(0x3F));
    Meter multi(64, 48000, modeOf(0x3F));
    if (workers != 0) {
        MeterInternals::impl(multi).threadPool.emplace(workers);
    }
    EXPECT_TRUE(feedBoth(single, multi, audio, 0, callSizes({2500, 1, 4799}, 6000)));
    EXPECT_TRUE(feedBoth(single, multi, audio, 5, callSizes({6000}, 6000)));
    const WorkerPool& pool = *MeterInternals::impl(multi).threadPool;
    if (workers != 0) {
        EXPECT_EQ(pool.threadCount(), workers);
    } else {
        // One worker per task of a call, up to what the machine runs at once.
        EXPECT_EQ(pool.threadCount(), std::min<std::size_t>(64 + 2, WorkerPool::hardwareThreads()));
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, SixtyFourChannels, testing::Values(0, 1, 2),
                         [](const auto& info) { return "workers" + std::to_string(info.param); });

// ---------------------------------------------------------------------------

class AddFramesMT : public testing::Test {
protected:
    const TestAudio audio = programmeAudio(2, 12000, 5);
};

TEST_F(AddFramesMT, ZeroFramesLeavesWhatAddFramesWithZeroLeaves) {
    Meter single(2, 8000, modeOf(0x7F));
    Meter multi(2, 8000, modeOf(0x7F));
    ASSERT_TRUE(feedBoth(single, multi, audio, 0, {5000}));
    ASSERT_GT(multi.lastSamplePeak(), 0.0);
    ASSERT_TRUE(feedBoth(single, multi, audio, 0, {0}));
    EXPECT_EQ(multi.lastSamplePeak(0), 0.0);
    EXPECT_EQ(multi.lastSamplePeak(1), 0.0);
    EXPECT_GT(multi.samplePeak(), 0.0);
    EXPECT_GT(multi.truePeak(), 0.0);
}

TEST_F(AddFramesMT, ZeroFramesAsFirstCallCreatesThePool) {
    Meter single(2, 8000, modeOf(0x3F));
    Meter multi(2, 8000, modeOf(0x3F));
    ASSERT_TRUE(feedBoth(single, multi, audio, 3, {0}));
    EXPECT_TRUE(MeterInternals::impl(multi).threadPool.has_value());
}

// Modes that submit no task: no Momentary bit, no SamplePeak bit, no interpolator.
class ModeWithoutTasks : public testing::TestWithParam<unsigned> {};

TEST_P(ModeWithoutTasks, CreatesThePoolAndChangesNothing) {
    const TestAudio audio = programmeAudio(2, 4000, 9);
    Meter untouched(2, 48000, modeOf(GetParam()));
    Meter multi(2, 48000, modeOf(GetParam()));
    multi.addFramesMT(audio.view(0, 0), 4000);
    EXPECT_TRUE(MeterInternals::impl(multi).threadPool.has_value());
    EXPECT_TRUE(sameState(untouched, multi));
    multi.addFramesMT(audio.view(5, 0), 4000);
    EXPECT_TRUE(sameState(untouched, multi));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeWithoutTasks, testing::Values(0x00u, 0x02u, 0x20u, 0x40u, 0x60u));

TEST_F(AddFramesMT, TruePeakModeAboveTheInterpolatorsRangeSubmitsOnlyTheOtherTasks) {
    Meter single(2, 192000, modeOf(0x30));
    Meter multi(2, 192000, modeOf(0x30));
    ASSERT_FALSE(MeterInternals::impl(multi).interpolator.has_value());
    ASSERT_TRUE(feedBoth(single, multi, audio, 1, {12000}));
    EXPECT_GT(multi.samplePeak(), 0.0);
    EXPECT_EQ(MeterInternals::impl(multi).truePeaks, std::vector<double>(2, 0.0));
}

TEST_F(AddFramesMT, ResetBetweenCallsStartsANewPoolAndMatchesANewMeter) {
    Meter multi(2, 8000, modeOf(0x7F));
    multi.addFramesMT(audio.view(2, 0), 7000);
    ASSERT_TRUE(MeterInternals::impl(multi).threadPool.has_value());
    multi.reset();
    EXPECT_FALSE(MeterInternals::impl(multi).threadPool.has_value());

    Meter fresh(2, 8000, modeOf(0x7F));
    EXPECT_TRUE(feedBoth(fresh, multi, audio, 2, {3000, 2000}));
    EXPECT_TRUE(MeterInternals::impl(multi).threadPool.has_value());
}

TEST_F(AddFramesMT, AddFramesAfterAddFramesMTContinuesTheSameMeasurement) {
    Meter single(2, 8000, modeOf(0x3F));
    Meter mixed(2, 8000, modeOf(0x3F));
    single.addFrames(audio.view(4, 0), 5000);
    mixed.addFramesMT(audio.view(4, 0), 5000);
    single.addFrames(audio.view(4, 5000), 5000);
    mixed.addFrames(audio.view(4, 5000), 5000);
    EXPECT_TRUE(sameState(single, mixed));
}

TEST_F(AddFramesMT, MeterDestroyedRightAfterACall) {
    for (int i = 0; i < 10; ++i) {
        Meter m(2, 8000, modeOf(0x7F));
        m.addFramesMT(audio.view(static_cast<std::size_t>(i % 8), 0), 1000 + 997 * i);
    }
}

TEST_F(AddFramesMT, MovedMeterKeepsItsPoolAndMeasuresOn) {
    Meter single(2, 8000, modeOf(0x3F));
    Meter source(2, 8000, modeOf(0x3F));
    single.addFrames(audio.view(0, 0), 6000);
    source.addFramesMT(audio.view(0, 0), 6000);
    const WorkerPool* pool = &*MeterInternals::impl(source).threadPool;

    Meter moved(std::move(source));
    EXPECT_EQ(&*MeterInternals::impl(moved).threadPool, pool);
    ASSERT_TRUE(feedBoth(single, moved, audio, 0, {0}));

    // Move-assigning over a meter with a running pool stops and joins it.
    Meter target(2, 8000, modeOf(0x3F));
    target.addFramesMT(audio.view(0, 0), 100);
    target = std::move(moved);
    single.addFrames(audio.view(0, 6000), 6000);
    target.addFramesMT(audio.view(0, 6000), 6000);
    EXPECT_TRUE(sameState(single, target));
}

#ifdef PHONALIS_HAVE_MXCSR
// Subnormal input: the true-peak tasks and the loudness task must see it as
// addFrames does, flushed to zero. The sample-peak task runs with the worker's
// own setting, so sample peaks (and the peak queries built on them) may differ.
class SubnormalInput : public testing::TestWithParam<bool> {};

TEST_P(SubnormalInput, TruePeaksAndLoudnessMatchAddFrames) {
    const bool planar = GetParam();
    constexpr std::size_t frames = 4000;
    std::vector<float> left(frames), right(frames), interleaved(2 * frames);
    for (std::size_t j = 0; j < frames; ++j) {
        left[j] = (j % 3 == 0 ? 1.0f : -0.5f) * 5e-39f;  // below the smallest normal float
        right[j] = (j % 7 == 0 ? 1e-39f : 0.0f);
        interleaved[2 * j] = left[j];
        interleaved[2 * j + 1] = right[j];
    }
    const float* channels[] = {left.data(), right.data()};
    const FrameData data = planar ? FrameData{static_cast<const float* const*>(channels)}
                                  : FrameData{static_cast<const float*>(interleaved.data())};
    Meter single(2, 8000, modeOf(0x3D));
    Meter multi(2, 8000, modeOf(0x3D));
    single.addFrames(data, frames);
    multi.addFramesMT(data, frames);
    EXPECT_TRUE(sameState(single, multi, LeaveSamplePeaks));
    EXPECT_EQ(MeterInternals::impl(multi).truePeaks, std::vector<double>(2, 0.0));
}

INSTANTIATE_TEST_SUITE_P(Layouts, SubnormalInput, testing::Bool());

TEST_F(AddFramesMT, FloatingPointStateOfCallerAndWorkersIsRestored) {
    Meter multi(2, 8000, modeOf(0x7F));
    const unsigned before = _mm_getcsr();
    multi.addFramesMT(audio.view(0, 0), 6000);
    EXPECT_EQ(_mm_getcsr(), before);

    // Every worker is back to its own setting: run one probe per worker
    // (more probes than workers, so each worker is likely to take several).
    WorkerPool& pool = *MeterInternals::impl(multi).threadPool;
    std::vector<unsigned> seen(4 * pool.threadCount(), 0);
    for (auto& s : seen) {
        pool.submit([&s] { s = _mm_getcsr() & (FpModeGuard::flushToZero | FpModeGuard::denormalsAreZero); });
    }
    pool.wait();
    for (unsigned s : seen) {
        EXPECT_EQ(s, 0u);
    }
}
#endif

// ---------------------------------------------------------------------------
// An exception inside the loudness task reaches the caller, after the other
// tasks have finished, and the next call runs normally.

class FailingCalculator : public BS1770Calculator {
public:
    explicit FailingCalculator(int failures) : failures_(failures) {}
    void addBlock(double) override {
        if (failures_ > 0) {
            --failures_;
            throw std::bad_alloc();
        }
        ++blocks;
    }
    void addShortTermBlock(double) override {}
    CountAndSum blockCountAndSum() const override { return {}; }
    CountAndSum loudness(double) const override { return {}; }
    double medianLoudness(double) const override { return 0.0; }
    double ungatedMedianLoudness() const override { return 0.0; }

    int blocks = 0;

private:
    int failures_;
};

TEST_F(AddFramesMT, ExceptionInTheLoudnessTaskReachesTheCaller) {
    Meter single(2, 8000, modeOf(0x35));
    Meter multi(2, 8000, modeOf(0x35));
    MeterInternals::impl(single).calculator = std::make_unique<FailingCalculator>(1);
    MeterInternals::impl(multi).calculator = std::make_unique<FailingCalculator>(1);

    // 3200 frames reach the first block step, whose block the calculator refuses.
    EXPECT_THROW(single.addFrames(audio.view(0, 0), 6000), std::bad_alloc);
#ifdef PHONALIS_HAVE_MXCSR
    const unsigned before = _mm_getcsr();
#endif
    EXPECT_THROW(multi.addFramesMT(audio.view(0, 0), 6000), std::bad_alloc);
#ifdef PHONALIS_HAVE_MXCSR
    EXPECT_EQ(_mm_getcsr(), before);
#endif

    // The true-peak and sample-peak tasks finished, and the loudness step
    // stopped where addFrames stopped.
    const Impl& s = MeterInternals::impl(single);
    const Impl& m = MeterInternals::impl(multi);
    EXPECT_EQ(m.truePeaks, s.truePeaks);
    EXPECT_EQ(m.samplePeaks, s.samplePeaks);
    EXPECT_GT(m.truePeaks[0], 0.0);
    EXPECT_EQ(m.audioDataIndex, s.audioDataIndex);
    EXPECT_EQ(m.framesToNextBlock, s.framesToNextBlock);

    // The failure was reported once: the next call succeeds on the same pool.
    single.addFrames(audio.view(0, 6000), 6000);
    EXPECT_NO_THROW(multi.addFramesMT(audio.view(0, 6000), 6000));
    EXPECT_EQ(static_cast<FailingCalculator&>(*m.calculator).blocks,
              static_cast<FailingCalculator&>(*s.calculator).blocks);
    EXPECT_GT(static_cast<FailingCalculator&>(*m.calculator).blocks, 0);
    EXPECT_EQ(m.truePeaks, s.truePeaks);
    EXPECT_EQ(m.audioData, s.audioData);
}

}  // namespace
}  // namespace phonalis::detail
