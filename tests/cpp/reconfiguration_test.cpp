/*
 * Checks what a meter keeps, clears or rebuilds when it is reset or given new parameters, roles,
 * windows or history limits after it has measured audio. Most tests look past the public answers
 * into the internal record, which MeterInternals exposes. The expected state comes either from a
 * copy taken before the operation or from a second meter that was built fresh or fed the same
 * audio. Several tests then feed more audio, because state that was rebuilt inconsistently may
 * show only in later measurements. Oversized windows are used to make ring allocation fail and to
 * check that the meter is left as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::test::modeOf;
using phonalis::detail::Impl;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;
using phonalis::test::noise;
using phonalis::test::sameBits;
using phonalis::test::sameBytes;


// The largest window setMaxWindow lets through; WindowBound checks that one more raises
// std::domain_error. Multiplied by 2822400, a rate used further down, it still fits in 64 bits,
// while the next higher value does not.
constexpr std::uint64_t windowLimitMs = 6535836193916;

// AddressSanitizer's allocator ends the process on an allocation it cannot
// serve instead of throwing std::bad_alloc, so the tests that make one run
// only in plain builds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocationFailureThrows = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test has an #if of its own because a preprocessor without that operator could
// not parse the expression, even behind a defined() check on the same line.
constexpr bool allocationFailureThrows = false;
#else
constexpr bool allocationFailureThrows = true;
#endif
#else
constexpr bool allocationFailureThrows = true;
#endif

using phonalis::test::feed;

using phonalis::test::blockList;

// Every query's answer, in a fixed order; a buffer query the rings are too
// short for counts as NaN.
std::vector<double> allQueries(const Meter& m) {
    // Only std::domain_error becomes NaN; any other exception escapes and fails the test. NaN
    // never equals itself under ==, which is why expectSameQueries compares with sameBits.
    auto guarded = [](const std::function<double()>& query) {
        try {
            return query();
        } catch (const std::domain_error&) {
            return std::numeric_limits<double>::quiet_NaN();
        }
    };
    std::vector<double> out = {
        guarded([&] { return m.loudnessMomentary(); }),
        guarded([&] { return m.loudnessShortterm(); }),
        guarded([&] { return m.loudnessWindow(300); }),
        m.loudnessGlobal(),
        m.relativeThreshold(),
        m.loudnessGlobalUngated(),
        m.loudnessGlobalMedian(),
        m.loudnessGlobalMedianAfterGate(),
        m.loudnessGlobalMedianUngated(),
        m.loudnessRange(),
        m.samplePeak(),
        m.lastSamplePeak(),
        m.truePeak(),
        m.lastTruePeak(),
    };
    // The length depends on the channel count: 14 meter-wide answers and four per channel, so 22
    // for a stereo meter.
    for (unsigned c = 0; c < static_cast<unsigned>(m.getChannels()); ++c) {
        out.insert(out.end(), {m.samplePeak(c), m.lastSamplePeak(c), m.truePeak(c), m.lastTruePeak(c)});
    }
    return out;
}

// Compares answers by position, so the index in a failure message counts along the list in
// allQueries, starting at 0.
void expectSameQueries(const Meter& a, const Meter& b) {
    const auto qa = allQueries(a);
    const auto qb = allQueries(b);
    // The lists must be equally long before they are indexed together. The assertion leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(qa.size(), qb.size());
    for (std::size_t i = 0; i < qa.size(); ++i) {
        EXPECT_TRUE(sameBits(qa[i], qb[i])) << "query " << i << ": " << qa[i] << " vs " << qb[i];
    }
}

// Two meters fed the same audio, everything else equal, must agree in every
// piece of state and every answer.
void expectSameMeter(const Meter& a, const Meter& b) {
    EXPECT_EQ(a.getChannels(), b.getChannels());
    EXPECT_EQ(a.getSampleRate(), b.getSampleRate());
    // The records are compared as well as the answers, since a wrong counter or buffer position
    // may not change a query until more audio arrives.
    const Impl& ia = MeterInternals::impl(a);
    const Impl& ib = MeterInternals::impl(b);
    phonalis::test::expectSameMeasurement(ia, ib);
    EXPECT_EQ(ia.audioDataFrames, ib.audioDataFrames);
    EXPECT_EQ(ia.samplesIn100ms, ib.samplesIn100ms);
    EXPECT_EQ(ia.maxWindowMs, ib.maxWindowMs);
    EXPECT_EQ(ia.channelMap, ib.channelMap);
    EXPECT_TRUE(sameBytes(ia.channelWeights, ib.channelWeights));
    EXPECT_TRUE(sameBytes(ia.lastSamplePeaks, ib.lastSamplePeaks));
    expectSameQueries(a, b);
}

// ---------------------------------------------------------------------------
// What each operation clears and keeps.

// A copy of the record's state, taken before an operation.
struct Snapshot {
    std::vector<std::vector<double>> rings;
    std::uint64_t audioDataFrames, audioDataIndex, subBlockIndex, framesToNextBlock, samplesIn100ms;
    std::deque<double> subBlockEnergies;
    std::vector<Channel> channelMap;
    std::vector<double> channelWeights;
    std::array<double, 5> filterB;
    std::vector<phonalis::KFilter::State> filterStates;
    std::vector<double> samplePeaks, lastSamplePeaks, truePeaks;
    std::uint64_t maxWindowMs;
    std::optional<phonalis::Interpolator> interpolator;
    // Kept for its address only, to tell whether an operation left the same object in place. It
    // owns nothing and must not be followed once the meter may have replaced its calculator.
    const phonalis::BS1770Calculator* calculator;
    std::deque<double> blocks;
    std::uint64_t maxHistoryMs = 0;
    // Also an address for identity checks; null when the meter has no worker pool.
    const phonalis::WorkerPool* pool;

    explicit Snapshot(const Meter& m) {
        const Impl& r = MeterInternals::impl(m);
        rings = r.audioData.contents();
        audioDataFrames = r.audioDataFrames;
        audioDataIndex = r.audioDataIndex;
        subBlockIndex = r.subBlockIndex;
        framesToNextBlock = r.framesToNextBlock;
        samplesIn100ms = r.samplesIn100ms;
        subBlockEnergies = r.subBlockEnergies;
        channelMap = r.channelMap;
        channelWeights = r.channelWeights;
        filterB = r.kFilter.b;
        filterStates = r.kFilter.state;
        samplePeaks = r.samplePeaks;
        lastSamplePeaks = r.lastSamplePeaks;
        truePeaks = r.truePeaks;
        maxWindowMs = r.maxWindowMs;
        interpolator = r.interpolator;
        calculator = r.calculator.get();
        // The cast gives null for a histogram calculator and also for a null pointer. In both
        // cases blocks stays empty and maxHistoryMs stays 0.
        if (const auto* list = dynamic_cast<const phonalis::BlockListCalculator*>(calculator)) {
            blocks = list->blocks();
            maxHistoryMs = list->maxHistoryMs();
        }
        pool = r.threadPool ? &*r.threadPool : nullptr;
    }
};

// Kept means the roles from before the operation, Defaults those of a fresh meter with the row's
// channel count, and FirstChanged the earlier roles with channel 0 turned into LeftSurround.
enum class Roles { Kept, Defaults, FirstChanged };

// One operation and the state it must leave. A true flag compares that part with the snapshot
// taken before; a false one expects the empty or freshly built state. The channel count, rate and
// window are the values after the operation, not changes to them.
struct StateRow {
    const char* name;
    std::function<bool(Meter&)> operation;
    // What the operation itself must return; for wrappers around functions that return nothing it
    // is a fixed true.
    bool result;
    int channels;
    long rate;
    bool ringsKept;
    bool subBlocksKept;
    Roles roles;
    bool filterKept;
    bool peaksKept;
    std::uint64_t maxWindowMs;
    bool interpolatorKept;
    bool calculatorKept;
    bool poolKept;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.name; }

constexpr unsigned usedMode = 0x3F;  // every feature, block-list calculator

// A meter with something in every piece of state: custom role, window and
// history limit, a worker pool, buffered audio, blocks, peaks, filter states.
Meter usedMeter() {
    // The settings come before the audio because changing the window clears the rings. 72100
    // frames are 15 steps of 4800 and 100 more, so the counters stop between two blocks, and the
    // 5000 ms window of 240000 frames has not wrapped.
    Meter m(2, 48000L, modeOf(usedMode));
    m.setChannel(1, Channel::DoubleWeight);
    m.setMaxWindow(5000);
    m.setMaxHistory(60000);
    const auto audio = noise(72100, 2, 0.6f, 7);
    m.addFramesMT(audio.data(), 72100);
    return m;
}

class StateTable : public ::testing::TestWithParam<StateRow> {};

TEST_P(StateTable, ClearsAndKeepsWhatItShould) {
    const StateRow& row = GetParam();
    Meter m = usedMeter();
    const Snapshot before(m);
    // Without a pool, a moved ring index and stored blocks to start from, kept and cleared would
    // look alike and the checks below would prove nothing.
    ASSERT_NE(before.pool, nullptr);
    ASSERT_NE(before.audioDataIndex, 0u);
    ASSERT_FALSE(before.blocks.empty());

    EXPECT_EQ(row.operation(m), row.result);

    // These stop the test on a mismatch, because the loops and expected sizes below rely on the
    // row's channel count and rate.
    ASSERT_EQ(m.getChannels(), row.channels);
    ASSERT_EQ(m.getSampleRate(), row.rate);
    const Impl& r = MeterInternals::impl(m);
    const auto channels = static_cast<std::size_t>(row.channels);
    const auto rate = static_cast<std::uint64_t>(row.rate);
    // Built with the row's final channel count and rate and no custom settings, it supplies the
    // expected value for the parts that are rebuilt.
    const Meter fresh(row.channels, row.rate, modeOf(usedMode));
    const Impl& f = MeterInternals::impl(fresh);

    EXPECT_EQ(r.maxWindowMs, row.maxWindowMs);
    // Adding 5 before the integer division rounds to the nearest frame: 44100 gives 44105 / 10 =
    // 4410.
    EXPECT_EQ(r.samplesIn100ms, (rate + 5) / 10);

    if (row.ringsKept) {
        EXPECT_TRUE(r.audioData == before.rings);
        EXPECT_EQ(r.audioDataIndex, before.audioDataIndex);
        EXPECT_EQ(r.subBlockIndex, before.subBlockIndex);
        EXPECT_EQ(r.framesToNextBlock, before.framesToNextBlock);
    } else {
        // The size is worked out from the window expected after the operation, so rings rebuilt
        // for the old window or rate would fail here.
        const std::uint64_t frames = phonalis::detail::ringFrames(rate, row.maxWindowMs, r.samplesIn100ms, r.mode);
        EXPECT_EQ(r.audioDataFrames, frames);
        EXPECT_TRUE(r.audioData == std::vector<std::vector<double>>(channels, std::vector<double>(frames, 0.0)));
        EXPECT_EQ(r.audioDataIndex, 0u);
        EXPECT_EQ(r.subBlockIndex, 0u);
        // The countdown starts again at a whole block of four 100 ms steps, 19200 frames at 48
        // kHz, so no block can reach back into the cleared rings.
        EXPECT_EQ(r.framesToNextBlock, 4 * r.samplesIn100ms);
    }

    if (row.subBlocksKept) {
        EXPECT_TRUE(sameBytes(r.subBlockEnergies, before.subBlockEnergies));
    } else {
        EXPECT_TRUE(r.subBlockEnergies.empty());
    }

    switch (row.roles) {
        case Roles::Kept:
            EXPECT_EQ(r.channelMap, before.channelMap);
            EXPECT_EQ(r.channelWeights, before.channelWeights);
            break;
        case Roles::Defaults:
            EXPECT_EQ(r.channelMap, f.channelMap);
            EXPECT_EQ(r.channelWeights, f.channelWeights);
            break;
        case Roles::FirstChanged: {
            auto map = before.channelMap;
            map[0] = Channel::LeftSurround;
            EXPECT_EQ(r.channelMap, map);
            // 1.41 belongs to the new LeftSurround role; 2.0 is the DoubleWeight role usedMeter
            // gave channel 1, which must survive.
            EXPECT_EQ(r.channelWeights, (std::vector<double>{1.41, 2.0}));
            break;
        }
    }

    if (row.filterKept) {
        EXPECT_TRUE(sameBytes(r.kFilter.state, before.filterStates));
    } else {
        EXPECT_TRUE(sameBytes(r.kFilter.state, f.kFilter.state));  // zeros, one state per channel
    }
    // Coefficients are compared with the fresh meter in each row. They must fit the current rate,
    // even where the filter states are kept.
    EXPECT_EQ(r.kFilter.b, f.kFilter.b);
    EXPECT_EQ(r.kFilter.a, f.kFilter.a);

    if (row.peaksKept) {
        EXPECT_TRUE(sameBytes(r.samplePeaks, before.samplePeaks));
        EXPECT_TRUE(sameBytes(r.lastSamplePeaks, before.lastSamplePeaks));
        EXPECT_TRUE(sameBytes(r.truePeaks, before.truePeaks));
    } else {
        // One zero per channel of the new layout, so the vectors' length is checked along with
        // their values.
        const std::vector<double> zeros(channels, 0.0);
        EXPECT_EQ(r.samplePeaks, zeros);
        EXPECT_EQ(r.lastSamplePeaks, zeros);
        EXPECT_EQ(r.truePeaks, zeros);
    }

    ASSERT_TRUE(r.interpolator.has_value());
    // Kept means the earlier phase filters and sample history. Otherwise they must match a new
    // interpolator for the new rate and channel count.
    const auto& expectedInterpolator = row.interpolatorKept ? *before.interpolator : *f.interpolator;
    EXPECT_EQ(r.interpolator->phaseFilters, expectedInterpolator.phaseFilters);
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(r.interpolator->channelStates.size(), expectedInterpolator.channelStates.size());
    for (std::size_t c = 0; c < channels; ++c) {
        EXPECT_EQ(r.interpolator->channelStates[c].history, expectedInterpolator.channelStates[c].history);
        EXPECT_EQ(r.interpolator->channelStates[c].writeIndex, expectedInterpolator.channelStates[c].writeIndex);
    }

    const auto& calculator = blockList(m);
    if (row.calculatorKept) {
        // The same address shows that the object itself stayed, not an equal copy; its blocks and
        // history limit must be untouched too.
        EXPECT_EQ(&calculator, before.calculator);
        EXPECT_TRUE(sameBytes(calculator.blocks(), before.blocks));
        EXPECT_EQ(calculator.maxHistoryMs(), before.maxHistoryMs);
    } else {
        EXPECT_NE(&calculator, before.calculator);
        EXPECT_TRUE(calculator.blocks().empty());
        EXPECT_TRUE(calculator.shortTermBlocks().empty());
        // The custom 60000 ms limit lives in the calculator, so replacing the calculator brings
        // the default limit back.
        EXPECT_EQ(calculator.maxHistoryMs(), blockList(fresh).maxHistoryMs());
    }

    if (row.poolKept) {
        ASSERT_TRUE(r.threadPool.has_value());
        EXPECT_EQ(&*r.threadPool, before.pool);
    } else {
        EXPECT_FALSE(r.threadPool.has_value());
    }

    // Whatever was rebuilt agrees with the rest: the meter goes on measuring.
    const auto more = noise(48000, row.channels, 0.3f, 11);
    // 48000 frames last at least a second at both rates in the table, well past the 400 ms the
    // first block needs, so both loudness values must be finite.
    m.addFramesMT(more.data(), 48000);
    EXPECT_TRUE(std::isfinite(m.loudnessMomentary()));
    EXPECT_TRUE(std::isfinite(m.loudnessGlobal()));
}

// reset returns nothing, so the wrapper supplies a true to fit the table's function type.
bool doReset(Meter& m) {
    m.reset();
    return true;
}

// The true is fixed here as well, so a row using this wrapper says nothing about whether the role
// really changed.
bool setFirstRole(Meter& m, Channel role) {
    m.setChannel(0, role);
    return true;
}

// Only the reset row loses the sub-block energies, the calculator, the pool and the custom window.
// A new channel count also clears the peaks and restores default roles; a new rate alone keeps
// both but restarts filters and interpolator. A new window replaces only the rings and their
// counters. Repeating the current values changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, StateTable,
    ::testing::Values(
        StateRow{.name = "Reset",
                 .operation = doReset,
                 .result = true,
                 .channels = 2,
                 .rate = 48000,
                 .ringsKept = false,
                 .subBlocksKept = false,
                 .roles = Roles::Defaults,
                 .filterKept = false,
                 .peaksKept = false,
                 .maxWindowMs = 3000,
                 .interpolatorKept = false,
                 .calculatorKept = false,
                 .poolKept = false},
        StateRow{.name = "ChannelCountChanged",
                 .operation = [](Meter& m) { return m.changeParameters(6, 48000L); },
                 .result = true,
                 .channels = 6,
                 .rate = 48000,
                 .ringsKept = false,
                 .subBlocksKept = true,
                 .roles = Roles::Defaults,
                 .filterKept = false,
                 .peaksKept = false,
                 .maxWindowMs = 5000,
                 .interpolatorKept = false,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "BothChanged",
                 .operation = [](Meter& m) { return m.changeParameters(1, 44100L); },
                 .result = true,
                 .channels = 1,
                 .rate = 44100,
                 .ringsKept = false,
                 .subBlocksKept = true,
                 .roles = Roles::Defaults,
                 .filterKept = false,
                 .peaksKept = false,
                 .maxWindowMs = 5000,
                 .interpolatorKept = false,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "RateOnly",
                 .operation = [](Meter& m) { return m.changeParameters(2, 44100L); },
                 .result = true,
                 .channels = 2,
                 .rate = 44100,
                 .ringsKept = false,
                 .subBlocksKept = true,
                 .roles = Roles::Kept,
                 .filterKept = false,
                 .peaksKept = true,
                 .maxWindowMs = 5000,
                 .interpolatorKept = false,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "WindowChanged",
                 .operation = [](Meter& m) { return m.setMaxWindow(8000); },
                 .result = true,
                 .channels = 2,
                 .rate = 48000,
                 .ringsKept = false,
                 .subBlocksKept = true,
                 .roles = Roles::Kept,
                 .filterKept = true,
                 .peaksKept = true,
                 .maxWindowMs = 8000,
                 .interpolatorKept = true,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "RoleChanged",
                 .operation = [](Meter& m) { return setFirstRole(m, Channel::LeftSurround); },
                 .result = true,
                 .channels = 2,
                 .rate = 48000,
                 .ringsKept = true,
                 .subBlocksKept = true,
                 .roles = Roles::FirstChanged,
                 .filterKept = true,
                 .peaksKept = true,
                 .maxWindowMs = 5000,
                 .interpolatorKept = true,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "SameParameters",
                 .operation = [](Meter& m) { return m.changeParameters(2, 48000L); },
                 .result = false,
                 .channels = 2,
                 .rate = 48000,
                 .ringsKept = true,
                 .subBlocksKept = true,
                 .roles = Roles::Kept,
                 .filterKept = true,
                 .peaksKept = true,
                 .maxWindowMs = 5000,
                 .interpolatorKept = true,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "SameWindow",
                 .operation = [](Meter& m) { return m.setMaxWindow(5000); },
                 .result = false,
                 .channels = 2,
                 .rate = 48000,
                 .ringsKept = true,
                 .subBlocksKept = true,
                 .roles = Roles::Kept,
                 .filterKept = true,
                 .peaksKept = true,
                 .maxWindowMs = 5000,
                 .interpolatorKept = true,
                 .calculatorKept = true,
                 .poolKept = true},
        StateRow{.name = "SameRole",
                 .operation = [](Meter& m) { return setFirstRole(m, Channel::Left); },
                 .result = true,
                 .channels = 2,
                 .rate = 48000,
                 .ringsKept = true,
                 .subBlocksKept = true,
                 .roles = Roles::Kept,
                 .filterKept = true,
                 .peaksKept = true,
                 .maxWindowMs = 5000,
                 .interpolatorKept = true,
                 .calculatorKept = true,
                 .poolKept = true}),
    [](const ::testing::TestParamInfo<StateRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// reset

class Reset : public ::testing::TestWithParam<unsigned> {};

// Changes roles, window, history limit and buffers away from their defaults, resets, and expects
// no difference from a meter that was never used.
TEST_P(Reset, GivesExactlyANewMetersResults) {
    const Mode mode = modeOf(GetParam());
    const auto first = noise(96000, 2, 0.8f, 3);
    // Two seconds of tone and 50000 frames of noise make 146000 frames, a little over three
    // seconds, enough to fill a 3000 ms window after the reset.
    const auto second = phonalis::test::concat({phonalis::test::sine(-18.0, 2.0, 48000), noise(50000, 2, 0.2f, 5)});

    Meter m(2, 48000L, mode);
    m.setChannel(0, Channel::Center);
    m.setChannel(1, Channel::RightSurround);
    m.setMaxWindow(9000);
    m.setMaxHistory(500);
    m.addFramesMT(first.data(), 96000);
    m.reset();
    // The pool made for the threaded call must go as well, since a new meter has none.
    ASSERT_FALSE(MeterInternals::impl(m).threadPool.has_value());

    Meter fresh(2, 48000L, mode);
    // Compared once straight after the reset and again after identical audio, which brings out
    // leftovers the first comparison cannot see.
    expectSameMeter(m, fresh);
    feed(m, second);
    feed(fresh, second);
    expectSameMeter(m, fresh);
    // The history limit is back at its default too: identical answers after
    // more blocks than the old limit kept.
    if (phonalis::hasMode(mode, Mode::Global)) {
        // Where the mode does not raise it, the 500 ms limit would keep 500 / 100 - 3 = 2 blocks.
        // The second signal has 30 full steps of 4800 frames and so gives 27.
        EXPECT_GT(MeterInternals::impl(m).calculator->blockCountAndSum().count, 5u);
    }
}

// 0x7F is 0x3F with the bit that selects the histogram calculator, so reset is tried with both
// kinds; the other two turn on fewer features.
INSTANTIATE_TEST_SUITE_P(Modes, Reset, ::testing::Values(0x3Fu, 0x7Fu, 0x05u, 0x10u));

TEST(ResetMovedFrom, BuildsANewRecordFromTheKeptParameters) {
    Meter original(3, 44100L, modeOf(0x3F));
    Meter taker(std::move(original));
    // Moving takes the record away and leaves the source without one, so reset cannot clear in
    // place here and has to build from the channel count, rate and mode still held.
    ASSERT_FALSE(MeterInternals::hasImpl(original));
    original.reset();
    ASSERT_TRUE(MeterInternals::hasImpl(original));

    Meter fresh(3, 44100L, modeOf(0x3F));
    // An odd channel count and 44100 Hz make it visible if reset fell back on other parameters.
    expectSameMeter(original, fresh);
    const auto audio = noise(44100, 3, 0.5f, 9);
    feed(original, audio);
    feed(fresh, audio);
    expectSameMeter(original, fresh);
}

// ---------------------------------------------------------------------------
// changeParameters

TEST(ChangeParameters, ChannelCountChangeRestoresDefaultRoles) {
    Meter m(2, 48000L, Mode::Global);
    m.setChannel(0, Channel::Unused);
    m.setChannel(1, Channel::Center);
    ASSERT_TRUE(m.changeParameters(6, 48000L));
    const Impl& r = MeterInternals::impl(m);
    // The roles set on channels 0 and 1 must not carry over: channel 0 was Unused and is Left
    // again. Channel 3 is Unused in the six-channel default and so weighs 0.
    EXPECT_EQ(r.channelMap, (std::vector<Channel>{Channel::Left, Channel::Right, Channel::Center, Channel::Unused,
                                                   Channel::LeftSurround, Channel::RightSurround}));
    EXPECT_EQ(r.channelWeights, (std::vector<double>{1.0, 1.0, 1.0, 0.0, 1.41, 1.41}));
    // The per-channel containers must grow with the roles, or processing six channels would index
    // past their ends.
    EXPECT_EQ(r.kFilter.state.size(), 6u);
    EXPECT_EQ(r.audioData.size(), 6u);
}

TEST(ChangeParameters, RateOnlyChangeKeepsCustomRoles) {
    Meter m(6, 48000L, Mode::Global);
    m.setChannel(3, Channel::DoubleWeight);
    m.setChannel(5, Channel::Unused);
    const std::vector<Channel> roles = MeterInternals::impl(m).channelMap;
    const std::vector<double> weights = MeterInternals::impl(m).channelWeights;
    // Only the rate differs, so the roles still describe the same channels and have to stay.
    ASSERT_TRUE(m.changeParameters(6, 32000L));
    EXPECT_EQ(MeterInternals::impl(m).channelMap, roles);
    EXPECT_EQ(MeterInternals::impl(m).channelWeights, weights);
    // Confirms that the saved weights were really custom; otherwise the comparison above could
    // pass on two sets of defaults.
    EXPECT_EQ(weights[3], 2.0);
}

struct InterpolatorAfterChange {
    unsigned mode;
    long rate;
    std::size_t phases;  // 0: no interpolator
};

void PrintTo(const InterpolatorAfterChange& tc, std::ostream* os) {
    *os << "mode " << tc.mode << " at " << tc.rate << " Hz";
}

class ChangeParametersInterpolator : public ::testing::TestWithParam<InterpolatorAfterChange> {};

TEST_P(ChangeParametersInterpolator, IsChosenByModeAndNewRate) {
    const auto& tc = GetParam();
    // The starting rates lie in three different ranges of the table below, so the meter has to
    // swap, add or drop an interpolator, not just keep the one it had.
    for (long from : {44100L, 96000L, 192000L}) {
        // Skips the start that would not be a rate change; this concerns the 96000 and 192000
        // rows.
        if (from == tc.rate) {
            continue;
        }
        Meter m(2, from, modeOf(tc.mode));
        // The channel count changes too, so the states must number three rather than the original
        // two.
        ASSERT_TRUE(m.changeParameters(3, tc.rate));
        const Impl& r = MeterInternals::impl(m);
        ASSERT_EQ(r.interpolator.has_value(), tc.phases != 0) << "from " << from;
        if (tc.phases != 0) {
            EXPECT_EQ(r.interpolator->phaseFilters.size(), tc.phases);
            EXPECT_EQ(r.interpolator->channelStates.size(), 3u);
        }
    }
}

// The rows sit on both sides of each boundary: three phases up to 95999 Hz, one from 96000 to
// 191999, none from 192000. The last row lacks the 0x20 bit and gets none even at 48000.
INSTANTIATE_TEST_SUITE_P(Table, ChangeParametersInterpolator,
                         ::testing::Values(InterpolatorAfterChange{0x31, 48000, 3},
                                           InterpolatorAfterChange{0x31, 95999, 3},
                                           InterpolatorAfterChange{0x31, 96000, 1},
                                           InterpolatorAfterChange{0x31, 191999, 1},
                                           InterpolatorAfterChange{0x31, 192000, 0},
                                           InterpolatorAfterChange{0x11, 48000, 0}));

// Gating blocks measured before and after a rate change land in the same
// calculator: those after it are exactly those of a new meter at the new rate.
class BlocksAcrossRateChange : public ::testing::TestWithParam<unsigned> {};

TEST_P(BlocksAcrossRateChange, CountTogether) {
    const Mode mode = modeOf(GetParam());
    // The two tones are 18 dB apart, so the relative gate has to be worked out over both groups of
    // blocks together.
    const auto before = phonalis::test::sine(-12.0, 3.0, 48000);
    const auto after = phonalis::test::sine(-30.0, 4.0, 44100, 2, 440.0);

    Meter m(2, 48000L, mode);
    feed(m, before);
    ASSERT_TRUE(m.changeParameters(2, 44100L));
    feed(m, after);

    // Each reference meter hears only one part, at that part's rate, and so supplies the blocks
    // expected from it.
    Meter at48(2, 48000L, mode);
    feed(at48, before);
    Meter at44(2, 44100L, mode);
    feed(at44, after);

    const auto count = MeterInternals::impl(m).calculator->blockCountAndSum().count;
    const auto count48 = MeterInternals::impl(at48).calculator->blockCountAndSum().count;
    const auto count44 = MeterInternals::impl(at44).calculator->blockCountAndSum().count;
    ASSERT_GT(count48, 0u);
    ASSERT_GT(count44, 0u);
    // No block may span the change. Three seconds give 30 - 3 = 27 blocks and four seconds 40 - 3
    // = 37, so 64 together.
    EXPECT_EQ(count, count48 + count44);
    // A tolerance is used because the energies may be summed in a different order, which can
    // change the last bits.
    EXPECT_NEAR(m.loudnessGlobal(), Meter::loudnessGlobalMultiple({&at48, &at44}), 1e-9);

    if (const auto* list = dynamic_cast<const phonalis::BlockListCalculator*>(MeterInternals::impl(m).calculator.get())) {
        std::deque<double> expected = blockList(at48).blocks();
        // Blocks are stored in time order, so those from the 48 kHz part come first.
        expected.insert(expected.end(), blockList(at44).blocks().begin(), blockList(at44).blocks().end());
        EXPECT_TRUE(sameBytes(list->blocks(), expected));
    } else {
        // A cast to a reference throws std::bad_cast on a mismatch, so a calculator of neither
        // kind fails the test.
        const auto& h = dynamic_cast<const phonalis::HistogramCalculator&>(*MeterInternals::impl(m).calculator);
        const auto& h48 = dynamic_cast<const phonalis::HistogramCalculator&>(*MeterInternals::impl(at48).calculator);
        const auto& h44 = dynamic_cast<const phonalis::HistogramCalculator&>(*MeterInternals::impl(at44).calculator);
        for (std::size_t i = 0; i < phonalis::HistogramCalculator::binCount; ++i) {
            // A histogram keeps no order, so the counts are checked by adding the two meters bin
            // by bin.
            EXPECT_EQ(h.blockHistogram()[i], h48.blockHistogram()[i] + h44.blockHistogram()[i]) << "bin " << i;
        }
    }
}

// The modes differ only in the 0x40 bit, which takes the test from the block list to the histogram
// branch.
INSTANTIATE_TEST_SUITE_P(Calculators, BlocksAcrossRateChange, ::testing::Values(0x05u, 0x45u));

// ---------------------------------------------------------------------------
// A failed allocation leaves the meter exactly as it was.

class FailedAllocation : public ::testing::Test {
protected:
    static constexpr unsigned mode = 0x3F;
    Meter m{2, 48000L, modeOf(mode)};
    // Gets the same settings and audio but never the failing call, so it stands for the state the
    // other meter must still have.
    Meter twin{2, 48000L, modeOf(mode)};

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the huge allocations are never
        // tried.
        if (!allocationFailureThrows) {
            GTEST_SKIP() << "allocation failures abort under AddressSanitizer";
        }
        // 60000 frames are 12.5 steps of 4800, so the failure strikes in the middle of a step with
        // counters and rings in use.
        const auto audio = noise(60000, 2, 0.7f, 21);
        for (Meter* meter : {&m, &twin}) {
            meter->setChannel(1, Channel::LeftSurround);
            feed(*meter, audio);
        }
    }

    // Either exception counts as a failed allocation: std::vector throws std::length_error when
    // the count exceeds its maximum size, and the allocator throws std::bad_alloc when it has no
    // memory. Other exceptions escape and fail the test.
    static void expectAllocationFailure(const std::function<void()>& operation) {
        try {
            operation();
            ADD_FAILURE() << "the rings were allocated";
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    // Equal state at once is not enough; both meters are fed on, to show that the one that failed
    // still measures like its twin.
    void expectUnchangedAndMeasuring() {
        expectSameMeter(m, twin);
        const auto more = phonalis::test::concat({phonalis::test::sine(-9.0, 1.3, 48000), noise(30000, 2, 0.1f, 4)});
        feed(m, more);
        feed(twin, more);
        expectSameMeter(m, twin);
    }
};

TEST_F(FailedAllocation, InSetMaxWindow) {
    expectAllocationFailure([&] { m.setMaxWindow(windowLimitMs); });
    EXPECT_EQ(MeterInternals::impl(m).maxWindowMs, 3000u);
    expectUnchangedAndMeasuring();
}

TEST_F(FailedAllocation, InChangeParameters) {
    // A window that fits at 48 kHz but not at the new rate; written straight
    // into both records, since setMaxWindow would already have to allocate it.
    MeterInternals::impl(m).maxWindowMs = windowLimitMs;
    // The twin needs the same value, because expectSameMeter compares the window too.
    MeterInternals::impl(twin).maxWindowMs = windowLimitMs;
    // The targets cover a rate change alone, a channel change alone and both at once. Even at 16
    // Hz the window needs about 105 billion doubles per channel.
    const std::vector<std::pair<int, long>> targets{{64, 2822400L}, {2, 16L}, {5, 48000L}, {1, 44100L}};
    for (const auto& [channels, rate] : targets) {
        expectAllocationFailure([&] { m.changeParameters(channels, rate); });
        // Count and rate may be taken over only once the new rings exist; set earlier, they would
        // disagree with the old rings after the exception.
        EXPECT_EQ(m.getChannels(), 2);
        EXPECT_EQ(m.getSampleRate(), 48000);
        expectSameMeter(m, twin);
    }
    // The rings still have their 3000 ms size, so the records must say so again before more audio
    // is measured.
    MeterInternals::impl(m).maxWindowMs = 3000;
    MeterInternals::impl(twin).maxWindowMs = 3000;
    expectUnchangedAndMeasuring();
}

// ---------------------------------------------------------------------------
// setChannel

TEST(SetChannel, IndexPastTheEndRaisesAndChangesNothing) {
    // The channel count is itself the first invalid index, so each pass tests the exact boundary.
    for (int channels : {1, 2, 64}) {
        Meter m(channels, 48000L, Mode::Global);
        const auto roles = MeterInternals::impl(m).channelMap;
        try {
            m.setChannel(static_cast<std::uint32_t>(channels), Channel::Center);
            ADD_FAILURE() << "no exception for " << channels << " channels";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Invalid channel index");
        }
        // The largest 32-bit index would turn into -1 if it were compared as a signed number and
        // could then slip under the limit.
        EXPECT_THROW(m.setChannel(0xFFFFFFFFu, Channel::Left), std::out_of_range);
        EXPECT_EQ(MeterInternals::impl(m).channelMap, roles);
        // The last valid index must still be accepted, which catches a check that is one too
        // strict.
        EXPECT_NO_THROW(m.setChannel(static_cast<std::uint32_t>(channels - 1), Channel::Left));
    }
}

TEST(SetChannel, NewWeightAppliesFromThenOn) {
    const auto audio = phonalis::test::sine(-20.0, 1.0, 48000);
    Meter m(2, 48000L, Mode::Momentary);
    feed(m, audio);
    const double both = m.loudnessMomentary();
    m.setChannel(1, Channel::Unused);
    EXPECT_EQ(MeterInternals::impl(m).channelWeights, (std::vector<double>{1.0, 0.0}));
    // Another full second replaces the whole 400 ms window, so no audio from before the role
    // change is left in the result.
    feed(m, audio);
    // One of two equal channels left: 10 log10(2) lower.
    EXPECT_NEAR(m.loudnessMomentary(), both - 3.0103, 1e-3);
}

// ---------------------------------------------------------------------------
// setMaxHistory

struct HistoryCase {
    // The mode decides the smallest limit; stored is the requested value after it has been raised
    // to that minimum.
    unsigned mode;
    std::uint64_t requested;
    std::uint64_t stored;
};

void PrintTo(const HistoryCase& tc, std::ostream* os) { *os << "mode " << tc.mode << ", " << tc.requested << " ms"; }

class MeterSetMaxHistory : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(MeterSetMaxHistory, ClampsByModeAndPassesOn) {
    const auto& tc = GetParam();
    Meter m(1, 48000L, modeOf(tc.mode));
    EXPECT_TRUE(m.setMaxHistory(tc.requested));
    EXPECT_EQ(blockList(m).maxHistoryMs(), tc.stored);
    // The request is raised before it is compared: 100 in mode 0x01 becomes 400 again, equals the
    // stored limit and so reports no change.
    EXPECT_FALSE(m.setMaxHistory(tc.requested));  // same limit again
    EXPECT_FALSE(m.setMaxHistory(tc.stored));
}

// Modes here with the 0x08 bit need at least 3000 ms, the other modes with 0x01 at least 400, and
// 0x10 alone has no minimum, so 0 stays 0.
INSTANTIATE_TEST_SUITE_P(Table, MeterSetMaxHistory,
                         ::testing::Values(HistoryCase{0x09, 100, 3000}, HistoryCase{0x0F, 2999, 3000},
                                           HistoryCase{0x01, 100, 400}, HistoryCase{0x07, 399, 400},
                                           HistoryCase{0x10, 100, 100}, HistoryCase{0x10, 0, 0},
                                           HistoryCase{0x09, 3001, 3001}, HistoryCase{0x01, 60000, 60000}));

TEST(MeterSetMaxHistoryHistogram, AnswersFalse) {
    Meter m(1, 48000L, Mode::Global | Mode::Histogram);
    // The histogram calculator takes no history limit, so the answer is false for small and large
    // values alike.
    EXPECT_FALSE(m.setMaxHistory(100));
    EXPECT_FALSE(m.setMaxHistory(100000));
}

TEST(MeterSetMaxHistoryLimit, KeepsOnlyTheRecentBlocks) {
    Meter m(1, 48000L, Mode::Global);
    ASSERT_TRUE(m.setMaxHistory(1000));
    // Five seconds hold 50 steps and would give 47 blocks without the limit, so old ones must
    // really have been dropped.
    feed(m, phonalis::test::sine(-20.0, 5.0, 48000, 1));
    EXPECT_EQ(MeterInternals::impl(m).calculator->blockCountAndSum().count, 7u);  // 1000 / 100 - 3
}

// ---------------------------------------------------------------------------
// setMaxWindow

struct WindowCase {
    // changed is both the expected return value and the sign that the rings are rebuilt; window is
    // the length after any raising to the mode's minimum.
    unsigned mode;
    std::uint64_t requested;
    bool changed;
    std::uint64_t window;
};

void PrintTo(const WindowCase& tc, std::ostream* os) { *os << "mode " << tc.mode << ", " << tc.requested << " ms"; }

class SetMaxWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SetMaxWindow, ClampsAndRebuildsOnlyOnChange) {
    const auto& tc = GetParam();
    Meter m(2, 44100L, modeOf(tc.mode));
    // The first block needs 4 * 4410 = 17640 frames, so 20000 leave the counters part way to the
    // next one and a needless rebuild would show.
    feed(m, noise(20000, 2, 0.5f, 13));
    const Snapshot before(m);
    EXPECT_EQ(m.setMaxWindow(tc.requested), tc.changed);
    const Impl& r = MeterInternals::impl(m);
    EXPECT_EQ(r.maxWindowMs, tc.window);
    if (tc.changed) {
        // 4410 is the 100 ms step at 44100 Hz.
        const std::uint64_t frames = phonalis::detail::ringFrames(44100, tc.window, 4410, r.mode);
        EXPECT_EQ(r.audioDataFrames, frames);
        EXPECT_TRUE(r.audioData == std::vector<std::vector<double>>(2, std::vector<double>(frames, 0.0)));
        EXPECT_EQ(r.audioDataIndex, 0u);
        EXPECT_EQ(r.subBlockIndex, 0u);
        EXPECT_EQ(r.framesToNextBlock, 4 * 4410u);
    } else {
        EXPECT_TRUE(r.audioData == before.rings);
        EXPECT_EQ(r.audioDataIndex, before.audioDataIndex);
        EXPECT_EQ(r.framesToNextBlock, before.framesToNextBlock);
    }
    // These hold in both cases: a new window replaces the rings, but energies, filter states and
    // peaks already measured do not depend on its length.
    EXPECT_TRUE(sameBytes(r.subBlockEnergies, before.subBlockEnergies));
    EXPECT_TRUE(sameBytes(r.kFilter.state, before.filterStates));
    EXPECT_TRUE(sameBytes(r.samplePeaks, before.samplePeaks));
}

// A request below the minimum lands on the window the meter already has and reports no change: 100
// in mode 0x01 becomes 400, and 400 in mode 0x03 becomes 3000. Modes 0x10 and 0x40 have no minimum
// and take 50 and 3 as they are.
INSTANTIATE_TEST_SUITE_P(Table, SetMaxWindow,
                         ::testing::Values(WindowCase{0x01, 100, false, 400}, WindowCase{0x01, 400, false, 400},
                                           WindowCase{0x01, 1000, true, 1000}, WindowCase{0x03, 400, false, 3000},
                                           WindowCase{0x03, 3001, true, 3001}, WindowCase{0x15, 0, false, 400},
                                           WindowCase{0x10, 50, true, 50}, WindowCase{0x10, 0, false, 0},
                                           WindowCase{0x40, 3, true, 3}));

TEST(SetMaxWindowQueries, LongerWindowBecomesReadable) {
    Meter m(1, 48000L, Mode::Momentary);
    // A momentary meter starts with a 400 ms window, too short for this query.
    EXPECT_THROW(m.loudnessWindow(1000), std::domain_error);
    ASSERT_TRUE(m.setMaxWindow(1000));
    feed(m, phonalis::test::sine(-23.0, 2.0, 48000, 1));
    // After two seconds the last 1000 ms hold only steady tone, so the long and the short window
    // must nearly agree.
    EXPECT_NEAR(m.loudnessWindow(1000), m.loudnessMomentary(), 0.01);
}

class WindowBound : public ::testing::TestWithParam<unsigned> {};

TEST_P(WindowBound, AppliesBeforeAnyClampInEveryMode) {
    Meter m(1, 16L, modeOf(GetParam()));
    const Snapshot before(m);
    try {
        // One above the limit has to be refused before any ring is touched, as the window and ring
        // checks below confirm.
        m.setMaxWindow(windowLimitMs + 1);
        ADD_FAILURE() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Requested window too large");
    }
    // The largest 64-bit value would overflow once multiplied by the rate, so the bound has to be
    // checked before that arithmetic.
    EXPECT_THROW(m.setMaxWindow(std::numeric_limits<std::uint64_t>::max()), std::domain_error);
    EXPECT_EQ(MeterInternals::impl(m).maxWindowMs, before.maxWindowMs);
    EXPECT_TRUE(MeterInternals::impl(m).audioData == before.rings);
    if (!allocationFailureThrows) {
        return;
    }
    // The limit itself passes the check; its rings are then too large to allocate.
    try {
        m.setMaxWindow(windowLimitMs);
    } catch (const std::domain_error& e) {
        // A domain error at the limit itself would mean the bound is one too low.
        ADD_FAILURE() << e.what();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Also catches a call that returns normally, since the window would then have changed.
    EXPECT_EQ(MeterInternals::impl(m).maxWindowMs, before.maxWindowMs);
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowBound, ::testing::Values(0x00u, 0x01u, 0x03u, 0x05u, 0x09u, 0x10u, 0x30u, 0x7Fu));

}  // namespace
