#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <variant>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/layout_signal.hpp"
#include "support/meter_snapshot.hpp"
#include "support/signal_paths.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;
using phonalis::detail::SignalPath;
using phonalis::test::fastPaths;
using PathTest = phonalis::test::SignalPathTest;
using phonalis::test::Layout;

// The modes of the tables: every figure (and true peaks) with its gating in
// blocks lists or in a histogram, and the parts that cut sub-blocks.
constexpr Mode everything = Mode::Shortterm | Mode::Global | Mode::Range | Mode::TruePeak;
constexpr Mode everythingInHistograms = everything | Mode::Histogram;
constexpr Mode integratedAndRange = Mode::Global | Mode::Range;
constexpr Mode integratedInHistograms = Mode::Global | Mode::Histogram;
constexpr Mode rangeInHistograms = Mode::Range | Mode::Histogram;
static_assert(static_cast<unsigned>(everythingInHistograms) == 0x7F && static_cast<unsigned>(everything) == 0x3F);

// The mode as its bits, for test names.
unsigned modeBits(Mode mode) { return static_cast<unsigned>(mode); }

// Noise of every channel, with the awkward values of each sample type:
// integer extremes throughout; for floats subnormals throughout and, in the
// last tenth, NaN or infinities in a few channels. A channel gets either NaN
// or infinities, never both: infinities turn the state into the default NaN,
// and when two NaNs of different sign meet in an addition, which one survives
// follows the operand order the compiler picked, in the plain loop as much as
// in the vector code.
template <typename T>
std::vector<T> awkwardSamples(std::size_t frames, std::size_t channels, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<T> out(frames * channels);
    for (std::size_t j = 0; j < frames; ++j) {
        for (std::size_t c = 0; c < channels; ++c) {
            T& v = out[j * channels + c];
            if constexpr (std::is_floating_point_v<T>) {
                v = static_cast<T>(std::uniform_real_distribution<double>(-0.9, 0.9)(rng));
                if (j % 977 == c) {
                    v = static_cast<T>(1e-41f);
                }
                if (j > frames - frames / 10 && c % 3 == 1 && j % 613 == 0) {
                    const T inf = std::numeric_limits<T>::infinity();
                    v = c % 2 == 1 ? std::numeric_limits<T>::quiet_NaN() : (j % 2 == 0 ? inf : -inf);
                }
            } else {
                v = static_cast<T>(std::uniform_int_distribution<long long>(std::numeric_limits<T>::min() / 2,
                                                                          std::numeric_limits<T>::max() / 2)(rng));
                if (j % 389 == c) {
                    v = j % 2 == 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
                }
            }
        }
    }
    return out;
}

using Signal = phonalis::test::LayoutSignal;

// Awkward samples of every type, each type from its own seed.
Signal awkwardSignal(std::size_t frames, std::size_t channels, unsigned seed) {
    return Signal(channels, awkwardSamples<float>(frames, channels, seed),
                  awkwardSamples<double>(frames, channels, seed + 1), awkwardSamples<short>(frames, channels, seed + 2),
                  awkwardSamples<int>(frames, channels, seed + 3));
}

enum class Roles { Default, All, Alternate };

struct Feed {
    SignalPath path;
    std::vector<std::size_t> pieces;  // repeated until the signal is used up; empty: one call
};

// A meter built with `path` in force, given the roles (and, when windowMs is
// not 0, rings for that window) and the signal in pieces.
Meter measure(const Signal& s, Layout layout, long rate, Mode mode, Roles roles, const Feed& feed,
              std::uint64_t windowMs = 0) {
    phonalis::detail::setSignalPath(feed.path);
    Meter m(static_cast<int>(s.channels()), rate, mode);
    if (windowMs != 0) {
        m.setMaxWindow(windowMs);
    }
    if (roles != Roles::Default) {
        for (std::size_t c = 0; c < s.channels(); ++c) {
            const bool measured = roles == Roles::All || c % 3 != 1;
            m.setChannel(static_cast<std::uint32_t>(c),
                         measured ? (c % 2 == 0 ? Channel::Left : Channel::LeftSurround) : Channel::Unused);
        }
    }
    std::size_t done = 0;
    for (std::size_t i = 0; done < s.frames(); ++i) {
        const std::size_t n =
            feed.pieces.empty() ? s.frames() : std::min(feed.pieces[i % feed.pieces.size()], s.frames() - done);
        m.addFrames(s.view(layout, done), n);
        done += n;
    }
    return m;
}

// Every fast path, fed whole and in odd pieces, against the plain path fed
// whole: every query and the whole record agree, fed whole even the peaks of
// the latest call.
void expectPathsAgree(const Signal& s, Layout layout, long rate, Mode mode, Roles roles,
                      const std::vector<std::size_t>& pieces, std::uint64_t windowMs = 0) {
    using phonalis::test::LeaveLastCall;
    using phonalis::test::LeaveNothing;
    const Meter plain = measure(s, layout, rate, mode, roles, {SignalPath::Plain, {}}, windowMs);
    for (SignalPath path : fastPaths()) {
        for (const auto& split : {std::vector<std::size_t>{}, pieces}) {
            const Meter fast = measure(s, layout, rate, mode, roles, {path, split}, windowMs);
            SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << ", " << split.size()
                                              << " piece sizes");
            EXPECT_TRUE(phonalis::test::sameState(plain, fast, split.empty() ? LeaveNothing : LeaveLastCall));
        }
    }
}

struct LayoutCase {
    Layout layout;
    int channels;
    Roles roles;
};

class LayoutsAndCounts : public PathTest, public ::testing::WithParamInterface<LayoutCase> {};

// 3.3 s at 8000 Hz: short-term blocks, true peaks at factor 4, every block step.
TEST_P(LayoutsAndCounts, FastPathsMatchPlainBitForBit) {
    const LayoutCase& tc = GetParam();
    const auto channels = static_cast<std::size_t>(tc.channels);
    const Signal s = awkwardSignal(26400, channels, 17 + static_cast<unsigned>(tc.channels));
    const Mode mode = phonalis::test::isPlanar(tc.layout) ? everything : everythingInHistograms;
    expectPathsAgree(s, tc.layout, 8000L, mode, tc.roles, {1, 797, 3203, 4, 801, 13});
}

std::vector<LayoutCase> layoutCases() {
    std::vector<LayoutCase> cases;
    for (std::size_t layout = 0; layout < phonalis::test::layoutCount; ++layout) {
        for (int channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 64}) {
            for (Roles roles : {Roles::Default, Roles::All, Roles::Alternate}) {
                cases.push_back({static_cast<Layout>(layout), channels, roles});
            }
        }
    }
    return cases;
}

std::string layoutCaseName(const ::testing::TestParamInfo<LayoutCase>& info) {
    static const char* const roles[] = {"default", "all", "alternate"};
    return "layout" + std::to_string(info.param.layout) + "_" + std::to_string(info.param.channels) + "ch_" +
           roles[static_cast<int>(info.param.roles)];
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutsAndCounts, ::testing::ValuesIn(layoutCases()), layoutCaseName);

class EveryMode : public PathTest, public ::testing::WithParamInterface<unsigned> {};

// Every combination of the mode flags, at a rate with factor 4 and at one with
// factor 2 (96000 Hz) for the interpolator.
TEST_P(EveryMode, FastPathsMatchPlainBitForBit) {
    const auto mode = static_cast<Mode>(GetParam());
    const Signal low = awkwardSignal(13000, 9, 5);
    expectPathsAgree(low, Layout::InterleavedInt32, 4000L, mode, Roles::All, {399, 1, 1203});
    expectPathsAgree(low, Layout::PlanarFloat, 4000L, mode, Roles::Default, {7});
    if (phonalis::hasMode(mode, Mode::TruePeak)) {
        const Signal high = awkwardSignal(40000, 7, 6);
        expectPathsAgree(high, Layout::InterleavedFloat, 96000L, mode, Roles::Alternate, {9601, 3});
    }
}

// Every union of the mode flags, once each (some flags include others).
std::vector<unsigned> everyMode() {
    const Mode flags[] = {Mode::Momentary, Mode::Shortterm,  Mode::Global,   Mode::Range,
                          Mode::SamplePeak, Mode::TruePeak, Mode::Histogram};
    constexpr unsigned flagCount = std::size(flags);
    std::vector<unsigned> modes;
    for (unsigned subset = 0; subset < 1u << flagCount; ++subset) {
        unsigned mode = 0;
        for (unsigned b = 0; b < flagCount; ++b) {
            mode |= (subset >> b & 1u) ? modeBits(flags[b]) : 0u;
        }
        if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
            modes.push_back(mode);
        }
    }
    return modes;
}

INSTANTIATE_TEST_SUITE_P(Table, EveryMode, ::testing::ValuesIn(everyMode()),
                         [](const auto& info) { return "mode" + std::to_string(info.param); });

struct RaggedCase {
    long rate;  // 441, 442 or 443 samples per sub-block: a tail of 1, 2 or 3 after the groups of four
    int channels;
    Roles roles;
};

class RaggedSubBlocks : public PathTest, public ::testing::WithParamInterface<RaggedCase> {};

// Sub-blocks whose length is not a multiple of four, with the rings summed
// several at a time, interleaved and planar.
TEST_P(RaggedSubBlocks, FastPathsMatchPlainBitForBit) {
    const RaggedCase& tc = GetParam();
    const auto channels = static_cast<std::size_t>(tc.channels);
    const Signal s = awkwardSignal(9000, channels, 29 + static_cast<unsigned>(tc.channels));
    for (const Layout layout : {Layout::InterleavedFloat, Layout::PlanarDouble}) {
        expectPathsAgree(s, layout, tc.rate, integratedAndRange | Mode::Histogram, tc.roles, {443, 5, 1000});
    }
}

std::vector<RaggedCase> raggedCases() {
    std::vector<RaggedCase> cases;
    for (long rate : {4410L, 4420L, 4430L}) {
        for (int channels : {1, 2, 3, 5, 6, 8, 11}) {
            for (Roles roles : {Roles::All, Roles::Alternate}) {
                cases.push_back({rate, channels, roles});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, RaggedSubBlocks, ::testing::ValuesIn(raggedCases()), [](const auto& info) {
    return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) + "ch_" +
           (info.param.roles == Roles::All ? "all" : "alternate");
});

struct LongCallCase {
    Mode mode;
    std::uint64_t windowMs;  // 0: the rings the mode brings
    int channels;
    Roles roles;
};

class CallsLongerThanTheRing : public PathTest, public ::testing::WithParamInterface<LongCallCase> {};

// A call longer than the rings leaves out the squares that its own later
// frames overwrite. Calls of whole rings, of a frame more or less, and calls
// that begin inside a sub-block, a gating block or the rings' last quad of
// frames, must all leave rings, states, sub-block energies and calculator as
// the plain path fed in one call does.
TEST_P(CallsLongerThanTheRing, FastPathsMatchPlainBitForBit) {
    const LongCallCase& tc = GetParam();
    constexpr long rate = 4000;  // 400 sub-block frames
    const Mode mode = tc.mode;
    Meter probe(tc.channels, rate, mode);
    if (tc.windowMs != 0) {
        probe.setMaxWindow(tc.windowMs);
    }
    const std::size_t ring = MeterInternals::impl(probe).audioDataFrames;
    ASSERT_GT(ring, 0u);
    const auto channels = static_cast<std::size_t>(tc.channels);
    const Signal s = awkwardSignal(4 * ring + 1234, channels, 41 + static_cast<unsigned>(tc.channels));
    const std::vector<std::vector<std::size_t>> splits = {
        {ring - 1, ring, ring + 1},
        {2 * ring + 1, 3},
        {7, ring + 393, 2 * ring - 2},
        {ring + 3, ring - 3},
        {1602, 2 * ring + 399},
    };
    for (const auto& split : splits) {
        SCOPED_TRACE(::testing::Message() << "ring " << ring << ", first piece " << split[0]);
        for (const Layout layout : {Layout::InterleavedFloat, Layout::PlanarInt16}) {
            expectPathsAgree(s, layout, rate, mode, tc.roles, split, tc.windowMs);
        }
    }
}

std::vector<LongCallCase> longCallCases() {
    std::vector<LongCallCase> cases;
    // Global, Range, both, neither (no sub-blocks cut), with short-term rings,
    // and a ring of 7 sub-blocks.
    for (const Mode mode : {integratedInHistograms, rangeInHistograms, integratedAndRange, Mode::Momentary,
                            Mode::Shortterm, everythingInHistograms}) {
        for (int channels : {1, 2, 5, 8}) {
            cases.push_back({mode, 0, channels, Roles::All});
        }
        cases.push_back({mode, 0, 6, Roles::Default});
    }
    for (int channels : {3, 6}) {
        cases.push_back({integratedInHistograms, 700, channels, Roles::Alternate});
        cases.push_back({Mode::Momentary, 700, channels, Roles::Alternate});
    }
    return cases;
}

std::string longCallName(const ::testing::TestParamInfo<LongCallCase>& info) {
    static const char* const roles[] = {"default", "all", "alternate"};
    return "mode" + std::to_string(modeBits(info.param.mode)) + "_window" + std::to_string(info.param.windowMs) +
           "_" + std::to_string(info.param.channels) + "ch_" + roles[static_cast<int>(info.param.roles)];
}

INSTANTIATE_TEST_SUITE_P(Table, CallsLongerThanTheRing, ::testing::ValuesIn(longCallCases()), longCallName);

// A calculator that takes blocks until the n-th, where it throws as an
// allocation failure would.
class FailingCalculator final : public phonalis::BS1770Calculator {
public:
    explicit FailingCalculator(int failAt) : left_(failAt) {}
    void addBlock(double) override {
        if (--left_ == 0) {
            throw std::bad_alloc();
        }
    }
    void addShortTermBlock(double) override {}
    phonalis::CountAndSum blockCountAndSum() const override { return {}; }
    phonalis::CountAndSum loudness(double) const override { return {}; }
    double medianLoudness(double) const override { return 0.0; }
    double ungatedMedianLoudness() const override { return 0.0; }

private:
    int left_;
};

// A block step that throws inside a call longer than the rings, early (while
// squares are being left out) or late, leaves the rings, states and
// sub-block energies of the plain path, and the meter goes on from there.
TEST_F(PathTest, CallLongerThanTheRingThatThrowsLeavesThePlainState) {
    constexpr long rate = 4000;
    const Signal s = awkwardSignal(12000, 5, 77);
    for (int failAt : {3, 17, 23}) {
        std::vector<Meter> meters;
        std::vector<SignalPath> paths = fastPaths();
        paths.insert(paths.begin(), SignalPath::Plain);
        for (SignalPath path : paths) {
            phonalis::detail::setSignalPath(path);
            Meter& m = meters.emplace_back(5, rate, integratedInHistograms);
            MeterInternals::impl(m).calculator = std::make_unique<FailingCalculator>(failAt);
            EXPECT_THROW(m.addFrames(s.f32().data(), 11000), std::bad_alloc);
            m.addFrames(s.f32().data() + 11000 * 5, 1000);
        }
        for (std::size_t i = 1; i < meters.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "block " << failAt << ", path " << static_cast<int>(paths[i]));
            phonalis::test::expectSameMeasurement(MeterInternals::impl(meters[0]), MeterInternals::impl(meters[i]));
        }
    }
}

// Channels fed different amounts stand at different ring positions; those
// cannot share vectors, and processChannels must still equal process per
// channel on the plain path, for either factor.
class InterpolatorGroups : public PathTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(InterpolatorGroups, ProcessChannelsMatchesPlainProcess) {
    const unsigned factor = GetParam();
    constexpr std::size_t channels = 11;
    const Signal s = awkwardSignal(2000, channels, 3);
    for (SignalPath path : fastPaths()) {
        phonalis::Interpolator plain(49, factor, channels);
        phonalis::Interpolator fast(49, factor, channels);
        for (std::size_t c = 0; c < channels; c += 3) {
            phonalis::detail::setSignalPath(SignalPath::Plain);
            plain.process(s.f32().data(), c + 1, c);
            phonalis::detail::setSignalPath(path);
            fast.process(s.f32().data(), c + 1, c);
        }
        for (std::size_t first : {0u, 5u, 100u, 1999u}) {
            phonalis::detail::setSignalPath(SignalPath::Plain);
            for (std::size_t c = 0; c < channels; ++c) {
                plain.process(s.f32().data() + first * channels, 2000 - first, c);
            }
            phonalis::detail::setSignalPath(path);
            fast.processChannels(s.f32().data() + first * channels, 2000 - first, 0, channels);
            for (std::size_t c = 0; c < channels; ++c) {
                const auto& a = plain.channelStates[c];
                const auto& b = fast.channelStates[c];
                EXPECT_TRUE(phonalis::test::sameBytes(a.history, b.history)) << c;
                EXPECT_EQ(a.writeIndex, b.writeIndex) << c;
                EXPECT_TRUE(phonalis::test::sameBits(a.lastPeak, b.lastPeak)) << c;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Factors, InterpolatorGroups, ::testing::Values(2u, 4u));

struct GroupCase {
    Layout layout;
    unsigned factor;
};

class InterpolatorLayouts : public PathTest, public ::testing::WithParamInterface<GroupCase> {};

// All channels at once through processChannels, in pieces, against the plain
// process of each channel over the whole signal: histories, positions and the
// largest interpolated magnitude of each piece.
TEST_P(InterpolatorLayouts, ProcessChannelsMatchesPlainProcess) {
    const GroupCase& tc = GetParam();
    for (std::size_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 64u}) {
        const Signal s = awkwardSignal(1500, channels, 11);
        for (SignalPath path : fastPaths()) {
            phonalis::Interpolator plain(49, tc.factor, static_cast<std::uint32_t>(channels));
            phonalis::Interpolator fast(49, tc.factor, static_cast<std::uint32_t>(channels));
            std::size_t done = 0;
            for (std::size_t n : {1u, 13u, 700u, 0u, 786u}) {
                phonalis::detail::setSignalPath(SignalPath::Plain);
                std::visit([&](auto p) {
                    for (std::size_t c = 0; c < channels; ++c) {
                        plain.process(p, n, c);
                    }
                }, s.view(tc.layout, done));
                phonalis::detail::setSignalPath(path);
                std::visit([&](auto p) { fast.processChannels(p, n, 0, channels); },
                           s.view(tc.layout, done));
                done += n;
                for (std::size_t c = 0; c < channels; ++c) {
                    const auto& a = plain.channelStates[c];
                    const auto& b = fast.channelStates[c];
                    ASSERT_TRUE(phonalis::test::sameBytes(a.history, b.history)) << channels << " channels, " << c;
                    ASSERT_EQ(a.writeIndex, b.writeIndex);
                    ASSERT_TRUE(phonalis::test::sameBits(a.lastPeak, b.lastPeak)) << channels << " channels, " << c;
                }
            }
        }
    }
}

std::vector<GroupCase> groupCases() {
    std::vector<GroupCase> cases;
    for (std::size_t layout = 0; layout < phonalis::test::layoutCount; ++layout) {
        for (unsigned factor : {2u, 4u}) {
            cases.push_back({static_cast<Layout>(layout), factor});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, InterpolatorLayouts, ::testing::ValuesIn(groupCases()),
                         [](const auto& info) {
                             return "layout" + std::to_string(info.param.layout) + "_factor" +
                                    std::to_string(info.param.factor);
                         });

struct TurnCase {
    unsigned factor;
    std::size_t channels;
    Layout layout;
};

class InterpolatorTurns : public PathTest, public ::testing::WithParamInterface<TurnCase> {};

// Calls around the lengths the vector kernels take in one go (whole turns of
// the history ring, four or eight turns to a vector), from ring positions
// other than 0: histories, positions and every call's peak as on the plain
// path, for lone channels, pairs and the groups beside them.
TEST_P(InterpolatorTurns, ProcessChannelsMatchesPlainProcess) {
    const TurnCase& tc = GetParam();
    const std::size_t turn = 48 / tc.factor;
    const std::vector<std::size_t> calls = {3,           turn - 3,         turn,     4 * turn + 1, 8 * turn,
                                            8 * turn - 1, 8 * turn + 1,     1,        9 * turn + 5, 16 * turn,
                                            0,           32 * turn + turn - 1, 2, 5 * turn};
    std::size_t total = 0;
    for (std::size_t n : calls) {
        total += n;
    }
    const Signal s = awkwardSignal(total, tc.channels, 23 + static_cast<unsigned>(tc.channels));
    for (SignalPath path : fastPaths()) {
        phonalis::Interpolator plain(49, tc.factor, static_cast<std::uint32_t>(tc.channels));
        phonalis::Interpolator fast(49, tc.factor, static_cast<std::uint32_t>(tc.channels));
        std::size_t done = 0;
        for (std::size_t n : calls) {
            phonalis::detail::setSignalPath(SignalPath::Plain);
            std::visit([&](auto p) {
                for (std::size_t c = 0; c < tc.channels; ++c) {
                    plain.process(p, n, c);
                }
            }, s.view(tc.layout, done));
            phonalis::detail::setSignalPath(path);
            std::visit([&](auto p) { fast.processChannels(p, n, 0, tc.channels); },
                       s.view(tc.layout, done));
            done += n;
            for (std::size_t c = 0; c < tc.channels; ++c) {
                const auto& a = plain.channelStates[c];
                const auto& b = fast.channelStates[c];
                ASSERT_TRUE(phonalis::test::sameBytes(a.history, b.history)) << "call of " << n << ", channel " << c;
                ASSERT_EQ(a.writeIndex, b.writeIndex);
                ASSERT_TRUE(phonalis::test::sameBits(a.lastPeak, b.lastPeak)) << "call of " << n << ", channel " << c;
            }
        }
    }
}

std::vector<TurnCase> turnCases() {
    std::vector<TurnCase> cases;
    for (unsigned factor : {2u, 4u}) {
        for (std::size_t channels : {1u, 2u, 3u, 5u}) {
            for (const Layout layout :
                 {Layout::InterleavedFloat, Layout::PlanarDouble, Layout::PlanarInt16, Layout::InterleavedInt32}) {
                cases.push_back({factor, channels, layout});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, InterpolatorTurns, ::testing::ValuesIn(turnCases()), [](const auto& info) {
    return "factor" + std::to_string(info.param.factor) + "_" + std::to_string(info.param.channels) + "ch_layout" +
           std::to_string(info.param.layout);
});

TEST_F(PathTest, UnavailablePathFallsBackAndPlainIsAlwaysThere) {
    EXPECT_TRUE(phonalis::detail::signalPathAvailable(SignalPath::Plain));
    phonalis::detail::setSignalPath(SignalPath::Avx2);
    const SignalPath chosen = phonalis::detail::signalPath();
    EXPECT_TRUE(phonalis::detail::signalPathAvailable(chosen));
    EXPECT_EQ(chosen == SignalPath::Avx2, phonalis::detail::signalPathAvailable(SignalPath::Avx2));
    phonalis::detail::setSignalPath(SignalPath::Plain);
    EXPECT_EQ(phonalis::detail::signalPath(), SignalPath::Plain);
}

}  // namespace
