#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include <phonalis/phonalis.hpp>

#include "meter/impl.hpp"
#include "meter_state.hpp"
#include "signal/signal_path.hpp"
#include "signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;
using phonalis::detail::SignalPath;

// The vector paths this CPU runs.
std::vector<SignalPath> fastPaths() {
    std::vector<SignalPath> paths;
    for (SignalPath p : {SignalPath::Sse2, SignalPath::Avx2}) {
        if (phonalis::detail::signalPathAvailable(p)) {
            paths.push_back(p);
        }
    }
    return paths;
}

// Restores the default path after each test.
class PathTest : public ::testing::Test {
protected:
    void TearDown() override { phonalis::detail::setSignalPath(phonalis::detail::bestSignalPath()); }
};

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

// One signal in every layout: interleaved samples of each type and, for the
// planar layouts, a copy per channel.
struct Signal {
    std::size_t frames, channels;
    std::vector<float> f32;
    std::vector<double> f64;
    std::vector<short> s16;
    std::vector<int> s32;
    std::vector<std::vector<float>> pf32;
    std::vector<std::vector<double>> pf64;
    std::vector<std::vector<short>> ps16;
    std::vector<std::vector<int>> ps32;

    Signal(std::size_t frames, std::size_t channels, unsigned seed)
        : frames(frames),
          channels(channels),
          f32(awkwardSamples<float>(frames, channels, seed)),
          f64(awkwardSamples<double>(frames, channels, seed + 1)),
          s16(awkwardSamples<short>(frames, channels, seed + 2)),
          s32(awkwardSamples<int>(frames, channels, seed + 3)) {
        planar(f32, pf32);
        planar(f64, pf64);
        planar(s16, ps16);
        planar(s32, ps32);
    }

    template <typename T>
    void planar(const std::vector<T>& in, std::vector<std::vector<T>>& out) const {
        out.assign(channels, std::vector<T>(frames));
        for (std::size_t j = 0; j < frames; ++j) {
            for (std::size_t c = 0; c < channels; ++c) {
                out[c][j] = in[j * channels + c];
            }
        }
    }

    // Frames from `first` on, in layout 0..7 (the order of FrameData).
    template <typename F>
    void at(int layout, std::size_t first, F&& use) const {
        switch (layout) {
            case 0: return use(static_cast<const float*>(f32.data() + first * channels));
            case 1: return usePlanar(pf32, first, use);
            case 2: return use(static_cast<const double*>(f64.data() + first * channels));
            case 3: return usePlanar(pf64, first, use);
            case 4: return use(static_cast<const short*>(s16.data() + first * channels));
            case 5: return usePlanar(ps16, first, use);
            case 6: return use(static_cast<const int*>(s32.data() + first * channels));
            default: return usePlanar(ps32, first, use);
        }
    }

    template <typename T, typename F>
    static void usePlanar(const std::vector<std::vector<T>>& p, std::size_t first, F&& use) {
        std::vector<const T*> pointers;
        for (const auto& ch : p) {
            pointers.push_back(ch.data() + first);
        }
        use(static_cast<const T* const*>(pointers.data()));
    }
};

enum class Roles { Default, All, Alternate };

struct Feed {
    SignalPath path;
    std::vector<std::size_t> pieces;  // repeated until the signal is used up; empty: one call
};

// A meter built with `path` in force, given the roles and the signal in pieces.
Meter measure(const Signal& s, int layout, long rate, Mode mode, Roles roles, const Feed& feed,
              std::vector<double>* lastPeaks = nullptr) {
    phonalis::detail::setSignalPath(feed.path);
    Meter m(static_cast<int>(s.channels), rate, mode);
    if (roles != Roles::Default) {
        auto& impl = MeterInternals::impl(m);
        for (std::size_t c = 0; c < s.channels; ++c) {
            const bool measured = roles == Roles::All || c % 3 != 1;
            impl.channelMap[c] = measured ? (c % 2 == 0 ? Channel::Left : Channel::LeftSurround) : Channel::Unused;
        }
        impl.recalcChannelWeights();
    }
    std::size_t done = 0;
    for (std::size_t i = 0; done < s.frames; ++i) {
        const std::size_t n = feed.pieces.empty() ? s.frames : std::min(feed.pieces[i % feed.pieces.size()], s.frames - done);
        s.at(layout, done, [&](auto p) { m.addFrames(p, n); });
        done += n;
    }
    if (lastPeaks) {
        const auto& impl = MeterInternals::impl(m);
        *lastPeaks = impl.lastSamplePeaks;
        if (impl.interpolator) {
            for (const auto& st : impl.interpolator->channelStates) {
                lastPeaks->push_back(static_cast<double>(st.lastPeak));
            }
        }
    }
    return m;
}

// Every fast path, fed whole and in odd pieces, against the plain path fed whole.
void expectPathsAgree(const Signal& s, int layout, long rate, Mode mode, Roles roles,
                      const std::vector<std::size_t>& pieces) {
    std::vector<double> plainLast;
    const Meter plain = measure(s, layout, rate, mode, roles, {SignalPath::Plain, {}}, &plainLast);
    for (SignalPath path : fastPaths()) {
        for (const auto& split : {std::vector<std::size_t>{}, pieces}) {
            std::vector<double> last;
            const Meter fast = measure(s, layout, rate, mode, roles, {path, split}, &last);
            SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path) << ", " << split.size() << " piece sizes");
            phonalis::test::expectSameMeasurement(MeterInternals::impl(plain), MeterInternals::impl(fast));
            if (split.empty()) {
                EXPECT_TRUE(phonalis::test::sameBytes(plainLast, last));
            }
        }
    }
}

struct LayoutCase {
    int layout;
    int channels;
    Roles roles;
};

class LayoutsAndCounts : public PathTest, public ::testing::WithParamInterface<LayoutCase> {};

// 3.3 s at 8000 Hz: short-term blocks, true peaks at factor 4, every block step.
TEST_P(LayoutsAndCounts, FastPathsMatchPlainBitForBit) {
    const LayoutCase& tc = GetParam();
    const Signal s(26400, static_cast<std::size_t>(tc.channels), 17 + static_cast<unsigned>(tc.channels));
    const Mode mode = static_cast<Mode>(tc.layout % 2 == 0 ? 0x7F : 0x3F);
    expectPathsAgree(s, tc.layout, 8000L, mode, tc.roles, {1, 797, 3203, 4, 801, 13});
}

std::vector<LayoutCase> layoutCases() {
    std::vector<LayoutCase> cases;
    for (int layout = 0; layout < 8; ++layout) {
        for (int channels : {1, 2, 3, 4, 5, 6, 7, 8, 9, 64}) {
            for (Roles roles : {Roles::Default, Roles::All, Roles::Alternate}) {
                cases.push_back({layout, channels, roles});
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
    const Mode mode = static_cast<Mode>(GetParam());
    const Signal low(13000, 9, 5);
    expectPathsAgree(low, 6, 4000L, mode, Roles::All, {399, 1, 1203});
    expectPathsAgree(low, 1, 4000L, mode, Roles::Default, {7});
    if (phonalis::hasMode(mode, Mode::TruePeak)) {
        const Signal high(40000, 7, 6);
        expectPathsAgree(high, 0, 96000L, mode, Roles::Alternate, {9601, 3});
    }
}

std::vector<unsigned> everyMode() {
    const unsigned flags[] = {0x01, 0x03, 0x05, 0x09, 0x10, 0x30, 0x40};
    std::vector<unsigned> modes;
    for (unsigned subset = 0; subset < 128; ++subset) {
        unsigned mode = 0;
        for (unsigned b = 0; b < 7; ++b) {
            mode |= (subset >> b & 1u) ? flags[b] : 0u;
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
    const Signal s(9000, static_cast<std::size_t>(tc.channels), 29 + static_cast<unsigned>(tc.channels));
    for (int layout : {0, 3}) {
        expectPathsAgree(s, layout, tc.rate, static_cast<Mode>(0x4D), tc.roles, {443, 5, 1000});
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

// Channels fed different amounts stand at different ring positions; those
// cannot share vectors, and processChannels must still equal process per
// channel on the plain path, for either factor.
class InterpolatorGroups : public PathTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(InterpolatorGroups, ProcessChannelsMatchesPlainProcess) {
    const unsigned factor = GetParam();
    constexpr std::size_t channels = 11;
    const Signal s(2000, channels, 3);
    for (SignalPath path : fastPaths()) {
        phonalis::Interpolator plain(49, factor, channels);
        phonalis::Interpolator fast(49, factor, channels);
        for (std::size_t c = 0; c < channels; c += 3) {
            phonalis::detail::setSignalPath(SignalPath::Plain);
            plain.process(s.f32.data(), c + 1, c);
            phonalis::detail::setSignalPath(path);
            fast.process(s.f32.data(), c + 1, c);
        }
        for (std::size_t first : {0u, 5u, 100u, 1999u}) {
            phonalis::detail::setSignalPath(SignalPath::Plain);
            for (std::size_t c = 0; c < channels; ++c) {
                plain.process(s.f32.data() + first * channels, 2000 - first, c);
            }
            phonalis::detail::setSignalPath(path);
            fast.processChannels(s.f32.data() + first * channels, 2000 - first, 0, channels);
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
    int layout;
    unsigned factor;
};

class InterpolatorLayouts : public PathTest, public ::testing::WithParamInterface<GroupCase> {};

// All channels at once through processChannels, in pieces, against the plain
// process of each channel over the whole signal: histories, positions and the
// largest interpolated magnitude of each piece.
TEST_P(InterpolatorLayouts, ProcessChannelsMatchesPlainProcess) {
    const GroupCase& tc = GetParam();
    for (std::size_t channels : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 64u}) {
        const Signal s(1500, channels, 11);
        for (SignalPath path : fastPaths()) {
            phonalis::Interpolator plain(49, tc.factor, static_cast<std::uint32_t>(channels));
            phonalis::Interpolator fast(49, tc.factor, static_cast<std::uint32_t>(channels));
            std::size_t done = 0;
            for (std::size_t n : {1u, 13u, 700u, 0u, 786u}) {
                phonalis::detail::setSignalPath(SignalPath::Plain);
                s.at(tc.layout, done, [&](auto p) {
                    for (std::size_t c = 0; c < channels; ++c) {
                        plain.process(p, n, c);
                    }
                });
                phonalis::detail::setSignalPath(path);
                s.at(tc.layout, done, [&](auto p) { fast.processChannels(p, n, 0, channels); });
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
    for (int layout = 0; layout < 8; ++layout) {
        for (unsigned factor : {2u, 4u}) {
            cases.push_back({layout, factor});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, InterpolatorLayouts, ::testing::ValuesIn(groupCases()),
                         [](const auto& info) {
                             return "layout" + std::to_string(info.param.layout) + "_factor" +
                                    std::to_string(info.param.factor);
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
